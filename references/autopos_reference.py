"""Test-only reference of the anchor survey in emulated single precision.

Every float operation goes through the single_precision helpers, so a faithful
transcription gives the module's results bit for bit.  Slow, but plain enough
to check by eye; it is what the native core is compared against.

Matrices are lists of n * n values, row by row; Z[r * n + c] is Z(r, c).
"""

import math

from single_precision import add, div, f32, mul, sub

MAX_ANCHORS = 15
MAX_SWEEPS = 30
NOT_FINITE = -1
INT32_MIN = -2 ** 31
INT32_MAX = 2 ** 31 - 1


def safe_hypot(a, b):
    abs_a, abs_b = abs(a), abs(b)
    p = abs_a if abs_a > abs_b else abs_b
    if p == 0.0:
        return 0.0
    q = div(abs_b if abs_a > abs_b else abs_a, p)
    r = mul(q, q)
    if math.isnan(r):
        return r
    while True:
        t = add(4.0, r)
        if t == 4.0:
            return p
        s = div(r, t)
        u = add(1.0, mul(2.0, s))
        p = mul(u, p)
        q = div(s, u)
        r = mul(r, mul(q, q))


def householder_tridiagonalize(A, n):
    Z = [math.nan] * (n * n)  # every entry read is written first
    for r in range(n):
        for c in range(r, n):
            Z[r * n + c] = A[r * n + c]
    d = [A[r * n + n - 1] for r in range(n)]
    e = [math.nan] * n

    for i in range(n - 1, 0, -1):
        l = i - 1
        scale = abs(d[0])
        for k in range(1, l + 1):
            scale = add(scale, abs(d[k]))
        h = 0.0
        if scale == 0.0:
            e[i] = d[l]
            for j in range(l + 1):
                d[j] = Z[j * n + l]
                Z[j * n + i] = 0.0
                Z[i * n + j] = 0.0
        else:
            for k in range(l + 1):
                d[k] = div(d[k], scale)
            h = mul(d[0], d[0])
            for k in range(1, l + 1):
                h = add(h, mul(d[k], d[k]))
            f = d[l]
            root = f32(math.sqrt(h))
            g = -root if f >= 0.0 else root
            e[i] = mul(scale, g)
            h = sub(h, mul(f, g))
            d[l] = sub(f, g)
            for j in range(l + 1):
                e[j] = 0.0
            for j in range(l + 1):
                f = d[j]
                Z[i * n + j] = f
                g = add(mul(Z[j * n + j], f), e[j])
                for k in range(j + 1, l + 1):
                    g = add(g, mul(Z[j * n + k], d[k]))
                    e[k] = add(e[k], mul(Z[j * n + k], f))
                e[j] = g
            for j in range(l + 1):
                e[j] = div(e[j], h)
            f = mul(e[0], d[0])
            for j in range(1, l + 1):
                f = add(f, mul(e[j], d[j]))
            hh = div(f * 0.5, h)  # in double: f * 0.5 is exact
            for j in range(l + 1):
                e[j] = sub(e[j], mul(hh, d[j]))
            for j in range(l + 1):
                f = d[j]
                g = e[j]
                for k in range(j, l + 1):
                    Z[j * n + k] = sub(sub(Z[j * n + k], mul(f, e[k])), mul(g, d[k]))
                d[j] = Z[j * n + l]
                Z[j * n + i] = 0.0
        d[i] = h

    for i in range(1, n):
        l = i - 1
        Z[l * n + n - 1] = Z[l * n + l]
        Z[l * n + l] = 1.0
        h = d[i]
        if h != 0.0:
            for k in range(l + 1):
                d[k] = div(Z[i * n + k], h)
            for j in range(l + 1):
                g = mul(Z[j * n], Z[i * n])
                for k in range(1, l + 1):
                    g = add(g, mul(Z[j * n + k], Z[i * n + k]))
                for k in range(l + 1):
                    Z[j * n + k] = sub(Z[j * n + k], mul(d[k], g))
        for k in range(l + 1):
            Z[i * n + k] = 0.0

    for r in range(n):
        d[r] = Z[r * n + n - 1]
    for r in range(n - 1):
        Z[r * n + n - 1] = 0.0
    Z[(n - 1) * n + n - 1] = 1.0
    e[0] = 0.0
    return d, e, Z


def tridiagonal_ql(d, n, e, Z):
    if n == 1:
        return 0
    for i in range(1, n):
        e[i - 1] = e[i]
    e[n - 1] = 0.0
    f = 0.0
    tst1 = 0.0
    for l in range(n):
        iterations = 0
        h = add(abs(d[l]), abs(e[l]))
        if h > tst1:
            tst1 = h
        m = l
        while m < n - 1 and add(tst1, abs(e[m])) != tst1:
            m += 1
        if m != l:
            while True:
                if iterations == MAX_SWEEPS:
                    return l + 1
                iterations += 1
                g = d[l]
                p = div(sub(d[l + 1], g), mul(2.0, e[l]))
                r = safe_hypot(p, 1.0)
                w = p + r if p >= 0.0 else p - r  # exact in double
                d[l] = f32(e[l] / w)
                d[l + 1] = f32(e[l] * w)
                dl1 = d[l + 1]
                h = sub(g, d[l])
                for k in range(l + 2, n):
                    d[k] = sub(d[k], h)
                f = add(f, h)

                p = d[m]
                c = c2 = c3 = 1.0
                el1 = e[l + 1]
                s = s2 = 0.0
                for i in range(m - 1, l - 1, -1):
                    c3 = c2
                    c2 = c
                    s2 = s
                    g = mul(c, e[i])
                    h = mul(c, p)
                    r = safe_hypot(p, e[i])
                    e[i + 1] = mul(s, r)
                    s = div(e[i], r)
                    c = div(p, r)
                    p = sub(mul(c, d[i]), mul(s, g))
                    d[i + 1] = add(h, mul(s, add(mul(c, g), mul(s, d[i]))))
                    for k in range(n):
                        t = Z[(i + 1) * n + k]
                        Z[(i + 1) * n + k] = add(mul(s, Z[i * n + k]), mul(c, t))
                        Z[i * n + k] = sub(mul(c, Z[i * n + k]), mul(s, t))
                p = div(-mul(mul(mul(mul(s, s2), c3), el1), e[l]), dl1)
                e[l] = mul(s, p)
                d[l] = mul(c, p)
                if not add(tst1, abs(e[l])) > tst1:
                    break
        d[l] = add(d[l], f)

    for i in range(n - 1):
        k = i
        p = d[i]
        for j in range(i + 1, n):
            if d[j] < p:
                k = j
                p = d[j]
        if k != i:
            d[k] = d[i]
            d[i] = p
            for j in range(n):
                Z[i * n + j], Z[k * n + j] = Z[k * n + j], Z[i * n + j]
    return 0


def symmetric_eigen(A, n):
    """(status, eigenvalues, eigenvector rows) of the upper triangle of A."""
    if not all(math.isfinite(A[r * n + c]) for r in range(n) for c in range(r, n)):
        return NOT_FINITE, None, None
    d, e, Z = householder_tridiagonalize(A, n)
    status = tridiagonal_ql(d, n, e, Z)
    if status == 0 and not all(math.isfinite(x) for x in d + Z):
        status = NOT_FINITE
    return status, d, Z


def _saturated(value):
    return max(INT32_MIN, min(INT32_MAX, value))


def solve_anchor_positions(D, n, estimates, score):
    """(result, estimates, score); estimates (3n) and score as the call leaves them."""
    if n > MAX_ANCHORS or n < 3:
        return (0 if n <= 0 else -1), estimates, score
    B = [0.0] * (n * n)
    for i in range(n):
        for j in range(i, n):
            B[i * n + j] = mul(sub(add(mul(D[j], D[j]), mul(D[i * n], D[i * n])),
                                   mul(D[i * n + j], D[i * n + j])), 0.5)
    status, lam, V = symmetric_eigen(B, n)
    if status != 0:
        return -1, estimates, score
    count = 0
    for k in range(n):
        if lam[k] > 100000.0:
            score = _saturated(score + 49)
        else:
            score = _saturated(score - _saturated(math.trunc(div(lam[k], -2000.0))))
        if lam[k] > f32(0.01):
            count += 1

    axes = []
    for k in range(n):
        sigma = math.sqrt(lam[k]) if lam[k] >= 0.0 else math.nan
        axis = [f32(V[k * n + j] * sigma) for j in range(n)]
        for j in range(n - 1, -1, -1):
            axis[j] = sub(axis[j], axis[0])
        axes.append(axis)
    a, b, c = axes[n - 2], axes[n - 1], axes[n - 3]
    theta = f32(math.atan2(b[1], a[1]))
    mirror = (b[1] > 0.0 and a[1] < 0.0) or (b[1] < 0.0 and a[1] > 0.0)
    C, S = math.cos(theta), math.sin(theta)
    estimates = list(estimates)
    for j in range(n):
        estimates[j] = f32(a[j] * C + b[j] * S)
        estimates[n + j] = f32(a[j] * S - b[j] * C if mirror else b[j] * C - a[j] * S)
        estimates[2 * n + j] = c[j]
    return count, estimates, score


class Survey:
    """What an AutoPos of n anchors holds and does, on the reference arithmetic."""

    def __init__(self, n):
        self.n = n
        cells = n * n
        self.distances = [0.0] * cells
        self.estimates = [float(k) for k in range(max(cells, 3 * n))]
        self.score = 0

    def compute(self, measurements):
        for k, m in enumerate(measurements):
            self.distances[k] = f32(float(m))
        result, self.estimates, self.score = solve_anchor_positions(
            self.distances, self.n, self.estimates, self.score)
        return result

    def positions(self):
        n = self.n
        return [(self.estimates[i], self.estimates[n + i], 0) for i in range(n)]
