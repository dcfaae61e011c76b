"""The omlox hub API of serve --http through a client written from the omlox Hub API's
description: urllib for its REST part, the websockets client for /v2/ws/socket, the
walk's capture through a gateway connection, the JSON lines of the same run to hold
the hub to."""

import asyncio
import json
import socket
import threading
import urllib.error
import urllib.request

import pytest

from live_support import Serve, no_traceback, wait_until
from test_map_feed import port_in_log
from test_rest_access import ADMIN, READ, token_file
from test_serve import walk  # noqa: F401  (the capture fixture)
from vk_rtls import site_frame

websockets = pytest.importorskip("websockets")
from vk_rtls.live import websocket_server  # noqa: E402

pytestmark = pytest.mark.skipif(websocket_server.LIBRARY_REFUSES_METHODS,
                                reason="the hub's REST part needs websockets 13 or later")

GCPS = [((12.0, 4.0), (8.540580, 47.378160)), ((42.0, 4.0), (8.540977, 47.378160))]
SITE = """name = "Hall 3"
zone_hysteresis = 0.3
[geo]
fit = "rigid"
%s
[[tags]]
addr = "0x1A2B"
name = "Forklift 7"
kind = "forklift"
[[zones]]
name = "Gate"
points = [[12, 2], [16, 2], [16, 6], [12, 6]]
""" % "".join("[[geo.points]]\nsite = %s\nlonlat = %s\n" % (list(s), list(g)) for s, g in GCPS)

# On the walk's first leg, (4, 4) -> (26, 4), after Gate (12..16)
DOCK = {"name": "Dock", "region": {"type": "Polygon", "coordinates": [
    [[18, 2], [22, 2], [22, 6], [18, 6], [18, 2]]]}}


def rest(port, path, method="GET", body=None, token=None):
    """(status, the answer's JSON or text) of one request of the hub's REST part."""
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    headers = {"Authorization": "Bearer " + token} if token else {}
    req = urllib.request.Request("http://127.0.0.1:%d/v2/%s" % (port, path), data=body,
                                 method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=20) as answer:
            status, data = answer.status, answer.read()
    except urllib.error.HTTPError as exc:
        status, data = exc.code, exc.read()
    try:
        return status, json.loads(data)
    except ValueError:
        return status, data.decode()


class HubClient(object):
    """A client of the hub's WebSocket on a thread of its own: send() a message (a dict as
    JSON, text or bytes as they are), every message of the hub parsed in .messages."""

    def __init__(self, port, token=None):
        self.url = "ws://127.0.0.1:%d/v2/ws/socket" % port
        self.headers = {"Authorization": "Bearer " + token} if token else None
        self.messages = []
        self.error = None
        self.closed = threading.Event()
        self._outgoing = None
        self._connected = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._connected.wait(20)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._talk())
        self._loop.close()

    async def _talk(self):
        self._outgoing = asyncio.Queue()
        options = {"additional_headers": self.headers} if self.headers else {}
        try:
            async with websockets.connect(self.url, max_size=None, **options) as ws:
                self._connected.set()
                sending = asyncio.ensure_future(self._send_all(ws))
                try:
                    async for text in ws:
                        self.messages.append(json.loads(text))
                finally:
                    sending.cancel()
        except Exception as exc:          # the test looks at it
            self.error = exc
        finally:
            self._connected.set()
            self.closed.set()

    async def _send_all(self, ws):
        while True:
            message = await self._outgoing.get()
            if message is None:
                await ws.close()
                return
            await ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    def send(self, message):
        self._loop.call_soon_threadsafe(self._outgoing.put_nowait, message)

    def of(self, event):
        return [m for m in list(self.messages) if m["event"] == event]

    def payloads(self, subscription_id):
        """Every item of the messages of one subscription (a FeatureCollection's features)."""
        found = []
        for m in self.of("message"):
            if m["subscription_id"] == subscription_id:
                payload = m["payload"]
                found += payload["features"] if isinstance(payload, dict) else payload
        return found

    def subscribe(self, topic, params=None):
        """The id of a subscription the hub confirmed."""
        before = len(self.of("subscribed"))
        self.send(dict({"event": "subscribe", "topic": topic}, **(
            {"params": params} if params else {})))
        wait_until(lambda: len(self.of("subscribed")) > before, 10, "subscribed " + topic)
        confirmed = self.of("subscribed")[before]
        assert confirmed["topic"] == topic
        return confirmed["subscription_id"]

    def close(self):
        if not self.closed.is_set():
            self.send(None)
        self._thread.join(10)


@pytest.fixture
def hub(tmp_path):
    path = tmp_path / "site.toml"
    path.write_text(SITE)
    serve = Serve(["listen://127.0.0.1:0", "--site", str(path), "--http", "127.0.0.1:0"])
    try:
        gateway = port_in_log(serve, "listening on 127.0.0.1 port ")
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        yield {"serve": serve, "port": port, "gateway": gateway}
    finally:
        serve.close()


def the_one(port, resource):
    status, found = rest(port, resource + "/summary")
    assert status == 200 and len(found) == 1, found
    return found[0]


def test_a_subscriber_gets_every_fix_and_each_crossing_of_a_posted_fence(hub, walk):  # noqa: F811
    port = hub["port"]
    zone, trackable = the_one(port, "zones"), the_one(port, "trackables")
    assert zone["type"] == "uwb" and [
        (p["local"]["coordinates"], p["wgs84"]["coordinates"])
        for p in zone["ground_control_points"]] == [(list(s), list(g)) for s, g in GCPS]
    assert trackable["location_providers"] == ["0x1A2B"] and trackable["name"] == "Forklift 7"
    status, dock = rest(port, "fences", "POST", DOCK)
    assert status == 201 and dock["region"] == DOCK["region"] and dock["crs"] == "local"
    fences = dict((f["name"], f["id"]) for f in rest(port, "fences/summary")[1])
    assert sorted(fences) == ["Dock", "Gate"] and rest(port, "fences")[1] == list(fences.values())

    client = HubClient(port)
    local = client.subscribe("location_updates")
    geo = client.subscribe("location_updates:geojson", {"crs": "EPSG:4326"})
    events = client.subscribe("fence_events")
    dock_only = client.subscribe("fence_events:geojson", {"fence_id": fences["Dock"]})
    with socket.create_connection(("127.0.0.1", hub["gateway"])) as gateway:
        gateway.sendall(walk["data"])
    wait_until(lambda: len(client.payloads(geo)) >= 200, 30, "a location for every fix")
    lines = hub["serve"].json_fixes()
    status, latest = rest(port, "providers/locations")
    assert status == 200
    assert hub["serve"].stop() == 0
    client.close()

    fixes = [r for r in lines if "event" not in r]
    assert len(fixes) == 200
    locations = client.payloads(local)
    assert [(loc["provider_id"], loc["position"]["coordinates"], loc["timestamp_generated"],
             loc["accuracy"]) for loc in locations] == [
        (f["tag"], [f["x_m"], f["y_m"], f["z_m"]], f["time"], f["quality"]) for f in fixes]
    assert set((loc["provider_type"], loc["source"], loc["crs"]) for loc in locations) == {
        ("uwb", zone["id"], "local")}
    assert latest == [locations[-1]]

    reference = site_frame.GeoReference(GCPS)
    for feature, f in zip(client.payloads(geo), fixes):
        lon, lat = reference.to_lonlat(f["x_m"], f["y_m"])
        assert feature["geometry"]["coordinates"][:2] == pytest.approx([lon, lat], abs=1e-7)
        assert feature["properties"]["crs"] == "EPSG:4326"

    crossings = [r for r in lines if "event" in r]
    assert [(r["event"], r["zone"]) for r in crossings] == [
        ("enter", "Gate"), ("exit", "Gate"), ("enter", "Dock"), ("exit", "Dock")]
    got = client.payloads(events)
    assert [(e["event_type"], e["fence_id"], e["provider_id"], e["trackable_id"])
            for e in got] == [
        ({"enter": "region_entry", "exit": "region_exit"}[r["event"]], fences[r["zone"]],
         r["tag"], trackable["id"]) for r in crossings]
    assert [(e["entry_time"], e.get("exit_time")) for e in got] == [
        (crossings[0]["time"], None), (crossings[0]["time"], crossings[1]["time"]),
        (crossings[2]["time"], None), (crossings[2]["time"], crossings[3]["time"])]
    assert [f["properties"]["event_type"] for f in client.payloads(dock_only)] == [
        "region_entry", "region_exit"]
    assert client.error is None and client.of("error") == []


def test_fences_change_live_through_the_zones_of_the_rest_api(hub):
    port = hub["port"]
    status, dock = rest(port, "fences", "POST", DOCK)
    assert status == 201
    moved = {"region": {"type": "Polygon", "coordinates": [[[18, 8], [22, 8], [22, 12]]]}}
    status, changed = rest(port, "fences/" + dock["id"], "PUT", moved)
    assert status == 200 and changed["id"] == dock["id"]
    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/zones/Dock" % port) as answer:
        assert json.loads(answer.read())["polygon"] == [[18, 8], [22, 8], [22, 12]]
    assert rest(port, "fences", "POST", DOCK)[0] == 409
    assert rest(port, "fences/" + dock["id"], "DELETE")[0] == 204
    assert [f["name"] for f in rest(port, "fences/summary")[1]] == ["Gate"]
    assert rest(port, "fences/" + dock["id"])[0] == 404
    reference = site_frame.GeoReference(GCPS)
    ring = [list(reference.to_lonlat(x, y)) for x, y in DOCK["region"]["coordinates"][0]]
    status, dock = rest(port, "fences", "POST", {"name": "Dock", "crs": "EPSG:4326",
                                                 "region": {"type": "Polygon",
                                                            "coordinates": [ring]}})
    assert status == 201 and dock["crs"] == "local"
    assert rest(port, "fences", "DELETE")[0] == 204 and rest(port, "fences")[1] == []
    assert dock["region"]["coordinates"][0] == [[pytest.approx(x, abs=1e-6),
                                                 pytest.approx(y, abs=1e-6)]
                                                for x, y in DOCK["region"]["coordinates"][0]]


BOWTIE = [[0, 0], [4, 0], [0, 4], [2, 6], [0, 0]]      # its last edge crosses its second


def region(ring):
    return {"type": "Polygon", "coordinates": [ring]}


REFUSED = [
    # a body of POST /v2/fences (or of PUT to Gate's), and a word of the one line why
    (b"{not json", "not JSON"),
    (b"\xff\xfe", "not JSON"),
    ([1, 2], "JSON object"),
    ({"name": "Bow", "region": region(BOWTIE)}, "crosses itself"),
    ({"name": "Dot", "region": {"type": "Point", "coordinates": [1, 2]}, "radius": 3},
     "Polygon"),
    ({"name": "Holed", "region": {"type": "Polygon", "coordinates": [
        [[0, 0], [9, 0], [9, 9], [0, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]]}}, "no holes"),
    ({"name": "Flat", "region": region([[0, 0], [1, 1], [2, 2], [0, 0]])}, "area"),
    ({"name": "Far", "region": region([[0, 0], ["a", 0], [1, 1]])}, "[x, y]"),
    ({"name": "Else", "zone_id": "another", "region": region([[0, 0], [1, 0], [0, 1]])},
     "zone_id"),
    ({"name": "Geo", "crs": "EPSG:3857", "region": region([[0, 0], [1, 0], [0, 1]])},
     "crs"),
    ({"name": "x/" * 40, "region": region([[0, 0], [1, 0], [0, 1]])}, "name"),
    ({"name": "Renamed", "region": region([[0, 0], [1, 0], [0, 1]])}, "keeps its name"),
]


def test_a_refused_fence_is_a_400_with_one_line_and_changes_nothing(hub):
    port = hub["port"]
    gate = the_one(port, "fences")
    for body, why in REFUSED:
        target = ("fences/" + gate["id"], "PUT") if why == "keeps its name" else \
            ("fences", "POST")
        status, text = rest(port, target[0], target[1], body)
        assert status == 400 and why in text and len(text.strip().splitlines()) == 1, \
            (body, text)
    assert rest(port, "fences/summary")[1] == [gate]
    assert rest(port, "fences/" + "0" * 36, "DELETE")[0] == 404
    assert rest(port, "trackables", "POST", {})[0] == 405
    assert rest(port, "nothing")[0] == 404
    assert rest(port, "providers/locations?crs=EPSG:3857")[0] == 400


def test_the_hubs_tokens_are_those_of_the_rest_api(tmp_path):
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0",
                   "--http-token-file", token_file(tmp_path)])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        fence = {"name": "Dock", "region": DOCK["region"]}
        asked = [("fences", "GET", None, 401), ("fences", "GET", READ, 200),
                 ("fences", "POST", READ, 403), ("fences", "POST", None, 401),
                 ("fences", "POST", ADMIN, 201), ("providers/locations", "GET", READ, 200),
                 ("providers/locations?crs=EPSG:4326", "GET", READ, 400)]   # no [geo]
        assert [rest(port, path, method, fence if method == "POST" else None, token)[0]
                for path, method, token, _ in asked] == [s for *_, s in asked]
        refused = HubClient(port)
        refused.closed.wait(10)
        assert getattr(getattr(refused.error, "response", None), "status_code", None) == 401
        reader = HubClient(port, READ)
        assert reader.subscribe("fence_events") == 1
        reader.close()
        assert serve.stop() == 0
        assert READ not in serve.stderr() and ADMIN not in serve.stderr()
    finally:
        serve.close()


JUNK = [
    # a message of a client, and the omlox error code of its answer
    ("{not json", 10000),
    (b"\x00binary", 10000),
    ('{"event": "subscribe", "topic": "location_updates", "pad": "%s"}' % ("x" * 5000),
     10000),
    ("[1, 2, 3]", 10000),
    ("[" * 4000, 10000),
    ({"event": "dance"}, 10000),
    ({"topic": "location_updates"}, 10000),
    ({"event": "subscribe", "topic": "collision_events"}, 10001),
    ({"event": "subscribe", "topic": ["location_updates"]}, 10001),
    ({"event": "subscribe", "topic": "location_updates", "params": "crs"}, 10002),
    ({"event": "subscribe", "topic": "location_updates", "params": {"crs": "EPSG:3857"}},
     10002),
    ({"event": "subscribe", "topic": "location_updates", "params": {"provider_id": "zz"}},
     10002),
    ({"event": "subscribe", "topic": "location_updates", "params": {"colour": "red"}}, 10002),
    ({"event": "unsubscribe", "subscription_id": 99}, 10003),
    ({"event": "unsubscribe", "subscription_id": [1]}, 10003),
    ({"event": "message", "topic": "location_updates", "payload": []}, 10004),
]


def test_junk_messages_are_answered_with_an_error_each_and_counted(hub):
    port = hub["port"]
    client = HubClient(port)
    for message, _ in JUNK:
        client.send(message)
    wait_until(lambda: len(client.of("error")) >= len(JUNK), 10, "an error for each",
               lambda: "%s %s\n%s" % (client.messages, client.error, hub["serve"].stderr()))
    errors = client.of("error")
    assert [e["code"] for e in errors] == [code for _, code in JUNK]
    assert all(e["description"] and "\n" not in e["description"] for e in errors)
    sid = client.subscribe("location_updates", {"crs": "EPSG:4326", "provider_id": "0x1A2B"})
    client.send({"event": "unsubscribe", "subscription_id": sid})
    wait_until(lambda: client.of("unsubscribed"), 10, "unsubscribed")
    assert client.of("unsubscribed")[0]["subscription_id"] == sid
    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/stats" % port) as answer:
        counts = json.loads(answer.read())["sinks"]["omlox"]
    assert counts["refused_messages"] == len(JUNK) and counts["clients"] == 1
    client.send("x" * (websocket_server.MAX_INCOMING + 1))     # the library closes it
    assert client.closed.wait(10)
    assert HubClient(port).subscribe("fence_events") == 1
    assert hub["serve"].stop() == 0
    assert no_traceback(hub["serve"].stderr())
