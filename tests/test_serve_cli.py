"""vk-rtls serve's command line: every source kind gives the fixes of vk-rtls track, one
framer per connection, the one-line errors, unreachable peers, signals and a slow reader."""

import io
import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from live_support import Serve, free_port, no_traceback, wait_until
from payloads import same_fixes
from test_serve import walk  # noqa: F401  (the capture fixture)
from support import REPO_DIR, run_python, subprocess_env
from test_toolkit_cli import run
from vk_rtls import framing, pipeline, scene as scenes, simulate
from vk_rtls.live import endpoints, sinks


def send_datagrams(port, packets, per_datagram=5):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(0, len(packets), per_datagram):
            s.sendto(b"".join(packets[i:i + per_datagram]), ("127.0.0.1", port))
            time.sleep(0.0005)          # loopback drops datagrams beyond its buffer


def port_in_log(serve, words):
    serve.wait_for_log(words)
    return int(serve.stderr().split(words)[1].split()[0])


def test_udp_datagrams(walk):
    serve = Serve(["udp://127.0.0.1:0"])
    port = port_in_log(serve, "receiving on 127.0.0.1 port ")
    send_datagrams(port, walk["packets"])
    wait_until(lambda: len(serve.json_fixes()) >= 200, 20, "the fixes")
    assert serve.stop() == 0
    assert same_fixes(serve.json_fixes(), walk["fixes"])


def test_standard_input_ends_with_its_input(walk):
    serve = Serve(["-"], stdin=subprocess.PIPE)
    serve.proc.stdin.write(walk["data"])
    serve.proc.stdin.close()
    assert serve.wait() == 0
    assert same_fixes(serve.json_fixes(), walk["fixes"])
    assert "-: end of input" in serve.stderr()


def test_file_replayed_at_a_speed(walk):
    started = time.monotonic()
    serve = Serve(["file:" + walk["path"], "--speed", "100"])
    assert serve.wait() == 0
    # 20.5 s of gateway time at 100 times its pace
    assert time.monotonic() - started >= 0.2
    assert same_fixes(serve.json_fixes(), walk["fixes"])


def test_serial_line(walk):
    pytest.importorskip("serial")
    master, slave = os.openpty()
    try:
        serve = Serve(["serial:%s?baud=115200" % os.ttyname(slave)])
        serve.wait_for_log("open at 115200 baud")
        os.write(master, walk["data"])
        wait_until(lambda: len(serve.json_fixes()) >= 200, 20, "the fixes")
        assert serve.stop() == 0
    finally:
        os.close(master)
        os.close(slave)
    assert same_fixes(serve.json_fixes(), walk["fixes"])


def test_each_connection_is_framed_on_its_own(walk):
    """Two gateway connections at once: the first stops inside packet k, the second starts
    with the rest of it (and is tracked while the first is still open).  One framer for both would join the halves; each connection's
    own framer counts the first half as cut and skips the second."""
    packets = walk["packets"]
    k, h = 150, 40
    _, expected, _ = pipeline.track([packets[:k] + packets[k + 1:]])
    serve = Serve(["listen://127.0.0.1:0"])
    port = port_in_log(serve, "listening on 127.0.0.1 port ")
    first = socket.create_connection(("127.0.0.1", port))
    first.sendall(b"".join(packets[:k]) + packets[k][:h])
    before = len(pipeline.track([packets[:k]])[1])
    wait_until(lambda: len(serve.json_fixes()) >= before, 20, "the first connection's fixes")
    with socket.create_connection(("127.0.0.1", port)) as second:
        second.sendall(packets[k][h:] + b"".join(packets[k + 1:]))
        wait_until(lambda: len(serve.json_fixes()) >= len(expected), 20, "the fixes")
        first.close()
        serve.wait_for_log("the connection ended inside a packet")
    assert serve.stop() == 0
    err = serve.stderr()
    assert same_fixes(serve.json_fixes(), expected)
    assert "2 connections" in err and "1 cut packets" in err


def test_sigint_and_sigterm_stop_cleanly(walk):
    for sig in (signal.SIGINT, signal.SIGTERM):
        serve = Serve(["listen://127.0.0.1:0"])
        serve.wait_for_log("listening on")
        assert serve.stop(sig) == 0
        err = serve.stderr()
        assert "%s: stopping" % sig.name in err and "serve: 0 fixes" in err
        assert no_traceback(err), err


def test_unreachable_gateway_and_broker_are_log_lines(walk):
    """Nothing listens at either port: each try is one warning line, and serve goes on
    until it is stopped."""
    gateway, broker = free_port(), free_port()
    serve = Serve(["tcp://127.0.0.1:%d" % gateway, "--mqtt",
                   "mqtt://127.0.0.1:%d/vk" % broker])
    serve.wait_for_log("cannot reach gateway 127.0.0.1:%d (connection refused); retrying"
                       % gateway)
    serve.wait_for_log("mqtt://127.0.0.1:%d/vk: cannot connect to the broker" % broker)
    wait_until(lambda: serve.stderr().count("cannot reach gateway") >= 3, 20, "retries")
    assert serve.stop() == 0
    err = serve.stderr()
    assert no_traceback(err), err
    for line in err.splitlines():
        if "cannot connect" in line or "cannot reach" in line:
            assert "retrying" in line
    assert "Connect call failed" not in err, err


def test_a_gateway_down_for_long_is_one_line_per_interval(caplog):
    """The first tries to reach a dead gateway are a line each, then one line per
    QUIET_NOTICE_S with the count; reached at last, one line says so."""
    from vk_rtls.live import sources
    now = [0.0]
    unreachable = sources.Unreachable("gateway 127.0.0.1:7100", clock=lambda: now[0])
    caplog.set_level(logging.INFO, "vk_rtls")
    for _ in range(200):                      # 200 tries over 995 s, as the backoff does
        unreachable.failed(ConnectionRefusedError(111, "Connection refused"))
        now[0] += 5.0
    unreachable.reached()
    lines = [r.getMessage() for r in caplog.records]
    refused = "cannot reach gateway 127.0.0.1:7100 (connection refused)"
    assert all(line.startswith(refused) for line in lines[:-1]), lines
    assert lines[-1] == "reached gateway 127.0.0.1:7100 after 200 tries", lines
    counted = lines[sources.LOUD_TRIES:-1]
    assert len(counted) == 995 // sources.QUIET_NOTICE_S, lines
    assert counted[0].endswith(": %d tries in 1 min; retrying"
                               % (sources.LOUD_TRIES + 12)), lines


@pytest.mark.parametrize("args, message", [
    (["nowhere"], "'nowhere' is not a source: use tcp://HOST:PORT"),
    (["tcp://127.0.0.1"], "expected HOST:PORT after the scheme"),
    (["tcp://:7000"], "the host is missing"),
    (["tcp://127.0.0.1:0"], "port 0 cannot be connected to"),
    (["gopher://127.0.0.1:70"], "unknown source scheme 'gopher'"),
    (["udp://127.0.0.1:99999"], "port 99999 is out of range"),
    (["serial:"], "the serial device is missing"),
    (["serial:/dev/ttyS0?speed=9600"], "the only option of a serial source is ?baud=N"),
    (["file:"], "the file name is missing"),
    (["file:/no/such/capture"], "cannot read capture /no/such/capture"),
    (["mqtt://127.0.0.1/vk"], "an MQTT source reads the packets of --mqtt-raw"),
    (["-", "-"], "a source is named twice"),
    (["listen://127.0.0.1:%(busy)d"], "cannot listen"),
    (["-", "--mqtt", "mqtt://127.0.0.1"], "the topic prefix is missing"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk/#"], "the topic prefix has a wildcard"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk//a"], "the topic prefix has an empty level"),
    # what a broker would drop the connection over, refused before anything is sent
    (["-", "--mqtt", "mqtt://127.0.0.1/vk\x85"], "has the control character U+0085"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk\U0002FFFF"], "has the noncharacter U+2FFFF"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk\udc80"], "U+DC80, which is not UTF-8"),
    (["-", "--mqtt", "mqtt://r\x9f@127.0.0.1/vk"], "the user has the control character"),
    (["-", "--mqtt", "mqtt://127.0.0.1/" + "v" * 65400], "the topic prefix is 65400 bytes"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-flush-timeout", "0"],
     "must be a positive number"),
    (["-", "--mqtt", "http://127.0.0.1/vk"], "expected mqtt://[USER@]HOST[:PORT]/PREFIX"),
    (["-", "--mqtt", "mqtt://127.0.0.1:1883/vk", "--mqtt-ca", "/no/ca.pem"],
     "--mqtt-ca is for mqtts:// brokers"),
    (["-", "--mqtt", "mqtts://127.0.0.1/vk", "--mqtt-ca", "/no/ca.pem"],
     "cannot read the CA file /no/ca.pem"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-password-file", "/no/password"],
     "cannot read the MQTT password file /no/password"),
    (["-", "--mqtt-raw"], "--mqtt-raw publishes on the --mqtt broker"),
    (["-", "--raw-only"], "--raw-only relays the packets of --mqtt-raw"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-raw-shards", "2"],
     "--mqtt-raw-shards shares the packets of --mqtt-raw out: give --mqtt-raw too"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-raw", "--mqtt-raw-shards", "257"],
     "--mqtt-raw-shards is 257: at most 256 shards"),
    (["mqtt://127.0.0.1/vk/shard/2/4/#", "--shard", "1/4"],
     "--shard is 1/4, but the sources read the topic of shard 2/4"),
    (["mqtt://127.0.0.1/a/shard/1/2/#", "mqtt://127.0.0.1/b/shard/2/2/#"],
     "the sources read the topics of different shards: 1/2, 2/2"),
    (["-", "--mqtt-batch", "0"], "--mqtt-batch publishes on the --mqtt broker"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-batch-only"],
     "--mqtt-batch-only leaves only the batched feed: give --mqtt-batch too"),
    (["-", "--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-batch", "-1"], "must be a number, 0 or more"),
    (["-", "--speed", "fast"], "expected realtime, max or a positive factor"),
    (["-", "--speed", "-2"], "the factor must be a positive number"),
    (["-", "--shard", "3/2"], "K must be between 1 and N"),
    (["-", "--shard", "half"], "expected K/N"),
    (["-", "--qos", "2"], "invalid choice: 2"),
    (["-", "--resurvey", "--anchors", "%(scene)s"], "does not go with --anchors"),
    ([], "the following arguments are required: SOURCE"),
    (["simulate", "--serve", "udp://127.0.0.1:7000"], "a simulated gateway serves listen://"),
    (["simulate", "--serve", "listen://127.0.0.1:7000", "-o", "x.vkcap"], "leave out -o"),
    (["simulate", "--serve", "listen://127.0.0.1:7000", "--speed", "slow"],
     "expected realtime, max or a positive factor"),
])
def test_bad_arguments_are_one_line_errors(args, message, walk, busy_port, capsys):
    args = [a % {"busy": busy_port, "scene": walk["scene"]} for a in args]
    status, out, err = run(args if args[:1] == ["simulate"] else ["serve"] + args, capsys)
    assert status == 2, err
    assert err.count("\n") == 1 and err.startswith("vk-rtls") and message in err, err


def test_a_password_is_never_taken_from_the_url(capsys):
    status, _, err = run(["serve", "-", "--mqtt", "mqtt://robot:hunter2@127.0.0.1/vk"], capsys)
    assert status == 2 and "no password in the URL" in err
    assert "hunter2" not in err and "robot:***@" in err


# Passwords holding what ends a user, a host or a path in a URL: no part of one (SEK,
# RIT, QQ: each between two such characters) may show.
@pytest.mark.parametrize("url", [
    "mqtt://robot:SEK@RIT@127.0.0.1/vk",
    "mqtt://robot:SEK/RIT@127.0.0.1/vk",
    "mqtt://robot:SEK:RIT@127.0.0.1/vk",
    "mqtt://robot:1883/SEK@127.0.0.1/vk",          # reads as a port, then a path
    "mqtt://robot:SEK/RIT@QQ:1@127.0.0.1:1883/vk/a@b",
    "mqtt://:SEKRIT@127.0.0.1/vk",
    "mqtts://robot:SEK#RIT@[::1]:99999/vk",
    "mqtt://robot:SEK%40RIT@/vk",
    "mqtt:robot:SEKRIT@127.0.0.1/vk",              # no '//'
    "mqt://robot:SEKRIT@127.0.0.1/vk/raw/#",       # no such scheme
    "mqtt://robot:SEK\x85RIT@127.0.0.1/vk/raw/#",
])
def test_no_part_of_a_password_in_the_url_ever_shows(url, capsys):
    shown = [endpoints.redact(url)]
    for option in (["-", "--mqtt", url], [url]):
        status, _, err = run(["serve"] + option, capsys)
        assert status == 2 and err.count("\n") == 1, err
        shown.append(err)
    for text in shown:
        assert not re.search("SEK|RIT|QQ", text), text


@pytest.mark.parametrize("name", ["Gate\x85", "Gate\ufffe", "Gate\udc80"])
def test_a_zone_name_a_broker_refuses_stops_serve_at_start(name, tmp_path, capsys):
    path = tmp_path / "zones.json"
    path.write_text(json.dumps({"zones": [{"name": name, "polygon": [[0, 0], [1, 0], [0, 1]]}]}))
    status, _, err = run(["serve", "-", "--zones", str(path), "--mqtt",
                          "mqtt://127.0.0.1/vk"], capsys)
    assert status == 2 and err.count("\n") == 1 and "cannot be a level of an MQTT topic" in err


@pytest.mark.parametrize("away_s, at_most", [(0.0, 0.25), (2.0, 0.25), (10.0, 1.0),
                                             (30.0, 3.0), (3600.0, 10.0)])
def test_a_short_outage_is_retried_soon_a_long_one_seldom(away_s, at_most):
    from vk_rtls.live import mqtt
    assert mqtt.RECONNECT_MIN_S <= mqtt.retry_delay(away_s) <= at_most


def test_password_from_the_environment_or_a_file(tmp_path):
    from vk_rtls.live import mqtt
    path = tmp_path / "password"
    path.write_text("s3cret\n")
    os.chmod(str(path), 0o600)
    assert mqtt.read_password(str(path), {}) == "s3cret"
    assert mqtt.read_password(None, {"VK_RTLS_MQTT_PASSWORD": "fromenv"}) == "fromenv"
    assert mqtt.read_password(None, {}) is None


@pytest.mark.parametrize("text, kind, host, port", [
    ("tcp://127.0.0.1:7000", "tcp", "127.0.0.1", 7000),
    ("listen://:7000", "listen", "127.0.0.1", 7000),      # not every interface
    ("listen://0.0.0.0:7000", "listen", "0.0.0.0", 7000),
    ("udp://[::1]:7001", "udp", "::1", 7001),
    ("mqtt://127.0.0.1/site/raw/#", "mqtt", "127.0.0.1", 1883),
    ("mqtts://gw@127.0.0.1/site/raw/#", "mqtt", "127.0.0.1", 8883),
    ("mqtt://127.0.0.1/site/relay/shard/2/4/#", "mqtt", "127.0.0.1", 1883),
])
def test_sources_parse(text, kind, host, port):
    address = endpoints.parse_source(text)
    assert (address.kind, address.host, address.port, address.text) == (kind, host, port, text)


def test_serial_and_mqtt_urls_parse():
    address = endpoints.parse_source("serial:/dev/ttyUSB0?baud=921600")
    assert (address.path, address.baud) == ("/dev/ttyUSB0", 921600)
    assert endpoints.parse_source("serial:/dev/ttyUSB0").baud == endpoints.SERIAL_BAUD
    m = endpoints.parse_mqtt("mqtts://robot@127.0.0.1:8884/site/a/", wildcards=False)
    assert m == endpoints.Mqtt(True, "robot", "127.0.0.1", 8884, "site/a")
    assert endpoints.mqtt_url(m) == "mqtts://robot@127.0.0.1:8884/site/a"


class BlockedStream(object):
    """A reader that does not read: write() waits until the test lets it go."""

    def __init__(self):
        self.go = threading.Event()
        self.entered = threading.Event()
        self.text = io.StringIO()

    def write(self, text):
        self.entered.set()
        self.go.wait(10)
        self.text.write(text)

    def flush(self):
        pass


def test_a_slow_reader_drops_the_oldest_lines_and_counts_them():
    stream = BlockedStream()
    writer = sinks.LineWriter(stream, "test", limit=10)
    writer.write("first\n")
    wait_until(stream.entered.is_set, 5, "the first write")     # now stuck in write()
    for i in range(100):
        writer.write("%d\n" % i)
    assert writer.dropped == 90
    stream.go.set()
    writer.close(5)
    assert stream.text.getvalue().split() == ["first"] + [str(i) for i in range(90, 100)]
    assert writer.written == 11


def moved_capture(folder, name, moved):
    """The built-in hall for 2 s, with anchor 0x0A02 moved by `moved` metres in y."""
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["anchors"][2]["y"] += moved
    obj["duration_s"] = 2.0
    path = folder / (name + ".json")
    path.write_text(json.dumps(obj))
    capture = str(folder / (name + ".vkcap"))
    proc = run_python(["-m", "vk_rtls", "simulate", "--scene", str(path), "-o", capture,
                       "--truth", str(folder / (name + "-truth.json"))])
    assert proc.returncode == 0, proc.stderr
    with open(capture, "rb") as f:
        return f.read()


@pytest.mark.parametrize("resurvey", [False, True])
def test_a_later_survey_replaces_the_layout_only_on_request(tmp_path, resurvey):
    both = tmp_path / "both.vkcap"
    both.write_bytes(moved_capture(tmp_path, "before", 0.0) +
                     moved_capture(tmp_path, "after", 1.5))
    serve = Serve(["file:%s" % both, "--speed", "max"] + (["--resurvey"] if resurvey else []))
    assert serve.wait() == 0
    err = serve.stderr()
    assert ("(2 surveys)" if resurvey else "(1 surveys)") in err, err
    assert ("anchors resurveyed" in err) is resurvey
    y = [float(line.split("0x0A02 (")[1].split(",")[1].split(")")[0])
         for line in err.splitlines() if "0x0A02 (" in line]
    assert abs(y[0] - 20.0) < 0.05
    if resurvey:
        assert abs(y[1] - 21.5) < 0.05


def test_simulate_pushes_to_a_listening_serve(walk):
    serve = Serve(["listen://127.0.0.1:0"])
    port = port_in_log(serve, "listening on 127.0.0.1 port ")
    proc = run_python(["-m", "vk_rtls", "simulate", "--duration", "20", "--serve",
                       "tcp://127.0.0.1:%d" % port, "--speed", "max"])
    assert proc.returncode == 0, proc.stderr
    assert "gateway: played %d bytes (200 tag ranging packets)" % len(walk["data"]) in proc.stdout
    wait_until(lambda: len(serve.json_fixes()) >= 200, 20, "the fixes")
    assert serve.stop() == 0
    assert same_fixes(serve.json_fixes(), walk["fixes"])


STATS = {"fixes": 0, "uptime_s": 1.0, "anchors": 0, "surveys": 0, "other_shard": 0,
         "tags": {"active": 0, "lost": 0, "evicted": 0, "unwatched": 0},
         "sources": {"-": {"connections": 1, "bytes": 9, "packets": 0, "skipped_bytes": 9,
                           "rejected": 0, "cut_packets": 0}}}


@pytest.mark.parametrize("tracker, sink_counts, biases, lines", [
    ({"ranging": 0, "survey": 0}, {"announce": {}, "json": {"written": 0}}, {},
     ["  json: written 0"]),
    ({"ranging": 5, "survey": 0}, {"mqtt://b/vk": {"published": 5, "connected": False}}, {},
     ["  tracker: ranging 5", "  mqtt://b/vk: published 5"]),
    ({"ranging": 5}, {}, {"0x0A01": -0.012, "0x0A00": 0.25},
     ["  tracker: ranging 5", "  anchors' range bias: 0x0A00 +0.250 m, 0x0A01 -0.012 m"]),
], ids=["nothing tracked, a sink without counts", "a broker's state", "anchors' biases"])
def test_the_summary_has_no_empty_fields(tracker, sink_counts, biases, lines):
    """Only what was counted: no "tracker:" with nothing after it, no line for a sink
    without counts, no "connected False" of a broker at the end, the anchors' range
    biases when there are any."""
    from vk_rtls.live import command
    stats = dict(STATS, tracker=tracker, sinks=sink_counts, anchors_bias=biases)
    assert command.summary_lines(stats)[2:] == lines


def read_to_end(conn, at_most=None):
    conn.settimeout(30)
    data = b""
    while at_most is None or len(data) < at_most:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("kind, gone", [
    ("listen", "gateway: the reader 127.0.0.1:%d went away after "),
    ("tcp", "gateway: tcp://127.0.0.1:%d went away after ")])
def test_a_simulated_gateway_whose_reader_goes_away_plays_on_to_the_next(kind, gone):
    """A reader that goes away mid-scene does not end the gateway: it says so in one line,
    and the next reader gets the rest of the scene, from a packet's start."""
    packets = list(simulate.packets(scenes.default_scene(duration_s=4)))
    server = None
    if kind == "tcp":
        # socket.create_server is 3.8+.
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen()
        server.settimeout(30)
    target = "listen://127.0.0.1:0" if server is None else \
        "tcp://127.0.0.1:%d" % server.getsockname()[1]
    gateway = subprocess.Popen(
        [sys.executable, "-m", "vk_rtls", "simulate", "--duration", "4", "--serve", target,
         "--speed", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, env=subprocess_env(), cwd=REPO_DIR)
    try:
        line = gateway.stdout.readline()
        if server is None:
            port = int(line.rsplit(":", 1)[1])
            reader = lambda: socket.create_connection(("127.0.0.1", port))  # noqa: E731
        else:
            port = server.getsockname()[1]
            reader = lambda: server.accept()[0]                           # noqa: E731
        first = reader()
        named = first.getsockname()[1] if server is None else port   # the reader's end
        got = read_to_end(first, 3000)
        first.close()
        with reader() as second:
            rest = read_to_end(second)
        assert gateway.wait(30) == 0, gateway.stderr.read()
        err = gateway.stderr.read()
    finally:
        gateway.kill()
        gateway.wait()
        if server is not None:
            server.close()
    assert [line for line in err.splitlines() if "went away" in line] == \
        [line for line in err.splitlines() if (gone % named) in line], err
    assert err.count("went away") == 1 and no_traceback(err), err
    took, _ = framing.split(got)
    rest, framer = framing.split(rest)
    assert framer.skipped_bytes == 0 and rest == packets[-len(rest):]
    assert took == packets[:len(took)] and len(took) + len(rest) >= len(packets)


@pytest.mark.parametrize("fails_on, message", [
    ("fix", "the fifth fix"),
    ("anchors", "the anchors"),          # told from inside the tracker: its packet is kept
])
def test_a_fault_of_ours_is_one_line_and_the_connection_goes_on(walk, monkeypatch, fails_on,
                                                                message):
    """A sink that fails on one fix or on the surveyed anchors: the error is logged, every
    fix is still written."""
    from vk_rtls.live import command
    calls = []

    class Flaky(sinks.Sink):
        name = "flaky"

        def fix(self, fix, source):
            calls.append(fix)
            if fails_on == "fix" and len(calls) == 5:
                raise RuntimeError(message)

        def anchors(self, anchors):
            if fails_on == "anchors":
                raise RuntimeError(message)

    built = command.build_service

    def with_flaky(config):
        svc = built(config)
        svc.sinks.append(Flaky())
        return svc
    monkeypatch.setattr(command, "build_service", with_flaky)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    from vk_rtls import cli
    assert cli.main(["serve", "file:" + walk["path"], "--speed", "max", "--no-json"]) == 0
    assert len(calls) == 200
    assert "internal error: RuntimeError: %s" % message in err.getvalue()
    assert no_traceback(err.getvalue())


def test_a_reader_that_goes_away_ends_serve(walk):
    """serve FILE | head -1: once stdout is gone and nothing else is written, serve stops."""
    serve = Serve(["file:" + walk["path"], "--speed", "1"], stdout=subprocess.PIPE)
    first = serve.proc.stdout.readline()
    assert first.startswith(b'{"time": "')
    serve.proc.stdout.close()
    assert serve.wait(15) == 0          # the capture would take 20 s
    err = serve.stderr()
    assert "standard output: cannot write" in err and "json closed: stopping" in err, err
    assert no_traceback(err), err


def broken_check_sequence():
    """A device packet whose frame check sequence does not match."""
    packet = next(p for p in simulate.packets(scenes.default_scene(duration_s=1))
                  if p[4:6] == b"DW")
    return packet[:-1] + bytes([packet[-1] ^ 0xFF])


@pytest.mark.parametrize("content", [lambda: b"", lambda: bytes(range(256)) * 20,
                                     broken_check_sequence],
                         ids=["empty", "no magic", "a broken check sequence"])
@pytest.mark.parametrize("speed", ["max", "100"])
def test_a_file_without_device_packets_fails_as_track_does(content, speed, tmp_path, capsys):
    """What serve found is said in one line, with track's words and exit status."""
    path = tmp_path / "garbage.bin"
    path.write_bytes(content())
    status, _, track_err = run(["track", str(path), "-o", str(tmp_path / "x.csv")], capsys)
    assert status == 2 and "no device packets found" in track_err, track_err
    status, out, err = run(["serve", "file:%s" % path, "--speed", speed], capsys)
    assert status == 2 and out == "", err
    assert err.splitlines()[-1] == track_err.strip().replace("vk-rtls track", "vk-rtls serve")
    assert no_traceback(err), err
