"""`vk-rtls history replay STORE --from T --to T --mqtt URL [--speed X]`: a stored range
published again, as serve published it, for testing the programs that read it.

The sinks are serve's own (the MQTT one: the same topics and payloads, its buffer,
reconnects and flush): Replay is the service they run in, with no sources.  What they
get, in this order:

- the anchor layout in force at the range's start (else the first in it), as a
  tracker's survey would hand it over;
- every fix and zone event of the range in the order of its stored time, a fix before
  the zone event it made, each when its time has come: the first at once, one stored t
  seconds after it t / speed seconds later.  A broker slower than the speed asks is
  waited for, not outrun: while a sink has more than HIGH_WATER messages waiting, the
  replay's clock stands still (so nothing is dropped for the speed's sake).

The store is read in pages (vk_rtls.store.pages) on a thread of its own, the next page
while the sinks get this one, so the event loop (which drives the MQTT connection)
never waits for the database.  SIGINT and SIGTERM stop it: the sinks flush what they
hold, as at the end.
"""

import asyncio
import concurrent.futures
import logging
import time

from .. import pipeline
from ..store import open_backend, pages

log = logging.getLogger("vk_rtls.serve")

PAGE_ROWS = 5000
EARLY_S = 0.002            # rows due within this are handed on together
HIGH_WATER = 20000         # messages waiting in a sink: the replay waits for it
CHECK_ROWS = 1000          # rows between two looks at the sinks' queues
DRAIN_S = 0.02


def layout_anchors(record):
    """The pipeline.Anchors of a stored layout (sinks.anchors_record)."""
    return pipeline.Anchors([(int(a["addr"], 16), a["x_m"], a["y_m"], a["z_m"] or 0.0)
                             for a in record["anchors"]], record["surveyed"])


class Replay(object):
    """The stored range [t0, t1) of the store at url to the sinks, at speed."""

    def __init__(self, url, t0, t1, speed, sinks):
        self.url = url
        self.t0 = t0
        self.t1 = t1
        self.speed = speed
        self.sinks = list(sinks)
        self.sources = []
        self.loop = None
        self.fixes = 0
        self.events = 0
        self._stopping = None
        self._reader = concurrent.futures.ThreadPoolExecutor(1)
        self._backend = None

    def stop(self, why="stop"):
        if self._stopping is not None and not self._stopping.done():
            log.info("%s: stopping", why)
            self._stopping.set_result(why)

    # -- on the reader's thread

    def _open(self):
        self._backend = open_backend(self.url).open(create=False)
        layout = self._backend.last_layout(self.t0) or self._backend.last_layout(self.t1)
        return layout_anchors(layout) if layout else None

    def _chunk(self, t0):
        """(rows of [t0, next_t) in the order they go out, next_t or None): a page of
        fixes and the zone events of its time."""
        backend = self._backend
        stored, next_t = pages.fixes_page(backend, backend.tags(), t0, self.t1, PAGE_ROWS)
        rows = [(s.time, 0, s) for s in stored]
        at, end = t0, next_t if next_t is not None else self.t1
        while at is not None:
            events, at = pages.events_page(backend, at, end, PAGE_ROWS)
            rows += [(e.time, 1, e) for e in events]
        rows.sort(key=lambda row: row[:2])
        return rows, next_t

    def _close(self):
        if self._backend is not None:
            self._backend.close()

    # -- on the event loop

    def _read(self, function, *args):
        return self.loop.run_in_executor(self._reader, function, *args)

    async def run(self):
        """Start the sinks, hand them the range, stop them; the fixes and events sent."""
        self.loop = asyncio.get_event_loop()
        self._stopping = self.loop.create_future()
        started = []
        try:
            anchors = await self._read(self._open)
            for sink in self.sinks:
                await sink.start(self)
                started.append(sink)
            if anchors is not None:
                for sink in self.sinks:
                    sink.anchors(anchors)
            await self._play()
        finally:
            for sink in reversed(started):
                await sink.stop()
            await self._read(self._close)
            self._reader.shutdown()

    async def _play(self):
        next_chunk = asyncio.ensure_future(self._read(self._chunk, self.t0))
        first = None
        start = self.loop.time()
        while next_chunk is not None:
            if not await self._finished(next_chunk):
                return
            rows, next_t = next_chunk.result()
            next_chunk = None if next_t is None else \
                asyncio.ensure_future(self._read(self._chunk, next_t))
            if rows and first is None:
                first = rows[0][0]
            for n, (t, kind, stored) in enumerate(rows):
                if n % CHECK_ROWS == 0:
                    waited = await self._drained()
                    if waited is None:
                        return
                    start += waited
                wait = start + (t - first) / self.speed - self.loop.time()
                if wait > EARLY_S and not await self._finished(asyncio.sleep(wait)):
                    return
                self._send(kind, stored)

    async def _drained(self):
        """The seconds waited until no sink holds more than HIGH_WATER messages, or None
        when stop() came first."""
        began = self.loop.time()
        while any(sink.counts().get("waiting", 0) > HIGH_WATER for sink in self.sinks):
            if not await self._finished(asyncio.sleep(DRAIN_S)):
                return None
        return self.loop.time() - began

    async def _finished(self, awaitable):
        """Whether awaitable finished before stop() was called (else it is cancelled)."""
        task = asyncio.ensure_future(awaitable)
        await asyncio.wait([task, self._stopping], return_when=asyncio.FIRST_COMPLETED)
        if not task.done():
            task.cancel()
            return False
        return True

    def _send(self, kind, stored):
        if kind == 0:
            self.fixes += 1
            for sink in self.sinks:
                sink.fix(stored.fix, stored.source)
        else:
            self.events += 1
            for sink in self.sinks:
                sink.zone_event(stored.event)

    def counts(self):
        return dict((sink.name, sink.counts()) for sink in self.sinks)


def cmd_replay(url, t0, t1, speed, mqtt_url, options, quiet=False):
    """Replay [t0, t1) of the store at url on the broker (an endpoints.Mqtt) with the
    mqtt.Options; the summary on stderr."""
    import sys
    from . import command, mqtt, service as services
    command.setup_logging(False, quiet)
    replay = Replay(url, t0, t1, speed, [mqtt.MqttSink(mqtt_url, options)])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    services.install_signal_handlers(replay, loop)
    services.install_exception_handler(loop)
    began = time.monotonic()
    try:
        loop.run_until_complete(replay.run())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        asyncio.set_event_loop(None)
    counts = replay.counts()["mqtt"]
    sys.stderr.write("replay: %d fixes and %d zone events in %.1f s (x%g); mqtt: %s\n" % (
        replay.fixes, replay.events, time.monotonic() - began, speed,
        ", ".join("%s %s" % kv for kv in sorted(counts.items()) if not isinstance(kv[1], bool))))
    return 0
