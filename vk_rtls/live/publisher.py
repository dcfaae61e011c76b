"""MQTT publishing from a process of its own (`serve --mqtt-process`).

At one message per fix the MQTT client's work per message is about as much as the
tracking's, and both want the one interpreter of a process.  With --mqtt-process the
MqttSink runs in a child process: serve hands it each sink call (a fix, a tag status,
a zone event, the anchors, the stats, a read's packets) and goes on tracking, while
the child publishes.  Every rule of the sink (mqtt.py: the order across reconnects,
the bounded buffer and its counted drops, QoS 1 at least once, `offline` last, the
flush timeout, the topics refused) holds as it is, because it is the same sink: only
where it runs has changed.  So do its counts: serve's stats and summary show the
child's, with the calls on their way to it among the waiting.

The calls go down the child's stdin as length-prefixed pickles, the calls of one
turn of serve's loop in one write; the child's counts come back on its stdout every
COUNTS_INTERVAL_S and once more as it ends.  The pipe is the parent's and the
child's alone, so what it carries (the broker's password among it) is in no command
line, environment or file.  Its log lines go to serve's stderr.  What the child has
not yet taken waits in the pipe and then in the pipe's transport, which is bounded as
the sink's buffer is: beyond --mqtt-buffer messages there (or QUEUE_LIMIT bytes) serve
drops the newest, and counts them as dropped.

The child ignores SIGINT and SIGTERM: serve stops it in its order (the sinks after the
tracker is drained), by a stop call and the end of its stdin.  A serve that is killed
outright closes the pipe all the same, and the child then flushes, sends `offline`
and ends.  A child that ends by itself is a fault of ours: it is logged and started
again after RESTART_DELAY_S, with the anchors it had been given; what it held and kept
waiting, and the calls it had not counted yet, are counted as dropped (it may have
published some of them in its last moments).
"""

import asyncio
import collections
import logging
import os
import pickle
import signal
import struct
import subprocess
import sys

from ..pipeline import Fix as _Fix
from . import mqtt, sinks

log = logging.getLogger("vk_rtls.serve")

COUNTS_INTERVAL_S = 0.25        # between two counts from the child
QUEUE_LIMIT = 64 * 2 ** 20      # bytes of calls waiting for the child before they drop
RESTART_DELAY_S = 1.0
DROP_LOG_EVERY = 10000          # messages dropped between two warnings
STOP_MARGIN_S = 5.0             # beyond the sink's own flush and offline waits
MAX_FRAME = 2 ** 30             # the longest frame either side takes
_LENGTH = struct.Struct("<I")
_PROTOCOL = min(4, pickle.HIGHEST_PROTOCOL)     # 4: CPython 3.4 and later

# The sink's calls, by their one-letter codes on the pipe.
_CALLS = {"f": "fix", "a": "anchors", "z": "zone_event", "t": "tag_status",
          "s": "stats", "p": "packets"}
_MESSAGE_CALLS = "fztp"
_STOP = "stop"


def frame(value):
    """A value as the pipe carries it: its pickle's length, then the pickle."""
    body = pickle.dumps(value, _PROTOCOL)
    return _LENGTH.pack(len(body)) + body


def messages(calls):
    """How many of the calls are of messages: fixes, zone events, tag statuses and a read's
    packets (which the relay sends on)."""
    return sum(1 for call in calls if call[0] in _MESSAGE_CALLS)


class FrameReader(object):
    """The values of the frames in a stream of bytes, as whole frames come."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        buffer = self._buffer
        buffer += data
        values = []
        start = 0
        while len(buffer) - start >= _LENGTH.size:
            length = _LENGTH.unpack_from(buffer, start)[0]
            if length > MAX_FRAME:
                raise ValueError("a frame of %d bytes" % length)
            end = start + _LENGTH.size + length
            if end > len(buffer):
                break
            values.append(pickle.loads(bytes(buffer[start + _LENGTH.size:end])))
            start = end
        del buffer[:start]
        return values


class ProcessSink(sinks.Sink):
    """An mqtt.MqttSink(**arguments) run in a child process (module docstring)."""

    name = "mqtt"

    def __init__(self, arguments):
        self.arguments = arguments
        # the sink as the child will make it: its checks are made here, at once
        self._model = mqtt.MqttSink(**arguments)
        self.wants_packets = self._model.wants_packets
        options = arguments["options"]
        self._stop_s = options.flush_timeout_s + mqtt.OFFLINE_WAIT_S + STOP_MARGIN_S
        self._loop = None
        self._sources = []
        self._process = None
        self._writer = None
        self._calls = []
        self._anchors = None        # the last anchors call: a restarted child gets it
        self._child_counts = {}
        self._ended_counts = {}     # the counts of children that ended, added up
        # the calls of messages (fixes, events, statuses) sent to this child, and those of
        # them it has counted
        self._sent = self._taken = 0
        self.dropped = 0            # messages of the calls dropped here (or lost)
        self._dropped_here = 0      # of them, those beyond the buffer
        # the frames the pipe's transport holds: (bytes written up to the frame's end, its
        # messages), and those messages
        self._frames = collections.deque()
        self._written = self._queued = 0
        self.buffer = options.buffer
        self._stopping = False
        self._ended = None
        self._restart = None

    async def start(self, service):
        self._model.check_sources(service.sources)
        self._loop = service.loop
        self._sources = [source.name for source in service.sources]
        await self._start_child()

    # -- the sink interface: each call queued for the child, in order

    def fix(self, fix, source):
        # a plain tuple pickles in a fifth of a named one's time
        self._call(("f", tuple(fix), source))

    def anchors(self, anchors):
        self._anchors = ("a", anchors)
        self._call(self._anchors)

    def zone_event(self, event):
        self._call(("z", event))

    def tag_status(self, status):
        self._call(("t", status))

    def stats(self, stats):
        self._call(("s", stats))

    def packets(self, source, packets):
        self._call(("p", source, packets))

    async def stop(self):
        self._stopping = True
        if self._restart is not None:
            self._restart.cancel()
        if self._process is None:
            return
        self._send_calls()
        self._write(frame(_STOP))
        self._writer.close()
        try:
            await asyncio.wait_for(self._ended.wait(), self._stop_s)
        except asyncio.TimeoutError:
            log.warning("the MQTT publisher process did not end within %g s: stopped",
                        self._stop_s)
            self._process.kill()
            await self._ended.wait()

    def counts(self):
        counts = dict(self._ended_counts)
        for key, value in self._child_counts.items():
            if isinstance(value, bool):
                counts[key] = value
            else:
                counts[key] = counts.get(key, 0) + value
        counts["dropped"] = counts.get("dropped", 0) + self.dropped
        # calls on their way to the child: each is a message or more waiting
        counts["waiting"] = counts.get("waiting", 0) + max(0, self._sent - self._taken)
        counts.setdefault("held", 0)
        counts.setdefault("connected", False)     # (no child has said so yet)
        return counts

    # -- the calls, one write a turn

    def _call(self, call):
        calls = self._calls
        calls.append(call)
        if len(calls) == 1 and self._loop is not None:
            self._loop.call_soon(self._send_calls)

    def _send_calls(self):
        calls, self._calls = self._calls, []
        if not calls:
            return
        if self._writer is None or self._writer.is_closing():
            self.dropped += messages(calls)     # the child is starting again
            return
        calls = self._within_bounds(calls)
        count = messages(calls)
        self._sent += count
        data = frame(calls)
        self._write(data)
        self._written += len(data)
        if self._writer.get_write_buffer_size():       # the pipe did not take it all
            self._frames.append((self._written, count))
            self._queued += count

    def _queued_here(self):
        """The messages of the frames that wait in the pipe's transport: the child does not
        take them as fast as they come (the pipe itself holds the rest)."""
        handed = self._written - self._writer.get_write_buffer_size()
        frames = self._frames
        while frames and frames[0][0] <= handed:
            self._queued -= frames.popleft()[1]
        return self._queued

    def _within_bounds(self, calls):
        """The calls the child is given: all of them while nothing waits for the pipe;
        else of the messages as many as the buffer has room for beside those waiting,
        and none while QUEUE_LIMIT bytes wait (a child that is stopped or far behind).
        The rest are dropped, newest first, since what waits cannot be taken back."""
        queued = self._queued_here()
        if not queued:
            return calls
        room = self.buffer - queued
        if self._writer.get_write_buffer_size() > QUEUE_LIMIT:
            room = 0
        if messages(calls) <= room:
            return calls
        kept = []
        for call in calls:
            if call[0] in _MESSAGE_CALLS:
                if room <= 0:
                    self.dropped += 1
                    self._dropped_here += 1
                    if self._dropped_here % DROP_LOG_EVERY == 1:
                        log.warning("the MQTT publisher process is behind by %d messages: "
                                    "%d dropped so far", self.buffer, self._dropped_here)
                    continue
                room -= 1
            kept.append(call)
        return kept

    def _write(self, data):
        if self._writer is not None and not self._writer.is_closing():
            self._writer.write(data)

    # -- the child's life

    async def _start_child(self):
        self._ended = asyncio.Event()
        self._sent = self._taken = 0
        self._frames.clear()
        self._written = self._queued = 0
        self._child_counts = {}
        environment = dict(os.environ)
        # The child imports this same package, wherever serve found it.
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        environment["PYTHONPATH"] = os.pathsep.join(
            [root] + [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p])
        environment.pop(mqtt.PASSWORD_VARIABLE, None)     # it comes down the pipe
        process = subprocess.Popen([sys.executable, "-m", "vk_rtls.live.publisher"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=environment, close_fds=True)
        self._process = process
        loop = self._loop
        self._writer, _ = await loop.connect_write_pipe(asyncio.Protocol, process.stdin)
        await loop.connect_read_pipe(lambda: _CountsReader(self), process.stdout)
        self._write(frame({"arguments": self.arguments, "sources": self._sources,
                           "level": logging.getLogger("vk_rtls").getEffectiveLevel()}))
        if self._anchors is not None:
            self._call(self._anchors)
        log.debug("the MQTT publisher process is %d", process.pid)

    def _counted(self, message):
        self._child_counts = message["counts"]
        self._taken = message["taken"]

    def _child_ended(self):
        process = self._process
        try:
            status = process.wait(STOP_MARGIN_S)      # its stdout closes as it ends
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        counts, self._child_counts = self._child_counts, {}
        if not self._stopping:
            # what it held or kept waiting is lost with it, and so are the calls it had
            # not counted yet (of which it may have published some)
            lost = counts.pop("held", 0) + counts.pop("waiting", 0)
            self.dropped += lost + max(0, self._sent - self._taken)
            self._sent = self._taken = 0
        for key, value in counts.items():
            if not isinstance(value, bool):
                self._ended_counts[key] = self._ended_counts.get(key, 0) + value
        self._ended.set()
        if self._stopping:
            return
        log.error("the MQTT publisher process ended (exit status %s): starting it again "
                  "in %g s", status, RESTART_DELAY_S)
        self._restart = self._loop.call_later(
            RESTART_DELAY_S, lambda: self._loop.create_task(self._start_child()))


class _CountsReader(asyncio.Protocol):
    """The child's stdout: its counts, until it ends."""

    def __init__(self, sink):
        self.sink = sink
        self.frames = FrameReader()

    def data_received(self, data):
        try:
            messages = self.frames.feed(data)
        except (ValueError, pickle.UnpicklingError, EOFError) as exc:
            log.error("the MQTT publisher process sent what is not its counts: %s", exc)
            return
        for message in messages:
            self.sink._counted(message)

    def connection_lost(self, exc):
        self.sink._child_ended()


# -- the child


class _Site(object):
    """What MqttSink.start reads of the service: its loop and its sources' names."""

    class _Source(object):
        def __init__(self, name):
            self.name = name

    def __init__(self, loop, sources):
        self.loop = loop
        self.sources = [self._Source(name) for name in sources]


class _Calls(asyncio.Protocol):
    """The child's stdin: the sink's calls, made as they come, until the stop call or
    the end of the pipe."""

    def __init__(self, sink, done):
        self.sink = sink
        self.done = done
        self.frames = FrameReader()
        self.taken = 0

    def data_received(self, data):
        try:
            batches = self.frames.feed(data)
        except (ValueError, pickle.UnpicklingError, EOFError) as exc:
            log.error("the MQTT publisher process was sent what is not a call: %s", exc)
            batches = [_STOP]
        for calls in batches:
            if calls == _STOP:
                self._done()
                return
            sink = self.sink
            for call in calls:
                try:
                    if call[0] == "f":
                        sink.fix(_Fix._make(call[1]), call[2])
                    else:
                        getattr(sink, _CALLS[call[0]])(*call[1:])
                except Exception as exc:      # a fault of ours costs the one call
                    log.error("mqtt: internal error: %s: %s", type(exc).__name__, exc)
            self.taken += messages(calls)

    def connection_lost(self, exc):
        self._done()

    def _done(self):
        if not self.done.done():
            self.done.set_result(None)


async def _publish(setup, output):
    loop = asyncio.get_event_loop()
    sink = mqtt.MqttSink(**setup["arguments"])
    await sink.start(_Site(loop, setup["sources"]))
    done = loop.create_future()
    transport, calls = await loop.connect_read_pipe(lambda: _Calls(sink, done), sys.stdin)

    def report():
        output.write(frame({"counts": sink.counts(), "taken": calls.taken}))
        output.flush()

    try:
        while not done.done():
            await asyncio.wait([done], timeout=COUNTS_INTERVAL_S)
            report()
    finally:
        transport.close()
        await sink.stop()
        report()


def _read_setup(stream):
    """The first frame on stdin, read before the loop runs (None: the pipe ended)."""
    head = _read_exactly(stream, _LENGTH.size)
    body = head and _read_exactly(stream, _LENGTH.unpack(head)[0])
    return pickle.loads(body) if body else None


def _read_exactly(stream, size):
    data = b""
    while len(data) < size:
        more = stream.read(size - len(data))
        if not more:
            return None
        data += more
    return data


def main():
    """The child's life: set up by the first frame, then the calls until the stop."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    from . import command, service
    stdin = sys.stdin = os.fdopen(sys.stdin.fileno(), "rb", buffering=0)
    output = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    sys.stdout = sys.stderr          # nothing else may write on the counts' pipe
    setup = _read_setup(stdin)
    if setup is None:
        return 0
    command.setup_logging(False, False)
    logging.getLogger("vk_rtls").setLevel(setup["level"])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    service.install_exception_handler(loop)
    try:
        loop.run_until_complete(_publish(setup, output))
    finally:
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
