"""The REST API of `vk-rtls serve --http`, JSON under /api/v1/ (its OpenAPI document:
openapi.json beside this module, served at /api/v1/openapi.json):

    GET    tags            {"tags": [TAG, ...]}: every tag of the site file and every
                           tag seen, TAG {"tag", "name", "kind", "status": "active",
                           "lost" or null (never heard), "fix": FIX or null,
                           "zones": [the names of the zones it is in]}
    GET    tags/<tag>      one TAG (<tag> as in the fixes, such as 0x1A2B)
    GET    anchors         the anchor layout (as PREFIX/anchors), or null before one
    GET    zones           the zones (as a zones file: hysteresis_m and zones)
    PUT    zones/<name>    add or change a zone: the body is one entry of a zones file,
                           {"name": <name>, "polygon": [[x, y], ...]} in metres
    DELETE zones/<name>    remove a zone
    GET    stats           the service's counts (as PREFIX/stats)
    GET    history/...     with --store: what the store holds (vk_rtls.live.history_api)

A zone changed here changes at once for the zone events (and so MQTT) and the map;
the site file stays as it is.  With --save-zones the zones file is written first (a
vk_rtls.zones.ZonesFile): a write that fails is a 500 that changes nothing.  With tokens
(vk_rtls.live.auth), a change needs an admin token: a read token gets 403.  A request
that is refused (400 with one line saying why: bad JSON, a polygon that crosses
itself...) changes nothing.  A method a path does not take is a 405 whose Allow header
names those it does (allowed_methods).
"""

import collections
import http
import json
import logging
import os
import urllib.parse

from .. import wire, zones as zoning
from ..errors import InputError
from ..store import writer
from . import auth, history_api, liveness, plain_http, zone_events

PREFIX = "/api/v1/"
JSON = "application/json"
log = logging.getLogger("vk_rtls.serve")
OPENAPI_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openapi.json")


def json_answer(obj, status=http.HTTPStatus.OK):
    return status, JSON, json.dumps(obj).encode("utf-8")


def refused(status, why):
    return plain_http.plain(status, why)


READ = ("GET", "HEAD")
CHANGE = READ + ("PUT", "DELETE")
READABLE = ("tags", "anchors", "zones", "stats", "openapi.json")


def allowed_methods(head, name):
    """The methods a path (its first level and the rest) allows; None where there is no
    such resource."""
    if head == "history":
        return READ                     # its paths are the history API's (history_api)
    if name:
        return CHANGE if head == "zones" else READ if head == "tags" else None
    return READ if head in READABLE else None


def not_allowed(allowed):
    """A 405, with the Allow header that names the methods the path allows (RFC 9110)."""
    return refused(http.HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed here (allowed: "
                   "%s)" % ", ".join(allowed)) + ([("Allow", ", ".join(allowed))], )


class Api(object):
    """The API's answers, from the service and its map sink (vk_rtls.live.web.MapSink)."""

    # zones_store: the zones.ZonesFile that changes are saved to first, or None
    def __init__(self, service, map_sink, zones_store=None):
        self.service = service
        self.map = map_sink
        self.zones_store = zones_store
        self.zone_events = next((s for s in service.sinks
                                 if isinstance(s, zone_events.ZoneEvents)), None)
        self._openapi = None
        store = next((s for s in service.sinks if isinstance(s, writer.StoreSink)), None)
        self.history = history_api.HistoryApi(store.url, map_sink.tags) if store else None

    def answer(self, request):
        """(status, content type, bytes) of one request (a plain_http.Request)."""
        method, body = request.method, request.body
        path = request.target.split("?", 1)[0][len(PREFIX):]
        head, _, name = path.partition("/")
        try:
            name = urllib.parse.unquote(name, errors="strict")
        except UnicodeDecodeError:
            return refused(http.HTTPStatus.BAD_REQUEST, "the path is not UTF-8")
        allowed = allowed_methods(head, name)
        if allowed is None:
            return refused(http.HTTPStatus.NOT_FOUND, "no such resource")
        if method not in allowed:
            return not_allowed(allowed)
        if head == "zones" and name:
            if method in ("PUT", "DELETE") and request.role != auth.ADMIN:
                request.refuse("role", "refused a change of a zone with a read token")
                return refused(http.HTTPStatus.FORBIDDEN, "changing zones needs an admin token")
            return self.zone(method, name, body)
        if head == "history":
            if self.history is None:
                return refused(http.HTTPStatus.NOT_FOUND, "this serve keeps no history "
                               "(give it --store)")
            return self.history.answer(name, request.target.partition("?")[2],
                                       request.refuse)
        if head == "tags" and name:
            return self.tag(name)
        get = {"tags": self.tags, "anchors": self.anchors, "zones": self.zones,
               "stats": self.stats, "openapi.json": self.openapi}[head]
        return get()

    # -- reading

    def tag_records(self):
        latest, inside, lost = self.map.latest()
        records = collections.OrderedDict()
        for info in self.map.tags:
            records[info.addr] = self._tag_record(info.addr, None, inside, lost)
        for addr, text in latest.items():
            records[addr] = self._tag_record(addr, json.loads(text), inside, lost)
        return records

    def _tag_record(self, addr, fix, inside, lost):
        info = self.map.tags.get(addr)
        tag = wire.format_addr(addr)
        status = liveness.LOST if addr in lost else liveness.ACTIVE if fix else None
        return collections.OrderedDict([
            ("tag", tag), ("name", info.name if info else None),
            ("kind", info.kind if info else None), ("status", status), ("fix", fix),
            ("zones", sorted(inside.get(tag, ())))])

    def tags(self):
        return json_answer({"tags": list(self.tag_records().values())})

    def tag(self, name):
        for record in self.tag_records().values():
            if record["tag"].lower() == name.lower():
                return json_answer(record)
        return refused(http.HTTPStatus.NOT_FOUND, "no tag %s" % name[:40])

    def anchors(self):
        return json_answer(self.map.anchors_record())

    def zones(self):
        return json_answer(self.current_zones().as_record())

    def stats(self):
        return json_answer(self.service.stats())

    def openapi(self):
        if self._openapi is None:
            with open(OPENAPI_PATH, "rb") as f:
                self._openapi = f.read()
        return http.HTTPStatus.OK, JSON, self._openapi

    # -- changing the zones

    def current_zones(self):
        if self.zone_events is not None:
            return self.zone_events.zones
        return zoning.Zones([])

    def zone(self, method, name, body):
        if method == "GET" or method == "HEAD":
            found = [z for z in self.current_zones().zones if z.name == name]
            if not found:
                return refused(http.HTTPStatus.NOT_FOUND, "no zone %s" % name[:80])
            return json_answer(found[0].as_record())
        if method == "PUT":
            return self.put_zone(name, body)
        return self.delete_zone(name)

    def put_zone(self, name, body):
        try:
            zone = parse_zone_body(name, body)
        except InputError as exc:
            return refused(http.HTTPStatus.BAD_REQUEST, str(exc))
        current = self.current_zones()
        kept = [z for z in current.zones if z.name != name]
        created = len(kept) == len(current.zones)
        if created and len(kept) >= zoning.MAX_ZONES:
            return refused(http.HTTPStatus.BAD_REQUEST,
                           "the site has %d zones already, the most it takes" % len(kept))
        zones = [zone if z.name == name else z for z in current.zones]
        if created:
            zones.append(zone)
        failed = self.replace(zoning.Zones(zones, current.hysteresis_m))
        if failed is not None:
            return failed
        return json_answer(zone.as_record(), http.HTTPStatus.CREATED if created else
                           http.HTTPStatus.OK)

    def delete_zone(self, name):
        current = self.current_zones()
        kept = [z for z in current.zones if z.name != name]
        if len(kept) == len(current.zones):
            return refused(http.HTTPStatus.NOT_FOUND, "no zone %s" % name[:80])
        return self.replace(zoning.Zones(kept, current.hysteresis_m)) or \
            (http.HTTPStatus.NO_CONTENT, JSON, b"")

    def replace(self, zones):
        """Watch and draw zones from now on, saved first where they are saved: None, or
        the answer of a save that failed (then nothing changed)."""
        if self.zone_events is None:
            raise RuntimeError("the service watches no zones")
        if self.zones_store is not None:
            try:
                self.zones_store.save(zones)
            except InputError as exc:
                log.error("%s; the zones stay as they were", exc)
                return refused(http.HTTPStatus.INTERNAL_SERVER_ERROR, "the zones file cannot "
                               "be written (the log says why); nothing changed")
        self.zone_events.replace(zones)
        self.map.replace_zones(zones)


def parse_zone_body(name, body):
    """The zone of a PUT's body; InputError with one line saying why not."""
    fault = zoning.name_fault(name)
    if fault is not None:
        raise InputError("the zone's path: %s" % fault)
    try:
        item = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise InputError("the body is not JSON: %s" % str(exc).splitlines()[0])
    if isinstance(item, dict) and item.get("name", name) != name:
        raise InputError("the body's name %s is not the path's %s"
                         % (json.dumps(item["name"])[:80], json.dumps(name)[:80]))
    if isinstance(item, dict) and "name" not in item:
        item = dict(item, name=name)
    zone = zoning.parse_zone(item, "the body")
    edges = zoning.crossing(zone)
    if edges is not None:
        raise InputError("the zone's polygon crosses itself (edges %d and %d)" % edges)
    return zone
