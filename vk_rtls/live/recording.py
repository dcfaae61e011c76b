"""`vk-rtls serve --record DIR`: the gateway bytes kept as capture files that `vk-rtls
track` and `serve file:` read as they are.

The rules the recorder keeps:

- Every connection's bytes are written as they arrived, garbage and all, in pieces
  that end where that connection's framer has framed them: the bytes of a packet
  still waiting for the rest of it are held (at most one packet's worth) and written
  with the read that completes it.  So the pieces of two connections never cut into
  each other's packets, and the file holds the packets in the order serve tracked
  them: `vk-rtls track` of it makes the fixes that serve made.
- A capture file is named capture-YYYYMMDDTHHMMSSZ.vkcap after the UTC time of its
  first bytes; a new one starts at each hour of UTC and when one would pass
  max_file_bytes.  Beside each, a JSON file of the same name (.json) gives its start
  and end (ISO 8601 UTC), its bytes and the sources of serve.
- keep_days: when a file is started, the capture files (and their JSON) last written
  more than that many days ago are removed.  Only files named as above are touched.
- The writing is a thread of its own behind a queue of at most buffer_bytes: the
  event loop only appends.  When the queue is full the oldest bytes are dropped and
  counted.  A fault of the disk (full, unwritable) is one log line, counted; the
  bytes are dropped until a new file can be written again (tried every RETRY_S),
  and tracking goes on.
"""

import collections
import json
import logging
import os
import re
import threading
import time

from . import clock, sinks

log = logging.getLogger("vk_rtls.serve")

DEFAULT_FILE_BYTES = 1 << 30
DEFAULT_BUFFER_BYTES = 64 << 20
RETRY_S = 5.0
CLOSE_S = 5.0
NAME = re.compile(r"^capture-\d{8}T\d{6}Z(-\d+)?\.(vkcap|json)$")


def utc_text(unix_s):
    """ISO 8601 UTC, to the millisecond: 2026-12-31T03:15:00.123Z."""
    return clock.iso_time(int(unix_s * 1e6))


class Recorder(sinks.Sink):
    """The sink of --record: the bytes of every connection into capture files."""

    name = "record"
    wants_bytes = True

    def __init__(self, directory, keep_days=None, max_file_bytes=DEFAULT_FILE_BYTES,
                 buffer_bytes=DEFAULT_BUFFER_BYTES, clock=time.time):
        self.directory = directory
        self.keep_s = keep_days * 86400.0 if keep_days else None
        self.max_file_bytes = max_file_bytes
        self.buffer_bytes = buffer_bytes
        self.clock = clock
        self.sources = []
        self.written_bytes = 0
        self.dropped_bytes = 0
        self.files = 0
        self.removed = 0
        self.faults = 0
        self._held = {}                 # connection -> its bytes not framed yet
        self._queue = sinks.Handoff(buffer_bytes, self._drop, lambda piece: len(piece[1]))
        self._thread = None
        self._file = None
        self._meta = None
        self._failed_at = None          # when the last fault was (clock)

    async def start(self, service):
        self.sources = [s.name for s in service.sources]
        self._thread = threading.Thread(target=self._run, name="recorder", daemon=True)
        self._thread.start()

    def received(self, connection, source, data, waiting):
        held = self._held.pop(connection, None)
        held = held + data if held is not None else data
        if waiting:
            cut = len(held) - waiting
            self._held[connection] = held[cut:]
            held = held[:cut]
        if held:
            self._put(bytes(held))

    def _put(self, data):
        self._queue.put((self.clock(), data))

    def _drop(self, piece):
        self.dropped_bytes += len(piece[1])

    async def stop(self):
        if self._thread is None:
            return
        import asyncio
        await asyncio.get_event_loop().run_in_executor(None, self._close, CLOSE_S)

    def _close(self, timeout):
        left = sum(len(data) for _, data in self._queue.close(self._thread, timeout))
        if left:
            log.warning("record: %d bytes not written in time", left)

    def counts(self):
        return {"written_bytes": self.written_bytes, "dropped_bytes": self.dropped_bytes,
                "files": self.files, "removed_files": self.removed, "faults": self.faults}

    # -- the writer's thread

    def _run(self):
        while True:
            pieces = self._queue.take(every=True)
            if pieces is None:
                break
            for at, data in pieces:
                self._write(at, data)
        self._finish_file(self.clock())

    def _write(self, at, data):
        try:
            if self._file is not None and self._must_rotate(at, len(data)):
                self._finish_file(at)
            if self._file is None:
                if self._failed_at is not None and at - self._failed_at < RETRY_S:
                    self.dropped_bytes += len(data)
                    return
                self._open_file(at)
            self._file.write(data)
            self._file.flush()
            self._meta["bytes"] += len(data)
            self.written_bytes += len(data)
            if self._failed_at is not None:
                log.info("record: writing again to %s", self._file.name)
                self._failed_at = None
        except OSError as exc:
            self._fault(at, exc, len(data))

    def _fault(self, at, exc, lost):
        self.dropped_bytes += lost
        self.faults += 1
        if self._failed_at is None:
            log.error("record: cannot write in %s (%s); the gateway bytes are not recorded "
                      "until it can", self.directory, exc.strerror or exc)
        self._failed_at = at
        f, self._file = self._file, None
        if f is not None:
            try:
                f.close()
            except OSError:
                pass

    def _must_rotate(self, at, size):
        hour = lambda t: int(t // 3600)            # noqa: E731 (UTC hours have 3600 s)
        return (hour(at) != hour(self._meta["start_s"]) or
                self._meta["bytes"] + size > self.max_file_bytes)

    def _open_file(self, at):
        os.makedirs(self.directory, exist_ok=True)
        if self.keep_s is not None:
            self._remove_old(at)
        stem = "capture-" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(at))
        path = os.path.join(self.directory, stem + ".vkcap")
        n = 0
        while os.path.exists(path):
            n += 1
            path = os.path.join(self.directory, "%s-%d.vkcap" % (stem, n))
        self._file = open(path, "xb")
        self._meta = {"start_s": at, "bytes": 0, "path": path}
        self.files += 1
        self._write_meta(None)

    def _finish_file(self, at):
        if self._file is None:
            return
        try:
            self._file.close()
            self._write_meta(at)
        except OSError as exc:
            self._fault(at, exc, 0)
        self._file = None

    def _write_meta(self, end_s):
        meta = self._meta
        record = collections.OrderedDict([
            ("start", utc_text(meta["start_s"])),
            ("end", utc_text(end_s) if end_s is not None else None),
            ("bytes", meta["bytes"]), ("sources", self.sources)])
        with open(os.path.splitext(meta["path"])[0] + ".json", "w") as f:
            json.dump(record, f, indent=1)
            f.write("\n")

    def _remove_old(self, now):
        for name in os.listdir(self.directory):
            if not NAME.match(name):
                continue
            path = os.path.join(self.directory, name)
            try:
                if now - os.path.getmtime(path) > self.keep_s:
                    os.remove(path)
                    self.removed += name.endswith(".vkcap")
            except OSError:
                pass                  # gone already, or not ours to remove


def sinks_from_config(config):
    """The recorder of a checked serve configuration's --record (none without)."""
    return [Recorder(config.record, config.record_keep)] if config.record else []
