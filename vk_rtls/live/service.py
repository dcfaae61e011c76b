"""The live service of `vk-rtls serve`: sources -> framing -> tracking -> sinks, on one
asyncio event loop.

Every source hands the bytes of each of its connections to a Stream, which owns
that connection's Framer, so that each gateway connection is cut into packets
on its own (with the framer's resync) and a packet cut by a dropped connection
is counted and never joined to the bytes of the next connection.  The packets
of all sources go, in the order each source read them, to one Tracker; each
fix goes to every sink (see vk_rtls.live.sinks for the sink interface).  The
tracking runs in the callback that read the bytes: no queue between a socket
and the tracker, so a source that sends faster than we track is held back by
TCP's own flow control instead of filling our memory.

Each Stream has the clock of its connection (clock.GatewayClock): every fix is
stamped with its wall-clock time, its packet's gateway time mapped onto the host's
clock, held so that no tag's time goes back (clock.TagTimes).

The anchors come from --anchors or from the stream's anchor rounds: the tracker
surveys them, resurveys and keeps to its shard (see pipeline.Tracker); the service
logs what the survey did and hands the anchors to the sinks.

Each fix also goes to the tag liveness table (vk_rtls.live.liveness), whose
statuses (a tag active, or lost after a silence) go to every sink's tag_status();
its timer stops before the sources do, so the end of serve declares no tag lost.
"""

import asyncio
import logging
import signal
import time

from .. import framing, pipeline, wire
from ..errors import InputError
from . import clock as clocks, liveness as tag_liveness, metrics

log = logging.getLogger("vk_rtls.serve")

MAX_PEER_CLOCKS = 256           # the gateway clocks one datagram stream follows at once
DEFAULT_STATS_INTERVAL_S = 5.0


class SourceCounts(object):
    """What one SOURCE delivered, over all its connections."""

    def __init__(self):
        self.connections = 0
        self.bytes = 0
        self.packets = 0
        self.cut_packets = 0        # packets cut short by a connection that closed
        self.refused = 0            # connections refused: too many, none quiet enough
        self.evicted = 0            # quiet connections closed to make room for a new one
        self.idle_closed = 0        # connections closed for sending nothing for too long
        self.late_bytes = 0         # bytes that came after their stream was closed
        self.clock_restarts = 0     # gateway clocks that went back or leapt (clock.py)
        self._closed = [0, 0]        # skipped bytes and rejected starts of closed framers
        self._framers = set()

    def framer_counts(self):
        skipped, rejected = self._closed
        for f in self._framers:
            skipped += f.skipped_bytes
            rejected += f.rejected
        return skipped, rejected

    def add_framer(self, framer):
        """Count the skipped bytes and rejected starts of a framer of the source's own (a
        file replayed at a speed frames its bytes before its stream does)."""
        self._framers.add(framer)

    def as_dict(self):
        skipped, rejected = self.framer_counts()
        return {"connections": self.connections, "bytes": self.bytes, "packets": self.packets,
                "skipped_bytes": skipped, "rejected": rejected,
                "cut_packets": self.cut_packets, "refused": self.refused,
                "evicted": self.evicted, "idle_closed": self.idle_closed,
                "late_bytes": self.late_bytes, "clock_restarts": self.clock_restarts}


class Stream(object):
    """The bytes of one connection of a source, cut into packets by a Framer of its own."""

    def __init__(self, service, name, counts, check_fcs):
        self.service = service
        self.name = name
        self.counts = counts
        self.framer = framing.Framer(check_fcs)
        counts.connections += 1
        counts._framers.add(self.framer)
        self.closed = False
        self.last_fed_s = time.monotonic()      # when bytes last came (idle connections)
        self.clock = clocks.GatewayClock(name, counts)  # each connection's clock its own
        self._peer_clocks = {}                  # of datagrams: each sender's clock its own

    def feed(self, data):
        if self.closed:
            self.counts.late_bytes += len(data)
            return
        self.counts.bytes += len(data)
        self.last_fed_s = time.monotonic()
        self._deliver(self.framer.feed(data))
        self.service.received(self, data)

    def feed_whole(self, data, peer=None):
        """A datagram: whole packets only, so what is left at its end is given up.  peer:
        its sender, a gateway whose clock is its own."""
        if peer is not None:
            self.clock = self._clock_of(peer)
        self.feed(data)
        self._deliver(self.framer.finish())
        self.service.received(self, b"")

    def _deliver(self, packets):
        if not packets:
            return
        self.counts.packets += len(packets)
        try:
            self.service.deliver(self.name, packets, self.clock, arrived_s=self.last_fed_s)
        except Exception as exc:        # a fault of ours must not end the connection
            self.service.internal_error(self.name, exc)

    def _clock_of(self, peer):
        clock = self._peer_clocks.get(peer)
        if clock is None:
            if len(self._peer_clocks) >= MAX_PEER_CLOCKS:
                # the longest known goes: its gateway, if it sends again, is mapped afresh
                del self._peer_clocks[next(iter(self._peer_clocks))]
            clock = self._peer_clocks[peer] = clocks.GatewayClock(
                "%s (from %s)" % (self.name, ":".join(str(p) for p in peer[:2])), self.counts)
        return clock

    def close(self):
        """End of the connection: a packet still waiting for bytes was cut, and is counted."""
        if self.closed:
            return
        self.closed = True
        framer = self.framer
        pending = framer.pending_bytes
        rejected = framer.rejected
        self._deliver(framer.finish())
        self.service.received(self, b"")
        # finish() gives up a packet start that still waited for its bytes: the cut packet.
        if framer.rejected > rejected:
            self.counts.cut_packets += 1
            log.warning("%s: the connection ended inside a packet; its %d bytes are dropped",
                        self.name, pending)
        counts = self.counts
        counts._framers.discard(framer)
        counts._closed[0] += framer.skipped_bytes
        counts._closed[1] += framer.rejected


class Service(object):
    """sources -> framing -> Tracker -> sinks.  run() until every source ends or stop()."""

    def __init__(self, tracker, sources, sinks, check_fcs=True,
                 stats_interval_s=DEFAULT_STATS_INTERVAL_S, track=True, frame=None,
                 liveness=None, read_gather_s=0.0):
        self.tracker = tracker
        self.frame = frame            # a site_frame.SiteFrame: sinks get site coordinates
        self.placement = None         # the frame fitted on the tracker's anchors
        self.unplaced = 0             # fixes held back: the layout did not fit the frame
        tracker.on_surveyed = self._surveyed
        tracker.on_survey_failed = self._survey_failed
        self.sources = list(sources)
        self.sinks = list(sinks)
        self.check_fcs = check_fcs
        self.stats_interval_s = stats_interval_s
        self.track = track            # False: packets go to the packet sinks only (a relay)
        self.read_gather_s = read_gather_s  # a connection's pause between reads (sources)
        self.liveness = liveness if liveness is not None else tag_liveness.Liveness()
        self.loop = None
        self.started = None
        self.source_counts = {}
        self.fixes = 0
        self.internal_errors = 0
        self.tag_times = clocks.TagTimes()
        self._source_clocks = {}
        self.fix_latency = metrics.FixLatency()     # a read to its fixes at every sink
        self._packet_sinks = []
        self._byte_sinks = []
        self._fix_sinks = []
        self._status_sinks = []
        self._stopping = None
        self.stopped_by = None          # why stop() was called; None: the sources ended
        self._streams = set()
        self._drained = False

    # -- what sources call

    def counts(self, name):
        """The SourceCounts of a SOURCE."""
        return self.source_counts.setdefault(name, SourceCounts())

    def open_stream(self, name):
        """A Stream for one connection of a source; once serve has drained its streams
        (it is stopping), one that is closed already."""
        stream = Stream(self, name, self.counts(name), self.check_fcs)
        if self._drained:
            stream.close()
        else:
            self._streams.add(stream)
        return stream

    def open_streams(self, name):
        """How many connections (streams) of a source are open now."""
        return sum(1 for s in self._streams if s.name == name)

    def close_stream(self, stream):
        self._streams.discard(stream)
        stream.close()

    def deliver(self, source, packets, clock=None, arrived_s=None):
        """Track the packets of one read of a source, in order, and hand on the fixes,
        each stamped with its wall-clock time by the clock of the packets' connection (a
        clocks.GatewayClock; by default one per source); arrived_s: when the read came
        (time.monotonic()), for the fix latency.

        A fault of ours (a sink or the tracker raising) costs the one packet or fix it
        happened on, as a log line: the packets after it are still tracked."""
        if arrived_s is None:
            arrived_s = time.monotonic()
        for sink in self._packet_sinks:
            try:
                sink.packets(source, packets)
            except Exception as exc:
                self.internal_error(sink.name, exc)
        if not self.track:
            return
        feed = self.tracker.feed
        heard = self.liveness.heard
        observe = self.fix_latency.observe
        if clock is None:
            clock = self._source_clocks.get(source) or \
                self._source_clocks.setdefault(source, clocks.GatewayClock(
                    source, self.counts(source)))
        host_us = clocks.host_us()
        unix_us = clock.unix_us
        stamp = self.tag_times.stamp
        stamped = pipeline.stamped
        fix_sinks = self._fix_sinks
        framed = self.frame is not None
        monotonic = time.monotonic
        for packet in packets:
            try:
                fix = feed(packet)
            except Exception as exc:
                self.internal_error(source, exc)
                continue
            if fix is None:
                continue
            if framed:
                fix = self._in_site_frame(fix)
                if fix is None:
                    continue
            fix = stamped(fix, stamp(fix.tag, unix_us(fix.time_us, host_us)))
            self.fixes += 1
            for send in fix_sinks:
                try:
                    send(fix, source)
                except Exception as exc:
                    self.internal_error(source, exc)
            observe(monotonic() - arrived_s)
            status = heard(fix, source)
            if status is not None:
                self.send_status(status)

    def send_status(self, status):
        """A tag's new state (a vk_rtls.live.liveness.Status) to every sink."""
        for send in self._status_sinks:
            try:
                send(status)
            except Exception as exc:
                self.internal_error("tag status", exc)

    def received(self, stream, data):
        """The bytes of one read of a stream, framed already, to the sinks that keep them."""
        for sink in self._byte_sinks:
            try:
                sink.received(stream, stream.name, data, stream.framer.pending_bytes)
            except Exception as exc:
                self.internal_error(sink.name, exc)

    def output_failed(self, sink):
        """A sink can no longer write (its reader went away): with no other sink, stop."""
        if all(s is sink for s in self.sinks):
            self.stop("%s closed" % sink.name)

    def internal_error(self, where, exc):
        self.internal_errors += 1
        log.error("%s: internal error: %s: %s", where, type(exc).__name__, exc)

    # -- what the tracker's survey did

    def _surveyed(self, anchors, frames, replacing):
        log.info("anchors %s: %s", "resurveyed" if replacing else
                 "surveyed from %d anchor frames" % frames, ", ".join(
                     "%s (%.3f, %.3f)" % (wire.format_addr(a), x, y)
                     for a, (x, y) in zip(anchors.addrs, anchors.xy)))
        if anchors.weak:
            log.warning("anchors fixed by too few ranged pairs to trust: %s",
                        ", ".join(wire.format_addr(a) for a in anchors.weak))
        self._publish_anchors(anchors)

    def _publish_anchors(self, anchors):
        """The sinks get the layout, in site coordinates with a site frame."""
        if self.frame is not None:
            try:
                self.placement = self.frame.place(anchors)
            except InputError as exc:
                self.placement = None
                log.error("the anchors cannot be placed in the site frame (%s): their fixes "
                          "are held back until a layout that fits", exc)
                return
            self.placement.report()
            anchors = self.placement.anchors
        # Called from inside the tracker's feed: a sink's fault must not cost the packet.
        for sink in self.sinks:
            try:
                sink.anchors(anchors)
            except Exception as exc:
                self.internal_error(sink.name, exc)

    def _in_site_frame(self, fix):
        if self.placement is None:
            self.unplaced += 1
            return None
        return self.placement.fix(fix)

    def _survey_failed(self, frames, exc):
        log.warning("anchor survey from %d frames failed (%s); surveying again", frames, exc)

    # -- running

    def stats(self):
        """The service's counts, JSON-ready."""
        counts = self.tracker.counts
        return {
            "uptime_s": round(time.monotonic() - self.started, 3) if self.started else 0.0,
            "fixes": self.fixes,
            "anchors": len(self.tracker.anchors) if self.tracker.anchors is not None else 0,
            "surveys": self.tracker.surveys,
            "other_shard": self.tracker.other_shard,
            "internal_errors": self.internal_errors,
            "tags": self.liveness.counts(),
            "unplaced": self.unplaced,
            "tracker": dict((k, getattr(counts, k)) for k in counts.FIELDS),
            "anchors_bias": dict((wire.format_addr(a), b)
                                 for a, b in sorted(self.tracker.anchor_biases().items())),
            "sources": dict((name, c.as_dict()) for name, c in self.source_counts.items()),
            "sinks": dict((s.name, s.counts()) for s in self.sinks),
        }

    def stop(self, why="stop"):
        """Ask run() to finish: sources stop, sinks flush."""
        if self._stopping is not None and not self._stopping.done():
            log.info("%s: stopping", why)
            self.stopped_by = why
            self._stopping.set_result(why)

    async def run(self):
        """Start the sinks and sources, run until stop() or until every source has ended."""
        self.loop = asyncio.get_event_loop()
        self._stopping = self.loop.create_future()
        self.started = time.monotonic()
        # The sinks are taken as they are now: one may be added to self.sinks until run().
        self._packet_sinks = [s for s in self.sinks if s.wants_packets]
        self._byte_sinks = [s for s in self.sinks if s.wants_bytes]
        self._fix_sinks = [s.fix for s in self.sinks]
        self._status_sinks = [s.tag_status for s in self.sinks]
        started_sinks = []
        try:
            for sink in self.sinks:
                await sink.start(self)
                started_sinks.append(sink)
            if self.tracker.anchors is not None:
                self._publish_anchors(self.tracker.anchors)
            for source in self.sources:
                await source.start(self)
            tasks = [self.loop.create_task(self._run_source(s)) for s in self.sources]
            stats_task = self.loop.create_task(self._send_stats())
            self.liveness.start(self.loop, self.send_status)
            running = set(tasks)
            while running and not self._stopping.done():
                await asyncio.wait(running | {self._stopping},
                                   return_when=asyncio.FIRST_COMPLETED)
                running = set(t for t in running if not t.done())
            # A tag that falls silent now does so because serve stops: it is not lost.
            self.liveness.stop()
            # Stop reading, then track what was read, then the sinks (module docstring).
            for task in tasks:
                task.cancel()
            stats_task.cancel()
            await asyncio.wait(tasks + [stats_task])
            for source in self.sources:
                await source.stop()
            self._drained = True
            for stream in list(self._streams):
                self.close_stream(stream)
            final = self.stats()
            for sink in started_sinks:
                sink.stats(final)
        finally:
            self.liveness.stop()
            for sink in reversed(started_sinks):
                await sink.stop()
        return self.stats()

    async def _run_source(self, source):
        try:
            await source.run(self)
        except asyncio.CancelledError:
            raise
        except InputError as exc:
            log.error("%s: %s", source.name, exc)
        except Exception as exc:          # a fault of ours: one line, and the others go on
            log.error("%s: stopped by an internal error: %s: %s", source.name,
                      type(exc).__name__, exc)

    async def _send_stats(self):
        while True:
            await asyncio.sleep(self.stats_interval_s)
            stats = self.stats()
            log.debug("stats: %s", stats)
            for sink in self.sinks:
                sink.stats(stats)


def install_exception_handler(loop):
    """An exception that escapes a callback of the loop (paho's, say) is one log line,
    not the loop's default report with its traceback."""
    def report(loop, context):
        exc = context.get("exception")
        log.error("internal error: %s%s", context.get("message", ""),
                  ": %s: %s" % (type(exc).__name__, exc) if exc is not None else "")
    loop.set_exception_handler(report)


def install_signal_handlers(service, loop):
    """SIGINT and SIGTERM stop the service cleanly (flush, offline, summary)."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, service.stop, signal.Signals(sig).name)
        except (NotImplementedError, RuntimeError):      # not on this platform's loop
            pass
