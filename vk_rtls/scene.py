"""Scenes: anchors in a hall, tags walking through it, and how the radios range.

A scene is a small JSON object; every coordinate and length in it is in the
file's "unit" ("m", "cm" or "mm", default "m") and is converted to metres on
loading, which is the unit in which the toolkit hands numbers to the modules.

    {
      "unit": "m",
      "anchors": [{"addr": "0x0A00", "x": 0.0, "y": 0.0,
                   "z": 0.0,            height (default 0)
                   "bias": 0.0,         antenna delay: every range of this anchor is
                                        longer by this much (default 0)
                   "bias_change": [t, b]},   from gateway time t (s) on, the delay is
                                        b (an anchor replaced; default none)
                  ...],
      "tags": [{"addr": "0x1A2B", "speed": 1.2,
                "height": 0.0,          height of the tag (default 0)
                "path": [[x, y], ...]}],      closed loop, walked from the first point
      "rate_hz": 10.0,          ranging packets per second and tag
      "duration_s": 60.0,       length of the walk
      "noise": 0.05,            standard deviation of a tag range
      "dropout": 0.05,          chance that an anchor misses an exchange
      "outliers": 0.01,         chance that a range is a non-line-of-sight outlier
      "outlier_min": 0.2,       an outlier is longer by at least this much
      "outlier_max": 2.0,       and by at most this much
      "blockage": 0.0,          share of the time a tag-to-anchor path is blocked
      "blockage_s": 2.0,        mean length of a blocked spell in seconds
      "blockage_max": 1.0,      a blocked range is longer by outlier_min to this much
                                (one draw per spell)
      "packet_loss": 0.0,       share of a tag's ranging packets that never reach the
                                gateway (whole packets, every range of them)
      "survey_rounds": 5,       rounds of anchor-to-anchor ranging before the walk
      "survey_noise": 0.02,     standard deviation of an anchor-to-anchor range
      "survey_outliers": 0.0,   chance that an anchor-to-anchor range is an outlier
      "anchor_range_m": 0.0,    anchors further apart than this (slant) never range
                                each other, as on a big site (default 0: no limit)
      "seed": 1
    }

Every range is the slant distance between the radios (anchor z, tag height).
Addresses are integers or strings such as "0x0A00".  Every key after "tags"
may be left out; a file written before a key existed loads unchanged and
simulates the same bytes.  The scene written by `vk-rtls simulate` next to its
capture is the truth of that capture.
"""

import bisect
import json
import math

from . import wire
from .errors import InputError

UNITS = {"m": 1.0, "cm": 0.01, "mm": 0.001}
MAX_ANCHORS = 64             # of one site (the survey lays out layout.MAX_CORE at once)

DEFAULT_SCENE = {
    "unit": "m",
    "anchors": [
        {"addr": "0x0A00", "x": 0.0, "y": 0.0},
        {"addr": "0x0A01", "x": 30.0, "y": 0.0},
        {"addr": "0x0A02", "x": 30.0, "y": 20.0},
        {"addr": "0x0A03", "x": 0.0, "y": 20.0},
        {"addr": "0x0A04", "x": 15.0, "y": -0.5},
        {"addr": "0x0A05", "x": 15.5, "y": 20.5},
        {"addr": "0x0A06", "x": -0.5, "y": 10.0},
        {"addr": "0x0A07", "x": 30.5, "y": 9.5},
    ],
    "tags": [
        {"addr": "0x1A2B", "speed": 1.4,
         "path": [[4.0, 4.0], [26.0, 4.0], [26.0, 9.0], [8.0, 9.0], [8.0, 15.0],
                  [26.0, 16.0], [22.0, 18.0], [3.0, 17.0]]},
    ],
    "rate_hz": 10.0,
    "duration_s": 120.0,
    "noise": 0.05,
    "dropout": 0.05,
    "outliers": 0.01,
    "outlier_min": 0.2,
    "outlier_max": 2.0,
    "blockage": 0.0,
    "blockage_s": 2.0,
    "blockage_max": 1.0,
    "packet_loss": 0.0,
    "survey_rounds": 5,
    "survey_noise": 0.02,
    "survey_outliers": 0.0,
    "anchor_range_m": 0.0,
    "seed": 1,
}

# (key, kind, lowest, highest) of the scalar settings; lengths are scaled to metres.
# A length that a file leaves out takes its default in the file's unit, except those
# added after the first release, whose defaults are in metres, so that a file written
# before they existed simulates as it did then.
_SETTINGS = [
    ("rate_hz", "number", 0.01, 1000.0),
    ("duration_s", "number", 0.0, 1e7),
    ("noise", "length", 0.0, None),
    ("dropout", "number", 0.0, 1.0),
    ("outliers", "number", 0.0, 1.0),
    ("outlier_min", "length", 0.0, None),
    ("outlier_max", "length", 0.0, None),
    ("blockage", "number", 0.0, 0.99),
    ("blockage_s", "number", 0.01, 1e6),
    ("blockage_max", "length", 0.0, None),
    ("packet_loss", "number", 0.0, 1.0),
    ("survey_rounds", "integer", 1, 1000),
    ("survey_noise", "length", 0.0, None),
    ("survey_outliers", "number", 0.0, 1.0),
    ("anchor_range_m", "length", 0.0, None),
    ("seed", "integer", None, None),
]


_METRE_DEFAULTS = ("outlier_min", "blockage_max")


def parse_addr(value, where):
    """A 16-bit short address from an integer or a string such as "0x0A00"."""
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise InputError("%s: address %r is not a number" % (where, value))
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFF:
        raise InputError("%s: address %r is not a 16-bit number" % (where, value))
    return value


def _number(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value):
        raise InputError("%s is not a finite number: %r" % (where, value))
    return float(value)


def _field(obj, key, where):
    if not isinstance(obj, dict) or key not in obj:
        raise InputError("%s has no %r" % (where, key))
    return obj[key]


def load_json(path, what):
    try:
        with open(path, "r") as f:
            return json.load(f)
    except OSError as exc:
        raise InputError("cannot read %s %s: %s" % (what, path, exc.strerror or exc))
    except (ValueError, UnicodeDecodeError) as exc:
        raise InputError("%s %s is not valid JSON: %s" % (what, path, exc))


def unit_scale(obj, where):
    unit = obj.get("unit", "m") if isinstance(obj, dict) else "m"
    if unit not in UNITS:
        raise InputError("%s: unit %r is not one of %s" % (where, unit, ", ".join(UNITS)))
    return UNITS[unit]


def _optional_length(item, key, scale, at):
    if not isinstance(item, dict) or key not in item:
        return 0.0
    return _number(item[key], "%s.%s" % (at, key)) * scale


def _bias_change(item, scale, at):
    """An anchor's (gateway time in s, delay in metres from then on), or None."""
    if not isinstance(item, dict) or "bias_change" not in item:
        return None
    value = item["bias_change"]
    if not isinstance(value, list) or len(value) != 2:
        raise InputError("%s.bias_change is not [time_s, bias]" % at)
    return (_number(value[0], at + ".bias_change[0]"),
            _number(value[1], at + ".bias_change[1]") * scale)


def parse_anchors(obj, where):
    """[(addr, x, y, z)] in metres from a JSON object with "anchors" (and "unit");
    z, the anchor's height, is 0 when the file gives none."""
    scale = unit_scale(obj, where)
    items = _field(obj, "anchors", where)
    if not isinstance(items, list) or not 3 <= len(items) <= MAX_ANCHORS:
        raise InputError("%s: 'anchors' must be a list of 3 to %d anchors" % (where, MAX_ANCHORS))
    anchors = []
    for i, item in enumerate(items):
        at = "%s: anchors[%d]" % (where, i)
        addr = parse_addr(_field(item, "addr", at), at)
        x = _number(_field(item, "x", at), at + ".x") * scale
        y = _number(_field(item, "y", at), at + ".y") * scale
        anchors.append((addr, x, y, _optional_length(item, "z", scale, at)))
    addrs = [a[0] for a in anchors]
    if len(set(addrs)) != len(addrs):
        raise InputError("%s: two anchors share one address" % where)
    return anchors


def parse_anchor_heights(obj, where):
    """{addr: z in metres} from a JSON object with "anchors" (and "unit"), each with "addr"
    and "z" (0 when left out, as in an anchors file); x and y are not needed."""
    scale = unit_scale(obj, where)
    items = _field(obj, "anchors", where)
    if not isinstance(items, list) or not items:
        raise InputError("%s: 'anchors' must be a list of anchors" % where)
    heights = {}
    for i, item in enumerate(items):
        at = "%s: anchors[%d]" % (where, i)
        addr = parse_addr(_field(item, "addr", at), at)
        if addr in heights:
            raise InputError("%s: two anchors share one address" % where)
        heights[addr] = _optional_length(item, "z", scale, at)
    if not any(isinstance(item, dict) and "z" in item for item in items):
        raise InputError("%s: no anchor has a height 'z'" % where)
    return heights


class Tag(object):
    """A tag walking a closed loop at a constant speed, from its first point at time 0,
    carried at a constant height."""

    def __init__(self, addr, speed, path, height=0.0):
        self.addr = addr
        self.speed = speed
        self.path = path
        self.height = height
        loop = path + [path[0]]
        self._marks = [0.0]                  # distance walked at each point of the loop
        for (x0, y0), (x1, y1) in zip(loop, loop[1:]):
            self._marks.append(self._marks[-1] + math.hypot(x1 - x0, y1 - y0))
        self._loop = loop
        self.length = self._marks[-1]

    def corner_marks(self):
        """The distance walked at each point of the path, from its first (0)."""
        return self._marks[:-1]

    def position(self, t):
        """Where the tag is t seconds after it set out."""
        if self.length == 0.0:
            return self.path[0]
        s = (self.speed * t) % self.length
        k = min(bisect.bisect_right(self._marks, s) - 1, len(self._loop) - 2)
        (x0, y0), (x1, y1) = self._loop[k], self._loop[k + 1]
        span = self._marks[k + 1] - self._marks[k]
        f = (s - self._marks[k]) / span if span else 0.0
        return x0 + f * (x1 - x0), y0 + f * (y1 - y0)


class Scene(object):
    """A scene in metres; see the module's documentation for the JSON form."""

    def __init__(self, obj, where="scene"):
        if not isinstance(obj, dict):
            raise InputError("%s is not a JSON object" % where)
        scale = unit_scale(obj, where)
        self.anchors = parse_anchors(obj, where)
        self.anchor_bias = [_optional_length(item, "bias", scale, "%s: anchors[%d]" % (where, i))
                            for i, item in enumerate(obj["anchors"])]
        self.anchor_bias_change = [_bias_change(item, scale, "%s: anchors[%d]" % (where, i))
                                   for i, item in enumerate(obj["anchors"])]
        for key, kind, low, high in _SETTINGS:
            value = obj.get(key, DEFAULT_SCENE[key])
            at = "%s: %s" % (where, key)
            if key not in obj and key in _METRE_DEFAULTS:
                setattr(self, key, value)
                continue
            if kind == "integer":
                if isinstance(value, bool) or not isinstance(value, int):
                    raise InputError("%s is not an integer: %r" % (at, value))
            else:
                value = _number(value, at)
                if kind == "length":
                    value *= scale
            if (low is not None and value < low) or (high is not None and value > high):
                raise InputError("%s must lie in %s to %s: %r" % (at, low, high, value))
            setattr(self, key, value)
        tags = _field(obj, "tags", where)
        if not isinstance(tags, list) or not tags:
            raise InputError("%s: 'tags' must be a non-empty list" % where)
        self.tags = []
        for i, item in enumerate(tags):
            at = "%s: tags[%d]" % (where, i)
            addr = parse_addr(_field(item, "addr", at), at)
            speed = _number(_field(item, "speed", at), at + ".speed") * scale
            path = _field(item, "path", at)
            if not isinstance(path, list) or not path:
                raise InputError("%s.path must be a non-empty list of [x, y]" % at)
            points = []
            for k, point in enumerate(path):
                if not isinstance(point, list) or len(point) != 2:
                    raise InputError("%s.path[%d] is not [x, y]" % (at, k))
                points.append(tuple(_number(v, "%s.path[%d]" % (at, k)) * scale for v in point))
            self.tags.append(Tag(addr, speed, points, _optional_length(item, "height", scale, at)))
        addrs = [a[0] for a in self.anchors] + [t.addr for t in self.tags]
        if len(set(addrs)) != len(addrs):
            raise InputError("%s: every anchor and tag needs its own address" % where)
        # Zones ride along, so that the truth written next to a capture still has them.
        from . import zones as zoning               # zones reads units through this module
        self.zones = zoning.parse_zones(obj, where) if "zones" in obj else None

    @classmethod
    def load(cls, path):
        return cls(load_json(path, "scene"), "scene " + path)

    def tag(self, addr):
        for tag in self.tags:
            if tag.addr == addr:
                return tag
        return None

    def to_json(self):
        """The scene as a JSON object in metres."""
        anchors = []
        for (a, x, y, z), bias, change in zip(self.anchors, self.anchor_bias,
                                              self.anchor_bias_change):
            anchor = {"addr": wire.format_addr(a), "x": x, "y": y}
            if z:
                anchor["z"] = z
            if bias:
                anchor["bias"] = bias
            if change:
                anchor["bias_change"] = list(change)
            anchors.append(anchor)
        tags = []
        for t in self.tags:
            tag = {"addr": wire.format_addr(t.addr), "speed": t.speed}
            if t.height:
                tag["height"] = t.height
            tag["path"] = [list(p) for p in t.path]
            tags.append(tag)
        obj = {"unit": "m", "anchors": anchors, "tags": tags}
        for key, _, _, _ in _SETTINGS:
            obj[key] = getattr(self, key)
        if self.zones is not None:
            obj.update(self.zones.as_record())       # zones and hysteresis_m, in metres
        return obj

    def save(self, path):
        try:
            with open(path, "w") as f:
                json.dump(self.to_json(), f, indent=2)
                f.write("\n")
        except OSError as exc:
            raise InputError("cannot write scene %s: %s" % (path, exc.strerror or exc))


def default_scene(**overrides):
    obj = dict(DEFAULT_SCENE)
    obj.update((k, v) for k, v in overrides.items() if v is not None)
    return Scene(obj, "default scene")
