"""A peer of vk-rtls's tracking: a constant-velocity extended Kalman filter on the ranges.

The textbook filter (Bar-Shalom, Li and Kirubarajan, "Estimation with Applications to
Tracking and Navigation", 2001: the white-noise acceleration model and the iterated EKF),
written with numpy in double precision for benchmarks/bench_accuracy.py.  Per tag:

- State x = (px, py, vx, vy), covariance P.  Prediction over dt:
  F = [[I, dt I], [0, I]], Q = q [[dt^3/3 I, dt^2/2 I], [dt^2/2 I, dt I]], q the white
  acceleration's spectral density (m^2/s^3).
- Measurements: each planar range z_i (the slant range projected onto the tag's plane,
  as every contender gets it) is a scalar h_i(x) = |p - a_i| with variance sigma^2.
- Gate: range i is used only when its normalised innovation squared at the prediction,
  (z_i - h_i)^2 / (H_i P H_i^T + sigma^2), is at most `gate` (a chi-square quantile of
  one degree of freedom).
- Update: the iterated EKF over the ranges kept, a Gauss-Newton iteration
  x_{j+1} = x_pred + K_j (z - h(x_j) - H_j (x_pred - x_j)),
  K_j = P H_j^T (H_j P H_j^T + R)^-1, until the step is below STEP_M or after ITERATIONS;
  then P = (I - K H) P (I - K H)^T + K R K^T (Joseph's form).
- Restart (the track is lost): at a tag's first packet, after a gap longer than
  MAX_GAP_S or a time that runs backwards, after MAX_MISSES packets in a row in which
  the gate held back more than half the ranges, or when the estimate leaves the hall, the
  state starts afresh at a robust fit of the packet's ranges (scipy's least_squares, trf
  with soft_l1, f_scale F_SCALE_M, from the last estimate or the middle of the anchors),
  position covariance sigma^2 (J^T J)^-1, velocity 0 with variance (MAX_SPEED / 2)^2.
- Output: every packet gives the updated position at once (no smoothing over later
  packets) and its quality, the radius holding 95% of the error of the position's
  covariance (solve.quality_95, the conversion vk-rtls uses); an estimate outside the
  hall gives no fix, as in vk-rtls.
"""

import math

import numpy as np
from scipy.optimize import least_squares

from vk_rtls import solve

RANGE_NOISE_M = solve.DEFAULT_RANGE_NOISE_M   # the radios' noise, as vk-rtls assumes it
ITERATIONS = 5
STEP_M = 1e-4
MAX_GAP_S = 2.0
MAX_MISSES = 2
MAX_SPEED = 5.0              # m/s: sets the velocity's variance at a restart
F_SCALE_M = 0.1              # soft_l1's scale, as the trf contender's
CHI2_1DOF = {0.99: 6.635, 0.999: 10.828}


class RangeEKF(object):
    """The filters of every tag; `update` takes one packet's planar ranges of a tag.

    anchors_xy: [(x, y)] per anchor slot; centre and bounds: the anchors' middle and the
    hall's (x_low, x_high, y_low, y_high), as pipeline.Anchors gives them; q: the process
    noise (m^2/s^3); gate: the chi-square limit of a range's normalised innovation.
    """

    def __init__(self, anchors_xy, centre, bounds, q, gate, sigma=RANGE_NOISE_M):
        self.a = np.array(anchors_xy, dtype=float)
        self.centre = np.array(centre, dtype=float)
        self.bounds = bounds
        self.q = q
        self.gate = gate
        self.r = sigma * sigma
        self.states = {}             # tag -> [t, x, P, misses]
        self.last = {}               # tag -> its last position, a restart's start
        self.restarts = 0

    def update(self, tag, t, dist):
        """One packet: dist the planar ranges per anchor slot (0: not heard).
        Returns (x, y, quality), or None when the estimate left the hall (as vk-rtls gives
        no fix outside it)."""
        d = np.asarray(dist, dtype=float)
        used = d > 0.0
        a, z = self.a[used], d[used]
        s = self.states.get(tag)
        if s is None or not 0.0 <= t - s[0] <= MAX_GAP_S:
            return self._restart(tag, t, a, z)
        x, P = self._predict(s[1], s[2], t - s[0])
        keep = self._gate(x, P, a, z)
        misses = s[3] + 1 if 2 * keep.sum() < len(z) else 0
        if misses > MAX_MISSES:
            return self._restart(tag, t, a, z)
        if keep.any():
            x, P = self._iterated_update(x, P, a[keep], z[keep])
        return self._publish(tag, t, x, P, misses)

    def _predict(self, x, P, dt):
        F = np.eye(4)
        F[0, 2] = F[1, 3] = dt
        q = self.q
        Q = np.zeros((4, 4))
        Q[0, 0] = Q[1, 1] = q * dt ** 3 / 3.0
        Q[0, 2] = Q[2, 0] = Q[1, 3] = Q[3, 1] = q * dt ** 2 / 2.0
        Q[2, 2] = Q[3, 3] = q * dt
        return F.dot(x), F.dot(P).dot(F.T) + Q

    @staticmethod
    def _jacobian(x, a):
        """h(x) and H (m x 4): the ranges from x and their unit vectors from the anchors."""
        delta = x[:2] - a
        h = np.hypot(delta[:, 0], delta[:, 1])
        H = np.zeros((len(a), 4))
        H[:, :2] = delta / np.maximum(h, 1e-9)[:, None]
        return h, H

    def _gate(self, x, P, a, z):
        """Which ranges pass the gate at the prediction."""
        h, H = self._jacobian(x, a)
        S = np.einsum("ij,jk,ik->i", H, P, H) + self.r     # H_i P H_i^T + sigma^2
        nu = z - h
        return nu * nu <= self.gate * S

    def _iterated_update(self, x_pred, P, a, z):
        R = self.r * np.eye(len(z))
        x = x_pred
        for _ in range(ITERATIONS):
            h, H = self._jacobian(x, a)
            PHt = P.dot(H.T)
            K = np.linalg.solve(H.dot(PHt) + R, PHt.T).T         # P H^T S^-1
            step = x_pred + K.dot(z - h - H.dot(x_pred - x)) - x
            x = x + step
            if math.hypot(step[0], step[1]) < STEP_M:
                break
        h, H = self._jacobian(x, a)
        PHt = P.dot(H.T)
        K = np.linalg.solve(H.dot(PHt) + R, PHt.T).T
        IKH = np.eye(4) - K.dot(H)
        return x, IKH.dot(P).dot(IKH.T) + K.dot(R).dot(K.T)

    def _restart(self, tag, t, a, z):
        self.restarts += 1
        start = self.last.get(tag, self.centre)

        def residuals(p):
            return np.hypot(a[:, 0] - p[0], a[:, 1] - p[1]) - z
        p = least_squares(residuals, np.array(start, dtype=float), method="trf",
                          loss="soft_l1", f_scale=F_SCALE_M).x
        _, H = self._jacobian(np.array([p[0], p[1], 0.0, 0.0]), a)
        J = H[:, :2]
        P = np.zeros((4, 4))
        try:
            P[:2, :2] = self.r * np.linalg.inv(J.T.dot(J))
        except np.linalg.LinAlgError:          # anchors in a line as seen from the fit
            P[:2, :2] = np.eye(2) * 1e6
        P[2, 2] = P[3, 3] = (MAX_SPEED / 2.0) ** 2
        return self._publish(tag, t, np.array([p[0], p[1], 0.0, 0.0]), P, 0)

    def _publish(self, tag, t, x, P, misses):
        px, py = float(x[0]), float(x[1])
        x_low, x_high, y_low, y_high = self.bounds
        if not (x_low < px < x_high and y_low < py < y_high):
            self.states.pop(tag, None)         # lost: no fix, the next packet starts afresh
            return None
        self.states[tag] = [t, x, P, misses]
        self.last[tag] = (px, py)
        return px, py, solve.quality_95(P[0, 0], P[0, 1], P[1, 1])
