"""One tag fix from one packet's ranges: height projection, the engine's fit, rejection of
ranges that do not fit, and the fix's covariance.

The rules this module keeps:

- Height.  Every anchor has a height z and every tag a height h (0 when not given).  A
  measured range d is a slant range; the engine fits the plane, so d goes in as the planar
  range sqrt(d^2 - (z - h)^2).  A range shorter than the height difference (noise, with the
  tag right below the anchor) goes in as PLANAR_FLOOR_M: still heard, but below the
  engine's counting threshold, so it adds nothing to the engine's cost.
- Units and frames.  The engine stops as soon as its squared residuals add up to 0.1 in
  its own unit.  In metres that is far above the noise of UWB ranges (eight ranges with
  5 cm of noise add up to about 0.015 m^2), so a fit started at the previous fix often
  came back unchanged: one fix in four in the demo hall.  In decimetres
  (ENGINE_UNITS_PER_M) the rule means 0.001 m^2, below the noise, and the fit runs on to
  its gradient rule.  The engine's step rule stops at a step shorter than 0.000009 times
  the squared distance of the estimate from the origin, which grows with the square of the
  unit: in a 30 m hall's own frame, steps below 12 cm in decimetres.  So the engine works
  in a local frame whose origin is the centre of a tile TILE_M wide around the start (one
  engine per tile, made on first use), where that rule stays below 1 mm.  Decimetres in
  tiles put the fixes within 2.4 mm of the double-precision optimum in 95% of fixes;
  centimetres do about as well but for rare fits that stop far off, millimetres fail by
  metres now and then (benchmarks/bench_accuracy.py measures each choice).  The engine's
  gradient rule (0.2 in its unit) still stops at once when the tag moved less than about
  a centimetre; a fit that hands its start back is therefore fitted again from a start
  NUDGE_M away, so that no fix repeats the previous one because of a stop rule.
- Rejection.  The noise model: ranges are the truth plus Gaussian noise of standard
  deviation sigma (range_noise_m), plus now and then a non-line-of-sight error that makes
  a range longer.  After a fit the sum of squared residuals over sigma^2 follows a
  chi-square law with m - 2 degrees of freedom for m ranges; when it exceeds the
  1 - CONSISTENCY_ALPHA quantile and the fit moved more than FAR_START_M from its start,
  the fit is first resumed from where the engine stopped (its eight iterations may not
  reach the optimum from a distant start); when the test still fails, the range with the
  largest positive studentised residual
  r_i / (sigma sqrt(1 - h_ii)) (h_ii its leverage in the fit) is left out, as long as
  that residual exceeds OUTLIER_GATE and at least MIN_RANGES remain, and the fix is fitted
  again.  At most MAX_REJECTED ranges are left out of one fix.
- Covariance.  sigma_eff^2 (J^T J)^-1, J the unit vectors from the anchors to the fix
  over the ranges kept, and sigma_eff the larger of sigma and the residuals' own spread,
  so that a fix whose ranges disagree says so.  quality_95() turns a covariance into the
  radius that holds the fix's error 95% of the time.

Why these thresholds: CONSISTENCY_ALPHA = 0.001 lets noise alone fail one consistent fix
in a thousand (a false alarm costs a range that was good), while a range 0.3 m too long
(6 sigma) at an ordinary leverage already fails the test.  OUTLIER_GATE = 3 sigma is where
a one-sided Gaussian residual has a chance of 0.13%: a range is blamed only when noise can
hardly explain it.  MAX_REJECTED = 3 of eight ranges already means a third of them bad,
beyond which the rest no longer outvote them (with 10% outliers a packet of eight has more
than three with a chance of 0.5%).  sigma defaults to 5 cm, the line-of-sight noise of
common UWB radios; set it to the radios' own (--range-noise).
"""

import functools
import itertools
import math

import vk_engine

ENGINE_UNITS_PER_M = 10.0     # the engine works in decimetres
TILE_M = 4.0                  # side of the tiles of the local frames
PLANAR_FLOOR_M = 0.001        # a projected range that is no range at all
NUDGE_M = 0.05                # a start this far off makes the engine's gradient rule work
FAR_START_M = 0.5             # a fit that moved further may have run out of iterations
MAX_TILES = 4096              # engines kept at most (a 250 m x 250 m floor in 4 m tiles)
MIN_RANGES = 3                # a planar fix needs three ranges
MAX_REJECTED = 3
CONSISTENCY_ALPHA = 0.001     # chance that a consistent fix fails the test
OUTLIER_GATE = 3.0            # studentised residual, in sigmas, of a range left out
DEFAULT_RANGE_NOISE_M = 0.05  # typical UWB ranging noise with line of sight

_SQRT = math.sqrt
_compress = itertools.compress


def chi2_quantile(dof, p):
    """The p quantile of the chi-square law with dof degrees of freedom (Wilson and
    Hilferty's approximation, within a few per cent from 1 degree of freedom on)."""
    z = _normal_quantile(p)
    k = float(dof)
    return k * (1.0 - 2.0 / (9.0 * k) + z * _SQRT(2.0 / (9.0 * k))) ** 3


@functools.lru_cache(maxsize=16)
def _normal_quantile(p):
    """The p quantile of the standard normal law, by bisection of erf (at set-up, for a
    few p: kept, since every tracker asks it again for each of its tables' entries)."""
    low, high = -10.0, 10.0
    for _ in range(100):
        mid = 0.5 * (low + high)
        if 0.5 * (1.0 + math.erf(mid / math.sqrt(2.0))) < p:
            low = mid
        else:
            high = mid
    return 0.5 * (low + high)


def quality_95(cxx, cxy, cyy):
    """Radius that holds 95% of a planar Gaussian error of covariance [[cxx, cxy], [cxy,
    cyy]]: 2.4477 sqrt(l) for a circular one of variance l per axis, 1.96 sqrt(l_max) for
    one along a line; in between, the larger of the two is at most 5% short of it."""
    half = 0.5 * (cxx + cyy)
    spread = _SQRT(0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy)
    circular = 5.99146 * half                 # 2.4477^2
    along = 3.8416 * (half + spread)          # 1.96^2
    return _SQRT(circular if circular > along else along)


class _Start(object):
    """The start handed to the engine (it reads x, y and z); one is reused for every fix."""
    __slots__ = ("x", "y", "z")

    def __init__(self):
        self.x = self.y = self.z = 0.0


class FixSolver(object):
    """Fits fixes against one set of anchors (see the module's rules).

    anchors: pipeline.Anchors; range_noise_m: sigma of the noise model; reject: whether
    ranges that do not fit are left out; units_per_m and tile_m: the engine's unit and
    the side of its local frames (None: one engine in the anchors' own frame); nudge_m:
    how far off a start that met a stop rule is moved (0: not at all).

    Ranges go in in the engine's unit (`unit` per metre; 0 for an anchor not heard), so
    that the tracker converts the reports' millimetres once; positions go in and out in
    metres.
    """

    def __init__(self, anchors, range_noise_m=DEFAULT_RANGE_NOISE_M, reject=True,
                 units_per_m=ENGINE_UNITS_PER_M, tile_m=TILE_M, nudge_m=NUDGE_M):
        u = self.unit = float(units_per_m)
        self.tile_m = tile_m
        self.n = len(anchors)
        self.ax = [p[0] * u for p in anchors.xy]
        self.ay = [p[1] * u for p in anchors.xy]
        self.az = [z * u for z in anchors.z]
        self.reject = reject
        sigma = range_noise_m * u
        self._sigma2 = sigma * sigma
        self._gate = OUTLIER_GATE * sigma
        # the consistency limit of sum(r^2) for m ranges, m - 2 degrees of freedom
        self._limit = [0.0] * 3 + [chi2_quantile(m - 2, 1.0 - CONSISTENCY_ALPHA) * self._sigma2
                                   for m in range(3, self.n + 1)]
        self._engines = {}
        self._last = (0.0, 0.0, 0.0, 0.0, None)    # the tile last used: its bounds, engine
        self._start = _Start()
        self._nudge = nudge_m * u
        self._far2 = (FAR_START_M * u) ** 2
        self._height_terms = {}      # tag height -> [(z - h)^2] per anchor, or False
        self._padded_terms = {}      # the same with a 0 for planar_ranges' spare slot
        self._no_corrections = [0.0] * (self.n + 1)

    def height_terms(self, height):
        """(z - h)^2 per anchor (engine units) for a tag at height h in metres, or None
        when every one is 0."""
        terms = self._height_terms.get(height)
        if terms is None:
            h = height * self.unit
            terms = [(z - h) ** 2 for z in self.az]
            if not any(terms):
                terms = False
            else:
                self._padded_terms[height] = terms + [0.0]     # planar_ranges' spare slot
            self._height_terms[height] = terms
        return terms or None

    def project(self, dist, height):
        """Slant ranges (engine units, 0 for an anchor not heard) onto the plane of a tag
        at height `height` (metres), in place."""
        terms = self.height_terms(height)
        if terms is None:
            return dist
        floor = PLANAR_FLOOR_M * self.unit
        floor2 = floor * floor
        for i, d in _compress(enumerate(dist), dist):
            if d > 0.0:
                s = d * d - terms[i]
                dist[i] = _SQRT(s) if s > floor2 else floor
        return dist

    def project_corrected(self, dist, corrections, height):
        """Slant ranges (engine units, 0 for an anchor not heard) less their corrections
        (a corrected range at or below PLANAR_FLOOR_M becomes that floor), projected as
        project() does: a new list, in one pass."""
        terms = self.height_terms(height)
        floor = PLANAR_FLOOR_M * self.unit
        out = [0.0] * len(dist)
        # only the ranges heard are looked at (in a big hall a packet hears some of the
        # anchors)
        if terms is None:
            for i, d in _compress(enumerate(dist), dist):
                e = d - corrections[i]
                out[i] = e if e > floor else floor
            return out
        floor2 = floor * floor
        # a range at the floor stays there: floor^2 less a square is not above floor^2
        for i, d in _compress(enumerate(dist), dist):
            e = d - corrections[i]
            if e > floor:
                s = e * e - terms[i]
                out[i] = _SQRT(s) if s > floor2 else floor
            else:
                out[i] = floor
        return out

    def planar_ranges(self, reports, slot_of, per_mm, corrections=None, height=None):
        """One packet's ranges per anchor slot in engine units, made in one pass over its
        reports [(address, range)]: slot_of[address] is the address's anchor slot, n for an
        address that is no anchor (the spare slot n + 1 of the list, which is nonzero when
        such an address reported a range); a range is the report's times per_mm, 0 when
        not heard (a later report of a slot replaces an earlier one).  With corrections
        (per anchor, engine units) or a tag height (metres) that differs from some anchor's,
        the ranges are corrected and projected as project_corrected() does; with neither
        they are as measured."""
        out = [0.0] * (self.n + 1)
        terms = self.height_terms(height) if height is not None else None
        if corrections is None:
            if terms is None:
                for addr, mm in reports:
                    out[slot_of[addr]] = mm * per_mm
                return out
            c = self._no_corrections
        else:
            c = corrections + [0.0]          # the spare slot's
        floor = PLANAR_FLOOR_M * self.unit
        if terms is None:
            for addr, mm in reports:
                i = slot_of[addr]
                if mm:
                    e = mm * per_mm - c[i]
                    out[i] = e if e > floor else floor
                else:
                    out[i] = 0.0
            return out
        terms = self._padded_terms[height]
        floor2 = floor * floor
        for addr, mm in reports:
            i = slot_of[addr]
            if mm:
                e = mm * per_mm - c[i]
                if e > floor:
                    s = e * e - terms[i]
                    out[i] = _SQRT(s) if s > floor2 else floor
                else:
                    out[i] = floor
            else:
                out[i] = 0.0
        return out

    def _engine(self, x, y):
        """The engine of the tile around (x, y) (engine units): (compute, origin x, y)."""
        tile = self.tile_m * self.unit if self.tile_m else None
        key = (x // tile, y // tile) if tile else None
        engine = self._engines.get(key)
        if engine is None:
            if len(self._engines) >= MAX_TILES:        # a tag far out: keep memory bounded
                self._engines.clear()
            ox, oy = ((key[0] + 0.5) * tile, (key[1] + 0.5) * tile) if tile else (0.0, 0.0)
            e = vk_engine.PositionEngine(self.n)
            e.set_anchor_positions([vk_engine.Position(ax - ox, ay - oy, 0.0)
                                    for ax, ay in zip(self.ax, self.ay)])
            engine = self._engines[key] = (e.compute_tag_position, ox, oy)
        if tile:            # the next start is most often in the same tile
            self._last = (key[0] * tile, (key[0] + 1) * tile, key[1] * tile,
                          (key[1] + 1) * tile, engine)
        return engine

    def _fit(self, dist, x0, y0):
        """The engine's fit of planar ranges started at (x0, y0), all in engine units."""
        last = self._last
        if last[0] <= x0 < last[1] and last[2] <= y0 < last[3]:
            compute, ox, oy = last[4]
        elif -1e12 < x0 < 1e12 and -1e12 < y0 < 1e12:
            compute, ox, oy = self._engine(x0, y0)
        else:
            return x0, y0
        start = self._start
        start.x = sx = x0 - ox
        start.y = sy = y0 - oy
        p = compute(dist, start)
        if p.x == sx and p.y == sy and self._nudge:
            # the start already met a stop rule (a tag that moved less than the gradient
            # rule sees): fit again from a start NUDGE_M away, so that the fix is the
            # ranges' own and not the previous one handed back
            start.x = sx + self._nudge
            start.y = sy
            p = compute(dist, start)
        return p.x + ox, p.y + oy

    def fit(self, dist, x0, y0):
        """The engine's fit alone: ranges in engine units, start and result in metres."""
        u = self.unit
        x, y = self._fit(dist, x0 * u, y0 * u)
        return x / u, y / u

    def solve(self, dist, x0, y0):
        """The fix of one packet: (x, y, ranges kept, cxx, cxy, cyy), in metres.

        dist: planar ranges in engine units per anchor slot, 0 for an anchor not heard
        (changed in place: a range left out becomes 0); (x0, y0): the start in metres."""
        u = self.unit
        x0 *= u
        y0 *= u
        x, y = self._fit(dist, x0, y0)
        ax, ay = self.ax, self.ay
        rejected = 0
        resumed = False
        while True:
            m = k = 0
            ss = sxx = sxy = 0.0
            for d, px, py in _compress(zip(dist, ax, ay), dist):     # the ranges kept
                dx = x - px
                dy = y - py
                q = dx * dx + dy * dy
                r = d - _SQRT(q)
                ss += r * r
                m += 1
                if q:
                    # J^T J over unit vectors: its yy entry is the count minus xx
                    w = dx / q
                    sxx += w * dx
                    sxy += w * dy
                    k += 1
            syy = k - sxx
            det = sxx * syy - sxy * sxy
            if not (det > 1e-12):
                return x / u, y / u, m, math.inf, 0.0, math.inf
            ixx, ixy, iyy = syy / det, -sxy / det, sxx / det
            if ss <= self._limit[m] or not self.reject or m <= MIN_RANGES or \
                    rejected == MAX_REJECTED:
                break
            if not resumed and (x - x0) * (x - x0) + (y - y0) * (y - y0) > self._far2:
                # a fit from afar may have run out of iterations: go on from where it
                # stopped before blaming a range
                resumed = True
                x, y = self._fit(dist, x, y)
                continue
            # the range with the largest positive studentised residual
            worst, worst_t = -1, self._gate
            for i, d in _compress(enumerate(dist), dist):
                dx = x - ax[i]
                dy = y - ay[i]
                rho = _SQRT(dx * dx + dy * dy)
                r = d - rho
                if r <= 0.0 or rho == 0.0:
                    continue
                ux, uy = dx / rho, dy / rho
                h = ux * ux * ixx + 2.0 * ux * uy * ixy + uy * uy * iyy
                t = r / _SQRT(1.0 - h) if h < 1.0 else math.inf
                if t > worst_t:
                    worst, worst_t = i, t
            if worst < 0:
                break
            dist[worst] = 0.0
            rejected += 1
            x, y = self._fit(dist, x, y)
        var = self._sigma2
        if m > 2 and ss > var * (m - 2):
            var = ss / (m - 2)
        var /= u * u
        return x / u, y / u, m, var * ixx, var * ixy, var * iyy
