"""Zones: named polygons on the floor, and the zone of each tag with a little hysteresis.

    {
      "unit": "m",                  as in a scene (a scene file may carry the zones)
      "hysteresis_m": 0.3,          optional, default DEFAULT_HYSTERESIS_M
      "zones": [{"name": "Dock", "polygon": [[x, y], [x, y], [x, y], ...]}, ...]
    }

The rules the tracker keeps:

- A polygon has 3 to MAX_POINTS points and closes by itself (the last point joins
  the first); a point is inside by the even-odd rule, so any simple polygon works.
- A tag that is not in a zone enters it with the first fix that lies inside the
  polygon and at least hysteresis_m from its border; a tag in a zone leaves it with
  the first fix that lies outside and at least hysteresis_m from the border.  A fix
  in the band along the border changes nothing, so a tag that stands on the border,
  with fixes scattered across it, does not flicker in and out.
- Every tag starts outside every zone, so its first fix deep inside a zone enters it.
- Zones are watched each on its own: a tag may be in several that overlap.
- One fix's events come out leaves first, then enters, each in the file's order of
  zones: a tag that walks from one zone into the next leaves the first before it is
  in the second.
- A fix whose x or y is not a number changes nothing.

Names are shown on the map and are one level of an MQTT topic
(PREFIX/zones/<name>/events), so they are 1 to MAX_NAME characters that a broker
takes as a topic level (vk_rtls.topics: no '/', '+', '#', control characters,
noncharacters or lone surrogates), and each is used once.
"""

import collections
import json
import math
import os
import stat
import tempfile

from . import scene as scenes, topics
from .errors import InputError

DEFAULT_HYSTERESIS_M = 0.3
MAX_ZONES = 1000
MAX_POINTS = 1000
MAX_NAME = 64

ENTER = "enter"
EXIT = "exit"

Event = collections.namedtuple("Event", "kind zone tag time_s x y unix_us")
Event.__doc__ = """A tag entering or leaving a zone: kind is ENTER or EXIT, zone the zone's
name, tag its address, time_s the gateway time of the fix that decided it, x and y
where that fix was (metres), unix_us the fix's wall-clock time (Unix microseconds, or
None).  Its JSON form is vk_rtls.live.sinks.event_record()."""


class Zone(object):
    """A named polygon (points in metres) with its bounding box."""

    def __init__(self, name, points):
        self.name = name
        self.points = [(float(x), float(y)) for x, y in points]
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        self.box = (min(xs), min(ys), max(xs), max(ys))
        closed = self.points + self.points[:1]
        self.edges = list(zip(closed, closed[1:]))

    def contains(self, x, y):
        """Even-odd rule: a ray towards +x crosses the border an odd number of times."""
        inside = False
        for (x0, y0), (x1, y1) in self.edges:
            if (y0 > y) != (y1 > y):
                # x of the edge at height y; the test above keeps y1 - y0 away from 0
                if x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                    inside = not inside
        return inside

    def border_distance(self, x, y):
        """Distance in metres from (x, y) to the nearest point of the border."""
        best = math.inf
        for (x0, y0), (x1, y1) in self.edges:
            dx = x1 - x0
            dy = y1 - y0
            length_sq = dx * dx + dy * dy
            # t: where the foot of the perpendicular falls along the edge, clamped to it
            t = ((x - x0) * dx + (y - y0) * dy) / length_sq if length_sq > 0.0 else 0.0
            t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
            d = math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))
            if d < best:
                best = d
        return best

    def area(self):
        """Area in square metres (the shoelace formula; 0 for points in a line)."""
        twice = sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in self.edges)
        return abs(twice) / 2.0

    def as_record(self):
        return collections.OrderedDict([("name", self.name),
                                        ("polygon", [[x, y] for x, y in self.points])])


class Zones(object):
    """The zones of a site and the hysteresis of their borders, in metres."""

    def __init__(self, zones, hysteresis_m=DEFAULT_HYSTERESIS_M):
        self.zones = list(zones)
        self.hysteresis_m = hysteresis_m

    def __len__(self):
        return len(self.zones)

    def as_record(self):
        return collections.OrderedDict([("hysteresis_m", self.hysteresis_m),
                                        ("zones", [z.as_record() for z in self.zones])])


def name_fault(value):
    """Why value cannot be a zone's name, or None when it can."""
    if not isinstance(value, str) or not 1 <= len(value) <= MAX_NAME:
        return "the name must be a text of 1 to %d characters" % MAX_NAME
    fault = topics.level_fault(value)
    if fault is not None:
        return "the name %s cannot be a level of an MQTT topic: it has %s" % (
            topics.shown(value), fault)
    return None


def _name(value, where):
    fault = name_fault(value)
    if fault is not None:
        raise InputError("%s: %s" % (where, fault))
    return value


def _coordinate(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value):
        raise InputError("%s is not a finite number: %r" % (where, value))
    return float(value)


def parse_zones(obj, where):
    """Zones from a JSON object with "zones" (a scene or a zones file)."""
    if not isinstance(obj, dict) or "zones" not in obj:
        raise InputError("%s has no 'zones'" % where)
    scale = scenes.unit_scale(obj, where)
    items = obj["zones"]
    # none is a site whose zones were all removed over the REST API, and saved
    if not isinstance(items, list) or len(items) > MAX_ZONES:
        raise InputError("%s: 'zones' must be a list of at most %d zones" % (where, MAX_ZONES))
    hysteresis = obj.get("hysteresis_m", DEFAULT_HYSTERESIS_M)
    hysteresis = _coordinate(hysteresis, where + ": hysteresis_m")
    if hysteresis < 0.0:
        raise InputError("%s: hysteresis_m must not be negative: %r" % (where, hysteresis))
    zones = [parse_zone(item, "%s: zones[%d]" % (where, i), scale)
             for i, item in enumerate(items)]
    names = [z.name for z in zones]
    if len(set(names)) != len(names):
        raise InputError("%s: two zones share one name" % where)
    return Zones(zones, hysteresis * scale)


def parse_zone(item, at, scale=1.0):
    """One zone from an entry of a zones file, {"name": ..., "polygon": [[x, y], ...]}
    (coordinates times scale, in metres)."""
    if not isinstance(item, dict) or "name" not in item or "polygon" not in item:
        raise InputError("%s needs a 'name' and a 'polygon'" % at)
    name = _name(item["name"], at)
    polygon = item["polygon"]
    if not isinstance(polygon, list) or not 3 <= len(polygon) <= MAX_POINTS:
        raise InputError("%s.polygon must be a list of 3 to %d points [x, y]"
                         % (at, MAX_POINTS))
    points = []
    for k, point in enumerate(polygon):
        if not isinstance(point, list) or len(point) != 2:
            raise InputError("%s.polygon[%d] is not [x, y]" % (at, k))
        points.append(tuple(_coordinate(v, "%s.polygon[%d]" % (at, k)) * scale
                            for v in point))
    zone = Zone(name, points)
    if zone.area() == 0.0:
        raise InputError("%s.polygon has no area (its points lie in a line)" % at)
    return zone


def _orientation(a, b, c):
    """The sign of the turn a -> b -> c: 1 left, -1 right, 0 in a line."""
    turn = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (turn > 0.0) - (turn < 0.0)


def _on_segment(a, b, p):
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and \
        min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def _segments_meet(a, b, c, d):
    o1, o2, o3, o4 = (_orientation(a, b, c), _orientation(a, b, d),
                      _orientation(c, d, a), _orientation(c, d, b))
    if o1 != o2 and o3 != o4:
        return True
    return (o1 == 0 and _on_segment(a, b, c)) or (o2 == 0 and _on_segment(a, b, d)) or \
        (o3 == 0 and _on_segment(c, d, a)) or (o4 == 0 and _on_segment(c, d, b))


def crossing(zone):
    """The first two edges (indices) of the zone's border that cross or touch, other than
    neighbours at their shared corner; None for a simple polygon."""
    edges = zone.edges
    n = len(edges)
    for i in range(n):
        a, b = edges[i]
        for j in range(i + 1, n):
            if j == i + 1 or (i == 0 and j == n - 1):
                continue        # neighbours share a corner
            c, d = edges[j]
            if _segments_meet(a, b, c, d):
                return i, j
    return None


def load_zones(path):
    return parse_zones(scenes.load_json(path, "zones file"), "zones file " + path)


class ZonesFile(object):
    """A zones file that serve writes the zones back into (serve --save-zones).

    save() writes atomically: a temporary file in the same folder, flushed to the disk,
    given the file's permissions (and its owner, where serve may), then renamed over it,
    so a reader (or a crash) sees the old file or the new, never half of one.  The
    file's other keys (a scene file's anchors, its unit, hysteresis_m) are kept as they
    were read at start; the polygons are written in the file's unit.  A symbolic link
    is followed: its target is written.
    """

    def __init__(self, path):
        self.path = path
        self._real = os.path.realpath(path)
        obj = scenes.load_json(path, "zones file")
        where = "zones file " + path
        parse_zones(obj, where)
        self._object = obj
        self._scale = scenes.unit_scale(obj, where)

    def save(self, zones):
        """Write zones (a Zones) into the file; InputError with one line when it cannot."""
        obj = collections.OrderedDict(self._object)
        obj["zones"] = [collections.OrderedDict([
            ("name", z.name), ("polygon", [[self._in_unit(x), self._in_unit(y)]
                                           for x, y in z.points])]) for z in zones.zones]
        text = json.dumps(obj, indent=2, ensure_ascii=False) + "\n"
        try:
            _replace_file(self._real, text.encode("utf-8"))
        except OSError as exc:
            raise InputError("cannot write the zones file %s: %s"
                             % (self.path, exc.strerror or exc))
        self._object = obj

    def _in_unit(self, metres):
        if self._scale == 1.0:
            return metres
        return round(metres / self._scale, 9)


def _replace_file(path, data):
    """path's content replaced by data, atomically (see ZonesFile)."""
    folder, name = os.path.split(path)
    before = os.stat(path)
    fd, temp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, stat.S_IMODE(before.st_mode))
        try:
            os.chown(temp, before.st_uid, before.st_gid)
        except (OSError, AttributeError):
            pass                        # not ours to give away: it stays serve's
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    try:                                # the rename itself on the disk
        dir_fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


class ZoneTracker(object):
    """Which zones each tag is in; update() with every fix gives the enters and exits."""

    def __init__(self, zones):
        self.zones = zones.zones
        self.hysteresis_m = h = zones.hysteresis_m
        # A fix outside a zone's box grown by the hysteresis is outside by more than it:
        # most fixes are decided by these four comparisons alone.
        self._boxes = [(z.box[0] - h, z.box[1] - h, z.box[2] + h, z.box[3] + h)
                       for z in self.zones]
        self.inside = {}                # tag address -> set of zone indices

    def zones_of(self, tag):
        """The names of the zones the tag is in, in the file's order."""
        inside = self.inside.get(tag, ())
        return [z.name for i, z in enumerate(self.zones) if i in inside]

    def update(self, tag, x, y, time_s, unix_us=None):
        """The events of one fix of a tag (a list, usually empty)."""
        if not (math.isfinite(x) and math.isfinite(y)):
            return []
        inside = self.inside.get(tag)
        if inside is None:
            inside = self.inside[tag] = set()
        h = self.hysteresis_m
        left = []
        entered = []
        for i, (x0, y0, x1, y1) in enumerate(self._boxes):
            was_in = i in inside
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                if was_in:
                    left.append(i)
                continue
            zone = self.zones[i]
            now_in = zone.contains(x, y)
            if now_in == was_in:
                continue
            if zone.border_distance(x, y) < h:
                continue                # in the band along the border: no change
            (entered if now_in else left).append(i)
        if not left and not entered:
            return []
        events = []
        for i in left:
            inside.discard(i)
            events.append(Event(EXIT, self.zones[i].name, tag, time_s, x, y, unix_us))
        for i in entered:
            inside.add(i)
            events.append(Event(ENTER, self.zones[i].name, tag, time_s, x, y, unix_us))
        return events
