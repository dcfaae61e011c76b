"""The REST API of serve --http through its command line and real clients: urllib for
the requests, the map's feed and Mosquitto for what a zone change reaches, raw sockets
for the requests no client library would send."""

import json
import socket
import urllib.error
import urllib.request

import pytest

from live_support import Serve, Subscriber, wait_until
from map_support import FeedClient
from test_map_feed import CROSSING, port_in_log, zones_file  # noqa: F401  (a fixture)
from test_serve import broker, walk  # noqa: F401  (fixtures)

pytest.importorskip("websockets")
from vk_rtls.live import websocket_server  # noqa: E402

pytestmark = pytest.mark.skipif(websocket_server.LIBRARY_REFUSES_METHODS,
                                reason="the REST API needs websockets 13 or later")

# Across the walk's first leg, (4, 4) -> (26, 4), after Gate (12..16)
DOCK = {"name": "Dock", "polygon": [[18, 2], [22, 2], [22, 6], [18, 6]]}
BOWTIE = [[0, 0], [4, 0], [0, 4], [2, 6]]        # its last edge crosses its second


def request(port, path, method="GET", body=None, headers=None):
    """(status, body) of one request; a body that is not bytes goes as JSON."""
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/api/v1/%s" % (port, path), data=body,
                                 method=method, headers=dict(headers or {}))
    try:
        with urllib.request.urlopen(req, timeout=20) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


def get_json(port, path):
    status, body = request(port, path)
    assert status == 200, body
    return json.loads(body)


def raw_request(port, data):
    """The status line of the answer to the bytes data, sent as they are."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        return s.makefile("rb").readline().decode("latin-1")


@pytest.fixture
def api(zones_file):  # noqa: F811
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", zones_file])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        yield {"serve": serve, "port": port}
    finally:
        serve.close()


def test_a_zone_changed_live_reaches_events_mqtt_and_the_map(walk, broker, tmp_path):  # noqa: F811
    path = tmp_path / "zones.json"
    path.write_text(json.dumps(CROSSING))
    subscriber = Subscriber(broker.port, "vk/zones/#")
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", str(path),
                   "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port])
    try:
        gateway_port = port_in_log(serve, "listening on 127.0.0.1 port ")
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        feed = FeedClient(port)
        wait_until(lambda: feed.of_type("hello"), 10, "the hello")
        assert request(port, "zones/Dock", "PUT", DOCK)[0] == 201
        assert request(port, "zones/Gate", "DELETE")[0] == 204
        assert get_json(port, "zones")["zones"] == [DOCK]
        wait_until(lambda: len(feed.of_type("zones")) == 2, 10, "the map's zones")
        assert feed.of_type("zones")[-1]["zones"]["zones"] == [DOCK]
        with socket.create_connection(("127.0.0.1", gateway_port)) as gateway:
            gateway.sendall(walk["data"])
        wait_until(lambda: len(get_json(port, "tags")["tags"]) == 1 and
                   get_json(port, "anchors") is not None, 20, "the tag and the anchors")
        wait_until(lambda: len(subscriber.payloads("vk/zones/Dock/events")) == 2, 20,
                   "Dock's enter and exit on MQTT")
        tag = get_json(port, "tags")["tags"][0]
        assert tag["fix"]["tag"] == tag["tag"] and tag["status"] == "active"
        assert set(tag) >= {"name", "kind", "zones"}
        assert get_json(port, "tags/" + tag["tag"]) == tag
        assert get_json(port, "stats")["sinks"]["zones"]["events"] == 2
        assert serve.stop() == 0
        events = [line for line in serve.json_fixes() if "event" in line]
        assert [(e["event"], e["zone"]) for e in events] == [("enter", "Dock"),
                                                             ("exit", "Dock")]
        assert [e["zone"] for e in feed.of_type("zone")] == ["Dock", "Dock"]
        assert not subscriber.payloads("vk/zones/Gate")
        feed.close()
    finally:
        subscriber.close()
        serve.close()


REFUSED = [
    ("PUT", "zones/Dock", b"{\"name\": \"Dock\", ", 400, "not JSON"),
    ("PUT", "zones/Dock", {"name": "Dock", "polygon": BOWTIE}, 400, "crosses itself"),
    ("PUT", "zones/Dock", {"name": "Other", "polygon": DOCK["polygon"]}, 400, "not the path's"),
    ("PUT", "zones/Dock", {"name": "Dock", "polygon": [[0, 0], [1, "a"], [0, 1]]}, 400,
     "not a finite number"),
    ("PUT", "zones/Gate", [1, 2], 400, "needs a 'name' and a 'polygon'"),
    ("PUT", "zones/Dock", b"[" * 100000, 400, "not JSON"),
    ("PUT", "zones/Dock", b" " * (300 << 10), 413, "body above"),
    ("DELETE", "zones/Nowhere", None, 404, "no zone"),
    ("POST", "zones", DOCK, 405, "not allowed"),
    ("GET", "nothing", None, 404, "no such"),
]


@pytest.mark.parametrize("method, path, body, status, why", REFUSED)
def test_a_refused_request_says_why_and_changes_nothing(api, method, path, body, status, why):
    port = api["port"]
    before = get_json(port, "zones")
    got, text = request(port, path, method, body)
    assert (got, why) == (status, why) and why in text.decode()
    assert text.count(b"\n") == 1
    assert get_json(port, "zones") == before


ALLOWED = [
    ("POST", "tags", "GET, HEAD"),
    ("PUT", "tags/0x1A2B", "GET, HEAD"),
    ("DELETE", "anchors", "GET, HEAD"),
    ("PATCH", "zones", "GET, HEAD"),
    ("POST", "zones/Gate", "GET, HEAD, PUT, DELETE"),
    ("PUT", "stats", "GET, HEAD"),
    ("DELETE", "openapi.json", "GET, HEAD"),
    ("POST", "history/range", "GET, HEAD"),
    ("POST", "nothing", None),                  # no such resource: a 404, no methods
]


@pytest.mark.parametrize("method, path, allow", ALLOWED)
def test_a_method_a_path_does_not_allow_is_a_405_that_names_those_it_does(api, method, path,
                                                                          allow):
    req = urllib.request.Request("http://127.0.0.1:%d/api/v1/%s" % (api["port"], path),
                                 data=b"{}", method=method)
    with pytest.raises(urllib.error.HTTPError) as caught:
        urllib.request.urlopen(req, timeout=20)
    assert (caught.value.code, caught.value.headers.get("Allow")) == \
        (405 if allow else 404, allow)


def test_hostile_clients_are_refused_counted_and_the_api_goes_on(api):
    port = api["port"]
    hostile = [
        (b"PUT /api/v1/zones/Dock HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", "411"),
        (b"GET /api/v1/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * (20 << 10) +
         b"\r\n\r\n", "431"),
        (b"GET /api/v1/tags HTTP/1.1\r\nHost: evil.example\r\n\r\n", "421"),
        (b"PUT /api/v1/zones/Dock HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example"
         b"\r\nContent-Length: 2\r\n\r\n{}", "403"),
        (b"GET /api/v1/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", "400"),
    ]
    slow = socket.create_connection(("127.0.0.1", port))    # half a head, and no more
    slow.sendall(b"PUT /api/v1/zones/Dock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")
    try:
        for _ in range(20):
            for data, status in hostile:
                assert raw_request(port, data).split()[1] == status
        assert get_json(port, "zones")["zones"][0]["name"] == "Gate"
        http = get_json(port, "stats")["sinks"]["http"]
        assert http["refused_request"] == 60 and http["refused_host"] == 20
        assert http["refused_origin"] == 20
    finally:
        slow.close()
    assert "Traceback" not in api["serve"].stderr()


def test_saved_zones_outlive_serve_and_a_save_that_fails_changes_nothing(tmp_path):
    folder = tmp_path / "conf"
    folder.mkdir()
    path = folder / "zones.json"        # in centimetres, with a key of its own
    path.write_text(json.dumps({"unit": "cm", "note": "kept", "hysteresis_m": 30, "zones": [
        {"name": "Gate", "polygon": [[1200, 200], [1600, 200], [1600, 600], [1200, 600]]}]}))
    path.chmod(0o640)
    args = ["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", str(path),
            "--save-zones"]
    serve = Serve(args)
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        assert request(port, "zones/Dock", "PUT", DOCK)[0] == 201
        assert request(port, "zones/Gate", "DELETE")[0] == 204
        saved = json.loads(path.read_text())
        assert saved == {"unit": "cm", "note": "kept", "hysteresis_m": 30, "zones": [
            {"name": "Dock", "polygon": [[1800, 200], [2200, 200], [2200, 600], [1800, 600]]}]}
        assert path.stat().st_mode & 0o777 == 0o640
        assert sorted(p.name for p in folder.iterdir()) == ["zones.json"]
        folder.rename(tmp_path / "away")            # the folder is gone: no write can be
        status, text = request(port, "zones/Yard", "PUT", dict(DOCK, name="Yard"))
        assert status == 500 and text.count(b"\n") == 1 and b"nothing changed" in text
        assert get_json(port, "zones")["zones"] == [DOCK]
        assert serve.stderr().count("cannot write the zones file") == 1
        (tmp_path / "away").rename(folder)
        assert serve.stop() == 0
    finally:
        serve.close()
    serve = Serve(args)
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        assert get_json(port, "zones") == {"hysteresis_m": 0.3, "zones": [DOCK]}
    finally:
        serve.close()
