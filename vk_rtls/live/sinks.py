"""Where the fixes of `vk-rtls serve` go: the sink interface, JSON lines and CSV.

The sink interface.  A sink is an object with these methods, all called on the
event loop's thread by the service (vk_rtls.live.service.Service):

    await sink.start(service)   once, before any source is read: open files or
                                connections, start servers on the running loop
                                (service.loop).  An InputError here ends serve
                                with a one-line error before anything is read.
    sink.fix(fix, source)       every fix, in the order the tracker made them:
                                fix is a vk_rtls.pipeline.Fix, source the name of
                                the SOURCE its packet came from.  Must not block:
                                a sink that cannot keep up queues in a bounded
                                buffer and drops (and counts) the oldest.
    sink.anchors(anchors)       the anchor layout (vk_rtls.pipeline.Anchors),
                                when it is set and each time it is replaced;
                                before any fix made with it.
    sink.zone_event(event)      with --zones, each tag's enter and exit
                                (a vk_rtls.zones.Event), after the fix that
                                made it.  Must not block, as fix().
    sink.stats(stats)           every few seconds (--stats-interval) and once at
                                the end: a dict of the service's counts
                                (Service.stats(), JSON-ready).
    sink.packets(source, packets)
                                only for a sink whose wants_packets is true: the
                                framed packets (bytes) of one read of a source.
    sink.received(connection, source, data, waiting)
                                only for a sink whose wants_bytes is true: the
                                bytes of one read of a connection of SOURCE, as
                                they came, after they were framed; waiting is
                                how many of its bytes so far (these and earlier
                                ones) wait for more to be framed (0 when the
                                connection has ended, with data b"").
                                connection is the same object for all reads of
                                one connection.
    await sink.stop()           once, at the end: flush what is queued (within
                                a bounded time) and close.
    sink.counts()               a dict of the sink's own counts (written,
                                dropped...), merged into the stats under the
                                sink's name.

Sink below gives every method a do-nothing body, so a sink defines only what it
uses.  fix_record() is the one JSON form of a fix that every sink shares.
"""

import collections
import json
import logging
import math
import sys
import threading

from .. import wire, zones
from ..errors import InputError

log = logging.getLogger("vk_rtls.serve")

DEFAULT_BUFFER = 100000          # lines a writer holds before it drops the oldest


class Sink(object):
    """The base of every sink: each method does nothing."""

    name = "sink"
    wants_packets = False
    wants_bytes = False

    async def start(self, service):
        pass

    def fix(self, fix, source):
        pass

    def anchors(self, anchors):
        pass

    def zone_event(self, event):
        pass

    def stats(self, stats):
        pass

    def packets(self, source, packets):
        pass

    def received(self, connection, source, data, waiting):
        pass

    async def stop(self):
        pass

    def counts(self):
        return {}


def number(value):
    """A float for JSON: NaN and infinities (not JSON) become None, that is null."""
    return value if math.isfinite(value) else None


def fix_record(fix, source):
    """The JSON object of one fix, as every output writes it."""
    return collections.OrderedDict([
        ("time_s", fix.time_s), ("tag", wire.format_addr(fix.tag)), ("x_m", number(fix.x)),
        ("y_m", number(fix.y)), ("z_m", number(fix.z)), ("quality", number(fix.quality)),
        ("anchors", fix.anchors), ("source", source)])


def fix_json(fix, source, _isfinite=math.isfinite):
    """fix_record() as JSON text, written without the json module: this runs for every
    fix, and repr() of a float is the shortest text that reads back as the same float
    (the test of each number is inline: a call less per number on every fix)."""
    x, y, z, quality = fix.x, fix.y, fix.z, fix.quality
    return (_FIX_JSON
            % (fix.time_s, fix.tag, repr(x) if _isfinite(x) else "null",
               repr(y) if _isfinite(y) else "null", repr(z) if _isfinite(z) else "null",
               repr(quality) if _isfinite(quality) else "null", fix.anchors,
               _json_string(source)))


_FIX_JSON = ('{"time_s": %r, "tag": "' + wire.ADDR_FORMAT + '", "x_m": %s, "y_m": %s, '
             '"z_m": %s, "quality": %s, "anchors": %d, "source": %s}')


def _json_string(text, _cache={}):
    quoted = _cache.get(text)
    if quoted is None:
        import json
        quoted = _cache[text] = json.dumps(text)
    return quoted


def anchors_record(anchors):
    """The JSON object of an anchor layout."""
    return collections.OrderedDict([
        ("surveyed", bool(anchors.surveyed)),
        ("anchors", [collections.OrderedDict([("addr", wire.format_addr(addr)), ("x_m", x),
                                              ("y_m", y)])
                     for addr, (x, y) in zip(anchors.addrs, anchors.xy)])])


class LineWriter(object):
    """Lines written to a file object by a thread of their own, so that a slow reader
    (a full pipe) never holds up the event loop: up to `limit` lines wait, and when
    that is full the oldest is dropped and counted."""

    def __init__(self, stream, what, limit=DEFAULT_BUFFER, on_failure=None):
        self.stream = stream
        self.what = what
        self.on_failure = on_failure      # called (in the writer's thread) when writing fails
        self.written = 0
        self.dropped = 0
        self.failed = None
        self._lines = collections.deque()
        self._limit = limit
        self._ready = threading.Condition()
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="writer " + what, daemon=True)
        self._thread.start()

    def write(self, line):
        with self._ready:
            if self.failed is not None:
                self.dropped += 1
                return
            if len(self._lines) >= self._limit:
                self._lines.popleft()
                self.dropped += 1
            self._lines.append(line)
            self._ready.notify()

    def close(self, timeout):
        """Write what waits (for at most timeout seconds) and stop the thread."""
        with self._ready:
            self._closing = True
            self._ready.notify()
        self._thread.join(timeout)
        with self._ready:
            left = len(self._lines)
            self._lines.clear()
            self.dropped += left
        if left:
            log.warning("%s: %d lines not written in time", self.what, left)

    def _run(self):
        stream = self.stream
        while True:
            with self._ready:
                while not self._lines and not self._closing:
                    self._ready.wait()
                if not self._lines:
                    break
                lines = list(self._lines)
                self._lines.clear()
            try:
                stream.write("".join(lines))
                stream.flush()
            except (OSError, ValueError) as exc:
                with self._ready:
                    self.failed = exc
                    self.dropped += len(lines) + len(self._lines)
                    self._lines.clear()
                log.error("%s: cannot write (%s); its fixes are dropped from now on",
                          self.what, getattr(exc, "strerror", None) or exc)
                if self.on_failure is not None:
                    self.on_failure()
                return
            with self._ready:
                self.written += len(lines)


class JsonLinesSink(Sink):
    """One JSON object per fix, one per line (standard output by default)."""

    name = "json"

    def __init__(self, stream=None, limit=DEFAULT_BUFFER):
        self._stream = stream
        self._limit = limit
        self._writer = None

    async def start(self, service):
        loop = service.loop

        def closed():
            # The reader went away (serve | head): when it was our only output, we stop
            # as any command in a pipeline does.
            try:
                loop.call_soon_threadsafe(service.output_failed, self)
            except RuntimeError:          # the loop has closed already
                pass
        self._writer = LineWriter(self._stream or sys.stdout, "standard output", self._limit,
                                  closed)

    def fix(self, fix, source):
        self._writer.write(fix_json(fix, source) + "\n")

    def zone_event(self, event):
        self._writer.write(json.dumps(zones.event_record(event)) + "\n")

    async def stop(self):
        await _close_writer(self._writer)

    def counts(self):
        w = self._writer
        return {"written": w.written, "dropped": w.dropped} if w else {}


CSV_HEADER = "time_s,tag,x_m,y_m,z_m,quality,anchors,source\n"
_CSV_LINE = "%.6f," + wire.ADDR_FORMAT + ",%s,%s,%s,%s,%d,%s\n"


def _csv_number(value, digits):
    return "%.*f" % (digits, value) if math.isfinite(value) else ""


class CsvSink(Sink):
    """The fixes as CSV lines, in metres, to a file (written as they come)."""

    name = "csv"

    def __init__(self, path, limit=DEFAULT_BUFFER):
        self.path = path
        self._limit = limit
        self._file = None
        self._writer = None

    async def start(self, service):
        try:
            self._file = open(self.path, "w")
        except OSError as exc:
            raise InputError("cannot write CSV %s: %s" % (self.path, exc.strerror or exc))
        self._file.write(CSV_HEADER)
        self._writer = LineWriter(self._file, "CSV " + self.path, self._limit)

    def fix(self, fix, source):
        self._writer.write(_CSV_LINE % (
            fix.time_s, fix.tag, _csv_number(fix.x, 3), _csv_number(fix.y, 3),
            _csv_number(fix.z, 3), _csv_number(fix.quality, 3), fix.anchors,
            source.replace(",", "_")))

    async def stop(self):
        await _close_writer(self._writer)
        if self._file is not None:
            self._file.close()

    def counts(self):
        w = self._writer
        return {"written": w.written, "dropped": w.dropped} if w else {}


WRITER_CLOSE_S = 5.0


async def _close_writer(writer):
    if writer is None:
        return
    import asyncio
    loop = asyncio.get_event_loop()
    await loop.run_in_executor(None, writer.close, WRITER_CLOSE_S)
