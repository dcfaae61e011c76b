"""Where the fixes of `vk-rtls serve` go: the sink interface, JSON lines and CSV.

The sink interface.  A sink is an object with these methods, all called on the
event loop's thread by the service (vk_rtls.live.service.Service):

    await sink.start(service)   once, before any source is read: open files or
                                connections, start servers on the running loop
                                (service.loop).  An InputError here ends serve
                                with a one-line error before anything is read.
    sink.fix(fix, source)       every fix, in the order the tracker made them:
                                fix is a vk_rtls.pipeline.Fix stamped with its
                                wall-clock time (unix_us), source the name of
                                the SOURCE its packet came from.  Must not block:
                                a sink that cannot keep up queues in a bounded
                                buffer and drops (and counts) the oldest.
    sink.anchors(anchors)       the anchor layout (vk_rtls.pipeline.Anchors),
                                when it is set and each time it is replaced;
                                before any fix made with it.
    sink.zone_event(event)      with --zones, each tag's enter and exit
                                (a vk_rtls.zones.Event), after the fix that
                                made it.  Must not block, as fix().
    sink.tag_status(status)     a tag that became active (its first fix, or
                                the first after a silence) or lost (silent
                                past its timeout, on the host's clock): a
                                vk_rtls.live.liveness.Status, after the fix
                                that made it active; status_json() is its
                                JSON text.  Must not block, as fix().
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
uses.  fix_record() is the one JSON form of a fix that every sink shares (fix_json() the
same as text, fast; delivered_fix_json() the text of a delivered fix, written once for
every sink; fix_array_json() the array of many), event_record() of a zone event, anchors_record() of the layout, and
csv_line() the fix's CSV line, whose columns are the fix's keys but the tag's name and kind
(CSV_FIELDS): `serve --csv` and `track` write one layout.  A fix's or an event's "name"
and "kind" are those of the site's tag list (vk_rtls.tags), null for a tag not in it.
Their JSON Schemas are in docs/schema/ (SCHEMA_VERSION); docs/payloads.md is their
reference.  The fix's time comes from the service's stamp (clock.py), or from the
gateway's own clock where that is Unix time already.
status_json() is the one JSON form of a tag's status.
"""

import collections
import json
import logging
import math
import sys
import threading

from .. import tags as tagging, wire
from ..errors import InputError
from . import clock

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

    def tag_status(self, status):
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


SCHEMA_VERSION = 1               # of the messages' JSON Schemas (docs/schema/)

FIX_FIELDS = ("time", "time_s", "tag", "name", "kind", "x_m", "y_m", "z_m", "quality",
              "anchors", "source")
# track's columns first, in the order scripts have read them by position; the later ones after
CSV_FIELDS = ("time_s", "tag", "x_m", "y_m", "anchors", "quality", "z_m", "source", "time")


def metres(value):
    """A length for JSON, to the millimetre; NaN and infinities (not JSON) become None,
    that is null.  (+ 0.0 turns the -0.0 of a tiny negative into 0.0.)"""
    return round(value, 3) + 0.0 if math.isfinite(value) else None


def wall_us(fix):
    """The fix's wall-clock time in Unix microseconds: the service's stamp, else the
    gateway's own time when that is Unix time already; else None."""
    unix_us = fix.unix_us
    if unix_us is None and clock.is_unix(fix.time_us):
        return fix.time_us
    return unix_us


def fix_record(fix, source, tags=tagging.NO_TAGS):
    """The JSON object of one fix, as every output writes it (FIX_FIELDS): time_s from
    the integer microseconds, lengths to the millimetre; tags: the site's tag list, which
    gives the tag's name and kind."""
    unix_us = wall_us(fix)
    info = tags.get(fix.tag)
    return collections.OrderedDict([
        ("time", clock.iso_time(unix_us) if unix_us is not None else None),
        ("time_s", fix.time_us / 1e6), ("tag", wire.format_addr(fix.tag)),
        ("name", info.name if info else None), ("kind", info.kind if info else None),
        ("x_m", metres(fix.x)), ("y_m", metres(fix.y)), ("z_m", metres(fix.z)),
        ("quality", metres(fix.quality)), ("anchors", fix.anchors), ("source", source)])


_FIX_JSON_AFTER_TIME = ('"time_s": %r, "tag": "' + wire.ADDR_FORMAT + '", %s, '
                        '"x_m": %.3f, "y_m": %.3f, "z_m": %.3f, "quality": %.3f, '
                        '"anchors": %d, "source": %s}')
_FIX_JSON = '{"time": %s, ' + _FIX_JSON_AFTER_TIME
# The same, of a fix with a time, for fix_array_json(): the time as its second's text and
# milliseconds (clock.second_of), time_s as its whole seconds and decimals, z_m as text.
_BATCHED_FIX_JSON = _FIX_JSON.replace('%s, "time_s": %r', '"%s.%03dZ", "time_s": %d.%s') \
    .replace('"z_m": %.3f', '"z_m": %s')
# Below this (2 ** 32 s), the float time_us / 1e6 is spaced finer than a microsecond, so
# the only decimal of at most 6 places that reads back as it is the decimal of time_us:
# repr() writes that one.  (From 100 us on, repr() writes no exponent.)
_DECIMAL_REPR_US = (100, 2 ** 32 * 1000000)
_NO_LABEL = '"name": null, "kind": null'


def fix_json(fix, source, tags=tagging.NO_TAGS, _iso_time=clock.iso_time,
             _is_unix=clock.is_unix):
    """fix_record() as JSON text, written without the json module: this runs for every
    fix and output.  time_us / 1e6 is the float nearest to the decimal microseconds, so
    its repr() is that decimal; "%.3f" is the millimetre.  A fix with a number that is
    not finite (NaN or infinite: x - x is NaN for both) takes the general form."""
    x, y, z, quality = fix.x, fix.y, fix.z, fix.quality
    total = x + y + z + quality
    if total - total != 0.0:
        return json.dumps(fix_record(fix, source, tags))
    unix_us = fix.unix_us
    if unix_us is None:
        unix_us = fix.time_us if _is_unix(fix.time_us) else None
    return _FIX_JSON % ('"%s"' % _iso_time(unix_us) if unix_us is not None else "null",
                        fix.time_us / 1e6, fix.tag, _label_json(tags.get(fix.tag)),
                        x, y, z, quality, fix.anchors, _json_string(source))


def fix_array_json(fixes, tags=tagging.NO_TAGS, _second_of=clock.second_of,
                   _is_unix=clock.is_unix):
    """The JSON array of [(fix, source), ...], each as fix_json() writes it, in one format
    operation for all: the batched feed writes thousands of fixes a second, and one
    operation for many is most of the time it saves.  A batch with a fix without a time,
    with a number that is not finite or a time_s repr() writes otherwise (see
    _DECIMAL_REPR_US) goes fix by fix.

    The fixes of a batch mostly share their second, source, height and (without a tag
    list) the name and kind: each is written when it changes, not at every fix."""
    values = []
    add = values.extend
    labelled = len(tags) > 0
    label = _NO_LABEL
    start_us = end_us = 0           # the second whose text is `second`
    second = None
    last_source = quoted = None
    last_z = z_text = None          # the height as it is, the same float object
    low_us, high_us = _DECIMAL_REPR_US
    # (The Fix unpacked: quicker than its names, and a field added to it stops here.)
    for (_, tag, x, y, anchors, z, quality, _, time_us, unix_us), source in fixes:
        total = x + y + z + quality
        if unix_us is None and _is_unix(time_us):
            unix_us = time_us
        if total - total != 0.0 or unix_us is None or not low_us <= time_us < high_us:
            return "[" + ", ".join(fix_json(f, s, tags) for f, s in fixes) + "]"
        if not start_us <= unix_us < end_us:
            second, start_us = _second_of(unix_us)
            end_us = start_us + 1000000
        if source is not last_source:
            last_source, quoted = source, _json_string(source)
        if labelled:
            label = _label_json(tags.get(tag))
        if z is not last_z:
            last_z, z_text = z, "%.3f" % z
        whole_s, us = divmod(time_us, 1000000)
        decimals = ("%06d" % us).rstrip("0") or "0"
        add((second, (unix_us - start_us) // 1000, whole_s, decimals, tag, label,
             x, y, z_text, quality, anchors, quoted))
    return _array_format(len(fixes)) % tuple(values)


def _array_format(count, _cache={}):
    text = _cache.get(count)
    if text is None:
        if len(_cache) > 1000:
            _cache.clear()
        text = _cache[count] = "[" + ", ".join([_BATCHED_FIX_JSON] * count) + "]"
    return text


_delivered = (None, None, None, None)     # the last fix written: fix, source, tags, text


def delivered_fix_json(fix, source, tags=tagging.NO_TAGS):
    """fix_json() of a fix the service delivers: it hands one fix object to every sink in
    turn, so the first sink to ask writes the text and the others share it.  (The fix is
    held here, so no other object can take its identity while it is cached.)"""
    global _delivered
    last = _delivered
    if last[0] is fix and last[2] is tags and last[1] == source:
        return last[3]
    text = fix_json(fix, source, tags)
    _delivered = (fix, source, tags, text)
    return text


def _label_json(info, _cache={}):
    """The "name" and "kind" members of a tag's fixes, made once per tag."""
    if info is None:
        return _NO_LABEL
    text = _cache.get(info)
    if text is None:
        text = _cache[info] = '"name": %s, "kind": %s' % (json.dumps(info.name),
                                                          json.dumps(info.kind))
    return text


def _json_string(text, _cache={}):
    quoted = _cache.get(text)
    if quoted is None:
        quoted = _cache[text] = json.dumps(text)
    return quoted


def event_record(event, tags=tagging.NO_TAGS):
    """The JSON object of a zone event (a vk_rtls.zones.Event), as every output writes it:
    the time and the place of the fix that made it, as fix_record() writes them; tags: the
    site's tag list, which gives the tag's name and kind (null for a tag not in it)."""
    info = tags.get(event.tag)
    return collections.OrderedDict([
        ("event", event.kind), ("zone", event.zone), ("tag", wire.format_addr(event.tag)),
        ("name", info.name if info else None), ("kind", info.kind if info else None),
        ("time", clock.iso_time(event.unix_us) if event.unix_us is not None else None),
        ("time_s", event.time_s), ("x_m", metres(event.x)), ("y_m", metres(event.y))])


def status_json(status, tags=tagging.NO_TAGS):
    """The JSON text of a tag's status (a vk_rtls.live.liveness.Status): {"tag", "name",
    "kind" (as in its fixes), "state", "time" (the host's UTC time of the change), "last"
    (the tag's latest fix, as fix_json() writes it)}."""
    return '{"tag": "%s", %s, "state": "%s", "time": "%s", "last": %s}' % (
        wire.format_addr(status.tag), _label_json(tags.get(status.tag)), status.state,
        clock.iso_time(status.unix_us), fix_json(status.fix, status.source, tags))


def anchors_record(anchors):
    """The JSON object of an anchor layout, in metres to the millimetre."""
    return collections.OrderedDict([
        ("surveyed", bool(anchors.surveyed)),
        ("anchors", [collections.OrderedDict([("addr", wire.format_addr(addr)), ("x_m", metres(x)),
                                              ("y_m", metres(y)), ("z_m", metres(z))])
                     for addr, (x, y), z in zip(anchors.addrs, anchors.xy, anchors.z)])])


CSV_HEADER = ",".join(CSV_FIELDS) + "\n"
_CSV_LINE = "%.6f," + wire.ADDR_FORMAT + ",%.3f,%.3f,%d,%.3f,%.3f,%s,%s\n"


def _csv_number(value):
    return "%.3f" % value if math.isfinite(value) else ""


def _csv_time(fix):
    unix_us = wall_us(fix)
    return clock.iso_time(unix_us) if unix_us is not None else ""


def csv_source(source):
    """A SOURCE as a CSV field (a comma would start a new column)."""
    return source.replace(",", "_")


def csv_line(fix, source):
    """One fix as a line of CSV, the columns of CSV_HEADER: the numbers of fix_json, an
    empty field where JSON has null; source through csv_source() already."""
    x, y, z, quality = fix.x, fix.y, fix.z, fix.quality
    total = x + y + z + quality
    if total - total != 0.0:
        return ("%.6f," + wire.ADDR_FORMAT + ",%s,%s,%d,%s,%s,%s,%s\n") % (
            fix.time_us / 1e6, fix.tag, _csv_number(x), _csv_number(y), fix.anchors,
            _csv_number(quality), _csv_number(z), source, _csv_time(fix))
    return _CSV_LINE % (fix.time_us / 1e6, fix.tag, x, y, fix.anchors, quality, z, source,
                        _csv_time(fix))


def csv_text(fixes, source, lines_per_format=100):
    """Yield the CSV lines of a list of fixes (not the header) in pieces.  Many lines share
    one format operation, which is most of the time of writing a long track; a piece with a
    number that is not finite goes line by line."""
    source = csv_source(source)
    many = _CSV_LINE * lines_per_format
    whole = len(fixes) - len(fixes) % lines_per_format
    for i in range(0, whole, lines_per_format):
        piece = fixes[i:i + lines_per_format]
        values = []
        add = values.extend
        for f in piece:
            add((f.time_us / 1e6, f.tag, f.x, f.y, f.anchors, f.quality, f.z, source,
                 _csv_time(f)))
        total = sum(f.x + f.y + f.z + f.quality for f in piece)
        if total - total == 0.0:
            yield many % tuple(values)
        else:
            yield "".join(csv_line(f, source) for f in piece)
    for fix in fixes[whole:]:
        yield csv_line(fix, source)


class Handoff(object):
    """What the event loop hands a writer thread: a queue that holds at most `limit`
    (each item measured by measure(item), 1 by default); when it is fuller, the oldest
    items are dropped, dropped(item) told of each (under the queue's lock, as every
    call of it here is).  close() lets the thread finish and drops what it left."""

    def __init__(self, limit, dropped, measure=None):
        self.limit = limit
        self._dropped = dropped
        self._measure = measure or (lambda item: 1)
        self._items = collections.deque()
        self._size = 0
        self._ready = threading.Condition()
        self.closing = False

    def put(self, item):
        """(The event loop) queue an item, dropping the oldest while it is too full."""
        measure = self._measure
        with self._ready:
            self._items.append(item)
            self._size += measure(item)
            while self._size > self.limit:
                old = self._items.popleft()
                self._size -= measure(old)
                self._dropped(old)
            self._ready.notify()

    def take(self, every=False):
        """(The thread) the oldest item, or with every a list of all of them, waiting for
        one; None once it is closed and empty."""
        with self._ready:
            while not self._items and not self.closing:
                self._ready.wait()
            if not self._items:
                return None
            if every:
                items = list(self._items)
                self._items.clear()
                self._size = 0
                return items
            item = self._items.popleft()
            self._size -= self._measure(item)
            return item

    def put_back(self, item, pause_s):
        """(The thread) an item it could not write, first in line again unless newer ones
        filled the queue meanwhile (then dropped); then a pause of pause_s (cut short
        by close) before it takes the next."""
        with self._ready:
            if self._size + self._measure(item) <= self.limit:
                self._items.appendleft(item)
                self._size += self._measure(item)
            else:
                self._dropped(item)
            self._ready.wait(pause_s)

    def drop(self, items):
        """Tell dropped() of items taken and not written."""
        with self._ready:
            for item in items:
                self._dropped(item)

    def drop_queued(self):
        """Drop every item queued now; returns them."""
        with self._ready:
            left = list(self._items)
            self._items.clear()
            self._size = 0
            for item in left:
                self._dropped(item)
        return left

    def queued(self):
        """A list of the items queued now."""
        with self._ready:
            return list(self._items)

    def close(self, thread, timeout):
        """Let the thread write what is queued, for at most timeout seconds; the items it
        did not write are dropped and returned."""
        with self._ready:
            self.closing = True
            self._ready.notify()
        thread.join(timeout)
        return self.drop_queued()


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
        self._lines = Handoff(limit, self._drop)
        self._thread = threading.Thread(target=self._run, name="writer " + what, daemon=True)
        self._thread.start()

    def _drop(self, line):
        self.dropped += 1

    def write(self, line):
        if self.failed is not None:
            self._lines.drop([line])
        else:
            self._lines.put(line)

    def close(self, timeout):
        """Write what waits (for at most timeout seconds) and stop the thread."""
        left = len(self._lines.close(self._thread, timeout))
        if left:
            log.warning("%s: %d lines not written in time", self.what, left)

    def _run(self):
        stream = self.stream
        while True:
            lines = self._lines.take(every=True)
            if lines is None:
                break
            try:
                stream.write("".join(lines))
                stream.flush()
            except (OSError, ValueError) as exc:
                self.failed = exc
                self._lines.drop(lines)
                self._lines.drop_queued()
                log.error("%s: cannot write (%s); its fixes are dropped from now on",
                          self.what, getattr(exc, "strerror", None) or exc)
                if self.on_failure is not None:
                    self.on_failure()
                return
            self.written += len(lines)


class JsonLinesSink(Sink):
    """One JSON object per fix, one per line (standard output by default)."""

    name = "json"

    def __init__(self, stream=None, limit=DEFAULT_BUFFER, tags=tagging.NO_TAGS):
        self._stream = stream
        self._limit = limit
        self._writer = None
        self.tags = tags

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
        self._writer.write(delivered_fix_json(fix, source, self.tags) + "\n")

    def zone_event(self, event):
        self._writer.write(json.dumps(event_record(event, self.tags)) + "\n")

    def tag_status(self, status):
        self._writer.write(status_json(status, self.tags) + "\n")

    async def stop(self):
        await _close_writer(self._writer)

    def counts(self):
        w = self._writer
        return {"written": w.written, "dropped": w.dropped} if w else {}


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
        self._writer.write(csv_line(fix, csv_source(source)))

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
