"""The sink of `vk-rtls serve --store URL`: what serve makes, written to the store by a
thread of its own.

The rules it keeps:

- The event loop only appends to the batch being filled (a tuple per row, with its
  wall-clock time); a batch is handed to the writer when it has BATCH_ROWS rows
  or is FLUSH_S old.  Writing never holds up tracking.
- Between them is a queue of at most `queue_batches` batches.  When it is full (the
  database is slow, or cannot be written), the oldest batch is dropped and its rows
  counted; a batch the database refused is tried again after RETRY_S, first in line,
  so writing resumes where it stopped when the database is back.
- Each batch is one transaction.  A fault is one log line (and one more when writing
  works again), counted.
- Every sink method of the service that makes a row has one here: fix, zone_event,
  anchors, and tag_status (a status's tag and state, into the tag_status table) for a
  service that reports the tags' liveness.
- stop() (SIGINT, SIGTERM, the end of the sources) hands over the last batch and
  waits for the writer to write every batch still queued: nothing accepted is lost
  unless the database refuses it until CLOSE_S has passed (then it is counted).
"""

import logging
import threading
import time

from ..live import sinks
from . import Batch, StoreError, open_backend

log = logging.getLogger("vk_rtls.serve")

BATCH_ROWS = 10000
FLUSH_S = 1.0
DEFAULT_QUEUE_BATCHES = 16
RETRY_S = 1.0
CLOSE_S = 30.0


class StoreSink(sinks.Sink):
    name = "store"

    def __init__(self, url, queue_batches=DEFAULT_QUEUE_BATCHES, clock=time.time):
        self.url = url
        self.backend = open_backend(url)
        self.queue_batches = queue_batches
        self.clock = clock
        self.stored_rows = 0
        self.stored_fixes = 0
        self.dropped_rows = 0
        self.dropped_batches = 0
        self.faults = 0
        self._batch = Batch()
        self._batch_started = None
        self._queue = sinks.Handoff(queue_batches, self._drop)
        self._failing = False
        self._thread = None
        self._timer = None
        self._loop = None

    async def start(self, service):
        self.backend.open(create=True)
        self._loop = service.loop
        self._thread = threading.Thread(target=self._run, name="store writer", daemon=True)
        self._thread.start()
        self._timer = self._loop.call_later(FLUSH_S, self._tick)

    # -- on the event loop

    def _time(self, unix_us):
        return unix_us / 1e6 if unix_us is not None else self.clock()

    def fix(self, fix, source):
        self._batch.fixes.append((self._time(sinks.wall_us(fix)), fix, source))
        if len(self._batch.fixes) >= BATCH_ROWS:
            self._hand_over()

    def zone_event(self, event):
        self._batch.events.append((self._time(event.unix_us), event))

    def tag_status(self, status):
        self._batch.statuses.append((self._time(status.unix_us), status.tag, status.state))

    def anchors(self, anchors):
        self._batch.layouts.append((self.clock(), sinks.anchors_record(anchors)))

    def _tick(self):
        if len(self._batch):
            self._hand_over()
        self._timer = self._loop.call_later(FLUSH_S, self._tick)

    def _hand_over(self):
        batch, self._batch = self._batch, Batch()
        self._queue.put(batch)

    def _drop(self, batch):
        self.dropped_batches += 1
        self.dropped_rows += len(batch)

    async def stop(self):
        if self._timer is not None:
            self._timer.cancel()
        if self._thread is None:
            return
        if len(self._batch):
            self._hand_over()
        await self._loop.run_in_executor(None, self._close, CLOSE_S)

    def counts(self):
        queued = sum(len(b) for b in self._queue.queued())
        return {"stored_rows": self.stored_rows, "stored_fixes": self.stored_fixes,
                "queued_rows": queued, "dropped_rows": self.dropped_rows,
                "dropped_batches": self.dropped_batches, "faults": self.faults}

    # -- the writer's thread

    def _close(self, timeout):
        left = self._queue.close(self._thread, timeout)
        if left:
            log.warning("store: %d rows not written in %.0f s",
                        sum(len(b) for b in left), timeout)
        if not self._thread.is_alive():
            self.backend.close()

    def _run(self):
        while True:
            batch = self._queue.take()
            if batch is None:
                return
            try:
                if self._write(batch):
                    continue
            except Exception as exc:        # a fault of ours: the batch is lost, said once
                self.faults += 1
                self._queue.drop([batch])
                log.error("store: internal error: %s: %s", type(exc).__name__, exc)
                continue
            self._queue.put_back(batch, RETRY_S)

    def _write(self, batch):
        try:
            self.backend.write(batch)
        except (StoreError, OSError) as exc:
            self.faults += 1
            if not self._failing:
                log.error("store %s: cannot write (%s); rows wait in the queue, the oldest "
                          "dropped when it is full", self.url, exc)
                self._failing = True
            return False
        if self._failing:
            log.info("store %s: writing again", self.url)
            self._failing = False
        self.stored_rows += len(batch)
        self.stored_fixes += len(batch.fixes)
        return True


def sinks_from_config(config):
    """The store's sink of a checked serve configuration's --store (none without)."""
    return [StoreSink(config.store)] if config.store else []
