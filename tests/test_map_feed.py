"""The live map's feed without a browser: serve --http --zones through its command line,
a WebSocket client of the test's own, and the JSON lines of the same run."""

import ipaddress
import json
import socket
import struct
import time
import zlib

import pytest

from live_support import Serve, free_port, no_traceback, wait_until
from map_support import FeedClient, handshake_status
from test_serve import walk  # noqa: F401  (the capture fixture)
from test_toolkit_cli import run
from vk_rtls.live import endpoints

pytest.importorskip("websockets")

# Across the first leg of the built-in walk (4, 4) -> (26, 4): one enter, one exit.
CROSSING = {"hysteresis_m": 0.3,
            "zones": [{"name": "Gate", "polygon": [[12, 2], [16, 2], [16, 6], [12, 6]]}]}


def port_in_log(serve, words):
    serve.wait_for_log(words)
    return int(serve.stderr().split(words)[1].split()[0].split("/")[0])


@pytest.fixture
def zones_file(tmp_path):
    path = tmp_path / "zones.json"
    path.write_text(json.dumps(CROSSING))
    return str(path)


@pytest.fixture
def served(walk, zones_file):  # noqa: F811
    """serve listen:// --http --zones, a feed client connected before any byte, and the
    walk's capture pushed through the gateway connection; the client, serve and the
    late client that connected after the walk are given."""
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", zones_file, "-v"])
    try:
        gateway_port = port_in_log(serve, "listening on 127.0.0.1 port ")
        http_port = port_in_log(serve, "live map at http://127.0.0.1:")
        client = FeedClient(http_port)
        wait_until(lambda: client.of_type("hello"), 10, "the hello")
        with socket.create_connection(("127.0.0.1", gateway_port)) as gateway:
            gateway.sendall(walk["data"])
        wait_until(lambda: len(client.fixes()) >= 200, 20, "200 fixes on the feed")
        late = FeedClient(http_port)
        wait_until(lambda: late.of_type("hello"), 10, "the late client's hello")
        assert serve.stop() == 0
        client.close()
        late.close()
        yield {"client": client, "late": late, "serve": serve, "port": http_port}
    finally:
        serve.close()


def test_the_feed_carries_the_json_lines(served):
    """Fixes and zone events on the WebSocket are the JSON lines of standard output, in
    the same order; the layout comes before the first fix."""
    lines = served["serve"].json_fixes()
    client = served["client"]
    feed = []
    for m in client.messages:
        if m["type"] == "fixes":
            feed += m["fixes"]
        elif m["type"] == "zone":
            feed.append(dict((k, v) for k, v in m.items() if k != "type"))
    assert feed == lines
    events = [(r["event"], r["zone"], r["tag"]) for r in lines if "event" in r]
    assert events == [("enter", "Gate", "0x1A2B"), ("exit", "Gate", "0x1A2B")]
    kinds = [m["type"] for m in client.messages]
    assert kinds[0] == "hello" and kinds.index("anchors") < kinds.index("fixes")
    hello = client.messages[0]
    assert hello["zones"]["zones"][0]["name"] == "Gate" and hello["tags"] == []
    log = served["serve"].stderr()
    assert no_traceback(log)
    assert "map client" in log and "TEXT '" not in log, "-v: debug lines, not a trace of frames"


def test_a_late_client_gets_the_state_so_far(served):
    hello = served["late"].messages[0]
    fixes = [r for r in served["serve"].json_fixes() if "event" not in r]
    assert hello["type"] == "hello" and hello["tags"] == [fixes[-1]]
    assert [(e["event"], e["zone"]) for e in hello["events"]] == [("enter", "Gate"),
                                                                  ("exit", "Gate")]
    assert hello["inside"] == {}
    assert [a["addr"] for a in hello["anchors"]["anchors"]][:2] == ["0x0A00", "0x0A01"]


def png(width=2, height=2):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                            0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


EXCHANGE_S = 20.0        # an answer that takes longer is a fault (a WebSocket left open)


def exchange(port, request, half_close=False, head_only=False):
    """What the server answers to the bytes of request, written in one send (then the
    sending side shut when half_close), read to the close (or to the end of the answer's
    head when head_only), for at most EXCHANGE_S."""
    deadline = time.monotonic() + EXCHANGE_S
    with socket.create_connection(("127.0.0.1", port), EXCHANGE_S) as s:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while not (head_only and b"\r\n\r\n" in data) and time.monotonic() < deadline:
            part = s.recv(65536)
            if not part:
                break
            data += part
    return data


def parse_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode("latin-1"), body


def http_get(port, path, headers=""):
    return parse_answer(exchange(port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                                        "Connection: close\r\n\r\n"
                                        % (path, port, headers)).encode()))


def test_pages_files_floor_plan_and_refusals(tmp_path):
    """The page's files and the floor plan are served, nothing else; a browser page of
    another site is refused the feed."""
    plan = tmp_path / "plan.png"
    plan.write_bytes(png())
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--floorplan", str(plan),
                   "--floorplan-extent=-1,-1,31,21"])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        status, head, body = http_get(port, "/")
        assert status == 200 and b"<canvas" in body and "text/html" in head
        assert "Content-Security-Policy: default-src 'self'" in head
        assert http_get(port, "/app.js")[0] == 200 and http_get(port, "/style.css")[0] == 200
        status, head, body = http_get(port, "/floorplan.png")
        assert status == 200 and body == png() and "image/png" in head
        for path in ("/../setup.cfg", "/page/index.html", "/etc/passwd", "/index.html"):
            assert http_get(port, path)[0] == 404, path
        hello = FeedClient(port, origin="http://127.0.0.1:%d" % port)
        wait_until(lambda: hello.of_type("hello"), 10, "the hello")
        hello.close()
        assert hello.messages[0]["floorplan"] == {"url": "/floorplan.png",
                                                  "extent": [-1.0, -1.0, 31.0, 21.0]}
        foreign = FeedClient(port, origin="http://evil.example")
        foreign.done.wait(10)
        assert handshake_status(foreign.error) == 403
        assert serve.stop() == 0
        err = serve.stderr()
        assert "refused a WebSocket client of another site" in err
        # answered GETs are no failure to log (websockets 13 logs them with a traceback)
        assert no_traceback(err) and "handshake failed" not in err, err
    finally:
        serve.close()


UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
GET = "GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n"
NAMED = "map.example:{port}"             # by the name of --http-host
REBOUND = "attacker.example:{port}"      # the attacker's name, resolving to 127.0.0.1
METHODS = ["POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH", "CONNECT", "PROPFIND",
           "X" * 40]


def upgrade(origin=None):
    """The headers of a WebSocket handshake, with a browser's Origin when given."""
    return UPGRADE + ("Origin: %s\r\n" % origin if origin else "")


def refused_method():
    from vk_rtls.live import websocket_server
    return 400 if websocket_server.LIBRARY_REFUSES_METHODS else 405


def method_status(method):
    from vk_rtls.live import websocket_server
    return 200 if method in websocket_server.ALLOWED_METHODS else refused_method()


@pytest.fixture(scope="module")
def attacked():
    """One serve --http --http-host map.example for the attacks, and its map's port."""
    pytest.importorskip("websockets")
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--http-host",
                   "Map.Example"])
    try:
        yield serve, port_in_log(serve, "live map at http://127.0.0.1:")
    finally:
        serve.stop()


# (what, the bytes sent in one send with {port} and {here} filled in, shut the sending
# side after them, the status of the one answer, a part of its body)
ATTACKS = [
    ("the page", GET % ("/", "{here}", ""), False, 200, b"<canvas"),
    ("the page by its --http-host name", GET % ("/", NAMED, ""), False, 200, b"<canvas"),
    ("two GETs in one send", GET % ("/app.js", "{here}", "") + GET % ("/", "{here}", ""),
     False, 200, b""),
    ("an upgrade, then a GET in one send",
     GET % ("/ws", "{here}", upgrade()) + GET % ("/", "{here}", ""), False, 101, b""),
    ("a GET, then a half close", GET % ("/", "{here}", ""), True, 200, b"<canvas"),
    ("a POST with a body", "POST / HTTP/1.1\r\nHost: {here}\r\nContent-Length: 5\r\n\r\n"
     "x=1&y", False, refused_method(), b""),
    ("the feed from the page", GET % ("/ws", "{here}", upgrade("http://{here}")), False,
     101, b""),
    ("the feed by the --http-host name", GET % ("/ws", NAMED, upgrade("http://" + NAMED)),
     False, 101, b""),
    ("DNS rebinding: the feed", GET % ("/ws", REBOUND, upgrade("http://" + REBOUND)), False,
     421, b""),
    ("DNS rebinding: the page", GET % ("/", REBOUND, ""), False, 421, b""),
    ("a program with a foreign Host", GET % ("/ws", REBOUND, upgrade()), False, 421, b""),
    ("no Host", "GET / HTTP/1.0\r\n\r\n", False, 400, b""),
    ("two Hosts", GET % ("/", "{here}", "Host: %s\r\n" % REBOUND), False, 400, b""),
] + [("method %s" % m[:10], GET.replace("GET", m, 1) % ("/", "{here}", ""), False,
      method_status(m), b"") for m in METHODS + ["HEAD"]]


@pytest.mark.parametrize("what, request_text, half_close, status, body", ATTACKS,
                         ids=[a[0] for a in ATTACKS])
def test_crafted_requests_get_one_clean_answer(attacked, what, request_text, half_close,
                                               status, body):
    """Each crafted request gets one answer (with Connection: close) or a WebSocket, and no
    error or traceback in serve's log."""
    from vk_rtls.live import websocket_server
    serve, port = attacked
    request = request_text.replace("{here}", "127.0.0.1:{port}").replace("{port}", str(port))
    data = exchange(port, request.encode(), half_close, head_only=status == 101)
    assert data.count(b"HTTP/1.1 ") == 1, data[:300]
    got, head, got_body = parse_answer(data)
    if status == 421:
        status = websocket_server.MISDIRECTED.value     # 403 on CPython 3.6
    assert got == status, head
    assert body in got_body
    if status == 405:
        assert "\r\nAllow: %s\r\n" % ", ".join(websocket_server.ALLOWED_METHODS) in head + "\r\n"
    if request.startswith("HEAD") and status == 200:
        assert got_body == b"" and int(head.split("Content-Length: ")[1].split()[0]) > 100
    if status != 101:
        assert "Connection: close" in head
    assert http_get(port, "/")[0] == 200       # and the server goes on
    err = serve.stderr()
    assert no_traceback(err) and " ERROR " not in err and "internal error" not in err, err


def test_refusals_are_counted_and_logged_once():
    """Any client can send refused requests without limit: they are counted by kind (in
    the summary, as on PREFIX/stats) and logged as one line per kind."""
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0"])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        here, rebound = "127.0.0.1:%d" % port, REBOUND.format(port=port)
        attacks = [GET % ("/ws", rebound, upgrade("http://" + rebound)),
                   GET % ("/ws", here, upgrade("http://evil.example")),
                   "DELETE / HTTP/1.1\r\nHost: %s\r\n\r\n" % here]
        for request in attacks:
            for _ in range(20):
                assert parse_answer(exchange(port, request.encode()))[0] >= 400, request
        assert serve.stop() == 0
        err = serve.stderr()
    finally:
        serve.close()
    from vk_rtls.live import websocket_server
    counts = dict(kv.split() for kv in err.split("  http: ")[1].splitlines()[0].split(", "))
    assert counts["refused_host"] == "20" and counts["refused_origin"] == "20"
    # the older websockets refuses other methods itself, before the server sees them
    methods = 0 if websocket_server.LIBRARY_REFUSES_METHODS else 20
    assert counts["refused_method"] == str(methods) and counts["refused_busy"] == "0"
    assert counts["refused"] == str(40 + methods)
    lines = err.splitlines()
    for words, n in [("refused a request for host 'attacker.example", 1),
                     ("refused a WebSocket client of another site", 1),
                     ("refused a request of method 'DELETE'", 1 if methods else 0)]:
        assert sum(words in line for line in lines) == n, err
    assert no_traceback(err) and " ERROR " not in err, err


@pytest.mark.parametrize("args, message", [
    (["--http", "localhost"], "expected [HOST]:PORT"),
    (["--http", "127.0.0.1:%(busy)d"], "cannot listen"),
    (["--floorplan", "%(png)s", "--floorplan-extent", "0,0,1,1"], "give --http too"),
    (["--http", ":0", "--floorplan", "%(png)s"], "needs both --floorplan"),
    (["--http", ":0", "--floorplan", "%(png)s", "--floorplan-extent", "0,0,1"],
     "expected X0,Y0,X1,Y1"),
    (["--http", ":0", "--floorplan", "%(png)s", "--floorplan-extent", "5,0,1,1"],
     "X1 must exceed X0"),
    (["--http", ":0", "--floorplan", "%(zones)s", "--floorplan-extent", "0,0,1,1"],
     "is not a PNG file"),
    (["--http", ":0", "--floorplan", "/no/plan.png", "--floorplan-extent", "0,0,1,1"],
     "cannot read the floor plan /no/plan.png"),
    (["--http", ":0", "--http-host", "map.example:8080"], "expected a host name"),
    (["--http", ":0", "--http-host", "map example"], "expected a host name"),
    (["--http-host", "map.example"], "give --http too"),
    (["--zones", "/no/zones.json"], "cannot read zones file /no/zones.json"),
    (["--zones", "%(png)s"], "is not valid JSON"),
])
def test_bad_map_arguments_are_one_line_errors(args, message, tmp_path, zones_file, busy_port,
                                               capsys):
    plan = tmp_path / "plan.png"
    plan.write_bytes(png())
    args = [a % {"busy": busy_port, "png": plan, "zones": zones_file} for a in args]
    status, out, err = run(["serve", "udp://127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)] +
                           args, capsys)
    assert status == 2, err
    assert err.count("\n") == 1 and err.startswith("vk-rtls") and message in err, err


@pytest.mark.parametrize("args, message", [
    (["--http", "127.0.0.1:0"], "--http goes with --live"),
    (["--live", "--plot", "x.png"], "not --live"),
    (["--live", "--http", "nowhere"], "expected [HOST]:PORT"),
])
def test_demo_live_arguments(args, message, capsys):
    status, _, err = run(["demo"] + args, capsys)
    assert status == 2 and message in err and err.count("\n") == 1, err


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "127.0.0.1", "::1", "192.0.2.7"])
def test_the_map_is_shown_at_an_address_a_browser_opens(host):
    """--http on every interface (0.0.0.0, ::) shows one of this machine's addresses,
    which a browser can open; any other host is shown as given."""
    if ":" in host and not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    shown = endpoints.reachable_host(host)
    address = ipaddress.ip_address(shown)
    assert not address.is_unspecified, shown
    if not ipaddress.ip_address(host).is_unspecified:
        assert shown == host
        return
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as own:
        own.bind((shown, 0))                # an address of this machine's: nothing listens


HERE = "127.0.0.1:8080"


@pytest.mark.parametrize("path, headers, status", [
    ("/", {"Host": HERE}, 200),
    ("/app.js?v=1", {"Host": HERE}, 200),
    ("/favicon.ico", {"Host": HERE}, 404),
    ("/ws", {"Host": HERE}, None),                           # a program: no Origin
    ("/ws", {"Origin": "http://127.0.0.1:8080", "Host": HERE}, None),
    ("/ws", {"Origin": "http://LOCALHOST:8080", "Host": "localhost:8080"}, None),
    ("/ws", {"Origin": "http://[::1]:8080", "Host": "[::1]:8080"}, None),
    ("/ws", {"Origin": "http://192.0.2.7:8080", "Host": "192.0.2.7:8080"}, None),  # by address
    ("/ws", {"Origin": "http://map.example:8080", "Host": "Map.Example:8080"}, None),  # a name
    ("/ws", {"Origin": "https://map.example", "Host": "map.example"}, None),  # behind TLS
    ("/ws", {"Origin": "http://127.0.0.1:9999", "Host": HERE}, 403),
    ("/ws", {"Origin": "http://127.0.0.1", "Host": HERE}, 403),     # port 80
    ("/ws", {"Origin": "https://evil.example", "Host": HERE}, 403),
    ("/ws", {"Origin": "ws://127.0.0.1:8080", "Host": HERE}, 403),
    ("/ws", {"Origin": "http://[::1", "Host": HERE}, 403),
    ("/ws", {"Origin": "null", "Host": HERE}, 403),          # a sandboxed or file page
    ("/ws", [("Host", HERE), ("Origin", "http://127.0.0.1:8080"),
             ("Origin", "https://evil.example")], 403),
    # DNS rebinding: a name of the attacker's that resolves to this machine
    ("/ws", {"Origin": "http://attacker.example:8080", "Host": "attacker.example:8080"}, 421),
    ("/ws", {"Host": "attacker.example:8080"}, 421),
    ("/", {"Host": "attacker.example:8080"}, 421),
    ("/", {"Host": "127.0.0.1.attacker.example:8080"}, 421),
    ("/", {"Host": "localhost.attacker.example"}, 421),
    ("/ws", {"Origin": "http://127.0.0.1:8080"}, 400),       # no Host
    ("/", [("Host", HERE), ("Host", "attacker.example:8080")], 400),
    ("/", {"Host": "attacker.example@127.0.0.1:8080"}, 400),
    ("/", {"Host": "127.0.0.1:99999"}, 400),
    ("/", {"Host": ""}, 400),
])
def test_what_the_server_answers(path, headers, status):
    """Only a Host the server is known by (an address, localhost, a name it was given) and
    only its own pages' Origin; each refusal counted by its kind."""
    from websockets.datastructures import Headers
    from vk_rtls.live import websocket_server
    server = websocket_server.Server({"/": ("text/html", b"<html>"),
                                      "/app.js": ("text/javascript", b"")}, "/ws", None, 2,
                                     names=["map.example"])
    pairs = headers.items() if isinstance(headers, dict) else headers
    answer = server.answer(path, Headers(pairs))
    kind = {400: "host", 421: "host", 403: "origin"}.get(status)
    if status == 421:
        status = websocket_server.MISDIRECTED.value     # 403 on CPython 3.6
    assert (answer[0].value if answer else None) == status
    assert [k for k, n in server.refusals.counts.items() if n] == ([kind] if kind else [])


def test_too_many_clients_are_refused():
    from vk_rtls.live import websocket_server
    server = websocket_server.Server({}, "/ws", None, 2)
    server.clients = 2
    assert server.answer("/ws", {"Host": HERE})[0].value == 503 and server.refused == 1
    assert server.refusals.counts["busy"] == 1


def test_a_slow_client_loses_its_oldest_messages():
    """The queue of a client that does not read is bounded in messages and in bytes."""
    import asyncio
    from vk_rtls.live import web
    loop = asyncio.new_event_loop()          # a client lives on the service's loop
    asyncio.set_event_loop(loop)
    try:
        client = web.Client(channel=None)
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    for i in range(web.CLIENT_QUEUE + 10):
        client.put("m%d" % i)
    assert len(client.queue) == web.CLIENT_QUEUE and client.dropped == 10
    assert client.queue[0] == "m10"
    big = "x" * (web.CLIENT_QUEUE_BYTES // 3)
    for _ in range(4):
        client.put(big)
    assert list(client.queue) == [big] * 3 and client.queued_bytes == 3 * len(big)
    huge = "y" * (web.CLIENT_QUEUE_BYTES + 1)
    client.put(huge)
    assert list(client.queue) == [huge]              # the newest stays, whatever its size
