"""Each anchor's range bias (its antenna delay), estimated online from the fixes' residuals,
and taken off its ranges before the fit.

The rules this module keeps:

- The model.  A range from anchor i to tag t is the distance plus b_i + c_t plus noise (and
  now and then a non-line-of-sight error, which only lengthens it): b_i is the anchor's
  delay relative to the anchors' mean, c_t the tag's offset (its own antenna delay plus
  the anchors' mean delay).  A fix shows the common part as the mean of its residuals,
  but only the sum b_i + c_t is in a range, and every tag has a delay of its own; so the
  anchors' biases are kept at mean zero over all anchors (what is taken off their mean
  goes to the tag of the fix, which keeps that tag's corrections as they were), and the
  common part is each tag's.
- Correction.  Before a fix, every range heard loses b_i + c_t, as a slant range (a delay
  lengthens the path between the radios), before the projection onto the tag's plane; a
  range that would end at or below 0 becomes solve.PLANAR_FLOOR_M.
- Learning.  After a fix, for every range heard: its residual r_i, the corrected planar
  range minus the distance from the fix, taken one Gauss-Newton step over the kept ranges
  on to their optimum (the engine stops a few millimetres short of it, on the same side
  fix after fix for a tag standing still, which would otherwise be learnt as delays).  A fix that kept fewer than MIN_KEPT ranges
  teaches nothing (three ranges fit a planar fix almost exactly).  The mean residual r of
  the ranges kept is the tag's; r_i - r is the anchor's.  Each is clipped to CLIP_SIGMAS
  sigma (Huber's rule: a range that slipped through the rejection pulls no further).
  Only a consistent fix moves the anchors' estimates: one whose kept ranges' spread about
  their mean passes the chi-square test of solve.py (m - 3 degrees of freedom); one whose
  ranges still disagree holds a non-line-of-sight range that the rejection missed.  A kept
  range then moves its anchor's estimate by 1/SLOW_FIXES of its residual, clipped to
  LONG_CLIP_SIGMAS sigma on the long side, since the errors that slip through are long
  ones (the clip shifts every anchor alike, which the mean takes to the tags); a range
  left out moves nothing.  The tag's offset moves by 1/SLOW_FIXES of its clipped mean
  residual.  The fixed point is where the clipped residuals average zero; where the planar
  residual is larger than the slant one (tags below high anchors) only the speed differs.
- Change.  A fast mean (1/FAST_FIXES) of the clipped residuals, those of the ranges left
  out and of inconsistent fixes included, follows each anchor and tag, less what its
  estimate has taken off since.  Beyond CHANGE_SIGMAS sigma (noise alone keeps it within
  a fifth of a sigma; an anchor needs most of its ranges left out or short to get there),
  the delay changed: the estimate then moves by 1/CHANGE_FIXES of each residual of a
  consistent fix, those of ranges left out too (a 25 cm change leaves all its anchor's
  ranges out at first), until the fast mean is back within SETTLED_SIGMAS sigma.  An
  anchor's change is looked for only after WARM_FIXES consistent fixes that heard it: at the
  start, when every anchor is off, fast steps learn from a few metres of a walk a pattern
  that a shift of the fix explains as well, which the slow steps then take long to undo.
- Bounds.  No estimate goes beyond MAX_BIAS_M either way; offsets are kept for at most
  MAX_TAGS tags (then they start afresh).
- What is not used: the survey's per-anchor residuals (refine.py).  They are sizes of
  misfits, without a sign, and the layout fitted to the anchors' ranges, which carry the
  delays of both ends, has already taken up much of the delays; on the walk with delays
  of 5 to 30 cm they did not follow the delays and, as a first estimate, changed nothing.
"""

import math

from . import solve

MIN_KEPT = 4                 # ranges kept in a fix that teaches
CLIP_SIGMAS = 2.0            # a residual counts as at most this many sigmas
LONG_CLIP_SIGMAS = 1.0       # an anchor's longer-than-the-fix residual as at most this many
SLOW_FIXES = 100             # time constant, in fixes, of a steady estimate
FAST_FIXES = 20              # time constant of the change detector
WARM_FIXES = 200             # consistent fixes of an anchor before a change is looked for
CHANGE_FIXES = 20            # time constant of a change being followed
CHANGE_SIGMAS = 1.5          # fast mean that means a changed delay
SETTLED_SIGMAS = 0.15         # fast mean that means it is followed
ABSORBED = 0.5              # share of an anchor's error in the fit's residuals
MAX_BIAS_M = 0.5             # largest delay or offset, either way
MAX_TAGS = 65536             # every 16-bit address

_SQRT = math.sqrt
_SLOW_GAIN = 1.0 / SLOW_FIXES
_FAST_GAIN = 1.0 / FAST_FIXES
_CHANGE_GAIN = 1.0 / CHANGE_FIXES


class BiasEstimate(object):
    """Bias of every anchor and offset of every tag, in the engine's unit (see the module's
    rules).  solver: the solve.FixSolver whose anchors, unit and sigma are used."""

    def __init__(self, solver, range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        u = self.unit = solver.unit
        self.ax, self.ay = solver.ax, solver.ay
        self.n = n = solver.n
        self.bias = [0.0] * n
        self._fast = [0.0] * n            # the change detector's mean
        self._changing = [False] * n
        self._taught = [0] * n            # consistent fixes seen, counted up to WARM_FIXES
        self.tags = {}                    # tag -> [offset, fast mean, changing]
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

    def anchor_biases_m(self):
        """Every anchor's bias in metres, in anchor order."""
        return [b / self.unit for b in self.bias]

    def tag_offset_m(self, tag):
        state = self.tags.get(tag)
        return state[0] / self.unit if state else 0.0

    def correct(self, dist, tag):
        """Take each anchor's bias and the tag's offset off the slant ranges dist (engine
        units, 0 for an anchor not heard), in place."""
        state = self.tags.get(tag)
        c = state[0] if state else 0.0
        floor = self._floor
        for i, b in enumerate(self.bias):
            d = dist[i]
            if d:
                d -= b + c
                dist[i] = d if d > floor else floor

    def learn(self, tag, heard, kept, x, y):
        """Learn from one fix (x, y in engine units): heard, the corrected planar ranges
        fitted, and kept, the same with the ranges left out at 0."""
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
        clip = self._clip
        low = -clip
        state = self.tags.get(tag)
        if state is None:
            if len(self.tags) >= MAX_TAGS:
                self.tags.clear()
            state = self.tags[tag] = [0.0, 0.0, False]
        self._step_tag(state, clip if mean > clip else -clip if mean < -clip else mean)
        bias, fast, changing, taught = self.bias, self._fast, self._changing, self._taught
        change, settled, limit, high = self._change, self._settled, self._max, self._high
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
            b = bias[i] + step
            bias[i] = limit if b > limit else -limit if b < -limit else b
            # what the step takes off the coming residuals is no longer to be followed
            # (the fit takes up about half of an anchor's error: half of it)
            fast[i] = f - ABSORBED * step
        # the anchors' mean belongs to the tags: hand it to this one, whose corrections
        # stay as they were
        shift = sum(bias) / self.n
        self.bias = [b - shift for b in bias]
        c = state[0] + shift
        state[0] = limit if c > limit else -limit if c < -limit else c

    def _step_tag(self, state, e):
        """A tag's [offset, fast mean, changing] moved by its fix's clipped mean residual."""
        f = state[1] + (e - state[1]) * _FAST_GAIN
        if state[2]:
            state[2] = not -self._settled < f < self._settled
        elif not -self._change < f < self._change:
            state[2] = True
        step = e * (_FAST_GAIN if state[2] else _SLOW_GAIN)
        state[1] = f - step
        limit = self._max
        c = state[0] + step
        state[0] = limit if c > limit else -limit if c < -limit else c
