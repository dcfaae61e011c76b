"""Home Assistant's MQTT discovery for `vk-rtls serve --mqtt-discovery`: each tag of the
site file becomes a device with a device tracker, whose state is the zone the tag is in,
and a sensor of its fixes' quality, announced by retained config messages.

    discovery = Discovery(prefix, "homeassistant", tags, geo)
    discovery.plan(old_topics)          the messages that announce the tags and remove
                                        what the last run announced and this one does not
    discovery.fix(fix) / zone_event(event) / due()
                                        the tags whose presence is to be published

Topics (DISCOVERY the discovery prefix, PREFIX that of --mqtt; <id> the tag's object id):

    DISCOVERY/device_tracker/<id>/config   the tracker's config, retained
    DISCOVERY/sensor/<id>_quality/config   the quality sensor's config, retained
    PREFIX/tags/<tag>/presence             what both show of the tag, retained: its
                                           location (the zone's name or not_home), zones,
                                           latest place and quality
    PREFIX/discovery                       the retained topics announced: {"topics": [...]}

<id> is vk_rtls_<PREFIX>_<the tag's address in hex>, the prefix in the letters, digits,
'_' and '-' that Home Assistant takes (with a hash of it where it had others), so two
sites on one broker do not share ids.  Availability is serve's PREFIX/status (online,
offline) and the tag's PREFIX/tags/<tag>/status (active, lost): a tag that is lost, or
a serve that is gone, shows as unavailable.

The location is the zone the tag entered last of those it is in (a small zone inside a
large one shows while the tag is in it), not_home in none.  The presence goes out at once
when the location changes and with the tag's first fix, else at most every
PRESENCE_INTERVAL_S with the latest fix: Home Assistant records every state it gets.

What was announced before is read back from serve's own retained list on PREFIX/discovery,
not from the configs under DISCOVERY: that is one topic under serve's own prefix (which
its broker account may read; the discovery prefix holds every other integration's
configs, which it need not, and which would have to be told apart from ours), and the
end of its retained message is known for sure: serve subscribes, then publishes a marker
(not retained) on the topic, which the broker hands on after the retained list, if any.
A list lost with the broker is lost with the configs it names.  A broker that will not
let serve read the list (its ACL) gets the tags announced all the same, after
mqtt.LIST_WAIT_S, with a warning that removed ones stay.  Each connection then publishes, in order: the list
of the old topics and the new (so a run cut short still knows them all), the configs,
an empty retained message on every old topic that is no more (Home Assistant removes
that entity), and the list of the new topics.
"""

import collections
import hashlib
import json
import logging
import re
import uuid

from .. import __version__, topics, wire, zones as zoning
from ..errors import InputError
from . import sinks

log = logging.getLogger("vk_rtls.serve")

DEFAULT_PREFIX = "homeassistant"
PRESENCE_INTERVAL_S = 10.0
NOT_HOME = "not_home"
_NOT_AN_ID = re.compile("[^A-Za-z0-9_-]")


def parse_prefix(text):
    """The discovery prefix: levels that a broker takes, without wildcards."""
    if not isinstance(text, str) or not text:
        raise InputError("must be a topic prefix, such as %s" % DEFAULT_PREFIX)
    for level in text.split("/"):
        fault = topics.level_fault(level)
        if fault is not None:
            raise InputError("the topic prefix %s has %s" % (topics.shown(text), fault))
    return text


def object_id(prefix, tag):
    """The object id (and unique id) of a tag's entities under an MQTT prefix."""
    name = _NOT_AN_ID.sub("_", prefix)
    if name != prefix:
        name += "_" + hashlib.sha1(prefix.encode("utf-8")).hexdigest()[:6]
    return "vk_rtls_%s_%04x" % (name, tag)


class Discovery(object):
    """The configs of the site's tags and the presence of each (see the module)."""

    def __init__(self, prefix, discovery_prefix, tags, geo=None):
        self.prefix = prefix
        self.discovery_prefix = discovery_prefix
        self.tags = tags
        self.geo = geo
        self.list_topic = prefix + "/discovery"
        self._marker = None
        self._latest = {}                   # tag -> its latest fix
        self._zones = dict((t.addr, []) for t in tags)   # tag -> its zones, entered last last
        self._dirty = set()                 # tags with a fix since their last presence

    # -- topics and configs

    def presence_topic(self, tag):
        return "%s/tags/%s/presence" % (self.prefix, wire.format_addr(tag))

    def config_topics(self, tag):
        oid = object_id(self.prefix, tag)
        return ("%s/device_tracker/%s/config" % (self.discovery_prefix, oid),
                "%s/sensor/%s_quality/config" % (self.discovery_prefix, oid))

    def topics(self):
        """Every retained topic of the tags: their configs and presences."""
        out = []
        for info in self.tags:
            out.extend(self.config_topics(info.addr))
            out.append(self.presence_topic(info.addr))
        return out

    def configs(self, info):
        """The tracker's and the sensor's config of a tag (a vk_rtls.tags.TagInfo)."""
        tag = wire.format_addr(info.addr)
        oid = object_id(self.prefix, info.addr)
        state = self.presence_topic(info.addr)
        common = collections.OrderedDict([
            ("state_topic", state),
            ("availability", [
                {"topic": self.prefix + "/status", "payload_available": "online",
                 "payload_not_available": "offline"},
                {"topic": "%s/tags/%s/status" % (self.prefix, tag),
                 "value_template": "{{ value_json.state }}",
                 "payload_available": "active", "payload_not_available": "lost"}]),
            ("availability_mode", "all"),
            ("device", collections.OrderedDict([
                ("identifiers", [oid]), ("name", info.name or "Tag " + tag),
                ("model", info.kind or "UWB tag"), ("serial_number", tag)])),
            ("origin", {"name": "vk-rtls", "sw_version": __version__})])
        tracker = collections.OrderedDict([
            ("name", None), ("unique_id", oid),
            ("value_template", "{{ value_json.location }}"),
            ("json_attributes_topic", state),
            ("payload_home", "home"), ("payload_not_home", NOT_HOME)])
        sensor = collections.OrderedDict([
            ("name", "Quality"), ("unique_id", oid + "_quality"),
            ("value_template", "{{ value_json.quality }}"),
            ("unit_of_measurement", "m"), ("device_class", "distance"),
            ("state_class", "measurement"), ("entity_category", "diagnostic")])
        tracker.update(common)
        sensor.update(common)
        return tracker, sensor

    # -- announcing and removing

    def marker(self):
        """A fresh marker for the list topic: published not retained after subscribing,
        it comes back after the retained list, if there is one."""
        self._marker = json.dumps({"marker": uuid.uuid4().hex})
        return self._marker

    def is_marker(self, payload):
        return self._marker is not None and payload == self._marker.encode("utf-8")

    def read_list(self, payload):
        """The topics of a list read back (empty for none, or one that is not ours)."""
        if not payload:
            return []
        try:
            found = json.loads(payload.decode("utf-8"))["topics"]
        except (ValueError, UnicodeDecodeError, KeyError, TypeError):
            found = None
        if not isinstance(found, list) or not all(isinstance(t, str) for t in found):
            log.warning("%s: not a list of topics; nothing announced before is removed",
                        self.list_topic)
            return []
        return found

    def plan(self, old_topics):
        """[(topic, payload)] to publish retained, in order (see the module)."""
        new = self.topics()
        kept = set(new)
        gone = [t for t in old_topics if t not in kept and self._ours(t)]
        out = []
        if gone:
            out.append((self.list_topic, _list_json(new + gone)))
        for info in self.tags:
            for topic, config in zip(self.config_topics(info.addr), self.configs(info)):
                out.append((topic, json.dumps(config)))
        out.extend((topic, "") for topic in gone)
        out.append((self.list_topic, _list_json(new)))
        if gone:
            log.info("%s: %d retained topics of tags no longer in the site removed",
                     self.discovery_prefix, len(gone))
        return out

    def _ours(self, topic):
        """Whether a topic of a list read back is one this prefix's tags would have: a
        list that someone else wrote empties none of the others' topics."""
        levels = topic.split("/")
        if topic.startswith(self.prefix + "/tags/"):
            return levels[-1] == "presence"
        return len(levels) >= 3 and levels[-1] == "config" and \
            levels[-3] in ("device_tracker", "sensor") and \
            levels[-2].startswith(object_id(self.prefix, 0)[:-4])

    # -- the presence of each tag

    def fix(self, fix):
        """Whether the fix's tag is one to publish now (its first fix)."""
        if fix.tag not in self._zones:
            return False
        first = fix.tag not in self._latest
        self._latest[fix.tag] = fix
        if not first:
            self._dirty.add(fix.tag)
        return first

    def zone_event(self, event):
        """Whether the event changes its tag's location (publish now)."""
        inside = self._zones.get(event.tag)
        if inside is None:
            return False
        before = inside[-1] if inside else None
        if event.zone in inside:
            inside.remove(event.zone)
        if event.kind == zoning.ENTER:
            inside.append(event.zone)
        return (inside[-1] if inside else None) != before

    def pending(self):
        """Whether a tag has fixes since its last presence."""
        return bool(self._dirty)

    def due(self):
        """The tags with fixes since their last presence, taken."""
        dirty, self._dirty = self._dirty, set()
        return sorted(dirty)

    def presence_json(self, tag):
        """The JSON text of a tag's presence (it published now: no longer due)."""
        self._dirty.discard(tag)
        info = self.tags.get(tag)
        inside = self._zones.get(tag, [])
        record = collections.OrderedDict([
            ("tag", wire.format_addr(tag)), ("name", info.name if info else None),
            ("kind", info.kind if info else None),
            ("location", inside[-1] if inside else NOT_HOME), ("zones", sorted(inside))])
        fix = self._latest.get(tag)
        if fix is not None:
            fixed = sinks.fix_record(fix, None)
            for key in ("time", "x_m", "y_m", "z_m", "quality"):
                record[key] = fixed[key]
            if self.geo is not None and fixed["x_m"] is not None and \
                    fixed["y_m"] is not None:
                lon, lat = self.geo.to_lonlat(fix.x, fix.y)
                record["latitude"] = round(lat, 7)
                record["longitude"] = round(lon, 7)
                record["gps_accuracy"] = fixed["quality"]
        return json.dumps(record)


def _list_json(found):
    return json.dumps({"topics": found})
