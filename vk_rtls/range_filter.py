"""A per-tag filter on the ranges themselves (--filter range, the default): a
constant-velocity extended Kalman filter whose update takes each packet's planar ranges,
each gated on its own, in an iterated update; the engine's fix starts it, and checks it
whenever the ranges do not agree with the tag's track.

The rules this module keeps:

- Model.  The state of a tag is (x, y, vx, vy) with a 4 x 4 covariance P; the velocity is
  disturbed by white acceleration of spectral density `accel_density` (m^2/s^3,
  DEFAULT_ACCEL_DENSITY: steady motion; turns are manoeuvres, below) on each axis.  A
  range is the distance from its anchor to the tag in the tag's plane (the planar range
  the engine gets, after the same projection), with the noise sigma of --range-noise.
- Start.  A tag's first packet, a gap longer than MAX_GAP_S, a time that runs backwards
  and a restart (below) start the state at the engine's fix of the packet with its
  covariance, at rest, with a velocity variance of (max_speed / 2)^2.  A fix without a
  finite covariance starts nothing and is given out as it is.
- Gate.  At the prediction, range i has the innovation nu = d_i - |p - a_i| of variance
  S = u^T Ppp u + sigma^2 (u the unit vector from the anchor to p).  A range whose
  nu^2 / S exceeds GATE_CHI2 (chi-square, one degree of freedom) is left out when it is
  longer than predicted (a blocked path only lengthens a range); one that is shorter cannot
  be blamed on the path and says that the prediction is off: a manoeuvre.
- Manoeuvres.  When a range is too short, or the kept ranges' normalised innovations add up
  beyond the chi-square 1 - MANEUVER_ALPHA quantile of their count, the velocity's
  variance grows by vm and the position's by vm dt^2 (their covariance by vm dt), and the
  ranges are gated again at the opened prediction.  vm is MANEUVER_SPEED^2, or the squared
  change of velocity that the engine's fix asks for ((fix - prediction) / dt) when that is
  more, up to (MANEUVER_ACCEL dt)^2.
- Fit only when needed.  A packet whose ranges the prediction takes as they are (at least
  MIN_KEPT pass the gate, none is too short, no manoeuvre) is updated with its ranges
  alone (track()); the engine fits the others (a tag's first packet, a gap, a manoeuvre,
  too few ranges passing), and update() takes its fix.  Where the engine fits, its fix is
  the one it gives without the filter.
- Second look.  A loose prediction (after a gap or a manoeuvre) lets the long ranges of a
  blocked path through its gate too, so after every update the range longest beyond
  OUTLIER_SIGMAS sigmas of the estimate is left out and the update made again (at most
  solve.MAX_REJECTED times, keeping MIN_KEPT ranges).
- Update.  Gauss-Newton on the kept ranges in information form (the iterated extended
  Kalman filter): p <- p + (Ppp^-1 + A / sigma^2)^-1 (Ppp^-1 (p_pred - p) + g / sigma^2),
  A and g the sums of u u^T and u (d - |p - a|) over the kept ranges at p, at most
  ITERATIONS steps, fewer once a step is shorter than STEP_M.  The velocity follows by
  Pvp Ppp^-1 (p - p_pred), the covariance is P - C M C^T (C: P's x and y columns,
  M = A (sigma^2 I + Ppp A)^-1 at the last step), and the velocity is held to max_speed.
- Check.  When the engine left ranges out and its fix lies beyond CHECK_CHI2 (two degrees
  of freedom, with the sum of both covariances) of the update, the update is made again
  with the ranges the engine kept; the one that keeps MIN_KEPT ranges is taken.
- Restart.  A packet of which fewer than MIN_KEPT ranges pass the gate is held back: the
  prediction is given out in its place (counted in `gated`).  After MAX_MISSES such
  packets in a row the state restarts at the engine's fix.
- Speed.  Every estimate goes out through motion.SpeedRule, the motion filter's own rule:
  none lies further from the tag's previous one than max_speed allows plus the noise
  allowance.  The quality is solve.quality_95 of the position's covariance, scaled by the
  kept ranges' mean normalised innovation when that is above 1, so that a packet whose
  ranges disagree more than their noise says so (as the engine's fix does).  After a
  manoeuvre the estimate is about the packet's own fix, the prediction having been off:
  it is given out with the fix's covariance when that is the larger, plus the outer
  product of its offset from the fix (what the update kept of the prediction's error).
  The state keeps its own covariance, unscaled.  A turn's first packets often pass the
  gate and the manoeuvre test while the prediction is already off: when the ranges' own
  fix (one linear step from the prediction over the ranges that passed the gate) lies
  beyond LAG_CHI2 of the prediction (with the sum of both covariances), the estimate is
  given out with the outer product of its offset from that fix added too (what the
  update kept of a prediction that may be off).
- No delay.  Every packet gives its estimate at once.

Why these numbers: DEFAULT_ACCEL_DENSITY = 0.003 m^2/s^3 (the velocity wanders by about
5 cm/s in a second) was chosen over the accuracy benchmark's scenes and two more seeds of
each (0.001 to 0.03 tried: 0.03, the motion filter's, gave medians 20% higher, 0.001 gained
a millimetre more and leans harder on the manoeuvre rule); it is low because the
manoeuvre rule, not the process noise, follows the turns.  MANEUVER_ACCEL = 3 m/s^2 is a
forklift's braking or turn, the fastest change of pace of the vehicles indoors;
MANEUVER_SPEED is a walker's turn (motion.py).
GATE_CHI2 and CHECK_CHI2 are 99.9% quantiles: noise alone leaves out one range in a
thousand.  OUTLIER_SIGMAS is the engine's rejection gate (solve.OUTLIER_GATE).  STEP_M:
after a shorter step the ranges are linear in the position to within a millimetre (the
error of the linearisation is about step^2 / 2 d).  MAX_MISSES = 3 packets (0.3 s at
10 Hz) and MAX_GAP_S, as in the motion filter, bound how long a track that the ranges
contradict or no longer feed is kept.  LAG_CHI2 = 2 is the mean of its chi-square: an
offset beyond what noise gives on average.  Over the accuracy benchmark's scenes (120 s,
the true anchors) 0 put more than 99% of the fixes within their radius on most of them,
4.61 (90%) left 89 to 97% of the fixes of a turn's first 0.3 s within, 2 kept 91 to 100%
of those and at most 98.6% of all.  Nothing here was tuned per scene.
"""

import itertools
import math

from . import motion, solve

GATE_CHI2 = 10.83            # chi-square, 1 degree of freedom, 99.9%
CHECK_CHI2 = 13.82           # chi-square, 2 degrees of freedom, 99.9%
MANEUVER_ALPHA = 0.01        # chance that noise alone counts as a manoeuvre
MANEUVER_ACCEL = 3.0         # m/s^2: a forklift's braking or turn
MANEUVER_SPEED = motion.MANEUVER_SPEED
ITERATIONS = 3
STEP_M = 0.05                # m: the ranges are linear to 1 mm over a shorter step
MIN_KEPT = 3
OUTLIER_SIGMAS = solve.OUTLIER_GATE
MAX_MISSES = 3
LAG_CHI2 = 2.0               # chi-square, 2 degrees of freedom: beyond the mean of noise
MAX_GAP_S = motion.MAX_GAP_S
DEFAULT_ACCEL_DENSITY = 0.003  # m^2/s^3: steady motion; turns are manoeuvres

_SQRT = math.sqrt
_compress = itertools.compress
_HUGE = 1e12                 # m^2: a variance beyond this is none
# the manoeuvre limit of the kept ranges' summed NIS, by their count
_NIS_LIMIT = [0.0] + [solve.chi2_quantile(m, 1.0 - MANEUVER_ALPHA) for m in range(1, 64)]


class RangeFilter(object):
    """The range filters of every tag; `track` takes one packet's ranges and returns the
    estimate, or None when the engine's fix is wanted: then `update` takes the ranges and
    that fix.  set_anchors() before use."""

    def __init__(self, accel_density=DEFAULT_ACCEL_DENSITY,
                 max_speed=motion.DEFAULT_MAX_SPEED,
                 range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        self.q = accel_density
        self.max_speed = max_speed
        self.sigma = range_noise_m
        self.r = range_noise_m * range_noise_m
        self.speed_rule = motion.SpeedRule(max_speed, range_noise_m)
        # tag -> (t, x, y, vx, vy, P00, P01, P02, P03, P11, P12, P13, P22, P23, P33,
        # packets held back in a row), P's indices 0 to 3 those of x, y, vx, vy
        self.states = {}
        self._anchors = []           # (x, y, slot) of every anchor slot, x and y in metres
        self.per_unit = 1.0
        # a kept range whose innovation is at most this cannot be the second look's after
        # one short step (see _updated): the gate keeps those beyond it aside
        self._long_nu = OUTLIER_SIGMAS * range_noise_m - STEP_M - 1e-9
        self._held = None            # (tag, t, prediction, gate) that track() left to update()
        self._opened = False         # whether the last update was a manoeuvre's
        self.gated = 0               # packets held back (the prediction given out)
        self.restarts = 0            # states started afresh (first packets included)
        self.manoeuvres = 0          # packets taken as a manoeuvre

    def set_anchors(self, xy, unit):
        """Anchors at xy ([(x, y)] in metres, per range slot); ranges come in `unit` per
        metre.  Every tag starts afresh."""
        self._anchors = [(p[0], p[1], i) for i, p in enumerate(xy)]
        self.per_unit = 1.0 / unit
        self.clear()

    def clear(self):
        self.states.clear()
        self.speed_rule.clear()

    def predict(self, tag, t):
        """The predicted (x, y) of a tag at time t, or None when it has no recent state."""
        s = self.states.get(tag)
        if s is None:
            return None
        dt = t - s[0]
        if not 0.0 <= dt <= MAX_GAP_S:
            return None
        return s[1] + s[3] * dt, s[2] + s[4] * dt

    def track(self, tag, t, dist):
        """One packet's estimate from its ranges alone, when the tag's prediction takes them
        as they are (at least MIN_KEPT pass the gate, none too short, no manoeuvre):
        (x, y, cxx, cxy, cyy, ranges used).  None when the engine's fix is wanted: then
        update() with it."""
        self._held = None
        held = self._predicted(tag, t)
        if held is None:
            return None
        predicted = held[0]
        gated = self._gate(dist, predicted[1], predicted[2], predicted[5], predicted[6],
                           predicted[9])
        kept = gated[0]
        if gated[2] or kept < MIN_KEPT or gated[3] > _NIS_LIMIT[kept if kept < 63 else 63]:
            # what the gate found, with the ranges as they are now (the caller's list is
            # the engine's to change)
            self._held = (tag, t, held, gated[:10] + (dist[:],))
            return None
        state = self._updated(predicted, gated)
        self.states[tag] = state[:15] + (0,)
        k = state[15]
        cxx, cxy, cyy = _with_lag(k * state[5], k * state[6], k * state[9], state[16])
        x, y, cxx, cxy, cyy = self.speed_rule.publish(tag, t, state[1], state[2], cxx, cyy,
                                                      cxy)
        return x, y, cxx, cxy, cyy, state[17]

    def update(self, tag, t, dist, x, y, cxx, cxy, cyy, kept_dist=None):
        """One packet: dist its planar ranges per anchor slot (0: not heard) in the unit of
        set_anchors, (x, y, cxx, cxy, cyy) the engine's fix of them in metres, kept_dist the
        ranges the engine kept (dist with those it left out at 0; None: all of them)."""
        x, y, cxx, cxy, cyy = self._filter(tag, t, dist, kept_dist, x, y, cxx, cxy, cyy)
        return self.speed_rule.publish(tag, t, x, y, cxx, cyy, cxy)

    def _start(self, tag, t, x, y, cxx, cxy, cyy):
        if not (cxx < _HUGE and cyy < _HUGE):
            self.states.pop(tag, None)
            return x, y, cxx, cxy, cyy
        v0 = 0.25 * self.max_speed * self.max_speed
        self.states[tag] = (t, x, y, 0.0, 0.0,
                            cxx, cxy, 0.0, 0.0, cyy, 0.0, 0.0, v0, 0.0, v0, 0)
        self.restarts += 1
        return x, y, cxx, cxy, cyy

    def _gate(self, dist, px, py, p00, p01, p11):
        """The gate at (px, py): (how many ranges pass it, the slots of those that do not
        (or lie at the anchor), how many of those were too short, the passing ranges'
        summed NIS, the sums of u u^T (a00, a01, a11) and u nu (g0, g1) over them (u the
        unit vector from the anchor, nu the innovation: the first Gauss-Newton step's),
        [(slot, ux, uy, nu)] of those whose nu exceeds _long_nu, dist).  Only the sums are
        kept of most ranges: the update rarely needs more (_kept makes the list)."""
        r = self.r
        k = self.per_unit
        sqrt = _SQRT
        gate = GATE_CHI2
        long_nu = self._long_nu
        out = []
        long = []
        short = 0
        nis = a00 = a01 = g0 = g1 = 0.0
        p01 += p01                   # doubled exactly: 2 uy p01 as before
        for d, (ax, ay, i) in _compress(zip(dist, self._anchors), dist):
            dx = px - ax
            dy = py - ay
            rho = sqrt(dx * dx + dy * dy)
            try:
                ux = dx / rho
            except ZeroDivisionError:        # at the anchor: no direction
                out.append(i)
                continue
            uy = dy / rho
            nu = d * k - rho
            e = nu * nu / ((ux * p00 + uy * p01) * ux + uy * uy * p11 + r)
            if e > gate:
                out.append(i)
                if nu < 0.0:
                    short += 1
                continue
            nis += e
            a00 += ux * ux
            a01 += ux * uy
            g0 += ux * nu
            g1 += uy * nu
            if nu > long_nu:
                long.append((i, ux, uy, nu))
        kept = len(dist) - dist.count(0.0) - len(out)
        # u is a unit vector: the sum of uy^2 is the count less that of ux^2
        return kept, out, short, nis, a00, a01, kept - a00, g0, g1, long, dist

    def _kept(self, dist, out, also=None):
        """[(ax, ay, d)] of the heard ranges of dist but those of the slots out (and also),
        d in metres, in slot order."""
        if out or also is not None:
            dist = dist[:]
            for i in out:
                dist[i] = 0.0
            if also is not None:
                dist[also] = 0.0
        k = self.per_unit
        return [(ax, ay, d * k) for d, (ax, ay, _) in _compress(zip(dist, self._anchors), dist)]

    def _predicted(self, tag, t):
        """(the tag's state predicted to t, without its count of misses; that count), or None
        when it has no state or t is out of its reach (a gap, time running backwards)."""
        s = self.states.get(tag)
        if s is None:
            return None
        (t0, px, py, u, v, p00, p01, p02, p03, p11, p12, p13, p22, p23, p33, misses) = s
        dt = t - t0
        if not 0.0 <= dt <= MAX_GAP_S:
            return None
        # p += v dt; P = F P F^T + Q
        q = self.q
        q3 = q * dt * dt * dt / 3.0
        q2 = q * dt * dt * 0.5
        px += u * dt
        py += v * dt
        p00 += dt * (2.0 * p02 + dt * p22) + q3
        p01 += dt * (p03 + p12 + dt * p23)
        p11 += dt * (2.0 * p13 + dt * p33) + q3
        p02 += dt * p22 + q2
        p03 += dt * p23
        p12 += dt * p23
        p13 += dt * p33 + q2
        p22 += q * dt
        p33 += q * dt
        return (t, px, py, u, v, p00, p01, p02, p03, p11, p12, p13, p22, p23, p33), misses, dt

    def _filter(self, tag, t, dist, kept_dist, fx, fy, fxx, fxy, fyy):
        held = self._held
        if held is not None and held[0] == tag and held[1] == t:
            held, gated = held[2], held[3]          # what track() found for this packet
        else:
            held, gated = self._predicted(tag, t), None
        self._held = None
        if held is None:
            return self._start(tag, t, fx, fy, fxx, fxy, fyy)
        predicted, misses, dt = held
        state = self._update(predicted, dt, dist, fx, fy, gated)
        if state is not None and kept_dist is not None and \
                self._disagrees(state, fx, fy, fxx, fxy, fyy):
            # the engine's fix, with its own rejection, says otherwise: try the ranges it kept
            again = self._update(predicted, dt, kept_dist, fx, fy)
            if again is not None:
                state = again
        if state is None:
            return self._miss(tag, t, fx, fy, fxx, fxy, fyy, misses, predicted)
        self.states[tag] = state[:15] + (0,)
        k = state[15]
        x, y = state[1], state[2]
        cxx, cxy, cyy = k * state[5], k * state[6], k * state[9]
        if self._opened:
            # the prediction was off, so the estimate is about the packet's own fix: it is
            # given out with the fix's covariance when that is the larger, and with the
            # offset from the fix (what the update kept of the prediction's error) added
            # (the state keeps its own)
            if cxx + cyy < fxx + fyy < _HUGE:
                cxx, cxy, cyy = fxx, fxy, fyy
            dx = x - fx
            dy = y - fy
            cxx += dx * dx
            cxy += dx * dy
            cyy += dy * dy
        else:
            cxx, cxy, cyy = _with_lag(cxx, cxy, cyy, state[16])
        return x, y, cxx, cxy, cyy

    def _update(self, predicted, dt, dist, fx, fy, gated=None):
        """The update of a predicted state with a packet's ranges (see the rules), or None
        when fewer than MIN_KEPT ranges pass the gate.  gated: _gate's result at the
        prediction, when known."""
        (t, px, py, u, v, p00, p01, p02, p03, p11, p12, p13, p22, p23, p33) = predicted
        if gated is None:
            gated = self._gate(dist, px, py, p00, p01, p11)
        kept, short, nis = gated[0], gated[2], gated[3]
        self._opened = opened = short or nis > _NIS_LIMIT[min(kept, 63)]
        if opened:
            # the tag turned or changed its pace: open the velocity by a manoeuvre's change,
            # or by the change the engine's fix asks for when that is more (a turn between
            # sparse packets), the position by what that moves it, and gate again
            self.manoeuvres += 1
            vm = MANEUVER_SPEED * MANEUVER_SPEED
            if dt > 0.0:
                asked = ((fx - px) * (fx - px) + (fy - py) * (fy - py)) / (dt * dt)
                most = MANEUVER_ACCEL * MANEUVER_ACCEL * dt * dt
                vm = max(vm, min(most, asked))
            p00 += vm * dt * dt
            p11 += vm * dt * dt
            p02 += vm * dt
            p13 += vm * dt
            p22 += vm
            p33 += vm
            predicted = (t, px, py, u, v, p00, p01, p02, p03, p11, p12, p13, p22, p23, p33)
            gated = self._gate(dist, px, py, p00, p01, p11)
        if gated[0] < MIN_KEPT:
            return None
        return self._updated(predicted, gated)

    def _updated(self, predicted, gated):
        """The iterated update of a predicted state with the ranges kept by the gate
        (gated: _gate's result at the prediction), after which the range longest beyond
        OUTLIER_SIGMAS at the update is left out and the update made again: the state,
        the kept ranges' mean NIS (at least 1), the lag offset (_lag) and the number of
        ranges used."""
        (t, px, py, u, v, p00, p01, p02, p03, p11, p12, p13, p22, p23, p33) = predicted
        count, out, _, nis, a00, a01, a11, g0, g1, long, dist = gated
        first = (a00, a01, a11, g0, g1)
        # Ppp^-1
        det = p00 * p11 - p01 * p01
        i00 = p11 / det
        i01 = -p01 / det
        i11 = p00 / det
        r = self.r
        # the first step from the gate's sums; the ranges themselves only when more are
        # needed
        sx, sy = _step(px, py, px, py, i00, i01, i11, r, a00, a01, a11, g0, g1)
        x = px + sx
        y = py + sy
        steps = 1
        kept = None
        if not sx * sx + sy * sy < STEP_M * STEP_M:
            kept = self._kept(dist, out)
            x, y, a00, a01, a11, steps = _iterate(kept, x, y, px, py, i00, i01, i11, r, 1)
        # a range of a blocked path may have passed the gate of a loose prediction (after
        # a gap or a manoeuvre): leave out the longest beyond OUTLIER_SIGMAS at the update,
        # and update again, as the engine's rejection does.  After one short step (shorter
        # than STEP_M) from the prediction the residuals are those of the gate moved on
        # linearly (to within STEP_M^2 / 2 d), and only a range of the gate's long ones
        # can then be that long
        if steps == 1:
            if not long or max([c[3] for c in long]) + \
                    _SQRT((x - px) * (x - px) + (y - py) * (y - py)) <= \
                    OUTLIER_SIGMAS * self.sigma:
                rounds = 0          # no range can be that long: nothing to leave out
            else:
                rounds = solve.MAX_REJECTED
                worst = self._longest_of(long, x - px, y - py) if count > MIN_KEPT else -1
                if worst < 0:
                    rounds = 0
                else:
                    kept = self._kept(dist, out, worst)
                    x, y, a00, a01, a11, steps = _iterate(kept, px, py, px, py, i00, i01,
                                                          i11, r, 0)
                    rounds -= 1
        else:
            rounds = solve.MAX_REJECTED
        for _ in range(rounds):
            if not self._leave_out_longest(kept, x, y):
                break
            x, y, a00, a01, a11, steps = _iterate(kept, px, py, px, py, i00, i01, i11, r, 0)
        if kept is not None:
            count = len(kept)
        # velocity: v += Pvp Ppp^-1 (p - p_pred)
        ex = x - px
        ey = y - py
        wx = i00 * ex + i01 * ey
        wy = i01 * ex + i11 * ey
        u += p02 * wx + p12 * wy
        v += p03 * wx + p13 * wy
        # M = A (r I + Ppp A)^-1; P -= C M C^T, C the columns of x and y
        b00 = r + p00 * a00 + p01 * a01
        b01 = p00 * a01 + p01 * a11
        b10 = p01 * a00 + p11 * a01
        b11 = r + p01 * a01 + p11 * a11
        det_b = b00 * b11 - b01 * b10
        m00 = (a00 * b11 - a01 * b10) / det_b
        m01 = (a01 * b00 - a00 * b01) / det_b
        m11 = (a11 * b00 - a01 * b01) / det_b
        w00 = m00 * p00 + m01 * p01
        w01 = m01 * p00 + m11 * p01
        w10 = m00 * p01 + m01 * p11
        w11 = m01 * p01 + m11 * p11
        w20 = m00 * p02 + m01 * p12
        w21 = m01 * p02 + m11 * p12
        w30 = m00 * p03 + m01 * p13
        w31 = m01 * p03 + m11 * p13
        p22 -= p02 * w20 + p12 * w21
        p23 -= p02 * w30 + p12 * w31
        p33 -= p03 * w30 + p13 * w31
        q00 = p00 - (p00 * w00 + p01 * w01)
        q01 = p01 - (p00 * w10 + p01 * w11)
        q11 = p11 - (p01 * w10 + p11 * w11)
        q02 = p02 - (p00 * w20 + p01 * w21)
        q03 = p03 - (p00 * w30 + p01 * w31)
        q12 = p12 - (p01 * w20 + p11 * w21)
        q13 = p13 - (p01 * w30 + p11 * w31)
        speed2 = u * u + v * v
        if speed2 > self.max_speed * self.max_speed:
            shrink = self.max_speed / _SQRT(speed2)
            u *= shrink
            v *= shrink
        spread = nis / count            # the kept ranges' mean NIS, 1 when they agree
        return (t, x, y, u, v, q00, q01, q02, q03, q11, q12, q13, p22, p23, p33,
                spread if spread > 1.0 else 1.0,
                self._lag(first, px, py, p00, p01, p11, x - px, y - py), count)

    def _lag(self, first, px, py, p00, p01, p11, sx, sy):
        """The estimate's offset from the ranges' own fix (one linear step from the
        prediction (px, py) over the ranges that passed the gate, whose sums are first)
        when that fix lies beyond LAG_CHI2 of the prediction, else None.  P's position
        entries are the prediction's; (sx, sy) is the estimate less the prediction."""
        a00, a01, a11, g0, g1 = first
        det = a00 * a11 - a01 * a01
        if not det > 1e-9:
            return None
        inv = 1.0 / det
        dx = (a11 * g0 - a01 * g1) * inv
        dy = (a00 * g1 - a01 * g0) * inv
        # the fix's offset has the prediction's covariance plus the fix's own, r A^-1
        r = self.r * inv
        c00 = p00 + r * a11
        c01 = p01 - r * a01
        c11 = p11 + r * a00
        if (c11 * dx - 2.0 * c01 * dy) * dx + c00 * dy * dy <= \
                LAG_CHI2 * (c00 * c11 - c01 * c01):
            return None
        return sx - dx, sy - dy

    def _longest_of(self, long, sx, sy):
        """The slot of the range of long ([(slot, ux, uy, nu)] at the prediction) longest
        beyond OUTLIER_SIGMAS sigmas after a step (sx, sy), its residual taken linearly
        from the gate's; -1 when none is."""
        worst, worst_e = -1, OUTLIER_SIGMAS * self.sigma
        for i, ux, uy, nu in long:
            e = nu - ux * sx - uy * sy
            if e > worst_e:
                worst, worst_e = i, e
        return worst

    def _leave_out_longest(self, kept, x, y):
        """Leave out of kept ([(ax, ay, d)]) the range longest beyond OUTLIER_SIGMAS sigmas
        at (x, y), while more than MIN_KEPT remain; whether one was."""
        if len(kept) <= MIN_KEPT:
            return False
        worst, worst_e = -1, OUTLIER_SIGMAS * self.sigma
        for i, (ax, ay, d) in enumerate(kept):
            e = d - _SQRT((x - ax) * (x - ax) + (y - ay) * (y - ay))
            if e > worst_e:
                worst, worst_e = i, e
        if worst < 0:
            return False
        del kept[worst]
        return True

    @staticmethod
    def _disagrees(state, fx, fy, cxx, cxy, cyy):
        """Whether the engine's fix lies beyond CHECK_CHI2 of an updated state."""
        if not (cxx < _HUGE and cyy < _HUGE):
            return False
        s00 = state[5] + cxx
        s01 = state[6] + cxy
        s11 = state[9] + cyy
        dx = fx - state[1]
        dy = fy - state[2]
        det = s00 * s11 - s01 * s01
        return (s11 * dx * dx - 2.0 * s01 * dx * dy + s00 * dy * dy) > CHECK_CHI2 * det

    def _miss(self, tag, t, fx, fy, cxx, cxy, cyy, misses, state):
        """A packet held back: the prediction given out, or after MAX_MISSES in a row a
        restart at the engine's fix."""
        misses += 1
        if misses >= MAX_MISSES:
            return self._start(tag, t, fx, fy, cxx, cxy, cyy)
        self.gated += 1
        self.states[tag] = state + (misses,)
        return state[1], state[2], state[5], state[6], state[9]


def _with_lag(cxx, cxy, cyy, lag):
    """A covariance with the outer product of a lag offset (x, y) added (None: as it is)."""
    if lag is None:
        return cxx, cxy, cyy
    dx, dy = lag
    return cxx + dx * dx, cxy + dx * dy, cyy + dy * dy


def _step(x, y, px, py, i00, i01, i11, r, a00, a01, a11, g0, g1):
    """One Gauss-Newton step from (x, y) towards the update of the prediction (px, py) of
    inverse position covariance [[i00, i01], [i01, i11]], with the sums A = sum u u^T and
    g = sum u nu of ranges of variance r at (x, y): (sx, sy)."""
    # (Ppp^-1 + A / r) step = Ppp^-1 (p_pred - p) + g / r
    h00 = i00 + a00 / r
    h01 = i01 + a01 / r
    h11 = i11 + a11 / r
    b0 = i00 * (px - x) + i01 * (py - y) + g0 / r
    b1 = i01 * (px - x) + i11 * (py - y) + g1 / r
    det_h = h00 * h11 - h01 * h01
    return (h11 * b0 - h01 * b1) / det_h, (h00 * b1 - h01 * b0) / det_h


def _iterate(kept, x, y, px, py, i00, i01, i11, r, step):
    """Gauss-Newton steps `step` to ITERATIONS - 1 from (x, y) (see _step) on the kept
    ranges [(ax, ay, d)], fewer once a step is shorter than STEP_M: (x, y, A = sum u u^T
    at the last step, the number of steps in all)."""
    sqrt = _SQRT
    for step in range(step, ITERATIONS):
        a00 = a01 = a11 = g0 = g1 = 0.0
        for ax, ay, d in kept:
            dx = x - ax
            dy = y - ay
            rho = sqrt(dx * dx + dy * dy)
            ux = dx / rho
            uy = dy / rho
            e = d - rho
            a00 += ux * ux
            a01 += ux * uy
            a11 += uy * uy
            g0 += ux * e
            g1 += uy * e
        sx, sy = _step(x, y, px, py, i00, i01, i11, r, a00, a01, a11, g0, g1)
        x += sx
        y += sy
        if sx * sx + sy * sy < STEP_M * STEP_M:
            break
    return x, y, a00, a01, a11, step + 1
