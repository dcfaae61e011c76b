"""The messages of `vk-rtls serve` held against their JSON Schemas (docs/schema/).

    check("fix", obj)              one message of a known kind; AssertionError when invalid
    check_line(obj)                a line of the JSON lines output (a fix, a zone event, a
                                   tag's status)
    check_mqtt(topic, payload)     a message under PREFIX (by the topic's last levels)
    check_feed(message)            a message of the live map's WebSocket feed
    Checked(check_one)             checks each item of a growing list once (the helpers of
                                   live_support and map_support, which are polled)

A topic or a feed message of a kind that no schema names fails too: every message is
documented.
"""

import json
import os

from support import REPO_DIR

SCHEMA_DIR = os.path.join(REPO_DIR, "docs", "schema")
KINDS = ("fix", "fixes", "zone_event", "tag_status", "anchors", "stats", "site", "zones",
         "presence", "discovery", "discovery_config")
SHARED = ("common",)

_validators = {}


def _load(name):
    with open(os.path.join(SCHEMA_DIR, name + ".json")) as f:
        return json.load(f)


def schemas():
    """{name: schema} of every file in docs/schema/."""
    return dict((name, _load(name)) for name in KINDS + SHARED)


def _make_validators():
    try:
        import jsonschema
    except ImportError:
        raise AssertionError("the payload checks need jsonschema: pip install \".[test]\"")
    found = schemas()
    by_id = dict((s["$id"], s) for s in found.values())
    try:
        from referencing import Registry
        from referencing.jsonschema import DRAFT7
    except ImportError:               # jsonschema before 4.18 (the one for CPython 3.6)
        def make(schema):
            resolver = jsonschema.RefResolver(schema["$id"], schema, store=by_id)
            return jsonschema.Draft7Validator(schema, resolver=resolver)
    else:
        registry = Registry().with_resources(
            (i, DRAFT7.create_resource(s)) for i, s in by_id.items())   # every schema is draft 7

        def make(schema):
            return jsonschema.Draft7Validator(schema, registry=registry)
    for name in KINDS:
        jsonschema.Draft7Validator.check_schema(found[name])
        _validators[name] = make(found[name])


def check(kind, obj):
    """obj (parsed JSON) is a valid message of kind, one of KINDS."""
    if not _validators:
        _make_validators()
    errors = sorted(_validators[kind].iter_errors(obj), key=lambda e: list(e.path))
    if errors:
        raise AssertionError("not a valid %s message: %s\n%s" % (
            kind, "; ".join("%s: %s" % ("/".join(str(p) for p in e.path) or "(top)",
                                       e.message) for e in errors[:5]),
            json.dumps(obj)[:2000]))


def check_line(obj):
    if "event" in obj:
        check("zone_event", obj)
    elif "state" in obj:
        check("tag_status", obj)
    else:
        check("fix", obj)


def mqtt_kind(topic):
    """The kind of the message of a topic under a prefix; "" for one that is not JSON."""
    levels = topic.split("/")
    if len(levels) >= 4 and levels[-3] == "tags":
        return {"position": "fix", "status": "tag_status", "presence": "presence"}.get(
            levels[-1])
    if len(levels) >= 3 and levels[-1] == "config" and \
            levels[-3] in ("device_tracker", "sensor"):
        return "discovery_config"
    if levels[-1] == "discovery":
        return "discovery"
    if len(levels) >= 4 and levels[-3] == "zones" and levels[-1] == "events":
        return "zone_event"
    if levels[-1] in ("anchors", "stats", "site", "fixes"):
        return levels[-1]
    if levels[-1] == "status" or "raw" in levels[1:-1]:
        return ""
    return None


def check_mqtt(topic, payload):
    kind = mqtt_kind(topic)
    if kind is None:
        raise AssertionError("a message on a topic that no schema names: %s" % topic)
    if kind in ("presence", "discovery_config") and payload == b"":
        return                          # a retained one removed
    if kind == "":
        if topic.endswith("/status"):
            assert payload in (b"online", b"offline"), (topic, payload)
        return
    check(kind, json.loads(payload))


def check_feed(message):
    kind = message.get("type")
    if kind == "fixes":
        for fix in message["fixes"]:
            check("fix", fix)
    elif kind == "zone":
        check("zone_event", message)
    elif kind == "anchors":
        check("anchors", message)
    elif kind == "stats":
        check("stats", message["stats"])
    elif kind == "tag_status":
        check("tag_status", message)
    elif kind == "zones":
        check("zones", message["zones"])
    elif kind == "hello":
        if message["anchors"] is not None:
            check("anchors", message["anchors"])
        if message.get("site") is not None:
            check("site", message["site"])
        for fix in message["tags"]:
            check("fix", fix)
        for event in message["events"]:
            check("zone_event", event)
    else:
        raise AssertionError("a feed message of a type that no schema names: %r" % kind)


class Checked(object):
    """Checks the items of a list that only grows, each once: check(items) after each
    look at it."""

    def __init__(self, check_one):
        self.check_one = check_one
        self.done = 0

    def __call__(self, items):
        for item in items[self.done:]:
            self.check_one(item)
        self.done = max(self.done, len(items))
        return items


def same_fixes(records, fixes, source=None):
    """Whether the JSON fixes (parsed) are the fixes of pipeline.track, as fix_record writes
    them, but for the wall-clock time, the tag's name and kind (and the source, unless
    given)."""
    from vk_rtls.live import sinks

    def comparable(record):
        return dict((k, v) for k, v in record.items()
                    if k not in ("time", "name", "kind") and
                    (source is not None or k != "source"))
    return [comparable(r) for r in records] == \
        [comparable(sinks.fix_record(f, source or "")) for f in fixes]
