"""The layout of a survey whose anchors do not all range each other (a big site: anchors
too far apart to hear each other, or beyond the 16-bit range field).

The rules this module keeps:

- The measured pairs must join every anchor into one group; a site whose anchors fall
  into groups that never range each other cannot be laid out in one frame, and is
  refused with the groups named.
- The core is the largest set of anchors that all range each other (a clique of the
  measured pairs), found greedily: from every anchor in turn, add the candidate (ranged
  by every member) that ranges the most other candidates, lowest address on a tie; the
  largest result wins, the first found on a tie.  The caller lays the core out by
  classical scaling (vk_autopos).
- Every further anchor is placed by least-squares trilateration from its measured
  partners already placed, the anchor with the most placed partners first (lowest
  address on a tie).  It needs at least MIN_PARTNERS placed partners that are not on a
  line (the smaller spread of the partners at least MIN_SPREAD_RATIO of the larger): with
  two there are two mirror solutions, and this module refuses rather than guesses.  The
  start is the linearised solution (each range's circle minus the mean circle), then
  Gauss-Newton steps on the ranges, at most GN_STEPS.
- An anchor of such a site with fewer than TRUSTED_PARTNERS measured partners is weakly
  fixed: with three ranges in the plane a wrong one shows in the misfit but cannot be
  told apart.
- The layout is then moved (a rigid motion) so that the lowest address lies at the
  origin and the second lowest on the positive x axis, the survey's frame.
"""

import math

from . import wire
from .errors import InputError

MIN_PARTNERS = 3
MIN_SPREAD_RATIO = 0.01      # smaller / larger eigenvalue of the partners' scatter
TRUSTED_PARTNERS = 4
GN_STEPS = 10
GN_TOL_M = 1e-7


def neighbours(addrs, pairs):
    """{addr: set of the addresses it has a measured range with}; pairs: iterable of (a, b)."""
    out = dict((a, set()) for a in addrs)
    for a, b in pairs:
        out[a].add(b)
        out[b].add(a)
    return out


def groups(addrs, near):
    """The connected groups of anchors, each sorted, in the order of their lowest address."""
    seen = set()
    out = []
    for a in sorted(addrs):
        if a in seen:
            continue
        group, todo = set([a]), [a]
        while todo:
            for b in near[todo.pop()]:
                if b not in group:
                    group.add(b)
                    todo.append(b)
        seen |= group
        out.append(sorted(group))
    return out


def require_one_group(addrs, near):
    found = groups(addrs, near)
    if len(found) > 1:
        raise InputError("the survey's anchors form %d groups that never range each other: %s"
                         % (len(found), "; ".join(" ".join(wire.format_addr(a) for a in g)
                                                  for g in found)))


def largest_clique(addrs, near):
    """The largest set of anchors that all range each other (greedy), sorted."""
    best = []
    for seed in sorted(addrs):
        clique = [seed]
        candidates = set(near[seed])
        while candidates:
            pick = min(candidates, key=lambda c: (-len(near[c] & candidates), c))
            clique.append(pick)
            candidates &= near[pick]
        if len(clique) > len(best):
            best = clique
    return sorted(best)


def _spread_ratio(points):
    """Smaller over larger eigenvalue of the points' scatter (0 for points on a line)."""
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    sxx = sum((p[0] - cx) ** 2 for p in points)
    syy = sum((p[1] - cy) ** 2 for p in points)
    sxy = sum((p[0] - cx) * (p[1] - cy) for p in points)
    spread = math.hypot(sxx - syy, 2.0 * sxy)
    large = (sxx + syy + spread) / 2.0
    return (sxx + syy - spread) / 2.0 / large if large > 0.0 else 0.0


def _solve2(a11, a12, a22, b1, b2):
    det = a11 * a22 - a12 * a12
    if det == 0.0:
        return None
    return ((a22 * b1 - a12 * b2) / det, (a11 * b2 - a12 * b1) / det)


def trilaterate(points, ranges):
    """The point whose distances to `points` best fit `ranges` (least squares), or None."""
    # |p - q_k|^2 = r_k^2 minus its mean over k is linear in p:
    # 2 (q_k - q_mean) . p = |q_k|^2 - mean|q|^2 - (r_k^2 - mean r^2)
    n = float(len(points))
    qx = sum(q[0] for q in points) / n
    qy = sum(q[1] for q in points) / n
    q2 = sum(q[0] ** 2 + q[1] ** 2 for q in points) / n
    r2 = sum(r * r for r in ranges) / n
    a11 = a12 = a22 = b1 = b2 = 0.0
    for (x, y), r in zip(points, ranges):
        gx, gy = 2.0 * (x - qx), 2.0 * (y - qy)
        c = x * x + y * y - q2 - (r * r - r2)
        a11, a12, a22 = a11 + gx * gx, a12 + gx * gy, a22 + gy * gy
        b1, b2 = b1 + gx * c, b2 + gy * c
    p = _solve2(a11, a12, a22, b1, b2)
    if p is None:
        return None
    px, py = p
    for _ in range(GN_STEPS):                  # Gauss-Newton on r_k - |p - q_k|
        a11 = a12 = a22 = b1 = b2 = 0.0
        for (x, y), r in zip(points, ranges):
            dx, dy = px - x, py - y
            rho = math.hypot(dx, dy)
            if rho == 0.0:
                continue
            ux, uy, e = dx / rho, dy / rho, r - rho
            a11, a12, a22 = a11 + ux * ux, a12 + ux * uy, a22 + uy * uy
            b1, b2 = b1 + ux * e, b2 + uy * e
        step = _solve2(a11, a12, a22, b1, b2)
        if step is None:
            break
        px, py = px + step[0], py + step[1]
        if math.hypot(step[0], step[1]) < GN_TOL_M:
            break
    return px, py


def place_rest(addrs, near, xy, median):
    """Place every anchor of addrs not yet in xy ({addr: (x, y)}, filled in place) from its
    placed partners; median(a, b) is the pair's planar range.  Refuses, naming them, the
    anchors that cannot be placed."""
    todo = set(addrs) - set(xy)
    while todo:
        ranked = sorted(todo, key=lambda a: (-len(near[a] & set(xy)), a))
        for a in ranked:
            partners = sorted(near[a] & set(xy))
            if len(partners) < MIN_PARTNERS or \
                    _spread_ratio([xy[b] for b in partners]) < MIN_SPREAD_RATIO:
                continue
            p = trilaterate([xy[b] for b in partners], [median(a, b) for b in partners])
            if p is not None and all(math.isfinite(v) for v in p):
                xy[a] = p
                todo.discard(a)
                break
        else:
            raise InputError("the survey cannot place %s: an anchor needs ranges to %d placed "
                             "anchors not in a line (two leave a mirror image)"
                             % (", ".join("%s (ranges %d placed)"
                                          % (wire.format_addr(a), len(near[a] & set(xy)))
                                          for a in sorted(todo)), MIN_PARTNERS))
    return xy


def weakly_fixed(addrs, near):
    """The anchors with fewer than TRUSTED_PARTNERS measured partners, sorted."""
    return [a for a in sorted(addrs) if len(near[a]) < TRUSTED_PARTNERS]


def to_survey_frame(addrs, xy):
    """[(x, y)] in the order of addrs (sorted), moved so that the first lies at the origin
    and the second on the positive x axis."""
    ox, oy = xy[addrs[0]]
    ax, ay = xy[addrs[1]][0] - ox, xy[addrs[1]][1] - oy
    length = math.hypot(ax, ay)
    c, s = (ax / length, ay / length) if length > 0.0 else (1.0, 0.0)
    out = []
    for a in addrs:
        x, y = xy[a][0] - ox, xy[a][1] - oy
        out.append((c * x + s * y, -s * x + c * y))
    return out
