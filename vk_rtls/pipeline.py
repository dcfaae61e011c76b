"""From device packets to fixes: the anchor survey, address mapping and tag tracking.

What a packet is (heartbeat, anchor round, tag frame) is wire.packet_kind's to say; the
survey's whole life (when it is solved, again after a failure, a resurvey) and a shard's
choice of tags are the Tracker's (see its docstring).

Anchors are numbered in the order of their addresses when they come from the
capture's survey (anchor 0, the lowest address, is the survey's origin and
anchor 1 lies on its positive x axis), or in the order of the anchors file.
Report distances arrive in millimetres; vk_autopos gets metres, as do all
coordinates outside, and the engine gets the unit and local frames that solve.py
chooses for it.

Each tag's fix starts from where its filter expects the tag (its previous fix moved on by
its velocity; without a filter the previous fix itself).  A tag's first fix, and the fix
after one that fell outside the hall (more than the anchors' own spread away from them,
or not a number), starts from the middle of the anchors instead.  A packet that reaches
fewer than three anchors gives no fix.  With TrackingOptions.bias_estimate (the default;
--no-bias-estimate turns it off), each anchor's range bias is taken off the ranges before
the fit (bias.py): the part that every tag shares is learnt from the anchors' own frames
(and a survey's ranges), the rest from the tag's own fixes, so a tag's fixes depend on
its own packets and the anchors' frames alone.  How one fix is fitted (height, units,
rejection of ranges that do not fit, its covariance) is in solve.py; the filter on the
ranges (--filter range, the default, which fits with the engine only the packets whose
ranges disagree with the tag's track, and then gets the ranges before the fit's
rejection and the fix) is in range_filter.py, the motion filter on the fixes in
motion.py; the survey's refinement is in refine.py, the layout of a site whose anchors do
not all range each other in layout.py.
"""

import collections
import math
import statistics
import struct

import vk_autopos

from . import bias as biasing, layout, motion, range_filter, refine as refinement
from . import scene as scenes, solve, wire
from .errors import InputError

MIN_ANCHORS_FOR_FIX = 3
MAX_SURVEY_ANCHORS = scenes.MAX_ANCHORS   # a site's; vk_autopos lays out layout.MAX_CORE
DEFAULT_SURVEY_ROUNDS = 3    # a live survey waits for this many ranges of every pair


class Anchors(object):
    """Anchor addresses, planar coordinates and heights in metres, in anchor order.

    anchors: [(addr, x, y)] or [(addr, x, y, z)] (z 0 when left out).  residuals: for
    a survey, each anchor's residual in metres (see refine.py), else None.  weak: the
    addresses of surveyed anchors fixed by too few measured pairs to trust (layout.py).
    """

    def __init__(self, anchors, surveyed, residuals=None, weak=()):
        self.addrs = [a[0] for a in anchors]
        self.xy = [(a[1], a[2]) for a in anchors]
        self.z = [a[3] if len(a) > 3 else 0.0 for a in anchors]
        self.surveyed = surveyed
        self.residuals = residuals
        self.weak = list(weak)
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

    def is_complete(self, rounds):
        """Whether every pair of the anchors heard so far that has ranged at all has at
        least `rounds` ranges, and every anchor has ranged MIN_ANCHORS_FOR_FIX others (all
        the others when there are fewer): a pair never heard is taken to be out of range."""
        ranges = self.ranges
        addrs = sorted(set(a for pair in ranges for a in pair))
        if len(addrs) < MIN_ANCHORS_FOR_FIX:
            return False
        partners = dict((a, 0) for a in addrs)
        for i, a in enumerate(addrs):
            for b in addrs[i + 1:]:
                count = len(ranges.get((a, b), ())) + len(ranges.get((b, a), ()))
                if not count:
                    continue
                if count < rounds:
                    return False
                partners[a] += 1
                partners[b] += 1
        needed = min(MIN_ANCHORS_FOR_FIX, len(addrs) - 1)
        return all(k >= needed for k in partners.values())

    def pair_ranges(self):
        """{(a, b): [metres]} with a < b: both directions of every pair pooled."""
        pooled = {}
        for (a, b), measured in self.ranges.items():
            pooled.setdefault((min(a, b), max(a, b)), []).extend(measured)
        return pooled

    def solve(self, refine=True, height=0.0, heights=None):
        """Place the anchors: vk_autopos on the median of each pair's ranges, then, with
        refine, a robust least-squares fit over every range (refine.py), which also gives
        each anchor's residual.  Every anchor gets the height `height`, or its own from
        heights ({addr: metres}); between anchors of different heights the slant ranges
        are projected onto the plane.  When some pairs have no range, layout.py places the
        anchors (classical scaling of the largest set that all range each other, then
        trilateration) and the refinement fits the measured pairs only."""
        if not self.ranges:
            raise InputError("the capture has no anchor survey before its first tag frame; "
                             "give the anchors with --anchors FILE")
        addrs = sorted(set(a for pair in self.ranges for a in pair))
        n = len(addrs)
        if not 3 <= n <= MAX_SURVEY_ANCHORS:
            raise InputError("the survey found %d anchors; it places 3 to %d"
                             % (n, MAX_SURVEY_ANCHORS))
        heights = heights or {}
        z = dict((a, heights.get(a, height)) for a in addrs)
        pooled = self.pair_ranges()
        weak = []
        if len(pooled) == n * (n - 1) // 2 and n <= layout.MAX_CORE:
            xy = self._classical(addrs, z)
        else:
            xy, weak = self._sparse_layout(addrs, z, pooled)
        residuals = None
        if refine:
            planar = dict((pair, _planar(measured, z[pair[0]] - z[pair[1]]))
                          for pair, measured in pooled.items())
            xy, residuals = refinement.refine_layout(addrs, xy, planar)
        return Anchors([(a, x, y, z[a]) for a, (x, y) in zip(addrs, xy)], surveyed=True,
                       residuals=residuals, weak=weak)

    def _median(self, a, b, z):
        """The median range of a pair (one direction's, a to b when measured), projected
        onto the plane; None when the pair has no range."""
        measured = self.ranges.get((a, b)) or self.ranges.get((b, a))
        if not measured:
            return None
        return statistics.median(_planar(measured, z[a] - z[b]))

    def _classical(self, addrs, z):
        """vk_autopos's layout of anchors that all range each other, [(x, y)] in order."""
        n = len(addrs)
        flat = []
        for a in addrs:
            for b in addrs:
                if a == b:
                    flat.append(0.0)
                    continue
                d = self._median(a, b, z)
                if d is None:
                    raise InputError("the survey has no range between anchors %s and %s"
                                     % (wire.format_addr(a), wire.format_addr(b)))
                flat.append(d)
        auto = vk_autopos.AutoPos(n)
        auto.compute(flat)
        estimates = auto.get_position_estimates()
        # A survey that cannot be solved leaves the initial (i, n + i); a solved one has
        # anchor 0 at the origin.
        first = estimates[0]
        if not (abs(first.x) < 1e-6 and abs(first.y) < 1e-6) or \
                not all(math.isfinite(p.x) and math.isfinite(p.y) for p in estimates):
            raise InputError("the anchor survey could not be solved (anchors in a line?)")
        return [(p.x, p.y) for p in estimates]

    def _sparse_layout(self, addrs, z, pooled):
        """The layout when some pairs have no range (see layout.py): ([(x, y)] in order,
        the weakly fixed anchors)."""
        near = layout.neighbours(addrs, pooled)
        layout.require_one_group(addrs, near)
        core = layout.largest_clique(addrs, near)
        if len(core) < 3:
            raise InputError("the survey has no three anchors that all range each other")
        xy = dict(zip(core, self._classical(core, z)))
        median = lambda a, b: self._median(a, b, z)   # noqa: E731
        layout.place_rest(addrs, near, xy, median)
        return layout.to_survey_frame(addrs, xy), layout.weakly_fixed(addrs, near, xy, median)


def _with_delays(anchors, survey):
    """The survey's anchors placed again together with their delays (bias.fit_survey),
    or as they are when its pairs do not fix both (a site with weakly fixed anchors)."""
    if anchors.weak:
        return anchors
    fitted = biasing.fit_survey(anchors.addrs, anchors.xy, anchors.z, survey.pair_ranges())
    if fitted is None:
        return anchors
    return Anchors([(a, x, y, z) for a, (x, y), z in zip(anchors.addrs, fitted[0], anchors.z)],
                   surveyed=True, residuals=anchors.residuals, weak=anchors.weak)


def _planar(measured, dz):
    """Slant ranges between radios dz apart in height, projected onto the plane (the
    ranges themselves when dz is 0; one shorter than dz becomes 0)."""
    if not dz:
        return measured
    dz2 = dz * dz
    return [math.sqrt(d * d - dz2) if d * d > dz2 else 0.0 for d in measured]


class Counts(object):
    """What the tracker saw, packet by packet."""

    FIELDS = ("ranging", "survey", "heartbeats", "other", "undecodable", "too_few_anchors",
              "outside", "unknown_reports", "no_anchors", "rejected_ranges", "gated")

    def __init__(self, **values):
        for name in self.FIELDS:
            setattr(self, name, values.get(name, 0))


Fix = collections.namedtuple("Fix", "time_s tag x y anchors z quality used time_us unix_us")
Fix.__doc__ = """One fix: gateway time in s, tag address, planar x and y in metres in the
anchors' frame, the number of anchors heard, the tag's height in metres (the one its ranges
were projected for), the fix's quality (the radius in metres that holds its error 95% of
the time, estimated from the ranges' noise, the geometry and, when filtered, the motion
filter's state), the number of ranges used (those heard minus those left out), the gateway
time in whole microseconds as the packet carried it (time_s is time_us / 1e6, the float
nearest to it) and the wall-clock time, Unix microseconds, or None until the live service
(vk_rtls.live.clock) stamps it."""


_UNIX_US = Fix._fields.index("unix_us")
assert _UNIX_US == len(Fix._fields) - 1         # stamped() sets the last field


def shard_of(tag, n):
    """The shard, 1 to n, that tracks a tag among n shards: the one whose K - 1 is the tag's
    address modulo n (--shard K/N).  The one rule: the tracker keeps to it and the relay
    (vk_rtls.live.relay) routes the tag's packets by it."""
    return tag % n + 1


def stamped(fix, unix_us):
    """The fix with its wall-clock time (Unix microseconds) set."""
    return _new_fix(Fix, fix[:_UNIX_US] + (unix_us,))


FILTERS = ("range", "kalman", "none")


class TrackingOptions(object):
    """How a Tracker turns ranges into fixes (the command line's tracking options).

    filter: "range" (the filter on each packet's ranges of range_filter.py, the default),
    "kalman" (the motion filter of motion.py on the fixes) or "none" (every packet's own
    fix);
    tag_height: the height of every tag in metres, tag_heights: {tag address: height}
    for single tags; anchor_height: the height given to surveyed anchors, anchor_heights:
    {anchor address: height} for single ones (an anchors file gives its own);
    range_noise_m: the sigma of the ranges' noise, which sets the rejection test and the
    fixes' quality; reject: leave out ranges that do not fit;
    accel_density: the filter's white acceleration (None: the chosen filter's own default),
    max_speed: the filters' (both of them); refine_survey: refine the
    survey's anchors by least squares over all their ranges.
    """

    def __init__(self, filter="range", tag_height=0.0, tag_heights=None, anchor_height=0.0,
                 range_noise_m=solve.DEFAULT_RANGE_NOISE_M, reject=True,
                 accel_density=None,
                 max_speed=motion.DEFAULT_MAX_SPEED, refine_survey=True, anchor_heights=None,
                 bias_estimate=True):
        if filter not in FILTERS:
            raise ValueError("filter must be one of %s: %r" % (", ".join(FILTERS), filter))
        self.filter = filter
        self.tag_height = tag_height
        self.tag_heights = dict(tag_heights or {})
        self.anchor_height = anchor_height
        self.anchor_heights = dict(anchor_heights or {})
        self.range_noise_m = range_noise_m
        self.reject = reject
        self.accel_density = accel_density
        self.max_speed = max_speed
        self.refine_survey = refine_survey
        self.bias_estimate = bias_estimate


class Tracker(object):
    """Turns device packets, one at a time, into fixes, and owns the anchor survey.

    Without anchors, the anchor rounds go to ``survey`` and a tag frame places the anchors
    from it.  With survey_rounds (the live service), that is the first tag frame that finds
    the survey complete (Survey.is_complete: every pair of anchors that has ranged at all
    ranged survey_rounds times, every anchor ranged with three others), so it takes in
    every anchor round that came before the tags, as `track` does; a survey that cannot be
    solved is reported and starts again.  Else, with survey_at_first_tag, the first tag
    frame places them from whatever came before (a survey that cannot be solved raises
    InputError).  With neither, tag frames are counted as ``no_anchors`` until the host
    calls ``set_anchors``.  With resurvey, anchor rounds that come once the anchors are
    placed make ``next_survey``, which replaces the layout at the first tag frame that
    finds it complete.

    With a shard (K, N) only tags whose address modulo N is K - 1 are tracked (the others
    are counted in ``other_shard``); anchor rounds and heartbeats go to every shard, so
    every shard surveys the same layout, and a tag's fixes depend on that tag's packets
    alone: N shards give the fixes of one tracker between them.

    The host hears of the survey through two hooks, which do nothing until it sets them:
    ``on_surveyed(anchors, frames, replacing)`` once anchors are placed from a survey of
    `frames` anchor rounds (replacing: a resurvey), and ``on_survey_failed(frames,
    error)``, the InputError of a survey that could not be solved.
    """

    def __init__(self, anchors=None, survey_at_first_tag=True, options=None,
                 survey_rounds=None, resurvey=False, shard=None):
        if resurvey and survey_rounds is None:
            raise ValueError("a resurvey waits for survey_rounds: give them")
        self.options = options if options is not None else TrackingOptions()
        options = self.options
        self._filter = _motion_filter(options)
        self._ranged = options.filter == "range"
        self.survey = Survey()
        self.survey_at_first_tag = survey_at_first_tag
        self.survey_rounds = survey_rounds
        self.next_survey = Survey() if resurvey else None
        self.resurvey = resurvey
        self.surveys = 0            # surveys that placed the anchors
        self._survey_checked = -1   # the survey's packets when it was last looked at
        self.shard = shard
        self.other_shard = 0        # tag frames left to the other shards
        self.on_surveyed = _ignore
        self.on_survey_failed = _ignore
        self.anchors = None
        self._bias = None
        self._surveyed = None       # (anchors, the survey's ranges) of the last survey solved
        self.previous = {}          # tag address -> its last fix before the filter, (x, y)
        self.counts = Counts()
        self.fixes = 0
        self.fitted = 0             # packets fitted by the engine (the range filter took the rest)
        if anchors is not None:
            self.set_anchors(anchors)

    def set_anchors(self, anchors):
        """Track against these anchors from now on; every tag starts afresh."""
        options = self.options
        self.anchors = anchors
        self.previous.clear()
        self._solver = solve.FixSolver(anchors, options.range_noise_m, options.reject)
        self._bias = None
        if options.bias_estimate:
            self._bias = biasing.BiasEstimate(self._solver, anchors, options.range_noise_m)
            # a survey's residuals are the first estimate: its own ranges, or the
            # tracker's survey for a surveyed layout that the host placed
            if self._surveyed is not None and self._surveyed[0] is anchors:
                self._bias.add_survey(self._surveyed[1])
            elif anchors.surveyed and self.survey.ranges:
                self._bias.add_survey(self.survey.ranges)
        if self._ranged:
            self._filter.set_anchors(anchors.xy, self._solver.unit)
        elif self._filter is not None:
            self._filter.clear()
        self._centre, self._slot_of, self._n, self._bounds = _slots(anchors)
        self._per_mm = 0.001 * self._solver.unit       # reports' mm to the solver's unit
        self._tag_height = options.tag_height
        self._tag_heights = options.tag_heights

    def solve_survey(self, survey):
        """The anchors of a Survey, placed with the options' refinement and heights."""
        options = self.options
        anchors = survey.solve(options.refine_survey, options.anchor_height,
                               options.anchor_heights)
        if options.bias_estimate:
            anchors = _with_delays(anchors, survey)
            self._surveyed = (anchors, dict(survey.ranges))
        return anchors

    def place_surveyed_anchors(self):
        """Place the anchors from the survey as it is (a capture whose anchor rounds are
        not followed by a tag frame); InputError when it cannot be solved."""
        self._place(self.solve_survey(self.survey), self.survey, False)

    def tracks_tag(self, tag):
        """Whether this tracker's shard tracks the tag of this address (every tag without
        a shard)."""
        shard = self.shard
        return shard is None or shard_of(tag, shard[1]) == shard[0]

    def anchor_biases(self):
        """{anchor address: its estimated range bias in metres, to the millimetre} (relative
        to the anchors' mean when the anchors do not range each other, see bias.py); empty
        without anchors or with the estimate off."""
        if self._bias is None:
            return {}
        return dict((a, round(b, 3)) for a, b in zip(self.anchors.addrs,
                                                     self._bias.anchor_biases_m()))

    def tag_offset_m(self, tag):
        """The tag's estimated range offset in metres (bias.py); 0 with the estimate off."""
        return self._bias.tag_offset_m(tag) if self._bias is not None else 0.0

    def track_batches(self, batches):
        """Track every packet of an iterable of lists of device packets; returns the
        fixes in packet order.  A capture without a tag frame is surveyed at its end."""
        fixes = []
        add_fix = fixes.append
        feed = self.feed
        for batch in batches:
            for packet in batch:
                fix = feed(packet)
                if fix is not None:
                    add_fix(fix)
        if self.anchors is None and self.survey.ranges:
            self.place_surveyed_anchors()
        return fixes

    def feed(self, packet):
        """Track one device packet (bytes of exactly one packet); returns a Fix or None."""
        counts = self.counts
        kind = _packet_kind(packet)
        if kind is _HEARTBEAT:
            counts.heartbeats += 1
            return None
        if kind is _TAG_FRAME and self.shard is not None and \
                not self.tracks_tag(_source_addr(packet)):
            self.other_shard += 1
            return None
        if kind is not _TAG_FRAME:
            frame = _decode(packet)
            if frame is None:
                counts.undecodable += 1
            elif kind is _ANCHOR_ROUND:
                self._add_round(frame)
                counts.survey += 1
            else:
                counts.other += 1
            return None
        reports = _ranges(packet)
        if reports is None:
            counts.undecodable += 1
            return None
        if self.anchors is None or self.next_survey is not None and self.next_survey.packets:
            self._survey_at_tag_frame()
            if self.anchors is None:
                counts.no_anchors += 1
                return None
        counts.ranging += 1
        tag = _source_addr(packet)
        height = self._tag_heights.get(tag, self._tag_height)
        bias = self._bias
        # the ranges read, corrected and projected in one pass; but a packet whose
        # corrections are to be solved again first is corrected only once it is known to
        # be fitted (it reaches enough anchors)
        late = bias is not None and bias.pending()
        if late:
            dist = self._solver.planar_ranges(reports, self._slot_of, self._per_mm)
        else:
            dist = self._solver.planar_ranges(reports, self._slot_of, self._per_mm,
                                              None if bias is None else bias.corrections(tag),
                                              height)
        if dist.pop():
            counts.unknown_reports += 1
        heard = self._n - dist.count(0.0)
        if heard < MIN_ANCHORS_FOR_FIX:
            counts.too_few_anchors += 1
            return None
        if late:
            dist = self._solver.project_corrected(dist, bias.corrections(tag), height)
        time_us = _time_of(packet, 11)[0]
        t = time_us / 1e6
        filt = self._filter
        if self._ranged:
            if bias is None:
                tracked = filt.track(tag, t, dist)
            elif not bias.follows(tag):
                tracked = filt.track(tag, t, dist)
                if tracked is not None and tracked[5] == heard and bias.learns(tag, t):
                    # every range taken as it is: the estimate teaches as a fix would
                    u = self._solver.unit
                    bias.learn(tag, t, dist, dist, tracked[0] * u, tracked[1] * u)
            else:
                tracked = self._track_following(tag, t, dist, bias)
            if tracked is not None:      # the ranges agree with the tag's track: no fit needed
                return self._tracked_fix(tag, t, time_us, heard, height, tracked)
        self.fitted += 1
        start = filt.predict(tag, t) if filt is not None else None
        if start is None:
            start = self.previous.get(tag, self._centre)
        heard_dist = fit_dist = dist[:] if bias is not None or self._ranged else None
        if bias is not None and bias.leave_out(dist, tag):
            fit_dist = dist[:]
        x, y, used, cxx, cxy, cyy = self._solver.solve(dist, start[0], start[1])
        x_low, x_high, y_low, y_high = self._bounds
        if not (x_low < x < x_high and y_low < y < y_high):   # lost: start again from the middle
            self.previous.pop(tag, None)
            if filt is not None:
                filt.states.pop(tag, None)
            counts.outside += 1
            return None
        self.previous[tag] = (x, y)
        if bias is not None:
            u = self._solver.unit
            bias.learn(tag, t, heard_dist, dist, x * u, y * u)
        if used != heard:
            counts.rejected_ranges += heard - used
        if self._ranged:
            x, y, cxx, cxy, cyy = filt.update(tag, t, fit_dist, x, y, cxx, cxy, cyy,
                                                 dist if used != heard else None)
            counts.gated = filt.gated
        elif filt is not None:
            x, y, cxx, cxy, cyy = filt.update(tag, t, x, y, cxx, cyy)
            counts.gated = filt.gated
        self.fixes += 1
        return _new_fix(Fix, (t, tag, x, y, heard, height, _quality_95(cxx, cxy, cyy), used,
                              time_us, None))

    def _track_following(self, tag, t, dist, bias):
        """The range filter's estimate of a packet of a tag that follows a changed delay,
        or None: the filter gets the ranges without those of the changed anchors, as the
        engine would (bias.leave_out: they are off by what is still to be followed), and
        every estimate teaches, also one whose gate left a range out (the estimate clips
        each residual)."""
        given = dist[:]
        bias.leave_out(given, tag)
        tracked = self._filter.track(tag, t, given)
        if tracked is not None:
            u = self._solver.unit
            bias.learn(tag, t, dist, given, tracked[0] * u, tracked[1] * u)
        return tracked

    def _tracked_fix(self, tag, t, time_us, heard, height, tracked):
        """The Fix of the range filter's estimate of a packet that needed no fit."""
        x, y, cxx, cxy, cyy, used = tracked
        self.previous[tag] = (x, y)
        if used != heard:
            self.counts.rejected_ranges += heard - used
        self.counts.gated = self._filter.gated
        self.fixes += 1
        return _new_fix(Fix, (t, tag, x, y, heard, height, _quality_95(cxx, cxy, cyy), used,
                              time_us, None))

    # -- the survey's life

    def _add_round(self, frame):
        """An anchor round: to the survey while there are no anchors, then to the next
        survey when resurveying, and to the bias estimate."""
        if self.anchors is None:
            self.survey.add(frame.addr, frame.reports)
            return
        if self.next_survey is not None:
            self.next_survey.add(frame.addr, frame.reports)
        if self._bias is not None:
            self._bias.add_anchor_ranges(frame.addr, [(r.addr, r.dist * 0.001)
                                                      for r in frame.reports if r.dist])

    def _survey_at_tag_frame(self):
        """A tag frame came: place the anchors when the survey's rule says so."""
        replacing = self.anchors is not None
        survey = self.next_survey if replacing else self.survey
        if self.survey_rounds is None:
            if self.survey_at_first_tag:
                self._place(self.solve_survey(survey), survey, replacing)
            return
        if survey.packets == self._survey_checked:
            return                      # nothing new since the last look
        self._survey_checked = survey.packets
        if not survey.is_complete(self.survey_rounds):
            return
        try:
            anchors = self.solve_survey(survey)
        except InputError as exc:
            self.on_survey_failed(survey.packets, exc)
            self._start_survey(replacing)
            return
        self._place(anchors, survey, replacing)

    def _start_survey(self, replacing):
        if replacing:
            self.next_survey = Survey()
        else:
            self.survey = Survey()
        self._survey_checked = -1

    def _place(self, anchors, survey, replacing):
        self.set_anchors(anchors)
        self.surveys += 1
        frames = survey.packets
        if self.resurvey:
            self._start_survey(True)
        self.on_surveyed(anchors, frames, replacing)


def _ignore(*args):
    pass


_packet_kind = wire.packet_kind
_source_addr = wire.source_addr
_decode = wire.decode
_ranges = wire.ranges
_HEARTBEAT = wire.HEARTBEAT
_ANCHOR_ROUND = wire.ANCHOR_ROUND
_TAG_FRAME = wire.TAG_FRAME
_time_of = struct.Struct("<Q").unpack_from
_new_fix = tuple.__new__               # a Fix without the keyword handling of Fix()
_quality_95 = solve.quality_95


def track(batches, anchors=None, options=None):
    """Track every tag in an iterable of lists of device packets (see framing.batches).

    Returns (anchors, fixes, counts); fixes are Fix records in packet order.  Without
    anchors, they are surveyed from the capture's anchor frames that come before the
    first tag frame.
    """
    tracker = Tracker(anchors, options=options)
    fixes = tracker.track_batches(batches)
    return tracker.anchors, fixes, tracker.counts


def _motion_filter(options):
    """The filter of the options' choice, or None."""
    density = options.accel_density
    if options.filter == "kalman":
        return motion.MotionFilter(motion.DEFAULT_ACCEL_DENSITY if density is None else density,
                                   options.max_speed, range_noise_m=options.range_noise_m)
    if options.filter == "range":
        return range_filter.RangeFilter(
            range_filter.DEFAULT_ACCEL_DENSITY if density is None else density,
            options.max_speed, range_noise_m=options.range_noise_m)
    return None


def _slots(anchors):
    """What the tracking loop needs of the anchors: the start of a new track, the slot of
    every 16-bit address (an anchor's own, or the spare slot n), n, and the hall's bounds."""
    n = len(anchors)
    slot_of = [n] * 0x10000
    for addr, i in anchors.index.items():
        slot_of[addr] = i
    return anchors.centre, slot_of, n, anchors.bounds
