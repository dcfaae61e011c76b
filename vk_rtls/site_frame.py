"""The site's own coordinates: the survey's layout fitted onto points of the building, and
an optional geo-reference from site metres to WGS84 longitude and latitude.

    frame = SiteFrame({0x0A00: (12.0, 4.0), 0x0A01: (12.0, 34.0)})
    placement = frame.place(anchors)      # anchors as tracked (the survey's frame)
    placement.anchors                     # the same anchors in site metres
    placement.fix(fix)                    # a Fix in site metres

The rules this module keeps:

- The tracker works in the frame of its anchors (the survey's: the lowest address at
  the origin, the next on the positive x axis, either sign of y); a placement carries
  its fixes and anchors into the site frame on their way out.  Distances, and so the
  ranges, stay those of the tracker.
- The fit is least squares over the given points: a rigid motion (rotation and shift),
  or with scale a similarity (a rotation, a shift and one scale; the quality radius of
  a fix grows by the same scale).  Each point's residual is the distance from its site
  coordinates to where the fit puts it; a residual above max_residual_m is a warning
  that names the anchor.
- Ranges cannot tell a layout from its mirror image.  Three or more points not in a
  line decide it: the fit with the smaller misfit wins.  With two (or points in a
  line) the side decides: the surveyed anchor furthest from the line through the
  first two points lies to the "left" or "right" of it, looking from the first to
  the second, in site coordinates.  Without a side, a surveyed layout is taken with
  that anchor on the left (and a warning says so); a layout given in a file keeps
  its own handedness.
- A point whose anchor is not in the layout is left out with a warning; fewer than
  two points left cannot place the layout (InputError).
- The geo-reference fits site metres onto a local east/north plane around the ground
  control points' mean (WGS84, the ellipsoid's radii of curvature there), rigid or
  with scale like the frame; within a site of a few kilometres that plane is within
  millimetres of the ellipsoid.
"""

import collections
import logging
import math

from . import wire
from .errors import InputError

log = logging.getLogger("vk_rtls.site")

DEFAULT_MAX_RESIDUAL_M = 0.1
SIDES = ("left", "right")
MIN_SPREAD_RATIO = 1e-3      # smaller / larger eigenvalue of points that are not in a line

WGS84_A = 6378137.0
WGS84_E2 = 6.69437999014e-3


class Motion(object):
    """p -> scale * rotate(mirror(p - source)) + target, in the plane."""

    def __init__(self, cos=1.0, sin=0.0, scale=1.0, mirror=False, source=(0.0, 0.0),
                 target=(0.0, 0.0)):
        self.cos, self.sin, self.scale, self.mirror = cos, sin, scale, mirror
        self.source, self.target = source, target

    def __call__(self, x, y):
        x -= self.source[0]
        y -= self.source[1]
        if self.mirror:
            y = -y
        s = self.scale
        return (s * (self.cos * x - self.sin * y) + self.target[0],
                s * (self.sin * x + self.cos * y) + self.target[1])

    def inverse(self, x, y):
        s = self.scale
        x, y = (x - self.target[0]) / s, (y - self.target[1]) / s
        x, y = self.cos * x + self.sin * y, -self.sin * x + self.cos * y
        if self.mirror:
            y = -y
        return x + self.source[0], y + self.source[1]

    def degrees(self):
        return math.degrees(math.atan2(self.sin, self.cos))

    def as_record(self):
        """The motion as x' = a x + b y + c, y' = d x + e y + f: [[a, b, c], [d, e, f]]."""
        s, c, n = self.scale, self.cos, self.sin
        m = -1.0 if self.mirror else 1.0
        a, b, d, e = s * c, -s * n * m, s * n, s * c * m
        sx, sy = self.source
        tx, ty = self.target
        return [[a, b, tx - a * sx - b * sy], [d, e, ty - d * sx - e * sy]]


def _centre(points):
    n = float(len(points))
    return (sum(p[0] for p in points) / n, sum(p[1] for p in points) / n)


def fit(source, target, scale=False, mirror=None):
    """The motion (rigid, or with scale a similarity) that carries the source points
    closest to the target points in least squares.  mirror: True or False to impose it,
    None to take the better of both."""
    cs, ct = _centre(source), _centre(target)
    best = None
    for m in ((False, True) if mirror is None else (mirror,)):
        sign = -1.0 if m else 1.0
        dot = cross = norm = 0.0
        for (sx, sy), (tx, ty) in zip(source, target):
            ax, ay = sx - cs[0], sign * (sy - cs[1])
            bx, by = tx - ct[0], ty - ct[1]
            dot += ax * bx + ay * by
            cross += ax * by - ay * bx
            norm += ax * ax + ay * ay
        angle = math.atan2(cross, dot)
        s = math.hypot(dot, cross) / norm if scale and norm > 0.0 else 1.0
        motion = Motion(math.cos(angle), math.sin(angle), s, m, cs, ct)
        misfit = sum(_distance(motion(*p), q) ** 2 for p, q in zip(source, target))
        if best is None or misfit < best[0]:
            best = (misfit, motion)
    return best[1]


def _distance(p, q):
    return math.hypot(p[0] - q[0], p[1] - q[1])


def in_a_line(points):
    """Whether the points lie (nearly) in a line: fewer than three, or a flat scatter."""
    if len(points) < 3:
        return True
    cx, cy = _centre(points)
    sxx = sum((p[0] - cx) ** 2 for p in points)
    syy = sum((p[1] - cy) ** 2 for p in points)
    sxy = sum((p[0] - cx) * (p[1] - cy) for p in points)
    spread = math.hypot(sxx - syy, 2.0 * sxy)
    large = (sxx + syy + spread) / 2.0
    return large <= 0.0 or (sxx + syy - spread) / 2.0 < MIN_SPREAD_RATIO * large


def _cross(o, a, b):
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


class SiteFrame(object):
    """Site coordinates of some anchors ({addr: (x, y)}, in the order given) and how to
    fit the layout onto them (see the module's rules)."""

    def __init__(self, points, scale=False, side=None, max_residual_m=DEFAULT_MAX_RESIDUAL_M):
        self.points = collections.OrderedDict(points)
        self.scale = scale
        self.side = side
        self.max_residual_m = max_residual_m

    def place(self, anchors):
        """The Placement of a layout (a vk_rtls.pipeline.Anchors) in the site frame."""
        pinned = [a for a in self.points if a in anchors.index]
        missing = [a for a in self.points if a not in anchors.index]
        if missing:
            log.warning("site frame: %s not in the anchors' layout; left out of the fit",
                        ", ".join(wire.format_addr(a) for a in missing))
        if len(pinned) < 2:
            raise InputError("the site frame needs two of its points among the anchors "
                             "(%d of them are)" % len(pinned))
        source = [anchors.xy[anchors.index[a]] for a in pinned]
        target = [self.points[a] for a in pinned]
        mirror = None if not in_a_line(target) else self._mirror(anchors, source, target)
        motion = fit(source, target, self.scale, mirror)
        residuals = collections.OrderedDict(
            (a, _distance(motion(*p), q)) for a, p, q in zip(pinned, source, target))
        return Placement(anchors, motion, residuals, self.max_residual_m, self.scale)

    def _mirror(self, anchors, source, target):
        """Whether to mirror a layout whose points cannot tell: by the side."""
        side = self.side
        if side is None:
            if not anchors.surveyed:
                return False
            side = "left"
            log.warning("site frame: two points cannot tell the survey from its mirror "
                        "image; the anchors are placed to the left of the line from %s "
                        "to %s (set frame.side, or give a third point)"
                        % tuple(wire.format_addr(a) for a in list(self.points)[:2]))
        p0, p1 = source[0], source[1]
        far = max(anchors.xy, key=lambda q: abs(_cross(p0, p1, q)))
        # In the survey the far anchor lies left of p0 -> p1 when the cross product is
        # positive; a rotation keeps that, a mirror turns it round.
        left_now = _cross(p0, p1, far) > 0.0
        return left_now != (side == "left")


class Placement(object):
    """A layout fitted onto the site: its motion, each point's residual, the anchors in
    site metres, and fix() for the fixes tracked against it."""

    def __init__(self, anchors, motion, residuals, max_residual_m, scaled=False):
        from . import pipeline
        self.motion = motion
        self.scaled = scaled
        self.residuals = residuals
        self.max_residual_m = max_residual_m
        placed = [(a,) + motion(x, y) + (z,)
                  for a, (x, y), z in zip(anchors.addrs, anchors.xy, anchors.z)]
        self.anchors = pipeline.Anchors(placed, anchors.surveyed, anchors.residuals,
                                        anchors.weak)
        self.far = [a for a, r in residuals.items() if r > max_residual_m]

    def fix(self, fix):
        """The fix in site metres (its quality radius scaled with the frame)."""
        x, y = self.motion(fix.x, fix.y)
        return fix._replace(x=x, y=y, quality=fix.quality * self.motion.scale)

    def report(self):
        """Log the fit: its motion, each point's residual, and a warning per far point."""
        m = self.motion
        log.info("site frame: %s fit on %d points, rotation %.2f deg%s%s; residuals: %s",
                 "similarity" if self.scaled else "rigid", len(self.residuals), m.degrees(),
                 ", scale %.5f" % m.scale if self.scaled else "",
                 ", mirrored" if m.mirror else "",
                 ", ".join("%s %.3f m" % (wire.format_addr(a), r)
                           for a, r in self.residuals.items()))
        for a in self.far:
            log.warning("site frame: anchor %s lies %.3f m from its site point (more "
                        "than frame.max_residual %g m): a wrong point, or a misplaced anchor",
                        wire.format_addr(a), self.residuals[a], self.max_residual_m)

    def as_record(self):
        return collections.OrderedDict([
            ("transform", self.motion.as_record()),
            ("residuals_m", collections.OrderedDict((wire.format_addr(a), round(r, 4))
                                                    for a, r in self.residuals.items()))])


class GeoReference(object):
    """Site metres <-> WGS84 (lon, lat) in degrees, fitted on ground control points
    [((x, y), (lon, lat))]."""

    def __init__(self, points, scale=False):
        self.points = list(points)
        lonlat = [p[1] for p in self.points]
        self.origin = _centre(lonlat)
        lat0 = math.radians(self.origin[1])
        w = math.sqrt(1.0 - WGS84_E2 * math.sin(lat0) ** 2)
        # metres per radian east (prime vertical) and north (meridian) at the origin
        self._east = WGS84_A / w * math.cos(lat0)
        self._north = WGS84_A * (1.0 - WGS84_E2) / w ** 3
        site = [p[0] for p in self.points]
        local = [self._local(*q) for q in lonlat]
        self.motion = fit(site, local, scale, None if not in_a_line(site) else False)
        self.residuals = [_distance(self.motion(*p), q) for p, q in zip(site, local)]

    def _local(self, lon, lat):
        return (math.radians(lon - self.origin[0]) * self._east,
                math.radians(lat - self.origin[1]) * self._north)

    def to_lonlat(self, x, y):
        e, n = self.motion(x, y)
        return (self.origin[0] + math.degrees(e / self._east),
                self.origin[1] + math.degrees(n / self._north))

    def to_site(self, lon, lat):
        return self.motion.inverse(*self._local(lon, lat))

    def as_record(self):
        """For the interfaces that draw or report in geographic coordinates: the origin
        (lon, lat), the metres per degree there, and site (x, y) -> local (east, north)
        metres as [[a, b, c], [d, e, f]]."""
        return collections.OrderedDict([
            ("origin", list(self.origin)),
            ("metres_per_degree", [math.radians(self._east), math.radians(self._north)]),
            ("site_to_local", self.motion.as_record()),
            ("residuals_m", [round(r, 4) for r in self.residuals])])
