"""The omlox hub API of `vk-rtls serve --http`: the part of the omlox Hub API 2.0.0 that
a UWB locating system provides, beside our own REST API (vk_rtls.live.rest) on the
same server, under the same tokens.

    REST, JSON (the ids are UUIDs, but a provider's, which is its tag: 0x1A2B)
    GET    /v2/zones, /v2/zones/summary, /v2/zones/<id>
                           the site as one zone of type "uwb", its ground control
                           points those of the site file's [geo]
    GET    /v2/fences, /v2/fences/summary, /v2/fences/<id>
                           our zones as fences: a Polygon region in site metres
                           (crs "local", zone_id the site's zone)
    POST   /v2/fences      add a fence (201); PUT /v2/fences/<id> change its region
    DELETE /v2/fences/<id> (204), DELETE /v2/fences (all of them): as PUT and DELETE
                           /api/v1/zones/<name> do, through that same path
    GET    /v2/trackables, /v2/trackables/summary, /v2/trackables/<id>,
           /v2/trackables/<id>/location
                           the tags of the site file, each with its tag as provider
    GET    /v2/providers, /v2/providers/summary, /v2/providers/<id>,
           /v2/providers/locations, /v2/providers/<id>/location
                           every tag of the site file and every tag seen; the latest
                           Location of each (?crs=EPSG:4326 for longitude, latitude)

    WebSocket /v2/ws/socket: JSON messages {"event": ...}
    client: {"event": "subscribe", "topic": TOPIC, "params": {...}}
            {"event": "unsubscribe", "subscription_id": N}
    hub:    {"event": "subscribed", "topic": TOPIC, "subscription_id": N}
            {"event": "unsubscribed", "subscription_id": N}
            {"event": "message", "topic": TOPIC, "subscription_id": N, "payload": [...]}
            {"event": "error", "code": CODE, "description": "one line"}
    TOPIC   location_updates          payload: the Locations since the last message
            location_updates:geojson  the same as a GeoJSON FeatureCollection
            fence_events              payload: [one FenceEvent]
            fence_events:geojson      the same as a FeatureCollection (its geometry
                                      the point where the tag crossed)
    params  crs ("local", or "EPSG:4326" on a geo-referenced site), provider_id,
            and for fence events fence_id; a "token" is taken and ignored (the token
            goes with the connection, as for the map's feed)

A Location is the hub's view of one fix (sinks.fix_record): position a GeoJSON Point
[x, y, z] in site metres (z above the floor), source the site's zone id, provider_type
"uwb", provider_id the tag, timestamp_generated the fix's time (ISO 8601), crs, and
accuracy the fix's quality radius in metres.  A FenceEvent is a zone event
(sinks.event_record): event_type region_entry or region_exit, fence_id, provider_id,
trackable_id (for a tag of the site file), entry_time, and exit_time on an exit.

The rules it keeps:
- A fence's id is the UUID of its zone's name (uuid5), so it stays the same across
  restarts and for a zone of the site file; a fence cannot be renamed.  A fence's
  other omlox settings (timeout, extrusion, exit_delay...) are taken and not kept;
  the site's zone hysteresis is every fence's exit_tolerance.
- Changing fences needs an admin token (403 with a read token); a refused change (400
  with one line saying why, 404, 409) changes nothing.
- Locations go out in batches, every BATCH_S, as the map's fixes; a fence event goes
  out at once, after the locations before it.  Each client has the map's bounded
  queue (vk_rtls.live.web.Client): a slow reader loses the oldest messages, counted.
- A message the hub cannot take (not JSON, above MAX_MESSAGE bytes, binary, an unknown
  event or topic, bad params, too many subscriptions) is answered with an error event
  and counted (refused_messages); the client stays connected.
"""

import asyncio
import collections
import http
import json
import logging
import urllib.parse
import uuid

from .. import scene, wire, zones as zoning
from ..errors import InputError
from . import auth, rest, sinks, web

log = logging.getLogger("vk_rtls.serve")

PREFIX = "/v2/"
RESOURCES = ("zones", "fences", "trackables", "providers")
SOCKET_PATH = PREFIX + "ws/socket"
LOCAL = "local"
WGS84 = "EPSG:4326"
PROVIDER_TYPE = "uwb"
LOCATIONS = "location_updates"
FENCE_EVENTS = "fence_events"
GEOJSON = ":geojson"
TOPICS = (LOCATIONS, LOCATIONS + GEOJSON, FENCE_EVENTS, FENCE_EVENTS + GEOJSON)
PARAMS = {LOCATIONS: ("crs", "provider_id", "token"),
          FENCE_EVENTS: ("crs", "provider_id", "fence_id", "token")}
EVENT_TYPES = {zoning.ENTER: "region_entry", zoning.EXIT: "region_exit"}

BATCH_S = web.BATCH_S
MAX_MESSAGE = 4096           # bytes of a client's message
MAX_SUBSCRIPTIONS = 32       # of one client
MAX_PENDING = web.MAX_PENDING

# The error codes of the omlox WebSocket API
INVALID_MESSAGE = 10000
UNKNOWN_TOPIC = 10001
SUBSCRIPTION_FAILED = 10002
UNSUBSCRIBE_FAILED = 10003
NOT_AUTHORIZED = 10004

# The ids of the hub's objects are named in this namespace (uuid5).
NAMESPACE = uuid.UUID("cad378ad-3b19-4809-a8bd-f79353d81e34")


def object_id(kind, name):
    return str(uuid.uuid5(NAMESPACE, "%s:%s" % (kind, name)))


def fence_id(zone_name):
    return object_id("fence", zone_name)


def point(coordinates):
    return {"type": "Point", "coordinates": coordinates}


def feature_collection(records):
    """GeoJSON of records that each have a geometry: (geometry, properties) pairs."""
    return collections.OrderedDict([
        ("type", "FeatureCollection"),
        ("features", [collections.OrderedDict([("type", "Feature"), ("geometry", geometry),
                                               ("properties", properties)])
                      for geometry, properties in records])])


def hub_of(service):
    """The service's Hub, or None."""
    return next((s for s in service.sinks if isinstance(s, Hub)), None)


class Refused(Exception):
    """A request the hub does not take: (its HTTP status or omlox error code, one line)."""

    def __init__(self, code, why):
        Exception.__init__(self, why)
        self.code = code


class Subscription(object):
    def __init__(self, sid, topic, crs, provider, fence):
        self.id = sid
        self.topic = topic
        self.base = topic.split(":", 1)[0]
        self.geojson = topic.endswith(GEOJSON)
        self.crs = crs
        self.provider = provider         # a tag's address, or None for all
        self.fence = fence               # a fence's id, or None for all
        # the subscriptions of one key get the same payloads: made once for all of them
        self.key = (topic, crs, provider, fence)

    def wants(self, provider, fence=None):
        return (self.provider is None or self.provider == provider) and \
            (self.fence is None or self.fence == fence)


class Client(object):
    """One client of the hub's WebSocket: the map's bounded queue, its subscriptions."""

    def __init__(self, channel):
        self.queue = web.Client(channel)
        self.peer = channel.peer
        self.subscriptions = collections.OrderedDict()
        self.next_id = 1
        self.refused = 0

    def send(self, record):
        self.queue.put(json.dumps(record))

    def send_message(self, sub, payload_text):
        # the payload's text is shared by the clients with a subscription of its key
        self.queue.put('{"event": "message", "topic": "%s", "subscription_id": %d, '
                       '"payload": %s}' % (sub.topic, sub.id, payload_text))

    def send_error(self, code, why):
        self.refused += 1
        self.send(collections.OrderedDict([("event", "error"), ("code", code),
                                           ("description", why)]))


class Hub(sinks.Sink):
    """The omlox hub API (see the module's documentation): a sink for the fixes and
    zone events, and the answers of the map's server under PREFIX and SOCKET_PATH."""

    name = "omlox"

    # tags: the site's tag list (the trackables); geo: the site's
    # site_frame.GeoReference, or None; site_name: the site file's name, or None
    def __init__(self, tags, geo=None, site_name=None, batch_s=BATCH_S):
        self.tags = tags
        self.geo = geo
        self.site_name = site_name
        self.batch_s = batch_s
        self.zone_id = object_id("zone", site_name or "")
        self.api = None                  # the rest.Api whose zones are the fences
        self._latest = collections.OrderedDict()   # tag -> (its latest fix, its source)
        self._entered = {}               # (tag, zone name) -> the entry's time
        self._pending = []               # the fixes for the next batch, (fix, source)
        self._clients = set()
        self._batch_task = None
        self.sent = 0
        self.dropped_messages = 0
        self.dropped_fixes = 0
        self.refused_messages = 0
        self.clients_seen = 0

    def taken(self, api):
        """The answer function of each path prefix of the REST part, answering for the
        zones of api (a rest.Api) as fences."""
        self.api = api
        return dict((PREFIX + resource, self.answer) for resource in RESOURCES)

    async def start(self, service):
        self._batch_task = service.loop.create_task(self._send_batches())

    async def stop(self):
        if self._batch_task is not None:
            self._batch_task.cancel()
            await asyncio.wait([self._batch_task])
        self._flush()

    def counts(self):
        return {"clients": len(self._clients), "clients_seen": self.clients_seen,
                "sent": self.sent + sum(c.queue.sent for c in self._clients),
                "dropped_fixes": self.dropped_fixes,
                "dropped_messages": self.dropped_messages +
                sum(c.queue.dropped for c in self._clients),
                "refused_messages": self.refused_messages +
                sum(c.refused for c in self._clients)}

    # -- the sink interface

    def fix(self, fix, source):
        self._latest[fix.tag] = (fix, source)
        if not self._clients:
            return
        if len(self._pending) >= MAX_PENDING:
            self.dropped_fixes += 1
            return
        self._pending.append((fix, source))

    def zone_event(self, event):
        record = sinks.event_record(event, self.tags)
        key = (record["tag"], event.zone)
        if event.kind == zoning.ENTER:
            self._entered[key] = record["time"]
            entry_time = record["time"]
        else:
            entry_time = self._entered.pop(key, None)
        if not self._clients:
            return
        self._flush()
        self._send_fence_event(event, record, entry_time)

    # -- the objects

    def location(self, fix, source, crs=LOCAL):
        """The Location of a fix, its position in crs (LOCAL or WGS84)."""
        record = sinks.fix_record(fix, source, self.tags)
        x, y, z = record["x_m"], record["y_m"], record["z_m"]
        coordinates = [x, y, z]
        if crs == WGS84 and x is not None and y is not None:
            coordinates = list(self.geo.to_lonlat(x, y)) + [z]
        # a dict (in the order written, as json writes it): this runs for every fix
        location = {"position": point(coordinates), "source": self.zone_id,
                    "provider_type": PROVIDER_TYPE, "provider_id": record["tag"]}
        if record["time"] is not None:
            location["timestamp_generated"] = record["time"]
        location["crs"] = crs
        if record["quality"] is not None:
            location["accuracy"] = record["quality"]
        location["associated"] = self.tags.get(fix.tag) is not None
        location["elevation_ref"] = "floor"
        location["properties"] = {"anchors": record["anchors"], "input": source}
        return location

    def fence_event(self, event, record, entry_time):
        """The FenceEvent of a zone event (a vk_rtls.zones.Event) and its record
        (sinks.event_record)."""
        made = collections.OrderedDict([
            ("id", str(uuid.uuid4())), ("event_type", EVENT_TYPES[event.kind]),
            ("fence_id", fence_id(record["zone"])), ("provider_id", record["tag"])])
        if self.tags.get(event.tag) is not None:
            made["trackable_id"] = object_id("trackable", record["tag"])
        made["entry_time"] = entry_time
        if event.kind == zoning.EXIT:
            made["exit_time"] = record["time"]
        made["properties"] = {"zone": record["zone"]}
        return made

    def zone(self):
        gcps = []
        for (x, y), (lon, lat) in (self.geo.points if self.geo is not None else ()):
            gcps.append(collections.OrderedDict([("local", point([x, y])),
                                                 ("wgs84", point([lon, lat]))]))
        return collections.OrderedDict([
            ("id", self.zone_id), ("type", PROVIDER_TYPE),
            ("name", self.site_name or "site"), ("ground_control_points", gcps),
            ("incomplete_configuration", self.geo is None)])

    def fence(self, zone, hysteresis_m):
        ring = [[x, y] for x, y in zone.points]
        return collections.OrderedDict([
            ("id", fence_id(zone.name)), ("name", zone.name),
            ("region", collections.OrderedDict([("type", "Polygon"),
                                                ("coordinates", [ring + ring[:1]])])),
            ("crs", LOCAL), ("zone_id", self.zone_id), ("exit_tolerance", hysteresis_m)])

    def fences(self):
        zones = self.api.current_zones()
        return [self.fence(z, zones.hysteresis_m) for z in zones.zones]

    def trackables(self):
        found = []
        for info in self.tags:
            tag = wire.format_addr(info.addr)
            properties = dict(info.properties)
            if info.kind is not None:
                properties.setdefault("kind", info.kind)
            found.append(collections.OrderedDict([
                ("id", object_id("trackable", tag)), ("type", "omlox"),
                ("name", info.name or tag), ("location_providers", [tag]),
                ("properties", properties)]))
        return found

    def providers(self):
        addrs = [info.addr for info in self.tags]
        addrs += [addr for addr in self._latest if self.tags.get(addr) is None]
        found = []
        for addr in addrs:
            info = self.tags.get(addr)
            tag = wire.format_addr(addr)
            found.append(collections.OrderedDict([
                ("id", tag), ("type", PROVIDER_TYPE),
                ("name", info.name if info is not None and info.name else tag)]))
        return found

    def locations(self, crs):
        return [self.location(fix, source, crs) for fix, source in self._latest.values()]

    # -- REST

    def answer(self, request):
        """(status, content type, bytes) of a request under PREFIX (a plain_http.Request)."""
        target = request.target.split("?", 1)
        try:
            parts = [urllib.parse.unquote(p, errors="strict")
                     for p in target[0][len(PREFIX):].split("/")]
            if len(parts) > 1 and parts[-1] == "":         # a trailing slash
                parts.pop()
            query = urllib.parse.parse_qs(target[1] if len(target) > 1 else "")
            if parts[0] == "fences" and request.method not in ("GET", "HEAD"):
                return self.change_fence(request, parts[1:])
            if request.method not in ("GET", "HEAD"):
                return rest.not_allowed(("GET", ))
            return rest.json_answer(self.get(parts, query))
        except UnicodeDecodeError:
            return rest.refused(http.HTTPStatus.BAD_REQUEST, "the path is not UTF-8")
        except Refused as exc:
            return rest.refused(exc.code, str(exc))

    def get(self, parts, query):
        head, rest_of = parts[0], parts[1:]
        if head == "providers" and rest_of == ["locations"]:
            return self.locations(self.asked_crs(query))
        listed = {"zones": lambda: [self.zone()], "fences": self.fences,
                  "trackables": self.trackables, "providers": self.providers}.get(head)
        if listed is None:
            raise Refused(http.HTTPStatus.NOT_FOUND, "no such resource")
        found = listed()
        if not rest_of:
            return [item["id"] for item in found]
        if rest_of == ["summary"]:
            return found
        item = next((i for i in found if i["id"].lower() == rest_of[0].lower()), None)
        if item is None:
            raise Refused(http.HTTPStatus.NOT_FOUND, "no %s %s" % (head[:-1], rest_of[0][:80]))
        if len(rest_of) == 1:
            return item
        if rest_of[1:] == ["location"] and head in ("providers", "trackables"):
            return self.location_of(item, self.asked_crs(query))
        raise Refused(http.HTTPStatus.NOT_FOUND, "no such resource")

    def location_of(self, item, crs):
        tag = item["id"] if "location_providers" not in item else item["location_providers"][0]
        latest = self._latest.get(scene.parse_addr(tag, "provider"))
        if latest is None:
            raise Refused(http.HTTPStatus.NOT_FOUND, "no location of %s yet" % tag)
        return self.location(latest[0], latest[1], crs)

    def asked_crs(self, query):
        crs = query.get("crs", [LOCAL])[-1]
        fault = self.crs_fault(crs)
        if fault is not None:
            raise Refused(http.HTTPStatus.BAD_REQUEST, fault)
        return crs

    def crs_fault(self, crs):
        if crs == WGS84 and self.geo is None:
            return "the site has no geo-reference ([geo] in the site file): crs local only"
        if crs not in (LOCAL, WGS84):
            return "crs %s: expected local or EPSG:4326" % json.dumps(crs)[:40]
        return None

    def change_fence(self, request, rest_of):
        if request.role != auth.ADMIN:
            request.refuse("role", "refused a change of a fence with a read token")
            return rest.refused(http.HTTPStatus.FORBIDDEN, "changing fences needs an admin token")
        method, names = request.method, dict((fence_id(z.name), z.name)
                                             for z in self.api.current_zones().zones)
        if method == "POST" and not rest_of:
            return self.put_fence(None, request.body)
        if method == "DELETE" and not rest_of:
            # one change, so one save of the zones file (--save-zones), whole or not at all
            kept = self.api.current_zones()
            return self.api.replace(zoning.Zones([], kept.hysteresis_m)) or \
                (http.HTTPStatus.NO_CONTENT, rest.JSON, b"")
        if not rest_of or len(rest_of) > 1 or method not in ("PUT", "DELETE"):
            allowed = ("GET", "POST", "DELETE") if not rest_of else ("GET", "PUT", "DELETE")
            return rest.not_allowed(allowed)
        name = names.get(rest_of[0].lower())
        if name is None:
            raise Refused(http.HTTPStatus.NOT_FOUND, "no fence %s" % rest_of[0][:80])
        if method == "DELETE":
            return self.api.delete_zone(name)
        return self.put_fence(name, request.body)

    def put_fence(self, name, body):
        """Add (name None) or change a fence, through the REST API's PUT of a zone."""
        new = name is None
        ring, name = fence_zone(body, name, self.zone_id, self.geo)
        if new and name in set(z.name for z in self.api.current_zones().zones):
            raise Refused(http.HTTPStatus.CONFLICT, "a fence named %s exists already: PUT "
                          "/v2/fences/%s changes it" % (json.dumps(name)[:80], fence_id(name)))
        answer = self.api.put_zone(name, json.dumps(
            {"name": name, "polygon": ring}).encode("utf-8"))
        if answer[0] not in (http.HTTPStatus.OK, http.HTTPStatus.CREATED):
            return answer
        zones = self.api.current_zones()
        made = next(z for z in zones.zones if z.name == name)
        return rest.json_answer(self.fence(made, zones.hysteresis_m), answer[0])

    # -- the WebSocket

    async def serve_client(self, channel):
        client = Client(channel)
        self._clients.add(client)
        self.clients_seen += 1
        log.info("omlox client %s connected (%d now)", client.peer, len(self._clients))
        sender = asyncio.ensure_future(client.queue.send_all())
        reader = asyncio.ensure_future(channel.receive_all(
            lambda message: self.receive(client, message)))
        try:
            await asyncio.wait([sender, reader], return_when=asyncio.FIRST_COMPLETED)
        finally:
            self._clients.discard(client)
            self.sent += client.queue.sent
            self.dropped_messages += client.queue.dropped
            self.refused_messages += client.refused
            for task in (sender, reader):
                task.cancel()
            await asyncio.wait([sender, reader])
            log.info("omlox client %s gone (%d now%s)", client.peer, len(self._clients),
                     ", %d of its messages refused" % client.refused if client.refused else "")

    def receive(self, client, message):
        """Take one message of a client, or answer it with an error event."""
        try:
            obj = parse_message(message)
            event = obj.get("event")
            if event == "subscribe":
                self.subscribe(client, obj)
            elif event == "unsubscribe":
                self.unsubscribe(client, obj)
            elif event == "message":
                client.send_error(NOT_AUTHORIZED, "this hub takes no locations or events "
                                  "from its clients")
            else:
                client.send_error(INVALID_MESSAGE, "unknown event %s (expected subscribe or "
                                  "unsubscribe)" % json.dumps(event)[:40])
        except Refused as exc:
            client.send_error(exc.code, str(exc))
        except Exception as exc:      # a fault of ours: one line, and the client stays
            log.error("omlox client %s: internal error: %s: %s", client.peer,
                      type(exc).__name__, exc)
            client.send_error(INVALID_MESSAGE, "internal error")

    def subscribe(self, client, obj):
        topic = obj.get("topic")
        if topic not in TOPICS:
            raise Refused(UNKNOWN_TOPIC, "unknown topic %s (known: %s)"
                          % (json.dumps(topic)[:40], ", ".join(TOPICS)))
        base = topic.split(":", 1)[0]
        params = obj.get("params", {})
        if not isinstance(params, dict):
            raise Refused(SUBSCRIPTION_FAILED, "params must be an object")
        unknown = sorted(set(params) - set(PARAMS[base]))
        if unknown:
            raise Refused(SUBSCRIPTION_FAILED, "unknown params %s (known: %s)"
                          % (", ".join(json.dumps(u)[:40] for u in unknown[:4]),
                             ", ".join(p for p in PARAMS[base] if p != "token")))
        crs = params.get("crs", LOCAL)
        fault = self.crs_fault(crs)
        if fault is not None:
            raise Refused(SUBSCRIPTION_FAILED, fault)
        provider = params.get("provider_id")
        if provider is not None:
            try:
                provider = scene.parse_addr(provider, "provider_id")
            except InputError:
                raise Refused(SUBSCRIPTION_FAILED, "provider_id %s: expected a tag, such as "
                              "0x1A2B" % json.dumps(provider)[:40])
        fence = params.get("fence_id")
        if fence is not None and not isinstance(fence, str):
            raise Refused(SUBSCRIPTION_FAILED, "fence_id must be a text")
        if len(client.subscriptions) >= MAX_SUBSCRIPTIONS:
            raise Refused(SUBSCRIPTION_FAILED, "%d subscriptions already, the most a client "
                          "has" % MAX_SUBSCRIPTIONS)
        sid = client.next_id
        client.next_id += 1
        client.subscriptions[sid] = Subscription(sid, topic, crs, provider,
                                                 fence.lower() if fence else None)
        client.send(collections.OrderedDict([("event", "subscribed"), ("topic", topic),
                                             ("subscription_id", sid)]))

    def unsubscribe(self, client, obj):
        sid = obj.get("subscription_id")
        if not isinstance(sid, int) or isinstance(sid, bool) or \
                sid not in client.subscriptions:
            raise Refused(UNSUBSCRIBE_FAILED, "no subscription %s"
                          % json.dumps(sid)[:40])
        del client.subscriptions[sid]
        client.send(collections.OrderedDict([("event", "unsubscribed"),
                                             ("subscription_id", sid)]))

    # -- the feed

    async def _send_batches(self):
        while True:
            await asyncio.sleep(self.batch_s)
            self._flush()

    def _flush(self):
        if not self._pending:
            return
        pending, self._pending = self._pending, []
        made, texts = {}, {}         # crs -> the batch's Locations; Subscription.key -> text
        for client in self._clients:
            for sub in client.subscriptions.values():
                if sub.base != LOCATIONS:
                    continue
                if sub.key not in texts:
                    if sub.crs not in made:
                        made[sub.crs] = [self.location(f, s, sub.crs) for f, s in pending]
                    chosen = [loc for (f, _), loc in zip(pending, made[sub.crs])
                              if sub.wants(f.tag)]
                    texts[sub.key] = self._payload_text(sub, chosen) if chosen else None
                if texts[sub.key] is not None:
                    client.send_message(sub, texts[sub.key])

    def _send_fence_event(self, event, record, entry_time):
        made, texts = self.fence_event(event, record, entry_time), {}
        for client in self._clients:
            for sub in client.subscriptions.values():
                if sub.base == FENCE_EVENTS and sub.wants(event.tag, made["fence_id"]):
                    if sub.key not in texts:
                        texts[sub.key] = self._payload_text(sub, [made],
                                                            (record["x_m"], record["y_m"]))
                    client.send_message(sub, texts[sub.key])

    def _payload_text(self, sub, payload, where=None):
        """The JSON text of a message's payload for a subscription: Locations, or fence
        events that happened at where (x, y)."""
        if sub.geojson and where is None:
            payload = feature_collection(
                (loc["position"], dict((k, v) for k, v in loc.items() if k != "position"))
                for loc in payload)
        elif sub.geojson:
            x, y = where
            coordinates = list(self.geo.to_lonlat(x, y)) if sub.crs == WGS84 else [x, y]
            payload = feature_collection([(point(coordinates), dict(payload[0], crs=sub.crs))])
        return json.dumps(payload)


def parse_message(message):
    """The JSON object of a client's message; Refused (with an omlox error code) if not."""
    if isinstance(message, bytes):
        raise Refused(INVALID_MESSAGE, "a binary message: the hub takes JSON text")
    if len(message) > MAX_MESSAGE:
        raise Refused(INVALID_MESSAGE, "a message above %d bytes" % MAX_MESSAGE)
    try:
        obj = json.loads(message)
    except (ValueError, RecursionError) as exc:
        raise Refused(INVALID_MESSAGE, "not JSON: %s" % str(exc).splitlines()[0][:80])
    if not isinstance(obj, dict):
        raise Refused(INVALID_MESSAGE, "a message is a JSON object with an event")
    return obj


def fence_zone(body, name, zone_id, geo):
    """(its polygon, [[x, y], ...] in site metres, the zone's name) of a fence's body;
    name: the fence's zone's, None for a new fence.
    Refused with one line saying why the body cannot be a fence."""
    bad = http.HTTPStatus.BAD_REQUEST
    try:
        fence = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise Refused(bad, "the body is not JSON: %s" % str(exc).splitlines()[0])
    if not isinstance(fence, dict):
        raise Refused(bad, "the body must be a fence, a JSON object with a region")
    given = fence.get("name")
    if name is None:
        name = given if given is not None else "fence-" + uuid.uuid4().hex[:8]
        if not isinstance(name, str):
            raise Refused(bad, "the fence's name must be a text")
    elif given is not None and given != name:
        raise Refused(bad, "a fence keeps its name (%s): its id follows it"
                      % json.dumps(name)[:80])
    if fence.get("id") is not None and str(fence["id"]).lower() != fence_id(name):
        raise Refused(bad, "the id of a fence named %s is %s"
                      % (json.dumps(name)[:80], fence_id(name)))
    if fence.get("zone_id", zone_id) != zone_id:
        raise Refused(bad, "zone_id: the hub's only zone is %s" % zone_id)
    crs = fence.get("crs", LOCAL)
    if crs not in (LOCAL, WGS84) or (crs == WGS84 and geo is None):
        raise Refused(bad, "crs %s: expected local%s" % (
            json.dumps(crs)[:40], " or EPSG:4326" if geo is not None else
            " (the site has no geo-reference)"))
    ring = polygon_ring(fence.get("region"))
    if crs == WGS84:
        ring = [list(geo.to_site(lon, lat)) for lon, lat in ring]
    return ring, name


def polygon_ring(region):
    """The points of a GeoJSON Polygon without holes, its closing point left out."""
    bad = http.HTTPStatus.BAD_REQUEST
    if not isinstance(region, dict) or region.get("type") != "Polygon":
        raise Refused(bad, "the fence's region must be a GeoJSON Polygon (a Point with a "
                      "radius is not taken)")
    rings = region.get("coordinates")
    if not isinstance(rings, list) or len(rings) != 1 or not isinstance(rings[0], list):
        raise Refused(bad, "the region's coordinates must be one ring (no holes)")
    ring = []
    for p in rings[0]:
        if not isinstance(p, list) or len(p) not in (2, 3) or not all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in p):
            raise Refused(bad, "each point of the region must be [x, y] (or [x, y, z])")
        ring.append([p[0], p[1]])
    if len(ring) > 1 and ring[0] == ring[-1]:
        ring.pop()
    return ring
