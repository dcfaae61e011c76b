"""What operations asks of serve --http, through the real server: /metrics scraped and
parsed with prometheus_client's own parser, /healthz and /readyz, and crafted requests
for them."""

import concurrent.futures
import os
import socket
import urllib.error
import urllib.request

import pytest

from live_support import Serve, no_traceback, wait_until
from support import subprocess_env
from test_map_feed import GET, REBOUND, exchange, parse_answer, port_in_log, refused_method
from test_serve import broker, walk  # noqa: F401  (the fixtures)

pytest.importorskip("websockets")
parser = pytest.importorskip("prometheus_client.parser")


def get(port, path):
    """(status, body) of GET path, through urllib."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=20) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode()


def scrape(port):
    """{(sample name, label value or None): value} of one scrape of /metrics."""
    status, text = get(port, "/metrics")
    assert status == 200, text
    samples = {}
    for family in parser.text_string_to_metric_families(text):
        for sample in family.samples:
            labels = list(sample.labels.values())     # one at most: le, source, sink...
            samples[(sample.name, labels[0] if labels else None)] = sample.value
    return samples


def summary_counts(err, line_start):
    """{name: number} of the summary line that starts with line_start, its counts written
    as "N name" (sources) or "name N" (the others)."""
    line = [l for l in err.splitlines() if l.startswith(line_start)][-1]
    counts = {}
    for part in line[len(line_start):].split(", "):
        words = part.split()
        if words[0].isdigit():
            counts[" ".join(words[1:])] = int(words[0])
        else:
            counts[words[0]] = int(words[1])
    return counts


def test_the_metrics_are_the_stats_and_readiness_follows_the_service(walk, broker):  # noqa: F811
    """Before its gateway and anchors serve is not ready, and says why; after the walk it
    is, and every counter of a scrape is the count serve's summary reports."""
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--no-json",
                   "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port])
    try:
        gateway_port = port_in_log(serve, "listening on 127.0.0.1 port ")
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        serve.wait_for_log(": connected")
        assert get(port, "/healthz") == (200, "ok\n")
        assert get(port, "/readyz") == (503, "not ready: source listen://127.0.0.1:0 not "
                                             "connected; no anchors yet\n")
        with socket.create_connection(("127.0.0.1", gateway_port)) as gateway:
            gateway.sendall(walk["data"])
            wait_until(lambda: scrape(port)[("vk_rtls_fixes_total", None)] == 200, 20,
                       "the walk's fixes in the metrics")
            wait_until(lambda: scrape(port)[("vk_rtls_sink_published_total", "mqtt")] >= 200,
                       20, "the fixes published")
            assert get(port, "/readyz") == (200, "ready\n")
            got = scrape(port)
        broker.stop()
        wait_until(lambda: get(port, "/readyz")[0] == 503, 20, "not ready without the broker")
        assert get(port, "/readyz")[1] == ("not ready: source listen://127.0.0.1:0 not "
                                           "connected; output mqtt not connected\n")
        assert serve.stop() == 0
        err = serve.stderr()
    finally:
        serve.close()
    source = "listen://127.0.0.1:0"
    counts = summary_counts(err, "  %s: " % source)
    assert counts["bytes"] == len(walk["data"]) and counts["packets"] == len(walk["packets"])
    for name, key in [("bytes", "bytes"), ("packets", "packets"),
                      ("skipped_bytes", "skipped bytes"), ("cut_packets", "cut packets"),
                      ("connections", "connections")]:
        assert got[("vk_rtls_source_%s_total" % name, source)] == counts[key], name
    assert got[("vk_rtls_fixes_total", None)] == len(walk["fixes"])
    tracker = summary_counts(err, "  tracker: ")
    assert got[("vk_rtls_ranges_left_out_total", None)] == tracker["rejected_ranges"] > 0
    assert got[("vk_rtls_anchors", None)] == 8 and got[("vk_rtls_source_connected", source)] == 1
    mqtt = summary_counts(err, "  mqtt: ")
    assert got[("vk_rtls_sink_published_total", "mqtt")] == mqtt["published"] >= 200
    assert got[("vk_rtls_sink_dropped_total", "mqtt")] == mqtt["dropped"] == 0
    assert got[("vk_rtls_sink_waiting", "mqtt")] == mqtt["waiting"] == 0
    assert got[("vk_rtls_sink_connected", "mqtt")] == 1
    # every fix's latency, each in the bucket of its bound
    assert got[("vk_rtls_fix_latency_seconds_count", None)] == len(walk["fixes"])
    assert got[("vk_rtls_fix_latency_seconds_bucket", "+Inf")] == len(walk["fixes"])
    assert 0 < got[("vk_rtls_fix_latency_seconds_sum", None)] < 200 * 5.0
    assert no_traceback(err) and " ERROR " not in err, err


@pytest.fixture(scope="module")
def probed():
    """One serve --http for the crafted requests, and its port."""
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0"])
    try:
        yield serve, port_in_log(serve, "live map at http://127.0.0.1:")
    finally:
        serve.stop()


HUGE = "X-Junk: %s\r\n" % ("a" * 100000)
# (what, the request with {here} for 127.0.0.1:PORT, the status of its answer, a part of
# its body)
PROBES = [
    ("metrics", GET % ("/metrics", "{here}", ""), 200, b"vk_rtls_fixes_total 0.0"),
    ("metrics with a query", GET % ("/metrics?name[]=x", "{here}", ""), 200, b"# TYPE"),
    ("health", GET % ("/healthz", "{here}", ""), 200, b"ok\n"),
    ("readiness", GET % ("/readyz", "{here}", ""), 503, b"no anchors yet"),
    ("HEAD of the metrics", "HEAD /metrics HTTP/1.1\r\nHost: {here}\r\n\r\n", 200, b""),
    ("POST to the metrics", "POST /metrics HTTP/1.1\r\nHost: {here}\r\nContent-Length: 2"
     "\r\n\r\nxy", refused_method(), b""),
    ("DELETE of the readiness", "DELETE /readyz HTTP/1.1\r\nHost: {here}\r\n\r\n",
     refused_method(), b""),
    ("DNS rebinding: the metrics", GET % ("/metrics", REBOUND, ""), 421, b""),
    ("DNS rebinding: the health", GET % ("/healthz", REBOUND, ""), 421, b""),
    ("DNS rebinding: the readiness", GET % ("/readyz", REBOUND, ""), 421, b""),
] + [("junk path %s" % path, GET % (path, "{here}", ""), 404, b"not found")
     for path in ("/metrics/", "/metricsx", "/healthz/../metrics", "//metrics",
                  "/readyz%00", "/METRICS")]


@pytest.mark.parametrize("what, request_text, status, body", PROBES,
                         ids=[p[0] for p in PROBES])
def test_crafted_requests_for_the_probes(probed, what, request_text, status, body):
    from vk_rtls.live import websocket_server
    serve, port = probed
    request = request_text.replace("{here}", "127.0.0.1:{port}").replace("{port}", str(port))
    data = exchange(port, request.encode())
    assert data.count(b"HTTP/1.1 ") == 1, data[:300]
    got, head, got_body = parse_answer(data)
    if status == 421:
        status = websocket_server.MISDIRECTED.value     # 403 on CPython 3.6
    assert got == status, head
    assert body in got_body
    if request.startswith("HEAD"):
        assert got_body == b"" and int(head.split("Content-Length: ")[1].split()[0]) > 100
    assert "Connection: close" in head
    assert get(port, "/healthz")[0] == 200       # and the server goes on
    err = serve.stderr()
    assert no_traceback(err) and " ERROR " not in err, err


def test_huge_headers_and_many_scrapes_at_once(probed):
    """A request with a huge header is refused, and fifty scrapes at once each get the
    whole exposition."""
    serve, port = probed
    data = exchange(port, (GET % ("/metrics", "127.0.0.1:%d" % port, HUGE)).encode())
    assert not data or parse_answer(data)[0] >= 400, data[:300]
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        scrapes = list(pool.map(lambda _: scrape(port), range(50)))
    assert all(s[("vk_rtls_fix_latency_seconds_count", None)] == 0 and
               ("vk_rtls_source_connected", "listen://127.0.0.1:0") in s for s in scrapes)
    err = serve.stderr()
    assert no_traceback(err) and " ERROR " not in err, err


def test_without_prometheus_client_the_metrics_are_off(tmp_path):
    """Without the library serve runs and says so in one line; /metrics says what to
    install, and the probes answer still."""
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    (hidden / "prometheus_client.py").write_text("raise ImportError('hidden by the test')\n")
    path = os.pathsep.join([str(hidden), subprocess_env()["PYTHONPATH"]])
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0"], env={"PYTHONPATH": path})
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        status, body = get(port, "/metrics")
        assert status == 501 and "pip install \"vk-rtls-core[metrics]\"" in body
        assert get(port, "/healthz")[0] == 200 and get(port, "/readyz")[0] == 503
        assert serve.stop() == 0
        err = serve.stderr()
    finally:
        serve.close()
    assert sum("metrics are off" in line for line in err.splitlines()) == 1, err
    assert no_traceback(err), err
