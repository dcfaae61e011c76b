"""Each anchor's range bias (its antenna delay), estimated online and taken off its ranges
before the fit.

    est = BiasEstimate(solver, anchors)
    est.add_anchor_ranges(src, [(addr, metres)])   # an anchor's own ranging frame
    est.correct(dist, tag)                         # before a tag's fix
    est.learn(tag, heard, kept, x, y)              # after it

The rules this module keeps:

- The model.  A range from anchor i to tag t is the distance plus B_i + C_t plus noise
  (and now and then a non-line-of-sight error, which only lengthens it); a range between
  anchors i and j is the distance plus B_i + B_j.  B_i is the anchor's delay, C_t the
  tag's.  A range loses beta_i + delta_ti + c_t before a fix: beta_i, the anchor's delay
  learnt from the anchors' own ranging (shared by every tag), and, per tag, delta_ti and
  c_t, what that tag's fixes say is left.
- What a tag's fix depends on.  The shared part is learnt only from anchor frames, which
  every process of a sharded service sees; a tag's own part only from that tag's fixes.
  So a tag's fixes depend on its own packets and the anchors' frames alone, as without
  the estimate: N shards give the fixes of one process between them.
- The anchors' ranging.  Each pair keeps its last PAIR_WINDOW ranges (both directions);
  the median of a pair less the distance between the anchors (slant, from their places)
  is beta_i + beta_j.  Three anchors that range each other fix their delays; beta is the
  least-squares solution over the pairs with Huber's weights (HUBER_K robust sigmas;
  a ridge of RIDGE keeps an anchor that no odd cycle of pairs fixes at 0), solved again
  after a round of new frames (as many frames as anchors).  A range more than
  2 MAX_BIAS_M from the distance is no delay and is not kept.  A delay that changes (an
  anchor replaced) shows in the median after half a window of its new ranges.
- A survey's first estimate (fit_survey): the layout of a survey was fitted to ranges
  that carry the delays of both ends, so it has taken much of them up (the layout grows
  by the mean delay) and what is left in its residuals is small.  The anchors' places and
  delays are therefore fitted together, by Gauss-Newton steps over the pairs' medians
  (the survey's frame kept: anchor 0 at the origin, anchor 1 on the x axis), when the
  pairs outnumber the unknowns by SURVEY_MARGIN; on the walk with delays of 5 to 30 cm the
  anchors come within 1.5 cm of the truth (22 cm without) and the delays within 4 cm.
- A tag's part.  After a fix, for every range heard: its residual r_i, the corrected planar
  range minus the distance from the fix, taken one Gauss-Newton step over the kept ranges
  on to their optimum (the engine stops a few millimetres short of it, on the same side
  fix after fix for a tag standing still, which would otherwise be learnt as delays).  A
  fix that kept fewer than MIN_KEPT ranges teaches nothing (three ranges fit a planar fix
  almost exactly).  The mean residual r of the ranges kept goes to c_t; r_i - r to
  delta_ti, which is kept at mean zero over the anchors (what is taken off its mean goes
  to c_t, which keeps the tag's corrections as they were).  Each is clipped to
  CLIP_SIGMAS sigma (Huber's rule: a range that slipped through the rejection pulls no
  further).  Only a consistent fix moves delta: one whose kept ranges' spread about their
  mean passes the chi-square test of solve.py (m - 3 degrees of freedom).  A kept range
  moves delta_ti by 1/SLOW_FIXES of its residual, clipped to LONG_CLIP_SIGMAS sigma on the
  long side, since the errors that slip through are long ones; a range left out moves
  nothing.  c_t moves by 1/SLOW_FIXES of the clipped mean residual.
- Change.  A fast mean (1/FAST_FIXES) of the clipped residuals, those of the ranges left
  out and of inconsistent fixes included, follows each delta_ti and c_t, less what its
  estimate has taken off since.  Beyond CHANGE_SIGMAS sigma (noise alone keeps it within
  a fifth of a sigma; an anchor needs most of its ranges left out or short to get there)
  the delay changed: the estimate then moves by 1/CHANGE_FIXES of each residual of a
  consistent fix, those of ranges left out too, until the fast mean is back within
  SETTLED_SIGMAS sigma.  A change is looked for only after WARM_FIXES consistent fixes of
  the tag that heard the anchor: at first, fast steps learn from a few metres of a walk a
  pattern that a shift of the fix explains as well.
- Bounds.  No estimate goes beyond MAX_BIAS_M either way; at most MAX_TAGS tags keep a
  part of their own (the one heard from longest ago is dropped for a new one).
- The report (anchor_biases_m): beta_i plus the mean of delta_ti over the tags; without
  anchor frames beta is 0 and the biases are relative to their mean (the rest is in the
  tags' c_t).
"""

import collections
import math
import statistics

from . import solve

MIN_KEPT = 4                 # ranges kept in a fix that teaches
CLIP_SIGMAS = 2.0            # a residual counts as at most this many sigmas
LONG_CLIP_SIGMAS = 1.0       # an anchor's longer-than-the-fix residual as at most this many
SLOW_FIXES = 100             # time constant, in fixes, of a steady estimate
FAST_FIXES = 20              # time constant of the change detector
WARM_FIXES = 200             # consistent fixes of a tag before a change is looked for
CHANGE_FIXES = 20            # time constant of a change being followed
CHANGE_SIGMAS = 1.5          # fast mean that means a changed delay
SETTLED_SIGMAS = 0.15        # fast mean that means it is followed
ABSORBED = 0.5               # share of an anchor's error in the fit's residuals
MAX_BIAS_M = 0.5             # largest delay or offset, either way
MAX_TAGS = 65536             # every 16-bit address
PAIR_WINDOW = 16             # anchor-to-anchor ranges kept per pair
HUBER_K = 1.5                # robust sigmas of full weight in the anchors' fits
MIN_SIGMA_M = 0.005          # the smallest robust sigma of those fits
RIDGE = 1e-6                 # pull of every delay towards 0, per pair's weight
SURVEY_MARGIN = 4            # pairs beyond the unknowns for a survey's joint fit
SURVEY_ITERATIONS = 20
SURVEY_STEP_TOL_M = 1e-5

_SQRT = math.sqrt
_SLOW_GAIN = 1.0 / SLOW_FIXES
_FAST_GAIN = 1.0 / FAST_FIXES
_CHANGE_GAIN = 1.0 / CHANGE_FIXES


class BiasEstimate(object):
    """The anchors' shared delays and every tag's own part, in the engine's unit (see the
    module's rules).  solver: the solve.FixSolver whose anchors, unit and sigma are used;
    anchors: the pipeline.Anchors, whose places in metres give the anchors' distances."""

    def __init__(self, solver, anchors, range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        u = self.unit = solver.unit
        self.ax, self.ay = solver.ax, solver.ay
        self.n = n = solver.n
        self.index = anchors.index
        self.beta = [0.0] * n             # shared, from the anchors' ranging
        self.tags = collections.OrderedDict()    # tag -> _TagPart, the least recent first
        self._between = {}                # (i, j), i < j -> the anchors' distance in metres
        for i in range(n):
            for j in range(i + 1, n):
                (xi, yi), (xj, yj) = anchors.xy[i], anchors.xy[j]
                self._between[(i, j)] = math.sqrt((xi - xj) ** 2 + (yi - yj) ** 2 +
                                                  (anchors.z[i] - anchors.z[j]) ** 2)
        self._pairs = {}                  # (i, j) -> deque of ranges in metres
        self._new_frames = 0
        sigma = range_noise_m * u
        self._clip = CLIP_SIGMAS * sigma
        self._high = LONG_CLIP_SIGMAS * sigma
        # sum of squared deviations from their mean of m ranges: m - 3 degrees of freedom
        self._limit = [0.0] * MIN_KEPT + [
            solve.chi2_quantile(m - 3, 1.0 - solve.CONSISTENCY_ALPHA) * sigma * sigma
            for m in range(MIN_KEPT, n + 1)]
        self._change = CHANGE_SIGMAS * sigma
        self._settled = SETTLED_SIGMAS * sigma
        self._max = MAX_BIAS_M * u
        self._floor = solve.PLANAR_FLOOR_M * u

    # -- the anchors' ranging

    def add_anchor_ranges(self, src, ranges):
        """The ranges of one anchor frame: src's address, [(address, metres)]; ranges
        of an address that is no anchor, or too far from the distance to be a delay, are
        not kept.  Returns the number kept."""
        kept = sum(self._add(src, addr, metres) for addr, metres in ranges)
        self._new_frames += 1
        if self._new_frames >= self.n:
            self.solve_shared()
        return kept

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
        if beta is not None:
            limit = MAX_BIAS_M
            self.beta = [max(-limit, min(limit, b)) * self.unit for b in beta]

    # -- a tag's fixes

    def anchor_biases_m(self):
        """Every anchor's bias in metres, in anchor order: beta plus the tags' mean delta."""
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
        part = self.tags.get(tag)
        return part.offset / self.unit if part else 0.0

    def correct(self, dist, tag):
        """Take each anchor's correction off the slant ranges dist (engine units, 0 for an
        anchor not heard), in place."""
        part = self.tags.get(tag)
        floor = self._floor
        if part is None:
            for i, b in enumerate(self.beta):
                d = dist[i]
                if d:
                    d -= b
                    dist[i] = d if d > floor else floor
            return
        c = part.offset
        for i, (b, e) in enumerate(zip(self.beta, part.delta)):
            d = dist[i]
            if d:
                d -= b + e + c
                dist[i] = d if d > floor else floor

    def learn(self, tag, heard, kept, x, y):
        """Learn the tag's part from one of its fixes (x, y in engine units): heard, the
        corrected planar ranges fitted, and kept, the same with the ranges left out at 0."""
        residuals = []
        m = 0
        sxx = sxy = syy = sxr = syr = 0.0
        for i, (d, px, py) in enumerate(zip(heard, self.ax, self.ay)):
            if d:
                dx = x - px
                dy = y - py
                rho = _SQRT(dx * dx + dy * dy)
                if not rho:
                    continue
                ux = dx / rho
                uy = dy / rho
                r = d - rho
                residuals.append((i, r, ux, uy))
                if kept[i]:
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
        # a fix whose ranges kept still disagree teaches only the change detectors
        consistent = ss - total * mean <= self._limit[m]
        part = self._part(tag)
        clip = self._clip
        low = -clip
        part.step_offset(clip if mean > clip else low if mean < low else mean, self)
        delta, fast, changing, taught = part.delta, part.fast, part.changing, part.taught
        change, settled, limit, high = self._change, self._settled, self._max, self._high
        moved = False
        for i, r in residuals:
            e = r - mean
            if e > clip:
                e = clip
            elif e < low:
                e = low
            f = fast[i] = fast[i] + (e - fast[i]) * _FAST_GAIN
            if changing[i]:
                if -settled < f < settled:
                    changing[i] = False
            elif (f > change or f < -change) and taught[i] >= WARM_FIXES:
                changing[i] = True
            if not consistent:
                continue
            if taught[i] < WARM_FIXES:
                taught[i] += 1
            if changing[i]:
                step = e * _CHANGE_GAIN
            elif kept[i]:
                step = (high if e > high else e) * _SLOW_GAIN
            else:
                continue
            b = delta[i] + step
            delta[i] = limit if b > limit else -limit if b < -limit else b
            moved = True
            # what the step takes off the coming residuals is no longer to be followed
            # (the fit takes up about half of an anchor's error: half of it)
            fast[i] = f - ABSORBED * step
        if moved:
            # delta's mean belongs to the tag's offset, which keeps its corrections as
            # they were
            shift = sum(delta) / self.n
            part.delta = [b - shift for b in delta]
            c = part.offset + shift
            part.offset = limit if c > limit else -limit if c < -limit else c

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
    its change detector (fast mean, changing) and, per anchor, its consistent fixes."""

    __slots__ = ("offset", "offset_fast", "offset_changing", "delta", "fast", "changing",
                 "taught")

    def __init__(self, n):
        self.offset = self.offset_fast = 0.0
        self.offset_changing = False
        self.delta = [0.0] * n
        self.fast = [0.0] * n
        self.changing = [False] * n
        self.taught = [0] * n

    def step_offset(self, e, est):
        """The offset moved by its fix's clipped mean residual e."""
        f = self.offset_fast + (e - self.offset_fast) * _FAST_GAIN
        if self.offset_changing:
            self.offset_changing = not -est._settled < f < est._settled
        elif not -est._change < f < est._change:
            self.offset_changing = True
        step = e * (_FAST_GAIN if self.offset_changing else _SLOW_GAIN)
        self.offset_fast = f - step
        limit = est._max
        c = self.offset + step
        self.offset = limit if c > limit else -limit if c < -limit else c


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
    the pairs do not fix the unknowns."""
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
    return [tuple(p) for p in xy], beta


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
                for k in range(col, n):
                    row[k] -= f * top[k]
                b[r] -= f * b[col]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        row = a[r]
        s = b[r]
        for k in range(r + 1, n):
            s -= row[k] * x[k]
        x[r] = s / row[r]
    return x
