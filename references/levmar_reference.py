"""A test-only reference of the position engine's solver, in emulated single precision.

It follows the engine's order of operations, so it reproduces the engine's fixes to the last
bit, and it reports the solver's internals (result code, cost, damping) that the module does
not expose.
"""

import math

from single_precision import add, div, f32, mul, root, sub


def finite(v):
    return not (math.isnan(v) or math.isinf(v))


C_COST = f32(0.1)
C_GRADIENT = f32(0.2)
C_DAMPING = f32(0.1)
C_RELATIVE = f32(0.000009)
C_OFFSET = f32(0.003)
C_DIVISOR = f32(1e-24)
C_DIFF_REL = f32(0.0001)
C_DIFF_MIN = f32(0.04)
C_FLOOR = f32(0.33333334)
C_REPLACEMENT = f32(1e-9)
C_DIAG_START = f32(-3.4028235e38)


def predict(x, y, ax, ay):
    h = []
    for axi, ayi in zip(ax, ay):
        tx = sub(axi, x)
        ty = sub(ayi, y)
        h.append(root(add(mul(tx, tx), mul(ty, ty))))
    return h


def residuals(d, h):
    F = 0.0
    e = []
    for di, hi in zip(d, h):
        if di >= 0.175:
            ei = sub(di, hi)
            F = add(mul(ei, ei), F)
        else:
            ei = 0.0
        e.append(ei)
    return e, F


def damped_solve(M, b):
    M = [list(M[0]), list(M[1])]
    b = list(b)
    if abs(M[1][0]) > abs(M[0][0]):
        M.reverse()
        b.reverse()
    if M[0][0] == 0.0:
        return None
    l = div(M[1][0], M[0][0])
    u = sub(M[1][1], mul(l, M[0][1]))
    if u == 0.0:
        return None
    y1 = sub(b[1], mul(b[0], l))
    d1 = div(y1, u)
    d0 = div(sub(b[0], mul(d1, M[0][1])), M[0][0])
    return d0, d1


def solve(estimate, distances, anchors, trace=None):
    """Fits (x, y) of `estimate` (floats) to `distances` (floats) from
    `anchors` ((x, y) float pairs).  Returns (result, x, y, residual); fills
    `trace` (a dict) with the first iteration's diag and mu when given."""
    x, y = estimate
    d, ax, ay = [], [], []
    for di, a in zip(distances, anchors):
        if di > 0 and len(d) < 20:
            d.append(di)
            ax.append(a[0])
            ay.append(a[1])
    n = len(d)
    h = predict(x, y, ax, ay)
    e, F = residuals(d, h)
    if not finite(F):
        return -1, x, y, F
    nu, k, updates, moved, stale = 20, 0, 0, True, False
    g_max = p_sq = 0.0
    A = [[0.0, 0.0], [0.0, 0.0]]
    g = [0.0, 0.0]
    diag = [0.0, 0.0]
    mu = 0.0
    J0 = J1 = None
    while True:
        if C_COST >= F:
            break
        if (moved and nu > 16) or updates == 2:
            cols = []
            for j in range(2):
                p = [x, y]
                c = p[j]
                s = mul(c, -C_DIFF_REL) if c < 0 else mul(c, C_DIFF_REL)
                if C_DIFF_MIN > s:
                    s = C_DIFF_MIN
                p[j] = add(c, s)
                hs = predict(p[0], p[1], ax, ay)
                r = div(1.0, s)
                cols.append([mul(sub(hs[i], h[i]), r) for i in range(n)])
            J0, J1 = cols
            nu, updates, moved, stale = 2, 0, False, True
        if stale:
            stale = False
            A = [[0.0, 0.0], [0.0, 0.0]]
            g = [0.0, 0.0]
            for l in range(n - 1, -1, -1):
                A[1][1] = add(mul(J1[l], J1[l]), A[1][1])
                A[1][0] = add(mul(J0[l], J1[l]), A[1][0])
                g[1] = add(mul(e[l], J1[l]), g[1])
                A[0][0] = add(mul(J0[l], J0[l]), A[0][0])
                g[0] = add(mul(e[l], J0[l]), g[0])
            A[0][1] = A[1][0]
            g_max = 0.0
            if abs(g[0]) > g_max:
                g_max = abs(g[0])
            if abs(g[1]) > g_max:
                g_max = abs(g[1])
            diag = [A[0][0], A[1][1]]
            p_sq = add(mul(y, y), add(mul(x, x), 0.0))
        if C_GRADIENT >= g_max:
            break
        if k == 0:
            m = C_DIAG_START
            if diag[0] > m:
                m = diag[0]
            if diag[1] > m:
                m = diag[1]
            mu = mul(m, C_DAMPING)
            if trace is not None:
                trace["diag"] = tuple(diag)
                trace["mu"] = mu
        if not finite(mu):
            mu = C_REPLACEMENT
        A[0][0] = add(A[0][0], mu)
        A[1][1] = add(A[1][1], mu)
        delta = damped_solve(A, g)
        accepted = False
        if delta is not None:
            d0, d1 = delta
            q0, q1 = add(d0, x), add(d1, y)
            L = root(add(add(mul(d0, d0), 0.0), mul(d1, d1)))
            if mul(p_sq, C_RELATIVE) >= L:
                break
            if L >= div(add(p_sq, C_OFFSET), C_DIVISOR):
                return -1, x, y, F
            ht = predict(q0, q1, ax, ay)
            et, Ft = residuals(d, ht)
            if not finite(Ft):
                return -1, x, y, F
            dF = sub(F, Ft)
            if moved or dF > 0:
                for i in range(n):
                    t = add(mul(d1, J1[i]), add(mul(d0, J0[i]), 0.0))
                    t = div(sub(sub(ht[i], h[i]), t), L)
                    J0[i] = add(mul(d0, t), J0[i])
                    J1[i] = add(mul(d1, t), J1[i])
                updates += 1
                stale = True
            dL = add(add(mul(add(mul(mu, d0), g[0]), d0), 0.0), mul(add(mul(mu, d1), g[1]), d1))
            if dL > 0 and dF > 0:
                accepted = True
                rho = div(dF, dL)
                t = sub(add(rho, rho), 1.0)
                t = sub(1.0, mul(mul(t, t), t))
                nu = 2
                x, y = q0, q1
                mu = mul(t if t > C_FLOOR else C_FLOOR, mu)
                h, e, F = ht, et, Ft
                moved = True
        if not accepted:
            mu = mul(float(nu), mu)
            nu = 2 * nu
            A[0][0], A[1][1] = diag
        k += 1
        if k == 8:
            break
    return k, x, y, F
