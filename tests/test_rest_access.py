"""Who may ask the map's server: tokens (--http-token-file), the refusal to serve beyond
loopback without them, and HTTPS and WSS (--http-cert, --http-key), through serve's
command line, urllib and the websockets client."""

import json
import os
import ssl
import urllib.error
import urllib.request

import pytest

from live_support import Serve, no_traceback
from support import run_coroutine
from vk_rtls.live import websocket_server
from test_map_feed import CROSSING, port_in_log
from test_toolkit_cli import run

websockets = pytest.importorskip("websockets")

READ = "read-" + "r" * 24
ADMIN = "admin-" + "a" * 24
DOCK = {"name": "Dock", "polygon": [[18, 2], [22, 2], [22, 6], [18, 6]]}


def token_file(folder, mode=0o600):
    path = os.path.join(str(folder), "tokens")
    with open(path, "w") as f:
        f.write("# the map's readers and its admin\nread %s\n\nadmin %s\n" % (READ, ADMIN))
    os.chmod(path, mode)
    return path


def call(url, method="GET", token=None, body=None, context=None):
    headers = {"Authorization": "Bearer " + token} if token else {}
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=20, context=context) as answer:
            return answer.status
    except urllib.error.HTTPError as exc:
        return exc.code


def feed_hello(url, protocols=(), headers=None, context=None):
    """The type of the feed's first message, or the status that refused the client."""
    async def first():
        options = {"subprotocols": list(protocols)} if protocols else {}
        if headers:
            options["additional_headers"] = headers
        if context is not None:
            options["ssl"] = context
        try:
            async with websockets.connect(url, **options) as ws:
                return json.loads(await ws.recv())["type"]
        except websockets.exceptions.InvalidStatus as exc:
            return exc.response.status_code
    return run_coroutine(first())


@pytest.fixture
def guarded(tmp_path):
    zones = tmp_path / "zones.json"
    zones.write_text(json.dumps(CROSSING))
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", str(zones),
                   "--http-token-file", token_file(tmp_path)])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        yield serve, "127.0.0.1:%d" % port
    finally:
        serve.close()


ASKED = [
    # path, method, token, body: status
    ("/api/v1/tags", "GET", None, None, 401),
    ("/api/v1/tags", "GET", "read-" + "x" * 24, None, 401),
    ("/api/v1/tags", "GET", READ[:-1], None, 401),
    ("/api/v1/tags", "GET", READ, None, 200),
    ("/api/v1/zones/Dock", "PUT", READ, DOCK, 403),
    ("/api/v1/zones/Gate", "DELETE", READ, None, 403),
    ("/api/v1/zones/Dock", "PUT", None, DOCK, 401),
    ("/api/v1/zones/Dock", "PUT", ADMIN, DOCK, 201),
    ("/metrics", "GET", None, None, 401),
    ("/readyz", "GET", READ, None, 503),       # let in: not ready, without anchors
    ("/healthz", "GET", None, None, 200),
    ("/", "GET", None, None, 200),             # the page, which asks for the token
]


@pytest.mark.skipif(websocket_server.LIBRARY_REFUSES_METHODS,
                    reason="the REST API needs websockets 13 or later")
def test_every_request_needs_its_token_and_a_change_an_admins(guarded):
    serve, at = guarded
    got = [call("http://" + at + path, method, token, body)
           for path, method, token, body, _ in ASKED]
    assert got == [status for *_, status in ASKED]
    ws = "ws://%s/ws" % at
    assert feed_hello(ws) == 401
    assert feed_hello(ws, ["vk-rtls", "vk-rtls.bearer." + ADMIN[:-1] + "b"]) == 401
    assert feed_hello(ws, ["vk-rtls", "vk-rtls.bearer." + READ]) == "hello"
    assert feed_hello(ws, headers={"Authorization": "Bearer " + READ}) == "hello"
    zones = json.loads(urllib.request.urlopen(urllib.request.Request(
        "http://%s/api/v1/zones" % at, headers={"Authorization": "Bearer " + READ})).read())
    assert [z["name"] for z in zones["zones"]] == ["Gate", "Dock"]
    with urllib.request.urlopen(urllib.request.Request(
            "http://%s/api/v1/stats" % at, headers={"Authorization": "Bearer " + READ})) as a:
        counts = json.loads(a.read())["sinks"]["http"]
    assert (counts["refused_token"], counts["refused_role"]) == (7, 2)
    assert serve.stop() == 0
    log = serve.stderr()
    assert READ not in log and ADMIN not in log and READ[:-1] not in log
    assert no_traceback(log)


@pytest.mark.parametrize("args, fault", [
    (["--http", "0.0.0.0:0"], "without tokens"),
    (["--http", "127.0.0.1:0", "--http-token-file", "%(loose)s"], "chmod 600"),
    (["--http", "127.0.0.1:0", "--http-cert", "%(tokens)s"], "both --http-cert"),
    (["--http-open"], "give --http too"),
])
def test_serve_refuses_to_start_open_or_with_a_loose_token_file(tmp_path, capsys, args, fault):
    names = {"loose": token_file(tmp_path / "..", 0o644), "tokens": token_file(tmp_path)}
    status, _, err = run(["serve", "listen://127.0.0.1:0"] + [a % names for a in args], capsys)
    assert status != 0 and fault in err and len(err.strip().splitlines()) == 1, err
    assert READ not in err


@pytest.mark.skipif(websocket_server.LIBRARY_REFUSES_METHODS,
                    reason="the REST API needs websockets 13 or later")
def test_https_and_wss_with_the_sites_certificate(tmp_path, server_cert):
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0",
                   "--http-cert", server_cert["cert"], "--http-key", server_cert["key"],
                   "--http-token-file", token_file(tmp_path)])
    try:
        port = port_in_log(serve, "live map at https://127.0.0.1:")
        context = ssl.create_default_context(cafile=server_cert["ca"])
        at = "127.0.0.1:%d" % port
        assert call("https://%s/api/v1/tags" % at, token=READ, context=context) == 200
        assert call("https://%s/api/v1/tags" % at, context=context) == 401
        assert feed_hello("wss://%s/ws" % at, ["vk-rtls", "vk-rtls.bearer." + READ],
                          context=context) == "hello"
        with pytest.raises((urllib.error.URLError, ConnectionError)):    # plain HTTP: no
            urllib.request.urlopen("http://%s/healthz" % at, timeout=20)
    finally:
        serve.close()
