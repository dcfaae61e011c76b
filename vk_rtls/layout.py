"""The layout of a survey whose anchors do not all range each other (a big site: anchors
too far apart to hear each other, or beyond the 16-bit range field).

The rules this module keeps:

- The measured pairs must join every anchor into one group; a site whose anchors fall
  into groups that never range each other cannot be laid out in one frame, and is
  refused with the groups named.
- The core is the largest set of anchors that all range each other (a clique of the
  measured pairs), found greedily: from every anchor in turn, add the candidate (ranged
  by every member) that ranges the most other candidates, lowest address on a tie; the
  largest result wins, the first found on a tie.  A core stops growing at MAX_CORE
  anchors, the most that vk_autopos lays out in one call, which lays the core out by
  classical scaling for the caller; so a site of more anchors than that is laid out
  this way even when every pair has a range.
- Every further anchor is placed by least-squares trilateration from its measured
  partners already placed, the anchor with the most placed partners first (lowest
  address on a tie), when that place is beyond doubt: from at least MIN_PARTNERS
  partners not in a line (the smaller spread of their scatter at least MIN_SPREAD_RATIO
  of the larger).  The start is the linearised solution (each range's circle minus the
  mean circle), then Gauss-Newton steps on the ranges, at most GN_STEPS.  Partners nearly
  in a line, or only two of them, leave two places, mirror images across the line (their
  principal axis), each found by Gauss-Newton from its side; places within MIRROR_SAME_M
  are one.
- When no anchor left has a place beyond doubt, one with two places is placed by the
  anchors it does not range (the rows of a grid of anchors whose reach is under twice
  their spacing hinge so): a place that lies nearer to one of them than the shortest
  range the anchor has is ruled out (an anchor that hears a neighbour at 20 m does not
  miss one at 2 m), and when that rules out one place alone the other is taken.  Else,
  of three or more partners, a place that fits clearly better than its rival is taken:
  the rival's misfit (root mean square of the ranges' misfit) at least MIRROR_MARGIN_M,
  well above the noise of a pair's median range, and MIRROR_RATIO times the better's,
  so that ranges that fit neither (wrong heights, a bad pair) do not decide.  Three
  partners of which two are close together are nearly a line by their scatter, yet hold
  a place for an anchor across from them so.  Else the anchor waits for more placed
  partners; when no anchor can be placed either way the survey is refused in one line,
  naming the MAX_NAMED nearest to being placed, rather than guessed.
- An anchor of such a site is weakly fixed, judged on the finished layout, when it has
  fewer than TRUSTED_PARTNERS measured partners (with three ranges in the plane a wrong
  one shows in the misfit but cannot be told apart), when its partners lie nearly in a
  line and its ranges fit the mirror place across it not clearly worse, as above (its
  side of the line was chosen by the ranges it lacks, and a wall that hides a near
  anchor would have chosen the mirror), or when
  their directions from it leave one axis poorly held: the smaller eigenvalue of the sum
  of the unit vectors' outer products under TRUSTED_CROSS, that is an error across that
  axis over 1/sqrt(TRUSTED_CROSS) times the ranges' own (the last anchor of a corridor,
  whose partners all lie one way).  An anchor placed by the ranges it lacks whose later
  partners broke the line is not weak.
- The layout is then moved (a rigid motion) so that the lowest address lies at the
  origin and the second lowest on the positive x axis, the survey's frame.
"""

import math

from . import wire
from .errors import InputError

MAX_CORE = 15                # the most anchors vk_autopos places in one call
MIN_PARTNERS = 3
MIN_SPREAD_RATIO = 0.01      # smaller / larger eigenvalue of the partners' scatter
TRUSTED_PARTNERS = 4
TRUSTED_CROSS = 0.25         # 2x the ranges' error across the weaker axis
GN_STEPS = 30                # from a mirror start, nearly collinear partners converge slowly
GN_TOL_M = 1e-7
MIRROR_MIN_OFFSET_M = 0.01   # a start off the line, so that each side keeps its own
MIRROR_SAME_M = 0.05
MIRROR_MARGIN_M = 0.1        # a rival place that fits worse by this much
MIRROR_RATIO = 3.0           # and by this factor is no rival
MAX_NAMED = 3                # anchors named in a refusal, the rest counted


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
    """The largest set of anchors that all range each other (greedy, at most MAX_CORE),
    sorted."""
    best = []
    for seed in sorted(addrs):
        clique = [seed]
        candidates = set(near[seed])
        while candidates and len(clique) < MAX_CORE:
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
    return _gauss_newton(points, ranges, p[0], p[1])


def _principal_axis(points):
    """The mean (cx, cy) of the points and the unit direction (ux, uy) they spread along."""
    n = float(len(points))
    cx = sum(q[0] for q in points) / n
    cy = sum(q[1] for q in points) / n
    sxx = sum((q[0] - cx) ** 2 for q in points)
    syy = sum((q[1] - cy) ** 2 for q in points)
    sxy = sum((q[0] - cx) * (q[1] - cy) for q in points)
    angle = 0.5 * math.atan2(2.0 * sxy, sxx - syy)
    ux, uy = math.cos(angle), math.sin(angle)
    return cx, cy, ux, uy


def mirror_pair(points, ranges):
    """The two places, mirror images across the line of `points` (two or more, in a line
    or nearly), whose distances to them best fit `ranges`."""
    # the points' principal axis: direction (ux, uy) through the mean, normal (-uy, ux)
    n = float(len(points))
    cx, cy, ux, uy = _principal_axis(points)
    # along the axis, t_k of each point: (t - t_k)^2 + w^2 = r_k^2, minus the mean over k:
    # 2 (t_mean - t_k) t = r_k^2 - mean r^2 - (t_k^2 - mean t^2), one unknown t
    ts = [(q[0] - cx) * ux + (q[1] - cy) * uy for q in points]
    t_mean = sum(ts) / n
    t2 = sum(t * t for t in ts) / n
    r2 = sum(r * r for r in ranges) / n
    num = den = 0.0
    for tk, r in zip(ts, ranges):
        g = 2.0 * (t_mean - tk)
        num += g * (r * r - r2 - (tk * tk - t2))
        den += g * g
    if den == 0.0:
        return []
    t = num / den
    w = math.sqrt(max(0.0, sum(r * r - (t - tk) ** 2 for tk, r in zip(ts, ranges)) / n))
    w = max(w, MIRROR_MIN_OFFSET_M)
    out = []
    for side in (1.0, -1.0):
        px, py = cx + t * ux - side * w * uy, cy + t * uy + side * w * ux
        out.append(_gauss_newton(points, ranges, px, py))
    return out


def _gauss_newton(points, ranges, px, py):
    """Gauss-Newton steps on r_k - |p - q_k| from (px, py), at most GN_STEPS."""
    for _ in range(GN_STEPS):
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


def _misfit(points, ranges, p):
    """Root mean square of r_k - |p - q_k|."""
    return math.sqrt(sum((r - math.hypot(p[0] - q[0], p[1] - q[1])) ** 2
                         for q, r in zip(points, ranges)) / len(points))


def _reflect(points, p):
    """p mirrored across the principal axis of points."""
    cx, cy, ux, uy = _principal_axis(points)
    dx, dy = p[0] - cx, p[1] - cy
    along = dx * ux + dy * uy
    return cx + 2.0 * along * ux - dx, cy + 2.0 * along * uy - dy


def places(points, ranges):
    """The place whose distances to `points` best fit `ranges`, and its rival when the
    points are nearly in a line (see the rules), best first: [(x, y)] of one or two
    places, or [] when none is found."""
    if len(points) >= MIN_PARTNERS and _spread_ratio(points) >= MIN_SPREAD_RATIO:
        found = [trilaterate(points, ranges)]
    else:
        found = mirror_pair(points, ranges)
    found = [q for q in found if q is not None and all(math.isfinite(v) for v in q)]
    found.sort(key=lambda q: _misfit(points, ranges, q))
    if len(found) == 2 and math.hypot(found[0][0] - found[1][0],
                                      found[0][1] - found[1][1]) < MIRROR_SAME_M:
        found = found[:1]
    return found


def fits_better(points, ranges, found):
    """Whether, of two places found from MIN_PARTNERS or more ranges, the first fits
    them clearly better: its rival's misfit at least MIRROR_MARGIN_M and MIRROR_RATIO
    times larger than its own."""
    if len(points) < MIN_PARTNERS or len(found) != 2:
        return False
    best, rival = (_misfit(points, ranges, q) for q in found)
    return rival >= best + MIRROR_MARGIN_M and rival >= MIRROR_RATIO * best


def _unheard_side(a, near, xy, median, found):
    """Of the two places of anchor a, the one alone that no placed anchor that a does not
    range lies nearer to than a's shortest measured range, or None."""
    shortest = min(median(a, b) for b in near[a])
    unheard = [xy[b] for b in xy if b != a and b not in near[a]]
    kept = [p for p in found
            if all(math.hypot(p[0] - q[0], p[1] - q[1]) >= shortest for q in unheard)]
    return kept[0] if len(kept) == 1 else None


def place_rest(addrs, near, xy, median):
    """Place every anchor of addrs not yet in xy ({addr: (x, y)}, filled in place) from its
    placed partners; median(a, b) is the pair's planar range.  Refuses, naming some, the
    anchors that cannot be placed."""
    todo = set(addrs) - set(xy)
    while todo:
        placed = set(xy)
        ranked = sorted(todo, key=lambda a: (-len(near[a] & placed), a))
        a, p = _next_place(ranked, near, xy, median)
        if p is None:
            _refuse_unplaced(ranked, near, placed)
        xy[a] = p
        todo.discard(a)
    return xy


def _next_place(ranked, near, xy, median):
    """(anchor, place) of the first of ranked with one place; else of the first whose
    rival place the anchors it does not range rule out; else of the first whose place fits
    clearly better than its rival; else (None, None)."""
    doubtful = []                      # (a, its partners' points and ranges, two places)
    for a in ranked:
        partners = sorted(near[a] & set(xy))
        if len(partners) < 2:
            break                      # ranked: none after it has more
        points = [xy[b] for b in partners]
        ranges = [median(a, b) for b in partners]
        found = places(points, ranges)
        if len(found) == 1:           # beyond doubt
            return a, found[0]
        if found:
            doubtful.append((a, points, ranges, found))
    for a, _, _, found in doubtful:
        p = _unheard_side(a, near, xy, median, found)
        if p is not None:
            return a, p
    for a, points, ranges, found in doubtful:
        if fits_better(points, ranges, found):
            return a, found[0]
    return None, None


def _refuse_unplaced(ranked, near, placed):
    """The one-line refusal of the anchors left (ranked, the most placed partners first):
    the first MAX_NAMED of them named with their placed partners, the rest counted."""
    named = ", ".join("%s (ranges %d placed)" % (wire.format_addr(a), len(near[a] & placed))
                      for a in ranked[:MAX_NAMED])
    more = len(ranked) - MAX_NAMED
    raise InputError("the survey cannot place %s%s: an anchor needs ranges to %d placed anchors "
                     "not in a line (two leave a mirror image, as along a corridor whose "
                     "anchors hear only their next two neighbours)"
                     % (named, " and %d more" % more if more > 0 else "", MIN_PARTNERS))


def weakly_fixed(addrs, near, xy, median):
    """The anchors too weakly fixed by their measured partners in the layout xy
    ({addr: (x, y)}) to trust, sorted; median(a, b) is the pair's planar range."""
    return [a for a in sorted(addrs) if len(near[a]) < TRUSTED_PARTNERS or
            _has_rival(a, near, xy, median) or
            _cross_hold(xy[a], [xy[b] for b in near[a]]) < TRUSTED_CROSS]


def _has_rival(a, near, xy, median):
    """Whether a's partners lie nearly in a line and its ranges fit the mirror place across
    it not clearly worse (fits_better) than its own."""
    points = [xy[b] for b in sorted(near[a])]
    if _spread_ratio(points) >= MIN_SPREAD_RATIO:
        return False
    ranges = [median(a, b) for b in sorted(near[a])]
    rival = _gauss_newton(points, ranges, *_reflect(points, xy[a]))
    if math.hypot(rival[0] - xy[a][0], rival[1] - xy[a][1]) < MIRROR_SAME_M:
        return False
    return not fits_better(points, ranges, [xy[a], rival])


def _cross_hold(p, partners):
    """The smaller eigenvalue of the sum of u u^T over the unit vectors u from p to the
    partners: how well their ranges hold p along its weakest axis."""
    sxx = syy = sxy = 0.0
    for qx, qy in partners:
        dx, dy = qx - p[0], qy - p[1]
        rho2 = dx * dx + dy * dy
        if rho2 > 0.0:
            sxx, syy, sxy = sxx + dx * dx / rho2, syy + dy * dy / rho2, sxy + dx * dy / rho2
    return (sxx + syy - math.hypot(sxx - syy, 2.0 * sxy)) / 2.0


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
