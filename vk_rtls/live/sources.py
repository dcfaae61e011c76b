"""The sources of `vk-rtls serve`: one class per transport, each with one job.

A source has a name (the SOURCE string as given: the "source" of its fixes) and

    await source.start(service)   bind, open or resolve; an InputError here ends
                                  serve with a one-line error before it runs
    await source.run(service)     read until the source ends (a file, standard
                                  input) or for ever (a connection); every
                                  connection's bytes go to a Stream of its own
                                  (service.open_stream), closed when it ends
    await source.stop()           release what start() took

Faults of the world (a refused connection, a gateway that goes away, a serial
device unplugged) are log lines, and the source tries again with a backoff
that doubles from RETRY_MIN_S up to RETRY_MAX_S.
"""

import asyncio
import logging
import os
import socket
import threading

from .. import framing
from ..errors import InputError
from . import pacing

log = logging.getLogger("vk_rtls.serve")

READ_SIZE = 1 << 16
RETRY_MIN_S = 0.1
RETRY_MAX_S = 5.0
MAX_CONNECTIONS = 64        # gateway connections a listen:// source accepts at once
THREAD_QUEUE = 64           # reads a reader thread may be ahead of the loop


def reason(exc):
    """An OSError as a few words, without a traceback."""
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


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


class Source(object):
    ends = False            # whether run() returns by itself (a file, standard input)

    def __init__(self, address):
        self.address = address
        self.name = address.text

    async def start(self, service):
        pass

    async def stop(self):
        pass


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
        while True:
            try:
                reader, writer = await asyncio.open_connection(self.address.host, self.address.port)
            except OSError as exc:
                log.warning("%s: cannot connect: %s; retrying in %.2g s", self.name,
                            reason(exc), backoff.delay)
                await backoff.wait()
                continue
            log.info("%s: connected", self.name)
            backoff.reset()
            stream = service.open_stream(self.name)
            try:
                await read_into(reader, stream)
                log.warning("%s: the gateway closed the connection; reconnecting", self.name)
            except OSError as exc:
                log.warning("%s: connection lost: %s; reconnecting", self.name, reason(exc))
            finally:
                service.close_stream(stream)
                writer.close()
            await backoff.wait()


async def read_into(reader, stream):
    while True:
        data = await reader.read(READ_SIZE)
        if not data:
            return
        stream.feed(data)


class ListenSource(Source):
    """listen://[HOST]:PORT: accept gateway connections, each framed on its own."""

    def __init__(self, address):
        Source.__init__(self, address)
        self.server = None
        self.bound = None
        self._connections = set()

    async def start(self, service):
        self._service = service
        try:
            self.server = await asyncio.start_server(self._accept, self.address.host,
                                                     self.address.port)
        except OSError as exc:
            raise InputError("%s: cannot listen: %s" % (self.name, reason(exc)))
        self.bound = self.server.sockets[0].getsockname()[:2]
        log.info("%s: listening on %s port %d", self.name, self.bound[0], self.bound[1])

    async def run(self, service):
        await asyncio.Event().wait()          # connections are served by _accept

    async def _accept(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = "%s:%d" % peer[:2] if peer else "?"
        if len(self._connections) >= MAX_CONNECTIONS:
            log.warning("%s: refusing %s: already %d connections", self.name, peer,
                        MAX_CONNECTIONS)
            writer.close()
            return
        log.info("%s: gateway %s connected", self.name, peer)
        stream = self._service.open_stream(self.name)
        self._connections.add(writer)
        try:
            await read_into(reader, stream)
            log.info("%s: gateway %s closed the connection", self.name, peer)
        except OSError as exc:
            log.warning("%s: gateway %s: connection lost: %s", self.name, peer, reason(exc))
        finally:
            self._connections.discard(writer)
            self._service.close_stream(stream)
            writer.close()

    async def stop(self):
        if self.server is not None:
            self.server.close()
            for writer in list(self._connections):
                writer.close()
            await self.server.wait_closed()


class _Datagrams(asyncio.DatagramProtocol):
    def __init__(self, stream):
        self.stream = stream

    def datagram_received(self, data, addr):
        self.stream.feed_whole(data)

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
                    chunk = self._file.read(READ_SIZE)
                    if not chunk:
                        break
                    stream.feed(chunk)
                    await asyncio.sleep(0)          # let the other sources and sinks run
            else:
                # Pacing needs the packets' times: a framer of its own cuts them out first
                # (the stream frames them again, as whole packets).
                packets = (p for batch in framing.batches(self._file, framing.Framer(
                    service.check_fcs), READ_SIZE) for p in batch)
                async for data in pacing.paced(packets, self.speed):
                    stream.feed(data)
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


class StdinSource(Source):
    """-: the gateway's bytes on standard input, until it ends."""

    ends = True

    async def run(self, service):
        fd = 0
        reader = ThreadedReader(service.loop, lambda: os.read(fd, READ_SIZE), "standard input")
        reader.start()
        stream = service.open_stream(self.name)
        try:
            while True:
                data = await reader.queue.get()
                if isinstance(data, Exception):
                    log.warning("%s: cannot read: %s", self.name, reason(data))
                    return
                if not data:
                    log.info("%s: end of input", self.name)
                    return
                stream.feed(data)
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
                data = port.read(max(1, min(READ_SIZE, port.in_waiting or 1)))
                return data or None           # None: the read timed out, read again

            reader = ThreadedReader(service.loop, read, self.name)
            reader.start()
            stream = service.open_stream(self.name)
            try:
                while True:
                    data = await reader.queue.get()
                    if isinstance(data, Exception):
                        log.warning("%s: read failed: %s; reopening", self.name, reason(data))
                        break
                    stream.feed(data)
            finally:
                reader.stop()
                service.close_stream(stream)
                await service.loop.run_in_executor(None, port.close)
            await backoff.wait()


def make_source(address, speed=None, mqtt_options=None):
    """The Source object of a parsed SOURCE."""
    if address.kind == "tcp":
        return TcpSource(address)
    if address.kind == "listen":
        return ListenSource(address)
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
