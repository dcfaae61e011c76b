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
  at rest, with the fix's variances and a velocity variance of (max_speed / 2)^2.
- Manoeuvres.  A low accel_density suits a steady walk and smooths best, but would lag
  behind every turn.  So a fix whose normalised innovation (the innovation squared over its
  variance, summed over the axes) exceeds the chi-square 99% quantile of two degrees of
  freedom (MANEUVER_CHI2) is taken as a manoeuvre: before the update, the velocity's
  variance grows by MANEUVER_SPEED^2 and the position's by (MANEUVER_SPEED dt)^2, so the
  filter follows the turn within a few fixes.
- Gate.  A fix whose normalised innovation, after that, is still beyond the 99.9% quantile
  (GATE_CHI2), or that would need the tag to move faster than max_speed since the last
  estimate, does not update the filter: the filter's prediction is published in its
  place.  After MAX_GATED such fixes in a row the filter trusts the fixes again and
  restarts at the last one (the tag did move, or the filter was wrong).  A fix without a
  finite variance (anchors in a line as seen from the tag) is passed by in the same way,
  without counting as gated.
- Speed.  The velocity estimate is held to max_speed.
- No delay.  Every fix gives its estimate at once; nothing waits for later fixes.

Why these numbers: accel_density = 0.03 m^2/s^3 was chosen on the accuracy benchmark's
walking scenes (0.01 to 1 tried; lower smooths more and leans more on the manoeuvre rule),
where it lets a steady walk average over about a second of fixes.  MANEUVER_SPEED =
1.5 m/s is about the change of velocity of a walker's turn at a corner.  The gates are
chi-square quantiles, so noise alone trips the manoeuvre rule at one fix in a hundred and
the gate at one in a thousand.  MAX_GATED = 3 fixes (0.3 s at 10 Hz) and MAX_GAP_S = 2 s
bound how long the filter may hold on to a belief the fixes contradict or no longer feed;
max_speed = 5 m/s is a run, above anything walking or a slow vehicle does indoors.
"""

import math

GATE_CHI2 = 13.82            # chi-square, 2 degrees of freedom, 99.9%
MANEUVER_CHI2 = 9.21         # chi-square, 2 degrees of freedom, 99%
MANEUVER_SPEED = 1.5         # m/s: how much a walker's velocity changes in a turn
MAX_GAP_S = 2.0
MAX_GATED = 3
DEFAULT_ACCEL_DENSITY = 0.03  # m^2/s^3: steady walking; turns are manoeuvres (below)
DEFAULT_MAX_SPEED = 5.0      # m/s

_SQRT = math.sqrt
_HUGE = 1e12                 # m^2: a variance beyond this is none


class MotionFilter(object):
    """The filters of every tag; `update` takes one fix of a tag and returns its estimate."""

    def __init__(self, accel_density=DEFAULT_ACCEL_DENSITY, max_speed=DEFAULT_MAX_SPEED,
                 maneuver_speed=MANEUVER_SPEED):
        self.q = accel_density
        self.maneuver_speed = maneuver_speed
        self.max_speed = max_speed
        self.states = {}             # tag -> its state (see update)
        self.gated = 0               # fixes that the gate held back

    def clear(self):
        self.states.clear()

    def predict(self, tag, t):
        """The predicted (x, y) of a tag at time t, or None when it has no recent state."""
        s = self.states.get(tag)
        if s is None:
            return None
        dt = t - s[0]
        if not 0.0 <= dt <= MAX_GAP_S:
            return None
        return s[1] + s[2] * dt, s[6] + s[7] * dt

    def _start(self, tag, t, x, y, vx, vy):
        v0 = 0.25 * self.max_speed * self.max_speed
        self.states[tag] = (t, x, 0.0, vx, 0.0, v0, y, 0.0, vy, 0.0, v0, 0)
        return x, y, vx, 0.0, vy

    def update(self, tag, t, x, y, vx, vy):
        """Filter the fix (x, y) of variances vx, vy at time t: (x, y, cxx, cxy, cyy)."""
        s = self.states.get(tag)
        if not (vx < _HUGE and vy < _HUGE):           # nothing to learn from this fix
            prediction = self.predict(tag, t)
            if prediction is None:
                return x, y, vx, 0.0, vy
            return prediction + (s[3], 0.0, s[8])
        if s is None:
            return self._start(tag, t, x, y, vx, vy)
        # per axis: position p, velocity u, covariance [[a, b], [b, c]] (x) and
        # [[d, e], [e, f]] (y); gated: fixes held back in a row
        t0, px, ux, a, b, c, py, uy, d, e, f, gated = s
        dt = t - t0
        if not 0.0 <= dt <= MAX_GAP_S:
            return self._start(tag, t, x, y, vx, vy)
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
            # manoeuvre's change, and its position by what that change moves it
            vm = self.maneuver_speed * self.maneuver_speed
            a += vm * dt * dt
            c += vm
            d += vm * dt * dt
            f += vm
            sx = a + vx
            sy = d + vy
        limit = self.max_speed * dt
        if ix * ix / sx + iy * iy / sy > GATE_CHI2 or ix * ix + iy * iy > limit * limit:
            if gated + 1 >= MAX_GATED:
                return self._start(tag, t, x, y, vx, vy)
            self.gated += 1
            self.states[tag] = (t, px, ux, a, b, c, py, uy, d, e, f, gated + 1)
            return px, py, a, 0.0, d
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
        return px, py, a, 0.0, d
