"""The live map of `vk-rtls serve --http`: the page at / and its feed at /ws.

The page (vk_rtls/live/page: HTML, JavaScript, CSS, nothing from elsewhere) draws
what the feed sends.  Every WebSocket message is one JSON object with a "type":

    hello     first, to each client: the state so far (anchors, zones, floor plan, the
              site: its name, geo-reference and tag list,
              each tag's latest fix, the zones each tag is in, the latest events,
              the tags lost now)
    fixes     {"type": "fixes", "fixes": [FIX, ...]}: the fixes made since the last
              message, each FIX the object of a JSON line of serve's standard output
    zone      a zone event: the object of its JSON line plus "type"
    tag_status  a tag that became active or lost: the object of its JSON line
              (sinks.status_json) plus "type"
    anchors   a new anchor layout (the object of PREFIX/anchors plus "type")
    stats     {"type": "stats", "stats": {...}}: the service's counts
    zones     {"type": "zones", "zones": ZONES}: the zones changed (through the REST API)

Fixes go out in batches, every BATCH_S seconds: at 1,000 tags x 10 Hz one message a
batch for all clients instead of ten thousand a second for each.  A zone event, a tag
status or a new layout (or the stats) first sends the fixes that came before it, so a
client sees everything in the order the service made it.

Each client has a queue of at most CLIENT_QUEUE messages and CLIENT_QUEUE_BYTES
characters; a client that reads more slowly than the feed goes loses the oldest
(counted), and never holds up tracking.

The same server answers operations' /metrics, /healthz and /readyz (vk_rtls.live.metrics)
and the REST API under /api/v1/ (vk_rtls.live.rest), and the omlox hub API under /v2/
(vk_rtls.live.omlox).

Who may ask is websocket_server's to decide (its module's rules): a request is answered
only for a Host the server is known by, which besides its addresses and localhost are
the names of --http-host.
"""

import asyncio
import collections
import json
import logging
import os
import re

from .. import tags as tagging, wire, zones as zoning
from ..errors import InputError
from . import endpoints, liveness, metrics, rest, sinks, websocket_server

log = logging.getLogger("vk_rtls.serve")

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
PAGE_FILES = [("/", "index.html", "text/html; charset=utf-8"),
              ("/app.js", "app.js", "text/javascript; charset=utf-8"),
              ("/style.css", "style.css", "text/css; charset=utf-8")]
FLOORPLAN_PATH = "/floorplan.png"
MAX_FLOORPLAN_BYTES = 32 << 20
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

BATCH_S = 0.2
CLIENT_QUEUE = 64            # messages waiting for one client, at most
CLIENT_QUEUE_BYTES = 16 << 20   # and their characters, at most
MAX_PENDING = 200000         # fixes waiting for the next batch
RECENT_EVENTS = 100          # zone events a new client gets
MAX_CLIENTS = 100
TRAIL_S = 30.0
CLOSE_S = 2.0
LABEL = r"[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?"     # of a host name, between its dots
HOST_NAME = re.compile(r"^%s(\.%s)*$" % (LABEL, LABEL))


def parse_http(text):
    """--http [HOST]:PORT as (host, port); a missing HOST is 127.0.0.1, as for listen://."""
    try:
        spec = endpoints.parse_source("listen://" + text)
    except InputError:
        raise InputError("--http %r: expected [HOST]:PORT, such as 127.0.0.1:8080" % text)
    return spec.host, spec.port


def parse_host_names(names):
    """--http-host NAME (repeatable): the host names, besides its addresses and localhost,
    that the map is reached by."""
    for name in names:
        if not HOST_NAME.match(name):
            raise InputError("--http-host %r: expected a host name, such as map.example.com"
                             % name)
    return [name.lower() for name in names]


def is_loopback(host):
    return host == "localhost" or host == "::1" or host.startswith("127.")


def parse_extent(text):
    """--floorplan-extent X0,Y0,X1,Y1 in metres: the floor plan's lower left and upper
    right corners."""
    parts = text.split(",")
    try:
        values = [float(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != 4 or not all(v == v and abs(v) != float("inf") for v in values):
        raise InputError("--floorplan-extent %r: expected X0,Y0,X1,Y1 in metres" % text)
    x0, y0, x1, y1 = values
    if not (x1 > x0 and y1 > y0):
        raise InputError("--floorplan-extent %r: X1 must exceed X0 and Y1 exceed Y0" % text)
    return values


def read_floorplan(path):
    """The bytes of a PNG floor plan; InputError for a file that is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FLOORPLAN_BYTES + 1)
    except OSError as exc:
        raise InputError("cannot read the floor plan %s: %s" % (path, exc.strerror or exc))
    if not data.startswith(PNG_SIGNATURE):
        raise InputError("the floor plan %s is not a PNG file" % path)
    if len(data) > MAX_FLOORPLAN_BYTES:
        raise InputError("the floor plan %s is larger than %d MiB"
                         % (path, MAX_FLOORPLAN_BYTES >> 20))
    return data


def read_page():
    files = {}
    for url, name, content_type in PAGE_FILES:
        try:
            with open(os.path.join(PAGE_DIR, name), "rb") as f:
                files[url] = (content_type, f.read())
        except OSError as exc:
            raise InputError("the map's page is missing from the installation (%s): %s"
                             % (name, exc.strerror or exc))
    return files


def sinks_from_config(config):
    """The sinks of a checked serve configuration (vk_rtls.config.ServeConfig): the map's,
    then the zone events' (last: every sink has a fix before its events)."""
    from . import omlox, zone_events
    made = []
    if config.http_address is not None:
        host, port = config.http_address
        made.append(MapSink(host, port, config.zones, config.floorplan_png,
                            config.floorplan_extent if config.floorplan_png else None,
                            names=config.http_hosts, tags=config.tags,
                            site=config.site_record(), tokens=config.http_tokens,
                            tls=config.http_tls, zones_store=config.zones_store))
        made.append(omlox.Hub(config.tags, config.geo, config.name))
    zones = config.zones
    if zones is None and config.http_address is not None:       # the REST API may add some
        zones = zoning.Zones([], config.zone_hysteresis)
    if zones is not None:
        made.append(zone_events.ZoneEvents(zones))
    return made


class Client(object):
    """One WebSocket client: its bounded queue and the task that sends it."""

    def __init__(self, channel):
        self.channel = channel
        self.queue = collections.deque()
        self.ready = asyncio.Event()
        self.queued_bytes = 0
        self.sent = 0
        self.dropped = 0

    def put(self, message):
        queue = self.queue
        queue.append(message)
        self.queued_bytes += len(message)
        # the newest message always stays, however large
        while len(queue) > 1 and (len(queue) > CLIENT_QUEUE or
                                  self.queued_bytes > CLIENT_QUEUE_BYTES):
            self.queued_bytes -= len(queue.popleft())
            self.dropped += 1
        self.ready.set()

    async def send_all(self):
        while True:
            await self.ready.wait()
            self.ready.clear()
            while self.queue:
                message = self.queue.popleft()
                self.queued_bytes -= len(message)
                await self.channel.send(message)
                self.sent += 1


class MapSink(sinks.Sink):
    """The page and its WebSocket feed (see the module's documentation)."""

    name = "http"

    # zones: a vk_rtls.zones.Zones to draw; floorplan: the bytes of a PNG, drawn at
    # extent (x0, y0, x1, y1 in metres); names: the host names, besides its addresses and
    # localhost, that the map is reached by (websocket_server refuses any other)
    # tags: the site's tag list (names and kinds in the fixes); site: the site's record
    # (its name, geo-reference and tags) for the page and the clients that want it;
    # tokens: the auth.Tokens every client must show one of, or None; tls: the
    # ssl.SSLContext of HTTPS and WSS, or None; zones_store: the zones.ZonesFile the REST
    # API saves its changes to (--save-zones), or None
    def __init__(self, host, port, zones=None, floorplan=None, extent=None,
                 trail_s=TRAIL_S, batch_s=BATCH_S, names=(), tags=tagging.NO_TAGS, site=None,
                 tokens=None, tls=None, zones_store=None):
        self.host = host
        self.zones_store = zones_store
        self.tokens = tokens
        self.tls = tls
        self.tags = tags
        self.site = site
        self.port = port
        self.names = tuple(names)
        self.zones = zones
        self.floorplan = floorplan
        self.extent = extent
        self.trail_s = trail_s
        self.batch_s = batch_s
        self.server = None
        self.history = None                     # the REST API's history_api.HistoryApi
        self.url = None
        self._clients = set()
        self._pending = []
        self._latest = {}                       # tag -> its latest fix as JSON text
        self._inside = collections.defaultdict(set)   # tag -> names of its zones
        self._lost = set()                      # the tags lost now
        self._events = collections.deque(maxlen=RECENT_EVENTS)
        self._anchors = None
        self._batch_task = None
        self.sent = 0
        self.dropped_fixes = 0
        self.dropped_messages = 0
        self.clients_seen = 0

    async def start(self, service):
        files = read_page()
        if self.floorplan is not None:
            files[FLOORPLAN_PATH] = ("image/png", self.floorplan)
        from . import omlox
        api = rest.Api(service, self, self.zones_store)
        self.history = api.history
        taken, sockets = {rest.PREFIX: api.answer}, {}
        hub = omlox.hub_of(service)
        if hub is not None:
            taken.update(hub.taken(api))
            sockets[omlox.SOCKET_PATH] = hub.serve_client
        self.server = await websocket_server.start(self.host, self.port, self._serve_client,
                                                   files, "/ws", MAX_CLIENTS, self.names,
                                                   metrics.routes(service), taken,
                                                   self.tokens, self.tls, sockets)
        host = endpoints.reachable_host(self.host)
        host = "[%s]" % host if ":" in host else host
        secure = "s" if self.tls is not None else ""
        self.url = "http%s://%s:%d/" % (secure, host, self.server.port)
        log.info("live map at %s (feed at ws%s://%s:%d/ws)", self.url, secure, host,
                 self.server.port)
        metrics.log_if_off()
        if not is_loopback(self.host) and self.tokens is None:
            log.warning("the live map is open to the network at %s: anyone who reaches it "
                        "sees where the tags are", self.url)
        self._batch_task = service.loop.create_task(self._send_batches())

    # -- the sink interface

    def fix(self, fix, source):
        text = sinks.delivered_fix_json(fix, source, self.tags)
        self._latest[fix.tag] = text
        if not self._clients:
            return
        if len(self._pending) >= MAX_PENDING:
            self.dropped_fixes += 1
            return
        self._pending.append(text)

    def zone_event(self, event):
        record = sinks.event_record(event, self.tags)
        inside = self._inside[record["tag"]]
        if event.kind == zoning.ENTER:
            inside.add(event.zone)
        else:
            inside.discard(event.zone)
        self._events.append(record)
        self._flush()
        self._broadcast(json.dumps(dict(record, type="zone")))

    def tag_status(self, status):
        if status.state == liveness.LOST:
            self._lost.add(status.tag)
        else:
            self._lost.discard(status.tag)
        self._flush()
        text = sinks.status_json(status, self.tags)
        self._broadcast('{"type": "tag_status", ' + text[1:])

    def anchors(self, anchors):
        self._anchors = sinks.anchors_record(anchors)
        self._flush()
        self._broadcast(json.dumps(dict(self._anchors, type="anchors")))

    def stats(self, stats):
        self._flush()                   # the fixes it counts go first
        self._broadcast(json.dumps({"type": "stats", "stats": stats}, sort_keys=True))

    async def stop(self):
        if self._batch_task is not None:
            self._batch_task.cancel()
            await asyncio.wait([self._batch_task])
        if self.server is None:
            return
        self._flush()
        self.server.close()
        await websocket_server.close_all([c.channel for c in self._clients], CLOSE_S)
        try:
            await asyncio.wait_for(self.server.wait_closed(), CLOSE_S)
        except asyncio.TimeoutError:
            pass

    def counts(self):
        """refused: the requests the server refused; refused_KIND: of them, those of each
        kind (websocket_server.REFUSAL_KINDS: a foreign host, a foreign origin, a method,
        too many clients, ... too many history requests); with a store, history_waiting:
        the history requests that wait for the store now."""
        counts = {"clients": len(self._clients), "clients_seen": self.clients_seen,
                  "sent": self.sent + sum(c.sent for c in self._clients),
                  "dropped_fixes": self.dropped_fixes,
                  "dropped_messages": self.dropped_messages +
                  sum(c.dropped for c in self._clients),
                  "refused": self.server.refused if self.server else 0}
        for kind in websocket_server.REFUSAL_KINDS:
            counts["refused_" + kind] = self.server.refusals.counts[kind] if self.server else 0
        if self.history is not None:
            counts["history_waiting"] = self.history.waiting
        return counts

    def replace_zones(self, zones):
        """Draw zones (a vk_rtls.zones.Zones) from now on."""
        self.zones = zones
        names = set(z.name for z in zones.zones)
        for inside in self._inside.values():
            inside &= names
        self._flush()
        self._broadcast(json.dumps({"type": "zones", "zones": zones.as_record()}))

    def latest(self):
        """{tag: its latest fix as JSON text}, {tag: the names of its zones} and the set
        of the tags lost now."""
        return self._latest, self._inside, self._lost

    def anchors_record(self):
        """The latest anchor layout's record (sinks.anchors_record), or None before one."""
        return self._anchors

    # -- the feed

    def hello(self):
        floorplan = None
        if self.floorplan is not None:
            floorplan = {"url": FLOORPLAN_PATH, "extent": self.extent}
        head = json.dumps(collections.OrderedDict([
            ("type", "hello"), ("version", 1), ("trail_s", self.trail_s),
            ("anchors", self._anchors),
            ("zones", self.zones.as_record() if self.zones is not None else None),
            ("floorplan", floorplan),
            ("site", self.site),
            ("inside", dict((tag, sorted(names)) for tag, names in self._inside.items()
                            if names)),
            ("events", list(self._events)),
            ("lost", [wire.format_addr(tag) for tag in sorted(self._lost)])]))
        # the latest fixes are JSON text already: joined in, not parsed again
        return head[:-1] + ', "tags": [' + ", ".join(self._latest.values()) + "]}"

    def _flush(self):
        if self._pending:
            self._broadcast('{"type": "fixes", "fixes": [' + ", ".join(self._pending) + "]}")
            self._pending = []

    def _broadcast(self, message):
        for client in self._clients:
            client.put(message)

    async def _send_batches(self):
        while True:
            await asyncio.sleep(self.batch_s)
            self._flush()

    async def _serve_client(self, channel):
        client = Client(channel)
        client.put(self.hello())
        self._clients.add(client)
        self.clients_seen += 1
        log.info("map client %s connected (%d now)", channel.peer, len(self._clients))
        sender = asyncio.ensure_future(client.send_all())
        reader = asyncio.ensure_future(channel.drain_incoming())
        try:
            await asyncio.wait([sender, reader], return_when=asyncio.FIRST_COMPLETED)
        finally:
            self._clients.discard(client)
            self.sent += client.sent
            self.dropped_messages += client.dropped
            for task in (sender, reader):
                task.cancel()
            await asyncio.wait([sender, reader])
            if sender.done() and not sender.cancelled() and sender.exception() is not None:
                log.info("map client %s: %s", channel.peer, type(sender.exception()).__name__)
            log.info("map client %s gone (%d now)", channel.peer, len(self._clients))
