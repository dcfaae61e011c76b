"""A per-tag motion filter: a constant-velocity Kalman filter with an innovation gate and a
maximum speed.

The rules this module keeps:

- Model.  Each axis has a position and a velocity; the velocity is disturbed by white
  acceleration of spectral density `accel_density` (m^2/s^3), the same on both axes and
  independent between them.  A fix is a measurement of the position whose variances are
  those of the fix's own covariance (its cross term is left out, so the two axes stay
  two small filters).
- Time.  The time between two fixes is that of their gateway times.  A first fix, a gap
  longer than MAX_GAP_S, or a time that runs backwards starts the filter afresh at the fix,
  at rest, with the fix's variances and a velocity variance of (max_speed / 2)^2 (what it
  then gives out keeps the speed rule below).
- Manoeuvres.  A low accel_density suits a steady walk and smooths best, but would lag
  behind every turn.  So a fix whose normalised innovation (the innovation squared over its
  variance, summed over the axes) exceeds the chi-square 99% quantile of two degrees of
  freedom (MANEUVER_CHI2) is taken as a manoeuvre: before the update, the velocity's
  variance grows by vm and the position's by vm dt^2, so the filter follows the turn within
  a few fixes.  vm is MANEUVER_SPEED^2, or, between sparse fixes, the squared change of
  velocity that the innovation asks for (innovation / dt) as long as it is at most
  (MANEUVER_ACCEL dt)^2: at 2 Hz a turn changes a fast tag's velocity by more than a
  walker's turn does, and the fix after it, not the prediction, is where the tag is.
- Gate.  A fix further from the last estimate than the tag can move since (the reach:
  max_speed dt plus SPEED_SLACK_SIGMAS sigmas of the ranges' noise), or whose normalised
  innovation, after the manoeuvre rule, is still beyond the 99.9% quantile (GATE_CHI2),
  does not update the filter: the filter's prediction is published in its place.  After
  MAX_GATED such fixes in a row the filter trusts the fixes again and restarts at the last
  one (the tag did move, or the filter was wrong).  A fix without a finite variance
  (anchors in a line as seen from the tag) is passed by in the same way, without counting
  as gated.
- Speed.  The velocity estimate is held to max_speed.  And no estimate given out lies
  further from the tag's previous one than the reach for the time between them, whatever
  gave it (an update, a prediction, a restart after a gap or after gated fixes, a first fix
  after the tracker lost the tag): one that would is moved back onto the reach, towards
  the filter's estimate, and its 95% radius grows by the distance it was moved, so that it
  still holds the tag (SpeedRule keeps this rule, for range_filter.py too).  The filter's
  own state is not moved: what it gives out catches up
  with it at max_speed.  After a gap of T seconds the reach is max_speed T, so a far fix
  after a long gap is given out as it is.  Time running backwards (a new clock) forgets the
  previous estimate.  clear() forgets every tag.
- No delay.  Every fix gives its estimate at once; nothing waits for later fixes.

Why these numbers: accel_density = 0.03 m^2/s^3 was chosen on the accuracy benchmark's
walking scenes (0.01 to 1 tried; lower smooths more and leans more on the manoeuvre rule),
where it lets a steady walk average over about a second of fixes.  MANEUVER_SPEED =
1.5 m/s is about the change of velocity of a walker's turn at a corner.  The gates are
chi-square quantiles, so noise alone trips the manoeuvre rule at one fix in a hundred and
the gate at one in a thousand.  MANEUVER_ACCEL = 10 m/s^2 lets a 3 m/s tag turn about in
half a second between fixes 0.5 s apart, yet stays below MANEUVER_SPEED at 10 Hz, where
walking turns keep the rule as it was.  SPEED_SLACK_SIGMAS = 3 sigmas (15 cm for 5 cm
ranges) keeps the reach from holding back a fix of a standing tag for its noise alone.
MAX_GATED = 3 fixes (0.3 s at 10 Hz) and MAX_GAP_S = 2 s bound how long the filter may
hold on to a belief the fixes contradict or no longer feed; max_speed = 5 m/s is a run,
above anything walking or a slow vehicle does indoors.
"""

import math

from . import solve

GATE_CHI2 = 13.82            # chi-square, 2 degrees of freedom, 99.9%
MANEUVER_CHI2 = 9.21         # chi-square, 2 degrees of freedom, 99%
MANEUVER_SPEED = 1.5         # m/s: how much a walker's velocity changes in a turn
MANEUVER_ACCEL = 10.0        # m/s^2: how fast a turn may change it between sparse fixes
MAX_GAP_S = 2.0
MAX_GATED = 3
SPEED_SLACK_SIGMAS = 3.0     # the reach's allowance for noise, in sigmas of the ranges
DEFAULT_ACCEL_DENSITY = 0.03  # m^2/s^3: steady walking; turns are manoeuvres (below)
DEFAULT_MAX_SPEED = 5.0      # m/s

_SQRT = math.sqrt
_HUGE = 1e12                 # m^2: a variance beyond this is none
_CIRCLE_95 = 5.99146         # chi-square, 2 degrees of freedom, 95%
_quality_95 = solve.quality_95


class SpeedRule(object):
    """The speed rule of the estimates given out (see the module's rules), for every tag:
    `publish` takes an estimate and returns it reined in to the reach of the tag's last one.
    Any filter of this package gives out its estimates through one."""

    def __init__(self, max_speed=DEFAULT_MAX_SPEED, range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        self.max_speed = max_speed
        self.slack = SPEED_SLACK_SIGMAS * range_noise_m
        self.published = {}          # tag -> its last estimate given out, (t, x, y)
        self.reined = 0              # estimates moved back within the reach

    def clear(self):
        self.published.clear()

    def publish(self, tag, t, x, y, cxx, cyy, cxy=0.0):
        """The estimate given out, (x, y, cxx, cxy, cyy): (x, y) reined in to the reach of
        the tag's last one, its covariance then a circle widened by as much as it was moved."""
        last = self.published.get(tag)
        if last is not None and t >= last[0]:
            t0, x0, y0 = last
            dx = x - x0
            dy = y - y0
            reach = self.max_speed * (t - t0) + self.slack
            d2 = dx * dx + dy * dy
            if d2 > reach * reach:
                d = _SQRT(d2)
                x = x0 + dx * (reach / d)
                y = y0 + dy * (reach / d)
                if cxx < _HUGE and cyy < _HUGE:
                    radius = _quality_95(cxx, cxy, cyy) + d - reach
                    cxx = cyy = radius * radius / _CIRCLE_95
                    cxy = 0.0
                self.reined += 1
        self.published[tag] = (t, x, y)
        return x, y, cxx, cxy, cyy


class MotionFilter(object):
    """The filters of every tag; `update` takes one fix of a tag and returns its estimate."""

    def __init__(self, accel_density=DEFAULT_ACCEL_DENSITY, max_speed=DEFAULT_MAX_SPEED,
                 maneuver_speed=MANEUVER_SPEED, range_noise_m=solve.DEFAULT_RANGE_NOISE_M):
        self.q = accel_density
        self.maneuver_speed = maneuver_speed
        self.max_speed = max_speed
        self.slack = SPEED_SLACK_SIGMAS * range_noise_m
        self.speed_rule = SpeedRule(max_speed, range_noise_m)
        self.states = {}             # tag -> its state (see update)
        self.published = self.speed_rule.published
        self.gated = 0               # fixes held back as out of reach
        self.restarts = 0            # states started afresh (first fixes included)
        self.manoeuvres = 0          # fixes taken as a manoeuvre
        self._publish = self.speed_rule.publish

    @property
    def reined(self):
        """Estimates moved back within the reach."""
        return self.speed_rule.reined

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
        return s[1] + s[2] * dt, s[6] + s[7] * dt

    def update(self, tag, t, x, y, vx, vy):
        """Filter the fix (x, y) of variances vx, vy at time t: (x, y, cxx, cxy, cyy)."""
        if not (vx < _HUGE and vy < _HUGE):           # nothing to learn from this fix
            prediction = self.predict(tag, t)
            if prediction is not None:
                s = self.states[tag]
                x, y = prediction
                vx, vy = s[3], s[8]
            return self._publish(tag, t, x, y, vx, vy)
        return self._publish(tag, t, *self._filter(tag, t, x, y, vx, vy))

    def _start(self, tag, t, x, y, vx, vy):
        v0 = 0.25 * self.max_speed * self.max_speed
        self.states[tag] = (t, x, 0.0, vx, 0.0, v0, y, 0.0, vy, 0.0, v0, 0)
        self.restarts += 1
        return x, y, vx, vy

    def _hold(self, tag, t, x, y, vx, vy, s, predicted):
        """A fix held back: the prediction in its place, or after MAX_GATED in a row a
        restart at the fix."""
        gated = s[11] + 1
        if gated >= MAX_GATED:
            return self._start(tag, t, x, y, vx, vy)
        self.gated += 1
        self.states[tag] = predicted + (gated,)
        return predicted[1], predicted[6], predicted[3], predicted[8]

    def _filter(self, tag, t, x, y, vx, vy):
        """The filter's estimate from one fix with finite variances: (x, y, cxx, cyy)."""
        s = self.states.get(tag)
        if s is None:
            return self._start(tag, t, x, y, vx, vy)
        # per axis: position p, velocity u, covariance [[a, b], [b, c]] (x) and
        # [[d, e], [e, f]] (y); gated: fixes held back in a row
        t0, px, ux, a, b, c, py, uy, d, e, f, gated = s
        dt = t - t0
        if not 0.0 <= dt <= MAX_GAP_S:
            return self._start(tag, t, x, y, vx, vy)
        # out of reach of the last estimate: a tag that fast is no tag
        reach = self.max_speed * dt + self.slack
        out_of_reach = (x - px) * (x - px) + (y - py) * (y - py) > reach * reach
        q = self.q
        q3 = q * dt * dt * dt / 3.0
        q2 = q * dt * dt * 0.5
        q1 = q * dt
        # predict: p += u dt; P = F P F^T + Q
        px += ux * dt
        a += dt * (2.0 * b + dt * c) + q3
        b += dt * c + q2
        c += q1
        py += uy * dt
        d += dt * (2.0 * e + dt * f) + q3
        e += dt * f + q2
        f += q1
        ix = x - px
        iy = y - py
        sx = a + vx
        sy = d + vy
        if ix * ix / sx + iy * iy / sy > MANEUVER_CHI2:
            # the tag turned or changed its pace: its velocity is open again by a
            # manoeuvre's change, or by the change the innovation asks for when that is
            # more (a turn at a low rate), and its position by what that change moves it
            self.manoeuvres += 1
            vm = self.maneuver_speed * self.maneuver_speed
            most = MANEUVER_ACCEL * MANEUVER_ACCEL * dt * dt
            if most > vm:
                vm = max(vm, min(most, (ix * ix + iy * iy) / (dt * dt)))
            a += vm * dt * dt
            c += vm
            d += vm * dt * dt
            f += vm
            sx = a + vx
            sy = d + vy
        if out_of_reach or ix * ix / sx + iy * iy / sy > GATE_CHI2:
            return self._hold(tag, t, x, y, vx, vy, s, (t, px, ux, a, b, c, py, uy, d, e, f))
        # update: K = P H^T / S
        k1 = a / sx
        k2 = b / sx
        px += k1 * ix
        ux += k2 * ix
        c -= k2 * b
        b -= k1 * b
        a -= k1 * a
        k1 = d / sy
        k2 = e / sy
        py += k1 * iy
        uy += k2 * iy
        f -= k2 * e
        e -= k1 * e
        d -= k1 * d
        speed2 = ux * ux + uy * uy
        if speed2 > self.max_speed * self.max_speed:
            shrink = self.max_speed / _SQRT(speed2)
            ux *= shrink
            uy *= shrink
        self.states[tag] = (t, px, ux, a, b, c, py, uy, d, e, f, 0)
        return px, py, a, d
