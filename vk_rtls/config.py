"""The configuration of `vk-rtls serve`, and the tracking options of every command: built
from a site file and the command line in one place, checked in one place.

    config = serve_config(vars(args), "site.toml")   # ConfigError lists every fault
    config.survey_rounds, config.tracking, config.tags, config.frame, ...

The rules this module keeps:

- Every setting is one row of SERVE_SETTINGS or TRACKING_SETTINGS: its name, its key
  in the site file, its command-line option and its default, written here and nowhere
  else (the command line's help quotes them from here).
- A setting given on the command line overrides the site file, which overrides the
  default.  Repeated options (--tag-height ADDR=H, --anchor-height ADDR=H) override
  the file's value for that address; SOURCE arguments and --http-host replace the
  file's lists.
- The site file is TOML (tomllib, or the tomli backport before Python 3.11).  Paths in
  it are relative to the file's folder.  Every fault is found, not just the first:
  each is one line with its key path (`zones[2].points: ...`), or the option's name
  for the command line; an unknown key is a fault too (a typo would otherwise be a
  setting silently left at its default).
- The parts get checked values (parsed sources, Zones, TrackingOptions, a SiteFrame,
  Tags...), never the command line's attributes.

Site file keys (see examples/site.toml, commented):

    sources = [...]   name = "..."   zone_hysteresis = 0.3   zones_file = "zones.json"
    [survey]    anchors, rounds, resurvey
    [tracking]  filter, range_noise, max_speed, keep_outliers, bare_survey,
                bias_estimate, tag_height, anchor_height, anchor_heights_file,
                [tracking.anchor_heights]
    [mqtt]      url, qos, password_file, ca, buffer, flush_timeout, retain_last, raw,
                raw_only, raw_shards, raw_batch, batch, batch_only, discovery,
                discovery_prefix
    [serve]     csv, json, speed, shard, stats_interval, idle_timeout, tag_timeout,
                max_tags, fcs_check
    [http]      listen, hosts, token_file, open, cert, key, save_zones
    [floorplan] image, extent
    [record]    dir, keep_days
    store = "sqlite:PATH" or "postgresql://USER@HOST[:PORT]/DB"
    [frame]     fit ("rigid" or "similarity"), max_residual, side, [frame.points]
    [geo]       fit, [[geo.points]] site, lonlat
    [[tags]]    addr, name, kind, height, timeout, [tags.properties]
    [[zones]]   name, points
"""

import collections
import json
import math
import os

from . import pipeline, scene as scenes, site_frame, tags as tagging, topics
from . import wire, zones as zoning
from .errors import InputError
from .live import liveness, mqtt, relay, service, sources as live_sources

Setting = collections.namedtuple("Setting", "name key option dest default kind")
Setting.__doc__ = """One setting: its name in the configuration, its key path in the site
file, its command-line option and the dest of its parsed argument, its default and its
kind (how a value is checked: see _CHECKS)."""

# The defaults are the owners' (the service's, the MQTT sink's, the listening source's):
# gathered here, written once there.
DEFAULT_SURVEY_ROUNDS = pipeline.DEFAULT_SURVEY_ROUNDS
DEFAULT_QOS = 1
DEFAULT_MQTT_BUFFER = mqtt.DEFAULT_BUFFER
DEFAULT_FLUSH_TIMEOUT_S = mqtt.FLUSH_TIMEOUT_S
DEFAULT_RAW_BATCH_MS = relay.DEFAULT_BATCH_MS
DEFAULT_STATS_INTERVAL_S = service.DEFAULT_STATS_INTERVAL_S
DEFAULT_IDLE_TIMEOUT_S = live_sources.DEFAULT_IDLE_TIMEOUT_S
DEFAULT_SPEED = "realtime"
DEFAULT_TAG_TIMEOUT_S = liveness.DEFAULT_TIMEOUT_S
DEFAULT_MAX_TAGS = liveness.DEFAULT_MAX_TAGS
MAX_TAGS = 65536
MAX_TAG_NAME = 64

SERVE_SETTINGS = [
    Setting("sources", "sources", "SOURCE", "sources", [], "texts"),
    Setting("name", "name", None, None, None, "label"),
    Setting("anchors_file", "survey.anchors", "--anchors", "anchors", None, "path"),
    Setting("survey_rounds", "survey.rounds", "--survey-rounds", "survey_rounds",
            DEFAULT_SURVEY_ROUNDS, "count"),
    Setting("resurvey", "survey.resurvey", "--resurvey", "resurvey", False, "flag"),
    Setting("mqtt", "mqtt.url", "--mqtt", "mqtt", None, "text"),
    Setting("qos", "mqtt.qos", "--qos", "qos", DEFAULT_QOS, "qos"),
    Setting("mqtt_password_file", "mqtt.password_file", "--mqtt-password-file",
            "mqtt_password_file", None, "path"),
    Setting("mqtt_ca", "mqtt.ca", "--mqtt-ca", "mqtt_ca", None, "path"),
    Setting("mqtt_buffer", "mqtt.buffer", "--mqtt-buffer", "mqtt_buffer",
            DEFAULT_MQTT_BUFFER, "count"),
    Setting("mqtt_flush_timeout", "mqtt.flush_timeout", "--mqtt-flush-timeout",
            "mqtt_flush_timeout", DEFAULT_FLUSH_TIMEOUT_S, "seconds"),
    Setting("retain_last", "mqtt.retain_last", "--no-retain-last", "no_retain_last", True,
            "flag"),
    Setting("mqtt_raw", "mqtt.raw", "--mqtt-raw", "mqtt_raw", False, "flag"),
    Setting("raw_only", "mqtt.raw_only", "--raw-only", "raw_only", False, "flag"),
    Setting("mqtt_raw_shards", "mqtt.raw_shards", "--mqtt-raw-shards", "mqtt_raw_shards",
            None, "count"),
    Setting("mqtt_raw_batch", "mqtt.raw_batch", "--mqtt-raw-batch", "mqtt_raw_batch",
            DEFAULT_RAW_BATCH_MS, "milliseconds"),
    Setting("mqtt_batch", "mqtt.batch", "--mqtt-batch", "mqtt_batch", None, "milliseconds"),
    Setting("mqtt_batch_only", "mqtt.batch_only", "--mqtt-batch-only", "mqtt_batch_only",
            False, "flag"),
    Setting("mqtt_process", "mqtt.process", "--mqtt-process", "mqtt_process", False, "flag"),
    Setting("mqtt_discovery", "mqtt.discovery", "--mqtt-discovery", "mqtt_discovery", False,
            "flag"),
    Setting("mqtt_discovery_prefix", "mqtt.discovery_prefix", "--mqtt-discovery-prefix",
            "mqtt_discovery_prefix", None, "text"),
    Setting("csv", "serve.csv", "--csv", "csv", None, "path"),
    Setting("json", "serve.json", "--no-json", "no_json", True, "flag"),
    Setting("speed", "serve.speed", "--speed", "speed", DEFAULT_SPEED, "text"),
    Setting("shard", "serve.shard", "--shard", "shard", None, "text"),
    Setting("stats_interval", "serve.stats_interval", "--stats-interval", "stats_interval",
            DEFAULT_STATS_INTERVAL_S, "seconds"),
    Setting("idle_timeout", "serve.idle_timeout", "--idle-timeout", "idle_timeout",
            DEFAULT_IDLE_TIMEOUT_S, "seconds"),
    Setting("tag_timeout", "serve.tag_timeout", "--tag-timeout", "tag_timeout",
            DEFAULT_TAG_TIMEOUT_S, "seconds"),
    Setting("max_tags", "serve.max_tags", "--max-tags", "max_tags", DEFAULT_MAX_TAGS,
            "count"),
    Setting("fcs_check", "serve.fcs_check", "--no-fcs-check", "no_fcs_check", True, "flag"),
    Setting("http", "http.listen", "--http", "http", None, "text"),
    Setting("http_hosts", "http.hosts", "--http-host", "http_host", [], "texts"),
    Setting("http_token_file", "http.token_file", "--http-token-file", "http_token_file",
            None, "path"),
    Setting("http_open", "http.open", "--http-open", "http_open", False, "flag"),
    Setting("http_cert", "http.cert", "--http-cert", "http_cert", None, "path"),
    Setting("http_key", "http.key", "--http-key", "http_key", None, "path"),
    Setting("zones_file", "zones_file", "--zones", "zones", None, "path"),
    Setting("save_zones", "http.save_zones", "--save-zones", "save_zones", False, "flag"),
    Setting("floorplan", "floorplan.image", "--floorplan", "floorplan", None, "path"),
    Setting("floorplan_extent", "floorplan.extent", "--floorplan-extent",
            "floorplan_extent", None, "extent"),
    Setting("zone_hysteresis", "zone_hysteresis", None, None,
            zoning.DEFAULT_HYSTERESIS_M, "length"),
    Setting("record", "record.dir", "--record", "record", None, "path"),
    Setting("record_keep", "record.keep_days", "--record-keep", "record_keep", None,
            "positive"),
    Setting("store", "store", "--store", "store", None, "text"),
]

_TRACKING = pipeline.TrackingOptions()      # the tracking's defaults, as the tracker has them

TRACKING_SETTINGS = [
    Setting("filter", "tracking.filter", "--filter", "filter", _TRACKING.filter, "filter"),
    Setting("range_noise", "tracking.range_noise", "--range-noise", "range_noise",
            _TRACKING.range_noise_m, "positive"),
    Setting("max_speed", "tracking.max_speed", "--max-speed", "max_speed",
            _TRACKING.max_speed, "positive"),
    Setting("keep_outliers", "tracking.keep_outliers", "--keep-outliers", "keep_outliers",
            False, "flag"),
    Setting("bare_survey", "tracking.bare_survey", "--bare-survey", "bare_survey", False,
            "flag"),
    Setting("bias_estimate", "tracking.bias_estimate", "--bias-estimate", "bias_estimate",
            _TRACKING.bias_estimate, "flag"),
    Setting("tag_height", "tracking.tag_height", "--tag-height", None, 0.0, "height"),
    Setting("anchor_height", "tracking.anchor_height", "--anchor-height", None, 0.0,
            "height"),
    Setting("anchor_heights_file", "tracking.anchor_heights_file", "--anchor-heights",
            "anchor_heights", None, "path"),
]

# Flags whose option says the opposite of the setting (--no-json sets json false).
_NEGATED = ("--no-json", "--no-fcs-check", "--no-retain-last")

# The keys of the site file besides the settings' own: the tables read as a whole.
_OTHER_KEYS = {"tracking.anchor_heights", "frame.fit", "frame.max_residual", "frame.side",
               "frame.points", "geo.fit", "geo.points", "tags", "zones"}
_TABLES = ("survey", "tracking", "mqtt", "serve", "http", "floorplan", "frame", "geo",
           "record")
_TAG_KEYS = ("addr", "name", "kind", "height", "timeout", "properties")
_FITS = ("rigid", "similarity")


def default(name):
    """The default of a setting, for the command line's help."""
    for s in SERVE_SETTINGS + TRACKING_SETTINGS:
        if s.name == name:
            return s.default
    raise KeyError(name)


class ConfigError(InputError):
    """Every fault of a configuration, one line each."""

    def __init__(self, lines):
        InputError.__init__(self, "\n".join(lines))
        self.lines = list(lines)


class Faults(object):
    """The faults found so far, each with where it is (a key path or an option)."""

    def __init__(self, file_name=None):
        self.file_name = file_name
        self.lines = []

    def add(self, where, message):
        if where is None or where == "SOURCE" or message.startswith(where):
            self.lines.append(message)
        elif where.startswith("-"):
            self.lines.append("%s %s" % (where, message))
        else:
            self.lines.append("%s: %s: %s" % (self.file_name, where, message))

    def check(self):
        if self.lines:
            raise ConfigError(self.lines)


# -- reading the site file

def _toml():
    try:
        import tomllib
        return tomllib
    except ImportError:
        pass
    try:
        import tomli
        return tomli
    except ImportError:
        raise InputError("a site file needs the tomli package before Python 3.11: "
                         "pip install \"vk-rtls-core[site]\"")


def read_site(path):
    """The site file's tables, as a dict; InputError for a file that is not TOML."""
    toml = _toml()
    try:
        with open(path, "rb") as f:
            return toml.load(f)
    except OSError as exc:
        raise InputError("cannot read the site file %s: %s" % (path, exc.strerror or exc))
    except (toml.TOMLDecodeError, UnicodeDecodeError) as exc:
        raise InputError("%s: not a valid TOML file: %s" % (path, exc))


def _lookup(tables, key):
    """The value at a dotted key path, or KeyError."""
    value = tables
    for part in key.split("."):
        if not isinstance(value, dict) or part not in value:
            raise KeyError(key)
        value = value[part]
    return value


def _unknown_keys(tables, faults):
    known = set(s.key for s in SERVE_SETTINGS + TRACKING_SETTINGS if s.key) | _OTHER_KEYS
    for key, value in tables.items():
        if key in _TABLES:
            if not isinstance(value, dict):
                faults.add(key, "must be a table ([%s])" % key)
                continue
            for sub in value:
                if "%s.%s" % (key, sub) not in known:
                    faults.add("%s.%s" % (key, sub), "unknown key (known: %s)" % ", ".join(
                        sorted(k.split(".", 1)[1] for k in known if k.startswith(key + "."))))
        elif key not in known:
            faults.add(key, "unknown key")


# -- checking one value

def _is_number(value):
    return not isinstance(value, bool) and isinstance(value, (int, float)) and \
        math.isfinite(value)


def _check_texts(value):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise InputError("must be a list of texts")
    return list(value)


def _check_text(value):
    if not isinstance(value, str) or not value:
        raise InputError("must be a text")
    return value


def _check_label(value):
    value = _check_text(value)
    fault = topics.string_fault(value)
    if fault is not None:
        raise InputError("has %s" % fault)
    return value


def _check_count(value):
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise InputError("must be a positive integer: %r" % (value,))
    return value


def _check_positive(value):
    if not _is_number(value) or value <= 0:
        raise InputError("must be a positive number: %r" % (value,))
    return float(value)


def _check_milliseconds(value):
    if not _is_number(value) or value < 0:
        raise InputError("must be a number of milliseconds, 0 or more: %r" % (value,))
    return float(value)


def _check_length(value):
    if not _is_number(value) or value < 0:
        raise InputError("must be a number of metres, 0 or more: %r" % (value,))
    return float(value)


def _check_height(value):
    if not _is_number(value):
        raise InputError("must be a height in metres: %r" % (value,))
    return float(value)


def _check_flag(value):
    if not isinstance(value, bool):
        raise InputError("must be true or false: %r" % (value,))
    return value


def _check_qos(value):
    if value not in (0, 1) or isinstance(value, bool):
        raise InputError("must be 0 or 1: %r" % (value,))
    return value


def _check_filter(value):
    if value not in pipeline.FILTERS:
        raise InputError("must be one of %s: %r" % (", ".join(pipeline.FILTERS), value))
    return value


def _check_extent(value):
    from .live import web
    if isinstance(value, list):
        if len(value) != 4 or not all(_is_number(v) for v in value):
            raise InputError("must be [X0, Y0, X1, Y1] in metres")
        value = ",".join(repr(float(v)) for v in value)
    return web.parse_extent(value)


_CHECKS = {"texts": _check_texts, "text": _check_text, "label": _check_label,
           "path": _check_text, "count": _check_count, "positive": _check_positive,
           "seconds": _check_positive, "length": _check_length, "height": _check_height,
           "flag": _check_flag, "qos": _check_qos, "filter": _check_filter,
           "extent": _check_extent, "milliseconds": _check_milliseconds}


def _given(value):
    return value is not None and value != []


def _settle(settings, cli, tables, base, faults, values, origins):
    """Each setting's value: the command line's, else the file's, else its default.  A
    value that fails its check is kept as it came, its setting in origins["failed"]: the
    checks of more than one value leave it alone."""
    failed = origins.setdefault("failed", set())
    for s in settings:
        raw = cli.get(s.dest) if s.dest else None
        where = s.option
        if not _given(raw):
            try:
                raw = _lookup(tables, s.key) if s.key else None
                where = s.key
            except KeyError:
                raw = None
        elif s.option in _NEGATED:
            raw = not raw
        if raw is None:
            values[s.name] = s.default
            origins[s.name] = None
            continue
        origins[s.name] = where
        try:
            value = _CHECKS[s.kind](raw)
        except InputError as exc:
            faults.add(where, str(exc))
            failed.add(s.name)
            value = raw
        if s.kind == "path" and where == s.key and value:
            value = os.path.join(base, os.path.expanduser(value))
        values[s.name] = value


# -- the tables read as a whole

def _addr(text, where, faults):
    try:
        return scenes.parse_addr(text, "address")
    except InputError as exc:
        faults.add(where, str(exc).replace("address: ", ""))
        return None


def _point(value, where, faults):
    if not isinstance(value, list) or len(value) != 2 or not all(_is_number(v) for v in value):
        faults.add(where, "must be [x, y] in metres")
        return None
    return (float(value[0]), float(value[1]))


def _table(tables, key, faults):
    try:
        value = _lookup(tables, key)
    except KeyError:
        return None
    if not isinstance(value, dict):
        faults.add(key, "must be a table")
        return None
    return value


def _array_of_tables(tables, key, faults):
    value = tables.get(key)
    if value is None:
        return []
    if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
        faults.add(key, "must be an array of tables ([[%s]])" % key)
        return []
    return value


def _choice(table, key, where, choices, faults):
    value = table.get(key)
    if value is not None and value not in choices:
        faults.add(where, "must be one of %s: %r" % (", ".join(choices), value))
        return None
    return value


def _anchor_heights(tables, faults):
    table = _table(tables, "tracking.anchor_heights", faults) or {}
    out = {}
    for text, value in table.items():
        where = "tracking.anchor_heights.%s" % text
        addr = _addr(text, where, faults)
        if addr is not None and _is_number(value):
            out[addr] = float(value)
        elif addr is not None:
            faults.add(where, "must be a height in metres: %r" % (value,))
    return out


def _frame(tables, faults):
    table = _table(tables, "frame", faults)
    if table is None:
        return None
    fit = _choice(table, "fit", "frame.fit", _FITS, faults)
    side = _choice(table, "side", "frame.side", site_frame.SIDES, faults)
    limit = table.get("max_residual", site_frame.DEFAULT_MAX_RESIDUAL_M)
    if not _is_number(limit) or limit <= 0:
        faults.add("frame.max_residual", "must be a positive number of metres: %r" % (limit,))
        limit = site_frame.DEFAULT_MAX_RESIDUAL_M
    points = collections.OrderedDict()
    given = _table(tables, "frame.points", faults) or {}
    for text, value in given.items():
        where = "frame.points.%s" % text
        addr = _addr(text, where, faults)
        point = _point(value, where, faults)
        if addr in points:
            faults.add(where, "anchor %s is given twice" % wire.format_addr(addr))
        elif addr is not None and point is not None:
            points[addr] = point
    if len(points) < len(given):
        return None
    if len(points) < 2:
        faults.add("frame.points", "needs the site coordinates of two anchors at least")
        return None
    return site_frame.SiteFrame(points, fit == "similarity", side, float(limit))


def _geo(tables, faults):
    table = _table(tables, "geo", faults)
    if table is None:
        return None
    fit = _choice(table, "fit", "geo.fit", _FITS, faults)
    items = _array_of_tables(table, "points", faults)
    pairs = []
    for i, item in enumerate(items):
        where = "geo.points[%d]" % i
        unknown = sorted(set(item) - {"site", "lonlat"})
        if unknown:
            faults.add(where, "unknown keys: %s (known: site, lonlat)" % ", ".join(unknown))
        site = _point(item.get("site"), where + ".site", faults)
        lonlat = item.get("lonlat")
        if not isinstance(lonlat, list) or len(lonlat) != 2 or \
                not all(_is_number(v) for v in lonlat) or \
                not (-180 <= lonlat[0] <= 180 and -90 <= lonlat[1] <= 90):
            faults.add(where + ".lonlat", "must be [longitude, latitude] in degrees (WGS84)")
            continue
        if site is not None:
            pairs.append((site, (float(lonlat[0]), float(lonlat[1]))))
    if len(pairs) < 2 and len(items) == len(pairs):
        faults.add("geo.points", "needs two ground control points at least")
    if len(pairs) < 2 or len(pairs) != len(items):
        return None
    if len(set(p[0] for p in pairs)) != len(pairs):
        faults.add("geo.points", "two points share one site position")
        return None
    return site_frame.GeoReference(pairs, fit == "similarity")


def _json_value(value, where, faults):
    """A property value as JSON takes it (TOML dates and times are not JSON)."""
    if isinstance(value, dict):
        return dict((k, _json_value(v, "%s.%s" % (where, k), faults)) for k, v in value.items())
    if isinstance(value, list):
        return [_json_value(v, "%s[%d]" % (where, i), faults) for i, v in enumerate(value)]
    if isinstance(value, (str, bool, int)) or _is_number(value):
        return value
    faults.add(where, "must be a text, number, true/false, list or table "
                      "(write a date as a text)")
    return None


def _tags(tables, faults):
    infos = []
    seen_addrs, seen_names = {}, {}
    items = _array_of_tables(tables, "tags", faults)
    if len(items) > MAX_TAGS:
        faults.add("tags", "holds more than %d tags" % MAX_TAGS)
        return tagging.NO_TAGS
    for i, item in enumerate(items):
        at = "tags[%d]" % i
        for key in sorted(set(item) - set(_TAG_KEYS)):
            faults.add("%s.%s" % (at, key), "unknown key (known: %s; free properties go in "
                                            "[tags.properties])" % ", ".join(_TAG_KEYS))
        if "addr" not in item:
            faults.add(at, "needs an addr")
            addr = None
        else:
            addr = _addr(item["addr"], at + ".addr", faults)
        if addr in seen_addrs:
            faults.add(at + ".addr", "%s is tags[%d] already" % (wire.format_addr(addr),
                                                                 seen_addrs[addr]))
        name = _tag_text(item, "name", at, faults)
        if name is not None and name in seen_names:
            faults.add(at + ".name", "%s is the name of tags[%d] already"
                       % (topics.shown(name), seen_names[name]))
        kind = _tag_text(item, "kind", at, faults)
        height = timeout = None
        if "height" in item:
            height = _checked(_check_height, item["height"], at + ".height", faults)
        if "timeout" in item:
            timeout = _checked(_check_positive, item["timeout"], at + ".timeout", faults)
        properties = item.get("properties", {})
        if not isinstance(properties, dict):
            faults.add(at + ".properties", "must be a table ([tags.properties])")
            properties = {}
        properties = _json_value(properties, at + ".properties", faults)
        if addr is None:
            continue
        seen_addrs.setdefault(addr, i)
        if name is not None:
            seen_names.setdefault(name, i)
        infos.append(tagging.TagInfo(addr, name, kind, height, timeout, properties))
    return tagging.Tags(infos)


def _tag_text(item, key, at, faults):
    if key not in item:
        return None
    value = item[key]
    if not isinstance(value, str) or not 1 <= len(value) <= MAX_TAG_NAME:
        faults.add("%s.%s" % (at, key), "must be a text of 1 to %d characters" % MAX_TAG_NAME)
        return None
    fault = topics.string_fault(value)
    if fault is not None:
        faults.add("%s.%s" % (at, key), "has %s" % fault)
        return None
    return value


def _checked(check, value, where, faults):
    try:
        return check(value)
    except InputError as exc:
        faults.add(where, str(exc))
        return None


def _zones(tables, hysteresis, faults):
    items = _array_of_tables(tables, "zones", faults)
    if not items:
        return None
    if len(items) > zoning.MAX_ZONES:
        faults.add("zones", "holds more than %d zones" % zoning.MAX_ZONES)
        return None
    made, names = [], {}
    for i, item in enumerate(items):
        at = "zones[%d]" % i
        for key in sorted(set(item) - {"name", "points"}):
            faults.add("%s.%s" % (at, key), "unknown key (known: name, points)")
        fault = zoning.name_fault(item.get("name"))
        if fault is not None:
            faults.add(at + ".name", fault)
        elif item["name"] in names:
            faults.add(at + ".name", "%s is the name of zones[%d] already"
                       % (topics.shown(item["name"]), names[item["name"]]))
        else:
            names[item["name"]] = i
        points = item.get("points")
        if not isinstance(points, list) or not 3 <= len(points) <= zoning.MAX_POINTS:
            faults.add(at + ".points", "must be a list of 3 to %d points [x, y] in metres"
                       % zoning.MAX_POINTS)
            continue
        checked = [_point(p, "%s.points[%d]" % (at, k), faults) for k, p in enumerate(points)]
        if None in checked or fault is not None:
            continue
        zone = zoning.Zone(item["name"], checked)
        if zone.area() == 0.0:
            faults.add(at + ".points", "has no area (its points lie in a line)")
            continue
        made.append(zone)
    return zoning.Zones(made, hysteresis) if len(made) == len(items) else None


# -- the configuration

class ServeConfig(object):
    """What `vk-rtls serve` runs: every setting checked (see the module's rules)."""

    def __init__(self, values, origins, tracking, tags, frame, geo, zones, anchors, site_path):
        self.__dict__.update(values)
        self.origins = origins          # setting -> its key path or option (None: default)
        self.tracking = tracking        # pipeline.TrackingOptions
        self.tags = tags                # tags.Tags
        self.frame = frame              # site_frame.SiteFrame or None
        self.geo = geo                  # site_frame.GeoReference or None
        self.zones = zones              # zones.Zones or None
        self.anchors = anchors          # pipeline.Anchors from survey.anchors, or None
        self.site_path = site_path
        self.source_specs = []          # endpoints.Source of each source
        self.speed_factor = None        # endpoints.parse_speed
        self.shard_spec = None          # (K, N) or None
        self.http_address = None        # (host, port) or None
        self.http_tokens = None         # auth.Tokens of --http-token-file, or None
        self.http_tls = None            # the ssl.SSLContext of --http-cert, or None
        self.mqtt_url = None            # endpoints.Mqtt of the sink, or None
        self.mqtt_password = None
        self.floorplan_png = None       # the floor plan's bytes
        self.zones_store = None         # zones.ZonesFile of --save-zones, or None

    def where(self, name):
        """Where a setting was given (its key path or option), for messages."""
        return self.origins.get(name) or name

    def site_record(self):
        """The site as the interfaces show it: its name, frame fit, geo-reference, tags."""
        return collections.OrderedDict([
            ("name", self.name),
            ("geo", self.geo.as_record() if self.geo is not None else None),
            ("tags", self.tags.as_record())])


def tracking_options(cli, tables=None, tags=tagging.NO_TAGS, faults=None, base=""):
    """The TrackingOptions of the command line's tracking arguments (a dict, as vars()
    gives), over a site file's [tracking] table and its tags' heights.  An anchor's height
    is the heights file's, over it the site file's table, over both --anchor-height."""
    own = faults is None
    faults = faults or Faults()
    tables = tables or {}
    values, origins = {}, {}
    _settle(TRACKING_SETTINGS, cli, tables, base, faults, values, origins)
    tag_heights = tags.heights()
    anchor_heights = {}
    if values["anchor_heights_file"] and "anchor_heights_file" not in origins["failed"]:
        try:
            anchor_heights = load_anchor_heights(values["anchor_heights_file"])
        except InputError as exc:
            where = origins["anchor_heights_file"]
            faults.add(None if where.startswith("-") else where, str(exc))
    anchor_heights.update(_anchor_heights(tables, faults) if tables else {})
    for option, everyone, single in (("tag_height", "tag_height", tag_heights),
                                     ("anchor_height", "anchor_height", anchor_heights)):
        for addr, height in cli.get(option) or ():
            if addr is None:
                values[everyone] = height
            else:
                single[addr] = height
    if own:
        faults.check()
    for s in TRACKING_SETTINGS:           # a faulty value is reported; its default stands in
        if s.name in origins["failed"]:
            values[s.name] = s.default
    return pipeline.TrackingOptions(
        filter=values["filter"], tag_height=values["tag_height"], tag_heights=tag_heights,
        anchor_height=values["anchor_height"], anchor_heights=anchor_heights,
        range_noise_m=values["range_noise"], max_speed=values["max_speed"],
        reject=not values["keep_outliers"], refine_survey=not values["bare_survey"],
        bias_estimate=values["bias_estimate"])


def serve_config(cli, site_path=None):
    """The ServeConfig of the command line's arguments (a dict, as vars() gives) over the
    site file at site_path; ConfigError lists every fault found."""
    tables = read_site(site_path) if site_path else {}
    faults = Faults(site_path)
    base = os.path.dirname(os.path.abspath(site_path)) if site_path else ""
    _unknown_keys(tables, faults)
    values, origins = {}, {}
    _settle(SERVE_SETTINGS, cli, tables, base, faults, values, origins)
    tags = _tags(tables, faults)
    tracking = tracking_options(cli, tables, tags, faults, base)
    frame = _frame(tables, faults)
    geo = _geo(tables, faults)
    zones = _zones(tables, values["zone_hysteresis"], faults)
    config = ServeConfig(values, origins, tracking, tags, frame, geo, zones, None, site_path)
    _check_serve(config, faults)
    faults.check()
    return config


SitePlan = collections.namedtuple("SitePlan", "zones floorplan extent")
SitePlan.__doc__ = """What a site file says of the plan: its zones (zones.Zones or None),
its floor plan's PNG (a path, or None) and that plan's extent [X0, Y0, X1, Y1]."""

_PLAN_SETTINGS = ("floorplan", "floorplan_extent", "zone_hysteresis")


def site_plan(site_path):
    """The SitePlan of a site file, for drawing over (vk-rtls history's plots); only the
    keys of the plan are checked (the rest is serve's to check), ConfigError lists
    their faults."""
    tables = read_site(site_path)
    faults = Faults(site_path)
    base = os.path.dirname(os.path.abspath(site_path))
    values, origins = {}, {}
    _settle([s for s in SERVE_SETTINGS if s.name in _PLAN_SETTINGS], {}, tables, base, faults,
            values, origins)
    zones = _zones(tables, values["zone_hysteresis"], faults)
    if bool(values["floorplan"]) != bool(values["floorplan_extent"]):
        faults.add(None, "%s: a floor plan needs both floorplan.image and floorplan.extent"
                   % site_path)
    faults.check()
    return SitePlan(zones, values["floorplan"], values["floorplan_extent"])


def _check(config, faults, name, parse):
    """parse(value) of a setting, its InputError a fault at the setting's place."""
    if name in config.origins["failed"]:
        return None
    try:
        return parse(getattr(config, name))
    except InputError as exc:
        where = config.origins.get(name)
        faults.add(None if where is None or where.startswith("-") else where, str(exc))
        return None


def _check_serve(config, faults):
    """What takes more than one value to check, and what reads files: sources, MQTT, the
    map, the zones file, the anchors file and the site frame on it."""
    from .live import endpoints, web
    where = config.where
    from_file = config.origins.get("sources") == "sources"
    for i, text in enumerate(config.sources):
        try:
            config.source_specs.append(endpoints.parse_source(text))
        except InputError as exc:
            faults.add("sources[%d]" % i if from_file else None, str(exc))
    if not config.sources and config.site_path:
        faults.add(where("sources"), "no source: give one (tcp://GATEWAY:7000, ...)")
    elif not config.sources:
        faults.add(None, "the following arguments are required: SOURCE")
    names = [s.text for s in config.source_specs]
    if len(set(names)) != len(names):
        faults.add(where("sources"), "a source is named twice")
    elif sum(1 for s in config.source_specs if s.kind == "stdin") > 1:
        faults.add(where("sources"), "standard input can be read once")
    config.speed_factor = _check(config, faults, "speed", endpoints.parse_speed)
    if config.shard:
        config.shard_spec = _check(config, faults, "shard", endpoints.parse_shard)
    _check_shard_sources(config, faults)
    if config.resurvey and config.anchors_file:
        faults.add(where("resurvey"), "replaces a surveyed layout; it does not go with "
                                      "%s" % where("anchors_file"))
    _check_mqtt(config, faults)
    _check_map(config, faults, web)
    if config.record_keep and not config.record:
        faults.add(where("record_keep"), "is for the capture files of %s: give it too"
                   % ("record.dir" if config.site_path else "--record"))
    if config.store:
        from . import store
        _check(config, faults, "store", store.open_backend)
    _check_zones_file(config, faults)
    if config.anchors_file:
        config.anchors = _check(config, faults, "anchors_file", load_anchors)
    if config.anchors is not None and config.frame is not None:
        # A layout from a file does not change: a point off it is a fault, not a warning.
        missing = [a for a in config.frame.points if a not in config.anchors.index]
        for addr in missing:
            faults.add("frame.points.%s" % wire.format_addr(addr), "not among the anchors of %s"
                       % where("anchors_file"))
        if not missing:
            config.frame.place(config.anchors)


def _check_shard_sources(config, faults):
    """An mqtt:// source of one shard's topic (.../shard/K/N/#) carries that shard's tags
    only: the shard is that one, given by --shard or not."""
    from .live import endpoints
    read = set(endpoints.topic_shard(s.topic) for s in config.source_specs
               if s.kind == "mqtt") - {None}
    if not read:
        return
    if len(read) > 1:
        faults.add(config.where("sources"), "the sources read the topics of different "
                   "shards: %s" % ", ".join("%d/%d" % s for s in sorted(read)))
        return
    shard = read.pop()
    if config.shard_spec is None and not config.shard:
        config.shard_spec = shard
    elif config.shard_spec is not None and config.shard_spec != shard:
        faults.add(config.where("shard"), "is %d/%d, but the sources read the topic of "
                   "shard %d/%d" % (config.shard_spec + shard))


def _check_zones_file(config, faults):
    """The zones file, and the one the REST API's changes are saved to (--save-zones):
    a JSON zones file, never the site file itself, which is the operator's, commented."""
    where = config.where
    if config.zones_file and config.zones is not None and \
            config.origins.get("zones_file") == "zones_file":
        faults.add("zones_file", "the site file has [[zones]] too: keep one of them")
    elif config.zones_file:
        config.zones = _check(config, faults, "zones_file", zoning.load_zones)
    if not config.save_zones:
        return
    if not config.http:
        faults.add(where("save_zones"), "saves the zones the REST API changes: give %s too"
                   % _named(config, "http"))
    elif config.zones_file and config.zones is not None:
        config.zones_store = _check(config, faults, "zones_file", zoning.ZonesFile)
    elif not config.zones_file:
        faults.add(where("save_zones"), "writes the zones into a JSON zones file, never into "
                   "the site file: give %s FILE.json%s" % (
                       _named(config, "zones_file"),
                       " (move the [[zones]] there)" if config.zones is not None else ""))


def _named(config, name):
    """How to ask for a setting: its key in a site file, else its option."""
    for s in SERVE_SETTINGS:
        if s.name == name:
            return s.key if config.site_path and s.key else s.option
    raise KeyError(name)


def _check_mqtt(config, faults):
    from .live import endpoints
    where = config.where
    needs_mqtt = config.mqtt or any(s.kind == "mqtt" for s in config.source_specs)
    if config.mqtt:
        config.mqtt_url = _check(config, faults, "mqtt",
                                 lambda v: endpoints.parse_mqtt(v, wildcards=False))
    if config.mqtt_raw and not config.mqtt:
        faults.add(where("mqtt_raw"), "publishes on the --mqtt broker: give %s too"
                   % _named(config, "mqtt"))
    if config.raw_only and not config.mqtt_raw:
        faults.add(where("raw_only"), "relays the packets of --mqtt-raw: give %s too"
                   % _named(config, "mqtt_raw"))
    if config.mqtt_raw_shards and not config.mqtt_raw:
        faults.add(where("mqtt_raw_shards"), "shares the packets of --mqtt-raw out: give "
                   "%s too" % _named(config, "mqtt_raw"))
    elif config.mqtt_raw_shards and config.mqtt_raw_shards > relay.MAX_SHARDS:
        faults.add(where("mqtt_raw_shards"), "is %d: at most %d shards"
                   % (config.mqtt_raw_shards, relay.MAX_SHARDS))
    if config.mqtt_batch is not None and not config.mqtt:
        faults.add(where("mqtt_batch"), "publishes on the --mqtt broker: give %s too"
                   % _named(config, "mqtt"))
    if config.mqtt_process and not config.mqtt:
        faults.add(where("mqtt_process"), "publishes on the --mqtt broker: give %s too"
                   % _named(config, "mqtt"))
    if config.mqtt_batch_only and config.mqtt_batch is None:
        faults.add(where("mqtt_batch_only"), "leaves only the batched feed: give %s too"
                   % _named(config, "mqtt_batch"))
    _check_discovery(config, faults)
    if needs_mqtt:
        config.mqtt_password = _check(config, faults, "mqtt_password_file", mqtt.read_password)
    elif config.mqtt_password_file or config.mqtt_ca:
        faults.add(where("mqtt_password_file" if config.mqtt_password_file else "mqtt_ca"),
                   "is for an MQTT broker: give %s or an mqtt:// source"
                   % _named(config, "mqtt"))


def _check_discovery(config, faults):
    """Home Assistant's discovery: on the --mqtt broker, under a prefix a broker takes."""
    from .live import discovery
    where = config.where
    if config.mqtt_discovery and not config.mqtt:
        faults.add(where("mqtt_discovery"), "announces the tags on the --mqtt broker: give "
                   "%s too" % _named(config, "mqtt"))
    if config.mqtt_discovery_prefix is None:
        config.mqtt_discovery_prefix = discovery.DEFAULT_PREFIX
    elif not config.mqtt_discovery:
        faults.add(where("mqtt_discovery_prefix"), "is for Home Assistant's discovery: give "
                   "%s too" % _named(config, "mqtt_discovery"))
    elif "mqtt_discovery_prefix" not in config.origins["failed"]:
        try:
            discovery.parse_prefix(config.mqtt_discovery_prefix)
        except InputError as exc:
            faults.add(where("mqtt_discovery_prefix"), str(exc))


def _check_map(config, faults, web):
    where = config.where
    if (config.floorplan or config.floorplan_extent) and not config.http:
        faults.add(where("floorplan" if config.floorplan else "floorplan_extent"),
                   "the floor plan is for the map: give %s too" % _named(config, "http"))
    if config.http_hosts and not config.http:
        faults.add(where("http_hosts"), "is for the map: give %s too"
                   % _named(config, "http"))
    if bool(config.floorplan) != bool(config.floorplan_extent):
        faults.add(None, "a floor plan needs both %s FILE.png and %s X0,Y0,X1,Y1"
                   % (_named(config, "floorplan"), _named(config, "floorplan_extent")))
    if config.http:
        config.http_address = _check(config, faults, "http", web.parse_http)
        config.http_hosts = _check(config, faults, "http_hosts", web.parse_host_names) or []
        if config.floorplan and config.floorplan_extent:
            config.floorplan_png = _check(config, faults, "floorplan", web.read_floorplan)
    _check_http_access(config, faults)


def _check_http_access(config, faults):
    """The tokens and the certificate of the map's server (vk_rtls.live.auth, tls)."""
    from .live import auth, tls, web
    where = config.where
    for name in ("http_token_file", "http_open", "http_cert", "http_key"):
        if getattr(config, name) and not config.http:
            faults.add(where(name), "is for the map's server: give %s too"
                       % _named(config, "http"))
    if not config.http:
        return
    if config.http_token_file:
        config.http_tokens = _check(config, faults, "http_token_file", auth.load_tokens)
    elif config.http_address and not web.is_loopback(config.http_address[0]) and \
            not config.http_open:
        faults.add(where("http"), "serves beyond this machine without tokens: give %s "
                   "FILE, or %s if the map is meant to be open to the network"
                   % (_named(config, "http_token_file"), _named(config, "http_open")))
    if bool(config.http_cert) != bool(config.http_key):
        faults.add(None, "HTTPS needs both %s FILE and %s FILE"
                   % (_named(config, "http_cert"), _named(config, "http_key")))
    elif config.http_cert:
        config.http_tls = _check(config, faults, "http_cert",
                                 lambda cert: tls.server_context(cert, config.http_key))


def parse_addressed_height(text, option):
    """H (every one) or ADDR=H (one radio, e.g. 0x1A2B=1.1): (addr or None, metres)."""
    addr, sep, value = text.rpartition("=")
    try:
        height = float(value)
    except ValueError:
        raise InputError("not a height in metres: %r" % text)
    if not math.isfinite(height):
        raise InputError("not a finite height: %r" % text)
    if not sep:
        return None, height
    return scenes.parse_addr(addr, option), height


def load_anchor_heights(path):
    """{addr: metres} from a heights file: JSON (an anchors or scene file) or lines of
    ADDR=METRES."""
    where = "anchor heights file " + path
    try:
        with open(path, "r") as f:
            text = f.read()
    except OSError as exc:
        raise InputError("cannot read anchor heights file %s: %s" % (path, exc.strerror or exc))
    except UnicodeDecodeError:
        raise InputError("%s is not text" % where)
    if text.lstrip().startswith("{"):
        try:
            obj = json.loads(text)
        except ValueError as exc:
            raise InputError("%s is not valid JSON: %s" % (where, exc))
        return scenes.parse_anchor_heights(obj, where)
    heights = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        try:
            addr, height = parse_addressed_height(line, "--anchor-heights")
        except InputError as exc:
            raise InputError("%s, line %d: %s" % (where, number, exc))
        if addr is None:
            raise InputError("%s, line %d: not ADDR=METRES: %r" % (where, number, line))
        heights[addr] = height
    if not heights:
        raise InputError("%s gives no heights" % where)
    return heights


def load_anchors(path):
    """The anchors of an anchors (or scene) file, in its order."""
    obj = scenes.load_json(path, "anchors file")
    where = "anchors file " + path
    if not isinstance(obj, dict):
        raise InputError("%s is not a JSON object" % where)
    return pipeline.Anchors(scenes.parse_anchors(obj, where), surveyed=False)
