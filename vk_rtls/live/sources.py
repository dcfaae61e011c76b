"""The sources of `vk-rtls serve`: one class per transport, each with one job.

A source has a name (the SOURCE string as given: the "source" of its fixes) and

    await source.start(service)   bind, open or resolve; an InputError here ends
                                  serve with a one-line error before it runs
    await source.run(service)     read until the source ends (a file, standard
                                  input) or for ever (a connection); every
                                  connection's bytes go to a Stream of its own
                                  (service.open_stream), closed when it ends
    await source.stop()           release what start() took
    source.connected(service)     whether it reaches its gateway now (Source's:
                                  a connection of it is open)

Faults of the world (a refused connection, a gateway that goes away, a serial
device unplugged) are log lines, and the source tries again with a backoff
that doubles from RETRY_MIN_S up to RETRY_MAX_S.

One source cannot hold up the others: bytes are framed and tracked FEED_SIZE
at a time, and the loop runs between two such slices (other connections,
the sinks, a signal).  A connection is read no faster than it is tracked, so
a gateway that sends faster than we track is held back by TCP's flow control
(or by the bounded queue of a reader thread), never buffered without bound.

listen:// takes at most MAX_CONNECTIONS at once.  A connection that sends
nothing for its idle timeout (--idle-timeout) is closed; when it is full, a new
connection closes the one that has been quiet the longest, if that one has been
quiet for EVICTABLE_S at least, and is refused otherwise.  Refused, evicted and
idle connections are counted in the source's stats and logged at most once per
NOTICE_INTERVAL_S each (with the count since the last line), so that a flood of
connections cannot flood the log.

Stopping reads nothing more: stop() ends every connection's reading (its task
is cancelled and awaited) and closes its stream, so what was read is tracked
and nothing is read after it.
"""

import asyncio
import logging
import os
import re
import socket
import threading
import time

from .. import framing
from ..errors import InputError
from . import pacing

log = logging.getLogger("vk_rtls.serve")

FEED_SIZE = 4096            # bytes framed and tracked between two turns of the loop
RETRY_MIN_S = 0.1
RETRY_MAX_S = 5.0
MAX_CONNECTIONS = 64        # gateway connections a listen:// source accepts at once
DEFAULT_IDLE_TIMEOUT_S = 60.0   # a gateway may be quiet for some seconds between packets
EVICTABLE_S = 1.0           # quiet this long, a connection may make room for a new one
SWEEP_S = 1.0               # how often idle connections are looked for, at most
NOTICE_INTERVAL_S = 10.0    # a repeated warning is logged at most once per this
LOUD_TRIES = 3              # failed tries to reach a gateway logged each, then
QUIET_NOTICE_S = 60.0       # one line per this
THREAD_QUEUE = 64           # reads a reader thread may be ahead of the loop

# The running task (asyncio.current_task from CPython 3.7, a class method before).
_current_task = getattr(asyncio, "current_task", None) or asyncio.Task.current_task


def reason(exc):
    """An OSError as a few words, without a traceback."""
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def connect_reason(exc):
    """Why a connection failed in the system's words ("connection refused"), not asyncio's
    ("Connect call failed ('127.0.0.1', 7100)"); a failure on each of several addresses
    carries each error number in its text only."""
    if isinstance(exc, socket.gaierror):
        return reason(exc)
    numbers = [exc.errno] if exc.errno else \
        [int(n) for n in re.findall(r"\[Errno (\d+)\]", str(exc))]
    words = []
    for number in numbers:
        text = os.strerror(number)
        text = text[:1].lower() + text[1:]
        if text not in words:
            words.append(text)
    return ", ".join(words) or reason(exc)


class Unreachable(object):
    """The failed tries to reach a peer since it was last reached: the first LOUD_TRIES
    are logged each, then one line per QUIET_NOTICE_S with the count, so that a gateway
    that is down for days does not fill the log."""

    def __init__(self, what, clock=time.monotonic):
        self.what = what
        self.tries = 0
        self._clock = clock
        self._first = self._logged = None

    def failed(self, exc):
        now = self._clock()
        if not self.tries:
            self._first = now
        self.tries += 1
        text = "cannot reach %s (%s)" % (self.what, connect_reason(exc))
        if self.tries < LOUD_TRIES:
            log.warning("%s; retrying", text)
        elif self.tries == LOUD_TRIES:
            log.warning("%s; retrying, with a line per %s from now on", text,
                        _duration(QUIET_NOTICE_S))
        elif now - self._logged >= QUIET_NOTICE_S:
            log.warning("%s: %d tries in %s; retrying", text, self.tries,
                        _duration(now - self._first))
        else:
            return
        self._logged = now

    def reached(self):
        if self.tries >= LOUD_TRIES:
            log.info("reached %s after %d tries", self.what, self.tries)
        self.tries = 0


def _duration(seconds):
    return "%.0f min" % (seconds / 60.0) if seconds >= 60 else "%.0f s" % seconds


class Backoff(object):
    def __init__(self):
        self.delay = RETRY_MIN_S

    def reset(self):
        self.delay = RETRY_MIN_S

    async def wait(self):
        delay = self.delay
        self.delay = min(self.delay * 2, RETRY_MAX_S)
        await asyncio.sleep(delay)
        return delay


class Notice(object):
    """A warning that may come in floods (connections, say): the first is logged at once,
    the next ones are counted and logged as one line at most once per NOTICE_INTERVAL_S.
    first has a %s for the detail of the event; more a %d for the count since the last
    line and a %s for the detail of the last event."""

    def __init__(self, first, more, level=logging.WARNING):
        self.first = first
        self.more = more
        self.level = level
        self.count = 0              # since the last line
        self.detail = None
        self._logged = None         # when the last line was logged

    def add(self, detail):
        self.count += 1
        self.detail = detail
        self.flush()

    def flush(self, now=False):
        """Log what was counted if a line is due (or at once, with now)."""
        if not self.count:
            return
        clock = time.monotonic()
        if self._logged is None:
            log.log(self.level, self.first, self.detail)
        elif now or clock - self._logged >= NOTICE_INTERVAL_S:
            log.log(self.level, self.more, self.count, self.detail)
        else:
            return
        self.count = 0
        self._logged = clock


class Source(object):
    ends = False            # whether run() returns by itself (a file, standard input)

    def __init__(self, address):
        self.address = address
        self.name = address.text

    async def start(self, service):
        pass

    async def stop(self):
        pass

    def connected(self, service):
        """Whether the source reaches its gateway now: a connection of it is open."""
        return service.open_streams(self.name) > 0


async def resolve(loop, host, port, kind, text):
    try:
        infos = await loop.getaddrinfo(host, port, type=kind)
    except socket.gaierror as exc:
        raise InputError("%s: cannot resolve host %r: %s" % (text, host, reason(exc)))
    return infos


class TcpSource(Source):
    """tcp://HOST:PORT: connect to a gateway; reconnect with backoff when it goes away."""

    async def start(self, service):
        await resolve(service.loop, self.address.host, self.address.port, socket.SOCK_STREAM,
                      self.name)

    async def run(self, service):
        backoff = Backoff()
        host = self.address.host
        unreachable = Unreachable("gateway %s:%d" % ("[%s]" % host if ":" in host else host,
                                                     self.address.port))
        while True:
            try:
                _, reading = await service.loop.create_connection(
                    lambda: Reading(service.read_gather_s), host, self.address.port)
            except OSError as exc:
                unreachable.failed(exc)
                await backoff.wait()
                continue
            unreachable.reached()
            log.info("%s: connected", self.name)
            backoff.reset()
            stream = service.open_stream(self.name)
            try:
                await reading.read_into(stream)
                log.warning("%s: the gateway closed the connection; reconnecting", self.name)
            except OSError as exc:
                log.warning("%s: connection lost: %s; reconnecting", self.name, reason(exc))
            finally:
                service.close_stream(stream)
                reading.close()
            await backoff.wait()


# Read into a buffer of the connection's own where the loop can (CPython 3.7 and later):
# a plain protocol is handed a new bytes object for every read, for which the loop asks
# for 256 KiB, and the C library maps and unmaps that much memory each time, which costs
# more than the one packet that a gateway's write brings.
_ReadingBase = getattr(asyncio, "BufferedProtocol", asyncio.Protocol)


class Reading(_ReadingBase):
    """A gateway connection's bytes fed to its stream as they come, at most FEED_SIZE in
    one turn of the loop, so that one connection cannot hold up the others; read_into()
    runs until the connection ends.  The connection is not read until then: bytes that
    come first wait in the socket.

    gather_s: once a read has taken all there was, the connection is read again gather_s
    after reading last began (at once if that is past), so that a gateway's packets
    gather in the socket and come in one read rather than one read each: a small read
    costs far more than the packets it brings.  Counted from the start, so that a packet
    waits at most gather_s for its read however long the reads before it took."""

    def __init__(self, gather_s=0.0, on_connected=None):
        self.gather_s = gather_s
        self.on_connected = on_connected
        self.transport = None
        self.stream = None
        self._ended = None
        self._paused = False
        self._reading_since = 0.0   # when reading last began (loop.time())
        self._rest = b""            # of a read of more than FEED_SIZE (a plain protocol)
        self._buffer = memoryview(bytearray(FEED_SIZE))

    def connection_made(self, transport):
        self.transport = transport
        self._loop = asyncio.get_event_loop()
        self._ended = self._loop.create_future()
        self._pause()
        if self.on_connected is not None:
            self.on_connected(self)

    def peer(self):
        peer = self.transport.get_extra_info("peername")
        return "%s:%d" % peer[:2] if peer else "?"

    async def read_into(self, stream):
        """Feed the connection's bytes to stream until the gateway closes it; the OSError
        that ended it, raised."""
        self.stream = stream
        self._resume()
        failure = await self._ended
        if failure is not None:
            raise failure

    def close(self):
        """Read nothing more, and close the connection."""
        self.transport.close()

    # -- the loop's calls

    def get_buffer(self, sizehint):
        return self._buffer

    def buffer_updated(self, nbytes):
        self._feed(self._buffer[:nbytes].tobytes())

    def data_received(self, data):
        if len(data) > FEED_SIZE:           # the rest on the next turns, a slice each
            self._rest, data = data[FEED_SIZE:], data[:FEED_SIZE]
            self._pause()
            self._loop.call_soon(self._feed_rest)
        self._feed(data)

    def eof_received(self):
        return False                        # the connection closes, as the gateway did

    def connection_lost(self, exc):
        self._rest = b""
        if not self._ended.done():
            self._ended.set_result(exc if isinstance(exc, OSError) or exc is None else
                                   OSError(str(exc)))

    # -- reading

    def _feed(self, data):
        """Feed a read to the stream; whether reading now waits for the gather."""
        self.stream.feed(data)
        if self.gather_s and len(data) < FEED_SIZE and not self._rest:
            self._pause()
            self._loop.call_at(self._reading_since + self.gather_s, self._resume)
            return True
        return False

    def _feed_rest(self):
        if not self._rest:
            return                          # the connection was lost meanwhile
        data, self._rest = self._rest[:FEED_SIZE], self._rest[FEED_SIZE:]
        if self._rest:
            self._loop.call_soon(self._feed_rest)
        if not self._feed(data) and not self._rest:
            self._resume()

    def _pause(self):
        if not self._paused and not self.transport.is_closing():
            self._paused = True
            self.transport.pause_reading()

    def _resume(self):
        if self._paused and not self._rest and not self.transport.is_closing():
            self._paused = False
            self._reading_since = self._loop.time()
            self.transport.resume_reading()


async def feed_in_slices(stream, data):
    """Feed one read, FEED_SIZE bytes at a time, letting the loop run between slices.
    Cancelled in between, the rest is still fed: what was read is tracked."""
    done = 0
    try:
        while done < len(data):
            stream.feed(data[done:done + FEED_SIZE])
            done += FEED_SIZE
            await asyncio.sleep(0)
    except asyncio.CancelledError:
        if done < len(data):
            stream.feed(data[done:])
        raise


class _Connection(object):
    """An accepted gateway connection: the task that reads it, its peer and its stream."""

    def __init__(self, task, peer, stream):
        self.task = task
        self.peer = peer
        self.stream = stream
        self.closing = False        # its task is cancelled; it ends at its next turn

    def close(self):
        self.closing = True
        self.task.cancel()

    def quiet_s(self, now):
        return now - self.stream.last_fed_s


class ListenSource(Source):
    """listen://[HOST]:PORT: accept gateway connections, each framed on its own."""

    def __init__(self, address, idle_timeout_s=DEFAULT_IDLE_TIMEOUT_S):
        Source.__init__(self, address)
        self.idle_timeout_s = idle_timeout_s
        self.server = None
        self.bound = None
        self._connections = set()
        self._stopping = False
        then = "; the next are counted, one line per %g s" % NOTICE_INTERVAL_S
        self._refused = Notice(
            "%s: refused a connection from %%s: already %d, none quiet for %g s%s"
            % (self.name, MAX_CONNECTIONS, EVICTABLE_S, then),
            "%s: refused %%d more connections, the last from %%s" % self.name)
        self._evicted = Notice(
            "%s: closed the quietest connection to make room for a new one (at most %d at "
            "once): %%s%s" % (self.name, MAX_CONNECTIONS, then),
            "%s: closed %%d more quiet connections to make room, the last: %%s" % self.name)
        self._idle = Notice(
            "%s: closed a connection that sent nothing for %g s: %%s%s"
            % (self.name, idle_timeout_s, then),
            "%s: closed %%d more connections that sent nothing for %g s, the last: %%s"
            % (self.name, idle_timeout_s), logging.INFO)

    async def start(self, service):
        self._service = service
        self._counts = service.counts(self.name)
        try:
            gather_s = service.read_gather_s
            self.server = await service.loop.create_server(
                lambda: Reading(gather_s, self._accepted), self.address.host,
                self.address.port)
        except OSError as exc:
            raise InputError("%s: cannot listen: %s" % (self.name, reason(exc)))
        self.bound = self.server.sockets[0].getsockname()[:2]
        log.info("%s: listening on %s port %d", self.name, self.bound[0], self.bound[1])

    async def run(self, service):
        """Connections are served by _accept; this closes the idle ones."""
        while True:
            await asyncio.sleep(min(SWEEP_S, self.idle_timeout_s / 2))
            self._close_idle()
            self._flush_notices()

    def _flush_notices(self, now=False):
        for notice in (self._refused, self._evicted, self._idle):
            notice.flush(now)

    def _open(self):
        return [c for c in self._connections if not c.closing]

    def _close_idle(self):
        now = time.monotonic()
        for conn in self._open():
            if conn.quiet_s(now) >= self.idle_timeout_s:
                conn.close()
                self._counts.idle_closed += 1
                self._idle.add(conn.peer)

    def _make_room(self):
        """Close the connection quiet the longest, if it has been quiet for EVICTABLE_S."""
        now = time.monotonic()
        quietest = max(self._open(), key=lambda c: c.quiet_s(now))
        quiet = quietest.quiet_s(now)
        if quiet < EVICTABLE_S:
            return False
        quietest.close()
        self._counts.evicted += 1
        self._evicted.add("%s, quiet for %.1f s" % (quietest.peer, quiet))
        return True

    def _accepted(self, reading):
        self._service.loop.create_task(self._accept(reading))

    async def _accept(self, reading):
        peer = reading.peer()
        if self._stopping:
            reading.close()
            return
        if len(self._open()) >= MAX_CONNECTIONS and not self._make_room():
            self._counts.refused += 1
            self._refused.add(peer)
            reading.close()
            return
        log.info("%s: gateway %s connected", self.name, peer)
        stream = self._service.open_stream(self.name)
        conn = _Connection(_current_task(), peer, stream)
        self._connections.add(conn)
        try:
            await reading.read_into(stream)
            log.info("%s: gateway %s closed the connection", self.name, peer)
        except OSError as exc:
            log.warning("%s: gateway %s: connection lost: %s", self.name, peer, reason(exc))
        except asyncio.CancelledError:
            # Closed by us (idle, evicted, serve stopping): the handler ends as any other.
            pass
        finally:
            # Cancelled too (idle, evicted, serve stopping): the stream is closed here,
            # so the packets it holds are tracked before serve goes on.
            self._connections.discard(conn)
            self._service.close_stream(stream)
            reading.close()

    async def stop(self):
        """Accept no more, and end the reading of every connection before returning."""
        self._stopping = True
        if self.server is not None:
            self.server.close()
        tasks = [c.task for c in self._connections]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks)
        self._flush_notices(now=True)
        if self.server is not None:
            await self.server.wait_closed()


class _Datagrams(asyncio.DatagramProtocol):
    def __init__(self, stream):
        self.stream = stream

    def datagram_received(self, data, addr):
        self.stream.feed_whole(data, addr)

    def error_received(self, exc):
        log.warning("%s: %s", self.stream.name, reason(exc))


class UdpSource(Source):
    """udp://[HOST]:PORT: datagrams of one or more whole packets."""

    def __init__(self, address):
        Source.__init__(self, address)
        self.transport = None
        self.bound = None

    async def start(self, service):
        stream = service.open_stream(self.name)
        try:
            self.transport, _ = await service.loop.create_datagram_endpoint(
                lambda: _Datagrams(stream), local_addr=(self.address.host, self.address.port))
        except OSError as exc:
            raise InputError("%s: cannot listen: %s" % (self.name, reason(exc)))
        self.bound = self.transport.get_extra_info("sockname")[:2]
        log.info("%s: receiving on %s port %d", self.name, self.bound[0], self.bound[1])

    async def run(self, service):
        await asyncio.Event().wait()

    async def stop(self):
        if self.transport is not None:
            self.transport.close()


class FileSource(Source):
    """file:PATH: a capture, replayed at --speed from the gateway's receive times."""

    ends = True

    def __init__(self, address, speed=None):
        Source.__init__(self, address)
        self.speed = speed
        self._file = None

    async def start(self, service):
        try:
            self._file = open(self.address.path, "rb")
        except OSError as exc:
            raise InputError("cannot read capture %s: %s" % (self.address.path, reason(exc)))

    async def run(self, service):
        stream = service.open_stream(self.name)
        try:
            if self.speed is None:
                while True:
                    chunk = self._file.read(FEED_SIZE)
                    if not chunk:
                        break
                    stream.feed(chunk)
                    await asyncio.sleep(0)          # let the other sources and sinks run
            else:
                # Pacing needs the packets' times: a framer of its own cuts them out first
                # (the stream frames them again, as whole packets).
                framer = framing.Framer(service.check_fcs)
                service.counts(self.name).add_framer(framer)
                packets = (p for batch in framing.batches(self._file, framer, FEED_SIZE)
                           for p in batch)
                async for data in pacing.paced(packets, self.speed):
                    await feed_in_slices(stream, data)
            log.info("%s: end of the capture", self.name)
        finally:
            service.close_stream(stream)

    async def stop(self):
        if self._file is not None:
            self._file.close()


class ThreadedReader(object):
    """Blocking reads in a thread of their own, handed to the loop through a bounded
    queue: the thread waits when the loop is behind, so nothing is dropped."""

    def __init__(self, loop, read, what):
        self.loop = loop
        self.queue = asyncio.Queue(THREAD_QUEUE)
        self.what = what
        self._read = read
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="reader " + what, daemon=True)

    def start(self):
        self._thread.start()

    def _put(self, item):
        try:
            future = asyncio.run_coroutine_threadsafe(self.queue.put(item), self.loop)
        except RuntimeError:            # the loop has closed: serve is ending
            self._stop.set()
            return None
        while not self._stop.is_set():
            try:
                return future.result(0.5)
            except Exception:           # concurrent.futures.TimeoutError: keep waiting
                if future.done():
                    return None
        future.cancel()

    def _run(self):
        try:
            while not self._stop.is_set():
                data = self._read()
                if data is None:
                    continue              # a read that timed out
                self._put(data)
                if not data:
                    return
        except Exception as exc:             # OSError, pyserial's SerialException...
            self._put(exc)

    def stop(self):
        self._stop.set()

    def take_queued(self):
        """Stop, and the data already read that the loop has not taken yet."""
        self.stop()
        queued = []
        while not self.queue.empty():
            item = self.queue.get_nowait()
            if isinstance(item, bytes):
                queued.append(item)
        return queued


async def read_queue_into(reader, stream):
    """Feed what a reader thread reads until it ends: returns b"" at the end of its input,
    or the exception that its read raised.  Cancelled, what it has read is still fed."""
    try:
        while True:
            data = await reader.queue.get()
            if isinstance(data, Exception) or not data:
                return data
            stream.feed(data)
            await asyncio.sleep(0)      # a get() from a full queue does not let the loop run
    except asyncio.CancelledError:
        for data in reader.take_queued():
            stream.feed(data)
        raise


class StdinSource(Source):
    """-: the gateway's bytes on standard input, until it ends."""

    ends = True

    async def run(self, service):
        fd = 0
        reader = ThreadedReader(service.loop, lambda: os.read(fd, FEED_SIZE), "standard input")
        reader.start()
        stream = service.open_stream(self.name)
        try:
            end = await read_queue_into(reader, stream)
            if end:
                log.warning("%s: cannot read: %s", self.name, reason(end))
            else:
                log.info("%s: end of input", self.name)
        finally:
            reader.stop()
            service.close_stream(stream)


class SerialSource(Source):
    """serial:DEVICE[?baud=N]: a serial line, through pyserial; reopened when it fails."""

    async def start(self, service):
        try:
            import serial  # noqa: F401
        except ImportError:
            raise InputError("%s: serial sources need pyserial: pip install "
                             "\"vk-rtls-core[serial]\"" % self.name)

    async def run(self, service):
        import serial
        backoff = Backoff()
        while True:
            try:
                port = serial.serial_for_url(self.address.path, baudrate=self.address.baud,
                                             timeout=0.2)
            except (serial.SerialException, OSError, ValueError) as exc:
                log.warning("%s: cannot open: %s; retrying in %.2g s", self.name, reason(exc),
                            backoff.delay)
                await backoff.wait()
                continue
            log.info("%s: open at %d baud", self.name, self.address.baud)
            backoff.reset()

            def read(port=port):
                data = port.read(max(1, min(FEED_SIZE, port.in_waiting or 1)))
                return data or None           # None: the read timed out, read again

            reader = ThreadedReader(service.loop, read, self.name)
            reader.start()
            stream = service.open_stream(self.name)
            try:
                end = await read_queue_into(reader, stream)
                log.warning("%s: read failed: %s; reopening", self.name,
                            reason(end) if end else "end of input")
            finally:
                reader.stop()
                service.close_stream(stream)
                await service.loop.run_in_executor(None, port.close)
            await backoff.wait()


def make_source(address, speed=None, mqtt_options=None, idle_timeout_s=DEFAULT_IDLE_TIMEOUT_S):
    """The Source object of a parsed SOURCE."""
    if address.kind == "tcp":
        return TcpSource(address)
    if address.kind == "listen":
        return ListenSource(address, idle_timeout_s)
    if address.kind == "udp":
        return UdpSource(address)
    if address.kind == "file":
        return FileSource(address, speed)
    if address.kind == "stdin":
        return StdinSource(address)
    if address.kind == "serial":
        return SerialSource(address)
    if address.kind == "mqtt":
        from . import mqtt
        return mqtt.MqttRawSource(address, mqtt_options)
    raise InputError("%s: unknown source" % address.text)
