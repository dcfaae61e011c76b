"""Each anchor's range bias (its antenna delay), estimated online and taken off its ranges
before the fit.

    est = BiasEstimate(solver, anchors)
    est.add_anchor_ranges(src, [(addr, metres)])   # an anchor's own ranging frame
    dist = est.correct(dist, tag)                  # before a tag's fix,
    est.leave_out(dist, tag)                       # after its projection
    est.learn(tag, t, heard, kept, x, y)           # after it

The rules this module keeps:

- The model.  A range from anchor i to tag t is the distance plus B_i + C_t plus noise
  (and now and then a non-line-of-sight error, which only lengthens it); a range between
  anchors i and j is the distance plus B_i + B_j.  B_i is the anchor's delay, C_t the
  tag's.  A range loses beta_i + delta_ti + c_t before a fix: beta_i, the anchor's delay
  learnt from the anchors' own ranging (shared by every tag), and, per tag, delta_ti and
  c_t, what that tag's fixes say is left.  A corrected range that would end at or below
  0 becomes solve.PLANAR_FLOOR_M.
- What a tag's fix depends on.  The shared part is learnt only from anchor frames, which
  every process of a sharded service sees, in the same order among a tag's packets; a
  tag's own part only from that tag's fixes.  So a tag's fixes depend on its own packets
  and the anchors' frames alone, as without the estimate: N shards give the fixes of one
  process between them.
- The anchors' ranging.  Each pair keeps its last PAIR_WINDOW ranges (both directions);
  the median of a pair less the distance between the anchors (slant, from their places)
  is beta_i + beta_j.  beta is the least-squares solution over the pairs with Huber's
  weights (HUBER_K robust sigmas), solved again after a round of new frames (as many
  frames as anchors), when it is next wanted (a tag's ranges corrected, the report).  Pairs give sums, so only an anchor whose group of ranged pairs
  holds an odd cycle (three anchors that range each other, say) has its delay fixed by
  them: such an anchor is known; a ridge of RIDGE keeps the others at 0.  A range more
  than 2 MAX_BIAS_M from the distance is no delay and is not kept.  A delay that changes
  (an anchor replaced, which ranges the others again) shows in the median after half a
  window of its new ranges; what the tags had already followed of it (below) is then
  handed over to beta, so that no tag takes it off twice.  When the set of known anchors
  changes, every tag's part starts afresh.
- A survey's first estimate (fit_survey).  The layout of a survey was fitted to ranges
  that carry the delays of both ends, so it has taken much of them up (the layout grows
  by the mean delay) and what is left in its residuals is small.  The anchors' places and
  delays are therefore fitted together, by Gauss-Newton steps over the pairs' medians
  (the survey's frame kept: anchor 0 at the origin, anchor 1 on the x axis), when the
  pairs outnumber the unknowns by SURVEY_MARGIN; the joint fit is kept only when it
  explains the pairs far better than the places alone (F statistic of the n delays over
  SURVEY_F; without delays it is 2 to 3 on the benchmark's halls, with delays of 5 to
  30 cm over 1,000), since delays that are not there only blur the layout.  Either way
  beta is then learnt from the survey's ranges against the layout: the survey's residuals
  are the first estimate.  On the walk with delays of 5 to 30 cm the anchors come within
  2 cm of the truth (22 cm without) and the delays within 2 cm.
- A tag's part.  After a fix, for every range heard: its residual r_i, the corrected planar
  range minus the distance from the fix, taken one Gauss-Newton step over the kept ranges
  on to their optimum (the engine stops a few millimetres short of it, on the same side
  fix after fix for a tag standing still, which would otherwise be learnt as delays).  A
  fix that kept fewer than MIN_KEPT ranges teaches nothing (three ranges fit a planar fix
  almost exactly), nor does one whose kept ranges' spread about their mean fails the
  chi-square test of solve.py (m - 3 degrees of freedom): its ranges still disagree.
  The mean residual r of the ranges kept moves c_t by 1/SLOW_FIXES; r_i - r, clipped to
  CLIP_SIGMAS sigma (Huber's rule: a range that slipped through the rejection pulls no
  further), is anchor i's.  For an anchor that is not known it moves delta_ti by
  1/SLOW_FIXES of it, clipped to LONG_CLIP_SIGMAS sigma on the long side, since the
  errors that slip through are long ones (a range left out moves nothing); with no
  anchor known, delta is kept at mean zero over the anchors (what is taken off its mean
  goes to c_t, which keeps the tag's corrections as they were).  The delta of a known
  anchor moves only to follow a change: slow steps there would learn a tag's
  non-line-of-sight ranges, which depend on where it is, as delays (they cost 0.6 cm of
  median in the benchmark's warehouse).
- Change.  A fast mean of the clipped residuals, over the last FAST_S seconds of fixes
  (those of the ranges left out and of inconsistent fixes included), watches each
  delta_ti and c_t, less what its estimate has taken off since (half a step for a kept
  range, of which the fit takes up about half, a whole one for a range left out).
  Beyond CHANGE_SIGMAS sigma (an anchor needs most of its ranges left out or short to
  get there) the delay changed: the estimate then moves by 1/CHANGE_FIXES of each
  residual of a consistent fix, those of ranges left out too, for FOLLOW_FIXES fixes at
  least and until the fast mean is back within SETTLED_SIGMAS sigma.  For an anchor
  that is not known the slow steps would catch up with a change within any wait, so it
  is followed at once, but only after WARM_FIXES consistent fixes of the tag that heard
  it: at first, fast steps learn from a few metres of a walk a pattern that a shift of
  the fix explains as well.  For a known anchor, whose delta moves in no other way, the
  watch starts at KNOWN_SIGMAS sigma, and the fast mean must stay beyond it for CHANGE_S
  seconds (for c_t, beyond CHANGE_SIGMAS): a path blocked by a body or a shelf
  lengthens an anchor's ranges as much, but for seconds; no blocked path shortens them,
  though a fix dragged by the others' long ranges can, for a few seconds: below it,
  SHORTER_S (5 s cost the warehouse 0.6 cm at its 95th percentile).  While a change is
  followed the anchor's ranges are left out of the tag's fixes (leave_out, as long as
  MIN_KEPT ranges remain): they are off by what is still to be followed, whichever way
  (the engine's rejection only leaves out long ones).  The range filter gets the others,
  and its estimate teaches as an engine fix would (an engine fit of every such packet
  did no better on the benchmark's replaced anchors).  Leaving them out while they are only watched did better on
  delays that changed but worse on a fast tag among blocked paths, where the watch
  also catches ranges that the fit's drag makes look short or long.
- Cost.  With every anchor known and no change being followed, a tag's part is learnt
  from one fix each WATCH_S seconds (learns(); the range filter's estimate of a packet
  whose ranges it took as they are will do, without an engine fit); the corrections of
  each tag are kept as one list, made again when they change.
- Bounds.  No estimate goes beyond MAX_BIAS_M either way; at most MAX_TAGS tags keep a
  part of their own (the one heard from longest ago is dropped for a new one).
- The report (anchor_biases_m): beta_i plus the mean of delta_ti over the tags; without
  anchor frames beta is 0 and the biases are relative to their mean (the rest is in the
  tags' c_t).
"""

import collections
import itertools
import math
import statistics

from . import solve

MIN_KEPT = 4                 # ranges kept in a fix that teaches
CLIP_SIGMAS = 2.0            # a residual counts as at most this many sigmas
LONG_CLIP_SIGMAS = 1.0       # an anchor's longer-than-the-fix residual as at most this many
SLOW_FIXES = 100             # time constant, in fixes, of a steady estimate
FAST_S = 5.0                 # time constant of the change detector
WARM_FIXES = 200             # consistent fixes of a tag before a change is looked for
CHANGE_FIXES = 20            # time constant of a change being followed
FOLLOW_FIXES = 60            # fixes at least that follow it (95% of it)
CHANGE_SIGMAS = 1.5          # fast mean that means a changed delay...
KNOWN_SIGMAS = 1.0           # (a known anchor's, which must also last)
CHANGE_S = 20.0              # ...when it lasts this long (ranges longer)
SHORTER_S = 10.0             # or this long (ranges shorter)
SETTLED_SIGMAS = 0.15        # fast mean that means it is followed
ABSORBED = 0.5               # share of an anchor's error in the fit's residuals
WATCH_S = 1.0                # seconds between the fixes learnt from, every anchor known
MAX_BIAS_M = 0.5             # largest delay or offset, either way
MAX_TAGS = 65536             # every 16-bit address
PAIR_WINDOW = 16             # anchor-to-anchor ranges kept per pair
HUBER_K = 1.5                # robust sigmas of full weight in the anchors' fits
MIN_SIGMA_M = 0.005          # the smallest robust sigma of those fits
RIDGE = 1e-6                 # pull of every delay towards 0, per pair's weight
SURVEY_MARGIN = 4            # pairs beyond the unknowns for a survey's joint fit
SURVEY_F = 20.0              # F statistic of the delays that keeps the joint fit
SURVEY_ITERATIONS = 20
SURVEY_STEP_TOL_M = 1e-5

_SQRT = math.sqrt
_compress = itertools.compress
_SLOW_GAIN = 1.0 / SLOW_FIXES
_MIN_GAIN = 1.0 / 1000.0     # of the fast means, at a tag's fastest rate...
_MAX_GAIN = 1.0 / 3.0        # ...and at its slowest (no fix alone makes a change)
_CHANGE_GAIN = 1.0 / CHANGE_FIXES


class BiasEstimate(object):
    """The anchors' shared delays and every tag's own part, in the engine's unit (see the
    module's rules).  solver: the solve.FixSolver whose anchors, unit and sigma are used;
    anchors: the pipeline.Anchors, whose places in metres give the anchors' distances."""

    def __init__(self, solver, anchors, range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        u = self.unit = solver.unit
        self._anchors = [(x, y, i) for i, (x, y) in enumerate(zip(solver.ax, solver.ay))]
        self.n = n = solver.n
        self.index = anchors.index
        self.beta = [0.0] * n             # shared, from the anchors' ranging
        self.known = [False] * n          # the anchors whose beta the pairs fix
        self.tags = collections.OrderedDict()    # tag -> _TagPart, the least recent first
        self._between = {}                # (i, j), i < j -> the anchors' distance in metres
        for i in range(n):
            for j in range(i + 1, n):
                (xi, yi), (xj, yj) = anchors.xy[i], anchors.xy[j]
                self._between[(i, j)] = math.sqrt((xi - xj) ** 2 + (yi - yj) ** 2 +
                                                  (anchors.z[i] - anchors.z[j]) ** 2)
        self._pairs = {}                  # (i, j) -> deque of ranges in metres
        self._new_frames = 0
        self._all_known = False
        self._none_known = True
        sigma = range_noise_m * u
        self._clip = CLIP_SIGMAS * sigma
        self._high = LONG_CLIP_SIGMAS * sigma
        # sum of squared deviations from their mean of m ranges: m - 3 degrees of freedom
        self._limit = [0.0] * MIN_KEPT + [
            solve.chi2_quantile(m - 3, 1.0 - solve.CONSISTENCY_ALPHA) * sigma * sigma
            for m in range(MIN_KEPT, n + 1)]
        self._change = CHANGE_SIGMAS * sigma
        self._change_known = KNOWN_SIGMAS * sigma
        self._settled = SETTLED_SIGMAS * sigma
        self._max = MAX_BIAS_M * u
        self._floor = solve.PLANAR_FLOOR_M * u

    # -- the anchors' ranging

    def add_anchor_ranges(self, src, ranges):
        """The ranges of one anchor frame: src's address, [(address, metres)]; ranges
        of an address that is no anchor, or too far from the distance to be a delay, are
        not kept.  Returns the number kept."""
        kept = sum(self._add(src, addr, metres) for addr, metres in ranges)
        self._new_frames += 1        # beta is made again when next wanted (_settled)
        return kept

    def _settle(self):
        """beta made again when a round of new frames (as many as anchors) came since it
        was last made: at its next use, so that the frames that come in a row (a survey
        before the tags) cost one solution, not one a round."""
        if self._new_frames >= self.n:
            self.solve_shared()

    def add_survey(self, ranges):
        """A survey's ranges, {(from address, to address): [metres]}, then beta from
        them."""
        for (src, addr), measured in ranges.items():
            for metres in measured:
                self._add(src, addr, metres)
        self.solve_shared()

    def _add(self, src, addr, metres):
        index = self.index
        i = index.get(src)
        j = index.get(addr)
        if i is None or j is None or i == j:
            return False
        pair = (i, j) if i < j else (j, i)
        if not abs(metres - self._between[pair]) <= 2.0 * MAX_BIAS_M:
            return False
        window = self._pairs.get(pair)
        if window is None:
            window = self._pairs[pair] = collections.deque(maxlen=PAIR_WINDOW)
        window.append(metres)
        return True

    def solve_shared(self):
        """beta from the pairs' medians (see the module's rules)."""
        self._new_frames = 0
        between = self._between
        excess = [(i, j, statistics.median(w) - between[(i, j)])
                  for (i, j), w in self._pairs.items()]
        beta = pair_delays(self.n, excess)
        if beta is None:
            return
        known = odd_cycled(self.n, [(i, j) for i, j, _ in excess])
        limit, u = MAX_BIAS_M, self.unit
        beta = [max(-limit, min(limit, b)) * u if k else 0.0 for b, k in zip(beta, known)]
        if known != self.known:
            self.tags.clear()
            self.known = known
            self._all_known = all(known)
            self._none_known = not any(known)
        else:
            self._hand_over(beta)
        self.beta = beta
        for part in self.tags.values():
            part.total = None

    def _hand_over(self, beta):
        """What the tags have followed of a change of beta is taken off their delta."""
        for i, (old, new) in enumerate(zip(self.beta, beta)):
            moved = new - old
            if not moved:
                continue
            for part in self.tags.values():
                e = part.delta[i]
                if moved > 0.0 and e > 0.0:
                    part.delta[i] = e - min(e, moved)
                elif moved < 0.0 and e < 0.0:
                    part.delta[i] = e - max(e, moved)

    # -- a tag's fixes

    def anchor_biases_m(self):
        """Every anchor's bias in metres, in anchor order: beta plus the tags' mean delta."""
        self._settle()
        n, u = self.n, self.unit
        out = [b / u for b in self.beta]
        if self.tags:
            k = float(len(self.tags))
            for part in self.tags.values():
                delta = part.delta
                for i in range(n):
                    out[i] += delta[i] / (u * k)
        return out

    def tag_offset_m(self, tag):
        self._settle()
        part = self.tags.get(tag)
        return part.offset / self.unit if part else 0.0

    def correct(self, dist, tag):
        """The slant ranges dist (engine units, 0 for an anchor not heard) less each
        anchor's correction for the tag: a new list (solve.FixSolver.project_corrected
        does the same and projects in one pass)."""
        floor = self._floor
        return [(d - c if d - c > floor else floor) if d else 0.0
                for d, c in zip(dist, self.corrections(tag))]

    def pending(self):
        """Whether a round of anchor frames came since beta was last solved: then the next
        corrections() solves it first."""
        return self._new_frames >= self.n

    def corrections(self, tag):
        """What correct() takes off each anchor's range of the tag (engine units), in
        anchor order: a list kept until the estimate moves (not to be changed)."""
        if self._new_frames >= self.n:
            self.solve_shared()
        part = self.tags.get(tag)
        if part is None:
            return self.beta
        total = part.total
        if total is None:
            c = part.offset
            total = part.total = [b + e + c for b, e in zip(self.beta, part.delta)]
        return total

    def leave_out(self, dist, tag):
        """Leave the ranges of the anchors whose change the tag's fixes are following out
        of dist (planar ranges, in place), when MIN_KEPT ranges remain; True when some
        were."""
        part = self.tags.get(tag)
        if part is None or not part.suspect:
            return False
        out = [i for i in part.suspect if dist[i]]
        if not out or len(dist) - dist.count(0.0) - len(out) < MIN_KEPT:
            return False
        for i in out:
            dist[i] = 0.0
        return True

    def follows(self, tag):
        """Whether the tag's fixes are following a change (then leave_out has ranges to
        leave out, and every fix teaches)."""
        part = self.tags.get(tag)
        return part is not None and part.following > 0

    def learns(self, tag, t):
        """Whether learn() learns from the tag's fix at time t (see Cost)."""
        if not self._all_known:
            return True
        part = self.tags.get(tag)
        return part is None or part.following or \
            not part.watched_s <= t < part.watched_s + WATCH_S

    def learn(self, tag, t, heard, kept, x, y):
        """Learn the tag's part from one of its fixes at time t (seconds; x, y in engine
        units): heard, the corrected planar ranges fitted, and kept, the same with the
        ranges left out at 0."""
        if not self.learns(tag, t):
            return
        part = self._part(tag)
        # the fast means' gain: the share of FAST_S since the last fix learnt from
        gain = (t - part.watched_s) / FAST_S
        gain = gain if 0.0 < gain < _MAX_GAIN else _MAX_GAIN if gain > 0.0 else _MIN_GAIN
        part.watched_s = t
        residuals = []
        m = 0
        sxx = sxy = syy = sxr = syr = 0.0
        add = residuals.append
        sqrt = _SQRT
        for d, kd, (ax, ay, i) in _compress(zip(heard, kept, self._anchors), heard):  # heard
            dx = x - ax
            dy = y - ay
            rho = sqrt(dx * dx + dy * dy)
            if not rho:
                continue
            ux = dx / rho
            uy = dy / rho
            r = d - rho
            add((i, r, ux, uy))
            if kd:
                m += 1
                sxx += ux * ux
                sxy += ux * uy
                syy += uy * uy
                sxr += ux * r
                syr += uy * r
        det = sxx * syy - sxy * sxy
        if m < MIN_KEPT or not det > 1e-9:
            return
        # the residuals at the optimum of the kept ranges, one Gauss-Newton step from where
        # the engine stopped, so that its stop rules (millimetres, always on the same side
        # for a tag standing still) are not learnt as delays
        gx = (syy * sxr - sxy * syr) / det
        gy = (sxx * syr - sxy * sxr) / det
        total = ss = 0.0
        for k, (i, r, ux, uy) in enumerate(residuals):
            r -= ux * gx + uy * gy
            residuals[k] = (i, r)
            if kept[i]:
                total += r
                ss += r * r
        mean = total / m
        consistent = ss - total * mean <= self._limit[m]
        clip = self._clip
        moved = part.step_offset(clip if mean > clip else -clip if mean < -clip else mean,
                                 t, gain, consistent, self)
        if self._watch(part, t, gain, residuals, mean, kept, consistent) or moved:
            part.total = None

    def _watch(self, part, t, gain, residuals, mean, kept, consistent):
        """Each anchor's residual r - mean of one fix into the tag's part; True when
        delta moved."""
        delta, fast, since, changing, taught, followed = (
            part.delta, part.fast, part.since, part.changing, part.taught, part.followed)
        known = self.known
        clip, high, limit = self._clip, self._high, self._max
        settled = self._settled
        change_known, change_other = self._change_known, self._change
        moved = flipped = False
        for i, r in residuals:
            change = change_known if known[i] else change_other
            e = r - mean
            if e > clip:
                e = clip
            elif e < -clip:
                e = -clip
            f = fast[i] + (e - fast[i]) * gain
            if changing[i]:
                if -settled < f < settled and followed[i] >= FOLLOW_FIXES:
                    changing[i] = False
                    part.following -= 1
                    flipped = True
            elif f > change or f < -change:
                if known[i]:
                    if since[i] is None:
                        since[i] = t
                    elif t - since[i] >= (CHANGE_S if f > 0.0 else SHORTER_S):
                        changing[i] = True
                        followed[i] = 0
                        part.following += 1
                        since[i] = None
                        flipped = True
                elif taught[i] >= WARM_FIXES:
                    changing[i] = True
                    followed[i] = 0
                    part.following += 1
                    flipped = True
            else:
                since[i] = None
            fast[i] = f
            if not consistent:
                continue
            if taught[i] < WARM_FIXES:
                taught[i] += 1
            if changing[i]:
                step = e * _CHANGE_GAIN
                followed[i] += 1
            elif kept[i] and not known[i]:
                step = (high if e > high else e) * _SLOW_GAIN
            else:
                continue
            b = delta[i] + step
            delta[i] = limit if b > limit else -limit if b < -limit else b
            moved = True
            # what the step takes off the coming residuals is no longer to be followed
            # (the fit takes up about half of a kept range's error: half of it)
            fast[i] = f - (ABSORBED if kept[i] else 1.0) * step
        if flipped:         # made again only when it changed: most fixes change nothing
            part.suspect = [i for i, c in enumerate(changing) if c]
        if moved and self._none_known:
            # delta's mean belongs to the tag's offset, which keeps its corrections as
            # they were
            shift = sum(delta) / self.n
            part.delta = [b - shift for b in delta]
            c = part.offset + shift
            part.offset = limit if c > limit else -limit if c < -limit else c
        return moved

    def _part(self, tag):
        """The tag's own part, made on first use; the least recent tag makes room."""
        tags = self.tags
        part = tags.get(tag)
        if part is None:
            if len(tags) >= MAX_TAGS:
                tags.popitem(last=False)
            part = tags[tag] = _TagPart(self.n)
        else:
            tags.move_to_end(tag)
        return part


class _TagPart(object):
    """What one tag's fixes have taught: its offset c_t and delta_ti per anchor, each with
    its change detector (fast mean, since when it is beyond the change, changing) and,
    per anchor, its consistent fixes; the corrections made of them (total, None when
    they are to be made again), the changes being followed and the time of the last fix
    learnt from."""

    __slots__ = ("offset", "offset_fast", "offset_since", "offset_changing", "delta",
                 "fast", "since", "changing", "taught", "total", "following", "watched_s",
                 "suspect", "followed")

    def __init__(self, n):
        self.offset = self.offset_fast = 0.0
        self.offset_since = None
        self.offset_changing = False
        self.delta = [0.0] * n
        self.fast = [0.0] * n
        self.since = [None] * n
        self.changing = [False] * n
        self.taught = [0] * n
        self.total = None
        self.following = 0
        self.watched_s = -math.inf
        self.suspect = []
        self.followed = [0] * n

    def step_offset(self, e, t, gain, consistent, est):
        """The offset moved by its fix's clipped mean residual e (gain: the fast mean's);
        True when it moved."""
        f = self.offset_fast + (e - self.offset_fast) * gain
        if self.offset_changing:
            if -est._settled < f < est._settled:
                self.offset_changing = False
                self.following -= 1
        elif not -est._change < f < est._change:
            if self.offset_since is None:
                self.offset_since = t
            elif t - self.offset_since >= (CHANGE_S if f > 0.0 else SHORTER_S):
                self.offset_changing = True
                self.following += 1
                self.offset_since = None
        else:
            self.offset_since = None
        if not consistent:
            self.offset_fast = f
            return False
        step = e * (_CHANGE_GAIN if self.offset_changing else _SLOW_GAIN)
        self.offset_fast = f - step
        limit = est._max
        c = self.offset + step
        self.offset = limit if c > limit else -limit if c < -limit else c
        return True


def odd_cycled(n, pairs):
    """Per anchor of n, whether its group of the ranged pairs [(i, j)] holds an odd cycle
    (then the pairs' sums fix every delay of the group)."""
    near = [[] for _ in range(n)]
    for i, j in pairs:
        near[i].append(j)
        near[j].append(i)
    side = [None] * n
    known = [False] * n
    for first in range(n):
        if side[first] is not None:
            continue
        side[first] = 0
        group, odd, k = [first], False, 0
        while k < len(group):
            i = group[k]
            k += 1
            for j in near[i]:
                if side[j] is None:
                    side[j] = 1 - side[i]
                    group.append(j)
                elif side[j] == side[i]:
                    odd = True
        for i in group:
            known[i] = odd
    return known


def pair_delays(n, excess):
    """The delays [metres] of n anchors from [(i, j, range - distance)] of anchor pairs,
    least squares with Huber's weights; None without a pair."""
    if not excess:
        return None
    weights = [1.0] * len(excess)
    beta = None
    for _ in range(3):
        normal = [[0.0] * n for _ in range(n)]
        rhs = [0.0] * n
        for (i, j, e), w in zip(excess, weights):
            normal[i][i] += w
            normal[j][j] += w
            normal[i][j] += w
            normal[j][i] += w
            rhs[i] += w * e
            rhs[j] += w * e
        for i in range(n):
            normal[i][i] += RIDGE * len(excess)
        beta = _solve_linear(normal, rhs)
        if beta is None:
            return None
        weights = _huber_weights([e - beta[i] - beta[j] for i, j, e in excess])
    return beta


def fit_survey(addrs, xy, z, pooled):
    """A survey's anchors' places and delays fitted together (see the module's rules).

    addrs, xy [(x, y)] and z: the survey's anchors in order, in its frame; pooled: {(a, b):
    [metres]} of the measured pairs.  Returns ([(x, y)], [delay in metres]), or None when
    the pairs do not fix the unknowns or the delays explain too little of them."""
    n = len(addrs)
    index = dict((a, i) for i, a in enumerate(addrs))
    pairs = [(index[a], index[b], statistics.median(ms)) for (a, b), ms in pooled.items()
             if ms and a in index and b in index]
    # unknowns: x of anchor 1, x and y of anchors 2.., every delay
    col_x = [None, 0] + [1 + 2 * (i - 2) for i in range(2, n)]
    col_y = [None, None] + [2 + 2 * (i - 2) for i in range(2, n)]
    col_b = [2 * n - 3 + i for i in range(n)]
    unknowns = 3 * n - 3
    if n < 3 or len(pairs) < unknowns + SURVEY_MARGIN:
        return None
    xy = [list(p) for p in xy]
    beta = [0.0] * n
    before = _sum_of_squares(pairs, xy, z, beta)
    weights = [1.0] * len(pairs)
    for _ in range(SURVEY_ITERATIONS):
        normal = [[0.0] * unknowns for _ in range(unknowns)]
        rhs = [0.0] * unknowns
        residuals = []
        for (i, j, measured), w in zip(pairs, weights):
            dx = xy[i][0] - xy[j][0]
            dy = xy[i][1] - xy[j][1]
            rho = math.sqrt(dx * dx + dy * dy + (z[i] - z[j]) ** 2)
            if not rho:
                return None
            r = measured - rho - beta[i] - beta[j]
            residuals.append(r)
            # d(range)/d(unknown) of this pair
            row = [(col_x[i], dx / rho), (col_y[i], dy / rho), (col_x[j], -dx / rho),
                   (col_y[j], -dy / rho), (col_b[i], 1.0), (col_b[j], 1.0)]
            row = [(c, g) for c, g in row if c is not None]
            for c, g in row:
                rhs[c] += w * g * r
                line = normal[c]
                for c2, g2 in row:
                    line[c2] += w * g * g2
        step = _solve_linear(normal, rhs)
        if step is None:
            return None
        for i in range(1, n):
            xy[i][0] += step[col_x[i]]
            if col_y[i] is not None:
                xy[i][1] += step[col_y[i]]
        for i in range(n):
            beta[i] += step[col_b[i]]
        weights = _huber_weights(residuals)
        if max(abs(s) for s in step) < SURVEY_STEP_TOL_M:
            break
    if not all(abs(b) <= MAX_BIAS_M for b in beta):
        return None                   # not delays: a survey that this cannot explain
    # F = ((SS_places - SS_joint) / n) / (SS_joint / (pairs - unknowns))
    after = _sum_of_squares(pairs, xy, z, beta)
    if not (before - after) * (len(pairs) - unknowns) > SURVEY_F * n * after:
        return None
    return [tuple(p) for p in xy], beta


def _sum_of_squares(pairs, xy, z, beta):
    """Sum of the squared residuals of the pairs [(i, j, metres)] of anchors at xy and z
    with delays beta."""
    out = 0.0
    for i, j, measured in pairs:
        rho = math.sqrt((xy[i][0] - xy[j][0]) ** 2 + (xy[i][1] - xy[j][1]) ** 2 +
                        (z[i] - z[j]) ** 2)
        out += (measured - rho - beta[i] - beta[j]) ** 2
    return out


def _huber_weights(residuals):
    """Huber's weight of each residual: 1 within HUBER_K robust sigmas, less beyond."""
    sigma = max(MIN_SIGMA_M, 1.4826 * statistics.median([abs(r) for r in residuals]))
    k = HUBER_K * sigma
    return [1.0 if abs(r) <= k else k / abs(r) for r in residuals]


def _solve_linear(matrix, rhs):
    """matrix x = rhs by Gaussian elimination with partial pivoting (in place); None when
    it is singular."""
    n = len(rhs)
    a = matrix
    b = rhs
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        if abs(a[pivot][col]) < 1e-12:
            return None
        if pivot != col:
            a[col], a[pivot] = a[pivot], a[col]
            b[col], b[pivot] = b[pivot], b[col]
        top = a[col]
        inv = 1.0 / top[col]
        for r in range(col + 1, n):
            row = a[r]
            f = row[col] * inv
            if f:
                row[col:] = [e - f * g for e, g in zip(row[col:], top[col:])]
                b[r] -= f * b[col]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        row = a[r]
        s = b[r]
        for k in range(r + 1, n):
            s -= row[k] * x[k]
        x[r] = s / row[r]
    return x
