"""How far the survey and the fixes are from a scene's truth.

A survey places the anchors in a frame of its own (anchor 0 at the origin,
anchor 1 on the x axis, either sign of y), so its estimates are first brought
onto the true anchors by the rigid motion (a rotation, possibly a mirror, and
a shift) that fits them best; the same motion then carries the fixes.
"""

import math

from .site_frame import Motion, fit


def distance(p, q):
    return math.hypot(p[0] - q[0], p[1] - q[1])


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, int(math.ceil(fraction * len(sorted_values))))
    return sorted_values[rank - 1]


class Evaluation(object):
    """Survey and fix errors of a tracking run against a scene, in metres."""

    def __init__(self, scene, anchors, fixes):
        truth = dict((a[0], (a[1], a[2])) for a in scene.anchors)
        shared = [a for a in anchors.addrs if a in truth]
        self.surveyed = anchors.surveyed
        if len(shared) < 2:
            self.motion = Motion()
        elif anchors.surveyed:
            self.motion = fit([anchors.xy[anchors.index[a]] for a in shared],
                              [truth[a] for a in shared])
        else:
            self.motion = Motion()        # anchors given in the scene's own frame
        self.anchor_errors = [distance(self.motion(*anchors.xy[anchors.index[a]]), truth[a])
                              for a in shared]
        self.fix_points = []             # fixes in the scene's frame
        self.fix_truths = []             # where each fix's tag was then (None: not a walker)
        errors = []
        within = rated = 0               # fixes whose error is within their quality
        tags = dict((t.addr, t) for t in scene.tags)
        for f in fixes:
            t, tag, x, y = f[:4]
            p = self.motion(x, y)
            self.fix_points.append(p)
            walker = tags.get(tag)
            self.fix_truths.append(walker.position(t) if walker is not None else None)
            if walker is not None:
                e = distance(p, walker.position(t))
                errors.append(e)
                quality = f[6] if len(f) > 6 else float("nan")
                if quality == quality:
                    rated += 1
                    within += e <= quality
        errors.sort()
        self.fix_errors = errors
        self.within_quality = within / rated if rated else None

    def lines(self):
        out = []
        if self.anchor_errors:
            what = "anchor survey" if self.surveyed else "anchors"
            out.append("%s error against the truth: mean %.3f m, max %.3f m over %d anchors"
                       % (what, sum(self.anchor_errors) / len(self.anchor_errors),
                          max(self.anchor_errors), len(self.anchor_errors)))
        if self.fix_errors:
            e = self.fix_errors
            out.append("fix error: median %.3f m, 95th percentile %.3f m, max %.3f m "
                       "over %d fixes" % (percentile(e, 0.5), percentile(e, 0.95), e[-1], len(e)))
        if self.within_quality is not None:
            out.append("fix quality: %.1f%% of the fixes are within their 95%% radius"
                       % (100.0 * self.within_quality))
        return out
