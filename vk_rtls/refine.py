"""Refinement of a survey's anchor layout by robust least squares over every anchor-to-anchor
range, and each anchor's residual.

The rules this module keeps:

- The layout of vk_autopos is the start; its frame stays: anchor 0 at the origin, anchor 1
  on the positive x axis (the fit moves anchor 1 along x only, the others freely).
- Every measured range counts on its own (both directions of a pair, every round), with
  Huber's weight: full weight for a residual within HUBER_K robust sigmas, less beyond,
  so that a non-line-of-sight range pulls as little as a residual of HUBER_K sigmas.  The
  robust sigma is 1.4826 times the median absolute residual, at least MIN_SIGMA_M.
- Gauss-Newton steps on the normal equations, in double, until a step moves no anchor
  more than STEP_TOL_M, at most MAX_ITERATIONS; a step that does not lower the robust cost
  is halved (up to HALVINGS times), and the start is kept when nothing lowers it.
- An anchor's residual is the median, over its pairs, of the size of the pair's median
  range minus the fitted distance.  A misplaced anchor, or one whose antenna delay
  lengthens all its ranges, has a large one; its partners, of whose pairs only one is
  wrong, keep theirs small (a mean would share the fault out among them).
"""

import math
import statistics

HUBER_K = 1.5
MIN_SIGMA_M = 0.005
STEP_TOL_M = 1e-5
MAX_ITERATIONS = 30
HALVINGS = 8


def _residuals(xy, pairs):
    """[(i, j, range - fitted distance)] for every range."""
    out = []
    for i, j, measured in pairs:
        rho = math.hypot(xy[i][0] - xy[j][0], xy[i][1] - xy[j][1])
        out.extend((i, j, d - rho) for d in measured)
    return out


def _huber_cost(residuals, k):
    cost = 0.0
    for _, _, r in residuals:
        a = abs(r)
        cost += 0.5 * r * r if a <= k else k * (a - 0.5 * k)
    return cost


def _solve(matrix, rhs):
    """Solve matrix x = rhs by Gaussian elimination with partial pivoting; None if singular."""
    n = len(rhs)
    a = [row[:] + [rhs[i]] for i, row in enumerate(matrix)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        if abs(a[pivot][col]) < 1e-12:
            return None
        a[col], a[pivot] = a[pivot], a[col]
        for r in range(col + 1, n):
            f = a[r][col] / a[col][col]
            if f:
                row, top = a[r], a[col]
                for c in range(col, n + 1):
                    row[c] -= f * top[c]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (a[r][n] - sum(a[r][c] * x[c] for c in range(r + 1, n))) / a[r][r]
    return x


def refine_layout(addrs, xy, pair_ranges):
    """Refine the layout xy (one (x, y) per address, in order) with the ranges
    {(addr a, addr b): [metres]}; returns (refined xy, residual per anchor in metres)."""
    index = dict((a, i) for i, a in enumerate(addrs))
    pairs = [(index[a], index[b], measured) for (a, b), measured in sorted(pair_ranges.items())
             if a in index and b in index and measured]
    n = len(addrs)
    # unknowns: x of anchor 1, then x and y of anchors 2 to n-1
    column = {(1, 0): 0}
    for i in range(2, n):
        column[(i, 0)] = 2 * i - 3
        column[(i, 1)] = 2 * i - 2
    size = 2 * n - 3
    xy = [tuple(map(float, p)) for p in xy]

    def scale_of(residuals):
        mad = statistics.median(abs(r) for _, _, r in residuals) if residuals else 0.0
        return max(1.4826 * mad, MIN_SIGMA_M) * HUBER_K

    for _ in range(MAX_ITERATIONS):
        residuals = _residuals(xy, pairs)
        k = scale_of(residuals)
        cost = _huber_cost(residuals, k)
        matrix = [[0.0] * size for _ in range(size)]
        rhs = [0.0] * size
        for i, j, r in residuals:
            dx, dy = xy[i][0] - xy[j][0], xy[i][1] - xy[j][1]
            rho = math.hypot(dx, dy)
            if rho == 0.0:
                continue
            w = 1.0 if abs(r) <= k else k / abs(r)
            # d rho / d p_i = u, d rho / d p_j = -u
            grads = [(column.get((i, 0)), dx / rho), (column.get((i, 1)), dy / rho),
                     (column.get((j, 0)), -dx / rho), (column.get((j, 1)), -dy / rho)]
            grads = [(c, g) for c, g in grads if c is not None]
            for c1, g1 in grads:
                rhs[c1] += w * g1 * r
                row = matrix[c1]
                for c2, g2 in grads:
                    row[c2] += w * g1 * g2
        step = _solve(matrix, rhs)
        if step is None:
            break
        factor = 1.0
        for _ in range(HALVINGS):
            trial = [p for p in xy]
            for (i, axis), c in column.items():
                p = list(trial[i])
                p[axis] += factor * step[c]
                trial[i] = tuple(p)
            if _huber_cost(_residuals(trial, pairs), k) < cost:
                break
            factor *= 0.5
        else:
            break
        moved = max(abs(factor * s) for s in step) if step else 0.0
        xy = trial
        if moved < STEP_TOL_M:
            break

    sizes = [[] for _ in range(n)]
    for i, j, measured in pairs:
        r = abs(statistics.median(measured) - math.hypot(xy[i][0] - xy[j][0],
                                                         xy[i][1] - xy[j][1]))
        sizes[i].append(r)
        sizes[j].append(r)
    return xy, [statistics.median(s) if s else float("nan") for s in sizes]
