"""From device packets to fixes: the anchor survey, address mapping and tag tracking.

Anchors are numbered in the order of their addresses when they come from the
capture's survey (anchor 0, the lowest address, is the survey's origin and
anchor 1 lies on its positive x axis), or in the order of the anchors file.
Report distances arrive in millimetres and go to the modules in metres, as do
all coordinates.

Each tag's fix starts from its previous fix.  A tag's first fix, and the fix
after one that fell outside the hall (more than the anchors' own spread away
from them, or not a number), starts from the middle of the anchors instead.
A packet that reaches fewer than three anchors gives no fix.
"""

import collections
import math
import statistics
import struct

import vk_autopos
import vk_engine
import vk_packets

from . import wire
from .errors import InputError

MIN_ANCHORS_FOR_FIX = 3
MAX_SURVEY_ANCHORS = 15      # the most anchors vk_autopos places


class Anchors(object):
    """Anchor addresses and planar coordinates in metres, in anchor order."""

    def __init__(self, anchors, surveyed):
        self.addrs = [a[0] for a in anchors]
        self.xy = [(a[1], a[2]) for a in anchors]
        self.surveyed = surveyed
        self.index = dict((addr, i) for i, addr in enumerate(self.addrs))
        xs = [p[0] for p in self.xy]
        ys = [p[1] for p in self.xy]
        self.centre = (sum(xs) / len(xs), sum(ys) / len(ys))
        # Anchors in a line cannot tell a tag from its mirror image.
        sxx = sum((x - self.centre[0]) ** 2 for x in xs)
        syy = sum((y - self.centre[1]) ** 2 for y in ys)
        sxy = sum((x - self.centre[0]) * (y - self.centre[1]) for x, y in self.xy)
        spread = math.hypot(sxx - syy, 2.0 * sxy)
        if (sxx + syy - spread) / 2.0 <= 1e-4 * (sxx + syy + spread) / 2.0:
            raise InputError("the anchors lie in a line: a tag cannot be placed")
        margin = max(max(xs) - min(xs), max(ys) - min(ys))
        self.bounds = (min(xs) - margin, max(xs) + margin, min(ys) - margin, max(ys) + margin)

    def __len__(self):
        return len(self.addrs)


class Survey(object):
    """Anchor-to-anchor ranges collected from the anchors' ranging frames."""

    def __init__(self):
        self.ranges = {}        # (from addr, to addr) -> [metres]
        self.packets = 0

    def add(self, src, reports):
        self.packets += 1
        ranges = self.ranges
        for r in reports:
            if r.dist and r.addr != src:
                ranges.setdefault((src, r.addr), []).append(r.dist * 0.001)

    def solve(self):
        """Place the anchors with vk_autopos; the median of each pair's ranges goes in."""
        if not self.ranges:
            raise InputError("the capture has no anchor survey before its first tag frame; "
                             "give the anchors with --anchors FILE")
        addrs = sorted(set(a for pair in self.ranges for a in pair))
        n = len(addrs)
        if not 3 <= n <= MAX_SURVEY_ANCHORS:
            raise InputError("the survey found %d anchors; it places 3 to %d"
                             % (n, MAX_SURVEY_ANCHORS))
        flat = []
        for a in addrs:
            for b in addrs:
                if a == b:
                    flat.append(0.0)
                    continue
                measured = self.ranges.get((a, b)) or self.ranges.get((b, a))
                if not measured:
                    raise InputError("the survey has no range between anchors 0x%04X and 0x%04X"
                                     % (a, b))
                flat.append(statistics.median(measured))
        auto = vk_autopos.AutoPos(n)
        auto.compute(flat)
        estimates = auto.get_position_estimates()
        # A survey that cannot be solved leaves the initial (i, n + i); a solved one has
        # anchor 0 at the origin.
        first = estimates[0]
        if not (abs(first.x) < 1e-6 and abs(first.y) < 1e-6) or \
                not all(math.isfinite(p.x) and math.isfinite(p.y) for p in estimates):
            raise InputError("the anchor survey could not be solved (anchors in a line?)")
        return Anchors([(a, p.x, p.y) for a, p in zip(addrs, estimates)], surveyed=True)


class Counts(object):
    """What the tracker saw, packet by packet."""

    FIELDS = ("ranging", "survey", "heartbeats", "other", "undecodable", "too_few_anchors",
              "outside", "unknown_reports", "no_anchors")

    def __init__(self, **values):
        for name in self.FIELDS:
            setattr(self, name, values.get(name, 0))


Fix = collections.namedtuple("Fix", "time_s tag x y anchors z quality")
Fix.__doc__ = """One fix: gateway time in s, tag address, planar x and y in metres in the
anchors' frame, the number of anchors heard, the tag's height in metres, and the fix's
quality (an estimate of its 95% error radius in metres; NaN where none is known)."""


class TrackingOptions(object):
    """How a Tracker turns ranges into fixes (the command line's tracking options)."""

    def __init__(self):
        pass


class Tracker(object):
    """Turns device packets, one at a time, into fixes.

    Without anchors, the anchor frames go to ``survey``; the first tag frame then
    places the anchors from it (``survey_at_first_tag``), or, with that off, tag frames
    are counted as ``no_anchors`` until the host calls ``set_anchors``.
    """

    def __init__(self, anchors=None, survey_at_first_tag=True, options=None):
        self.options = options if options is not None else TrackingOptions()
        self.survey = Survey()
        self.survey_at_first_tag = survey_at_first_tag
        self.anchors = None
        self.previous = {}          # tag address -> start of its next fix
        self.counts = Counts()
        self.fixes = 0
        self._ranging_type = wire.MESSAGE_TYPE_RANGING
        self._anchor_flag = vk_packets.UWBRangingMessage.FLAG_ANCHOR
        self._type_dw = wire.TYPE_DW[1]
        if anchors is not None:
            self.set_anchors(anchors)

    def set_anchors(self, anchors):
        """Track against these anchors from now on; every tag starts afresh."""
        self.anchors = anchors
        self.previous.clear()
        self._compute, self._centre, self._slot_of, self._n, self._bounds = _engine(anchors)
        self._no_distances = [0.0] * (self._n + 1)   # the last slot takes unknown addresses

    def feed(self, packet):
        """Track one device packet (bytes of exactly one packet); returns a Fix or None."""
        counts = self.counts
        if packet[5] != self._type_dw:                 # "HB": the gateway's heartbeat
            counts.heartbeats += 1
            return None
        try:
            frame = _VKDWPacket(_Header(packet[:9]), packet)
        except (AssertionError, IndexError):
            counts.undecodable += 1
            return None
        if frame.message_type != self._ranging_type:
            counts.other += 1
            return None
        if packet[wire.PAYLOAD_OFFSET] & self._anchor_flag:
            if self.anchors is None:
                self.survey.add(frame.addr, frame.reports)
            counts.survey += 1
            return None
        if self.anchors is None:
            if not self.survey_at_first_tag:
                counts.no_anchors += 1
                return None
            self.set_anchors(self.survey.solve())
        counts.ranging += 1
        dist = self._no_distances[:]
        slot_of = self._slot_of
        for r in frame.reports:
            dist[slot_of[r.addr]] = r.dist * 0.001        # millimetres to metres
        if dist.pop():
            counts.unknown_reports += 1
        heard = self._n - dist.count(0.0)
        if heard < MIN_ANCHORS_FOR_FIX:
            counts.too_few_anchors += 1
            return None
        tag = frame.addr
        fix = self._compute(dist, self.previous.get(tag, self._centre))
        x = fix.x
        y = fix.y
        x_low, x_high, y_low, y_high = self._bounds
        if not (x_low < x < x_high and y_low < y < y_high):   # lost: start again from the middle
            self.previous[tag] = self._centre
            counts.outside += 1
            return None
        self.previous[tag] = fix
        self.fixes += 1
        return Fix(_time_of(packet, 11)[0] * 1e-6, tag, x, y, heard, 0.0, _NO_QUALITY)


_Header = vk_packets.Header
_VKDWPacket = vk_packets.VKDWPacket
_time_of = struct.Struct("<Q").unpack_from
_NO_QUALITY = float("nan")


def track(batches, anchors=None, options=None):
    """Track every tag in an iterable of lists of device packets (see framing.batches).

    Returns (anchors, fixes, counts); fixes are Fix records in packet order.  Without
    anchors, they are surveyed from the capture's anchor frames that come before the
    first tag frame.
    """
    tracker = Tracker(anchors, options=options)
    fixes = []
    add_fix = fixes.append
    feed = tracker.feed
    for batch in batches:
        for packet in batch:
            fix = feed(packet)
            if fix is not None:
                add_fix(fix)
    if tracker.anchors is None and tracker.survey.ranges:
        tracker.set_anchors(tracker.survey.solve())
    return tracker.anchors, fixes, tracker.counts


def _engine(anchors):
    """A position engine holding the anchors, and what the tracking loop needs of them."""
    engine = vk_engine.PositionEngine(len(anchors))
    engine.set_anchor_positions([vk_engine.Position(x, y, 0.0) for x, y in anchors.xy])
    centre = vk_engine.Position(anchors.centre[0], anchors.centre[1], 0.0)
    n = len(anchors)
    # Slot of every 16-bit address: an anchor's own, or the spare slot n.
    slot_of = [n] * 0x10000
    for addr, i in anchors.index.items():
        slot_of[addr] = i
    return engine.compute_tag_position, centre, slot_of, n, anchors.bounds
