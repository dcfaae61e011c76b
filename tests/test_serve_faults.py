"""vk-rtls serve under faults: a gateway that drops mid-packet and comes back, garbage on
the line, a broker that is down at start or restarts, a slow reader, signals, and
the one-line errors of bad sources and unreachable hosts."""

import json
import os
import re
import socket
import threading

import pytest

from live_support import Mosquitto, Serve, Subscriber, no_traceback, wait_until
from test_serve import same_fixes, walk  # noqa: F401  (the capture fixture)
from vk_rtls import pipeline, wire


class Gateway(object):
    """A TCP gateway of the test's own: each accepted connection is sent the next of a list
    of byte strings; the connection is then closed (or kept open, for the last one)."""

    def __init__(self, parts, keep_last_open=True):
        self.parts = list(parts)
        self.keep_last_open = keep_last_open
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.open = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for i, part in enumerate(self.parts):
            conn, _ = self.server.accept()
            conn.sendall(part)
            if i == len(self.parts) - 1 and self.keep_last_open:
                self.open.append(conn)
            else:
                conn.close()

    def close(self):
        for conn in self.open:
            conn.close()
        self.server.close()


def test_gateway_cut_mid_packet_and_back(walk):
    """The connection drops inside packet k; the gateway comes back with garbage and then
    the packets after k: k is counted as cut, every other packet is tracked once."""
    packets = walk["packets"]
    k = 150
    whole = b"".join(packets[:k])
    garbage = bytes(range(1, 60)) * 10 + b"@VK"          # noise, with a magic cut short
    parts = [whole + packets[k][:len(packets[k]) // 2], garbage + b"".join(packets[k + 1:])]
    gateway = Gateway(parts)
    _, expected, _ = pipeline.track([packets[:k] + packets[k + 1:]])
    serve = Serve(["tcp://127.0.0.1:%d" % gateway.port])
    try:
        wait_until(lambda: len(serve.json_fixes()) >= len(expected), 20, "the fixes")
        assert serve.stop() == 0
    finally:
        gateway.close()
    err = serve.stderr()
    assert same_fixes(serve.json_fixes(), expected)
    assert "2 connections, %d bytes, %d packets, %d skipped bytes" % (
        sum(map(len, parts)), len(packets) - 1, len(packets[k]) // 2 + len(garbage)) in err, err
    assert "1 cut packets" in err and "the connection ended inside a packet" in err
    assert no_traceback(err), err


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


def push(port, data):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)


def listening_port(serve):
    serve.wait_for_log("listening on 127.0.0.1 port ")
    return int(serve.stderr().split("listening on 127.0.0.1 port ")[1].split()[0])


def first_seen(records):
    """The fixes in the order first received, without the repeats that QoS 1 allows."""
    seen, out = set(), []
    for r in records:
        key = json.dumps(r, sort_keys=True)
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


@pytest.mark.parametrize("fault, buffer", [
    ("down at start", 100000),
    ("restart", 100000),
    ("restart", 50),
])
def test_broker_away_loses_nothing_but_what_the_buffer_cannot_hold(walk, folder, fault,
                                                                   buffer):
    """Fixes made while the broker is away wait, in order, and go out at QoS 1 once it is
    back; with a small buffer the oldest are dropped, and counted."""
    packets, fixes = walk["packets"], walk["fixes"]
    half = 140                       # the survey and the first tag packets
    before = sum(1 for f in fixes if f.time_s < wire.receive_time_us(packets[half]) * 1e-6)
    if fault == "down at start":
        before = 0
    away = len(fixes) - before        # fixes made while the broker is away
    expected = fixes[:before] + fixes[len(fixes) - min(away, buffer):]
    broker = Mosquitto(folder).start()
    # A persistent session, so that the broker keeps what comes while the subscriber is
    # away too (the broker's persistence keeps it across the restart).
    subscriber = Subscriber(broker.port, "vk/tags/#", "test-subscriber", clean_session=False)
    serve = None
    try:
        if fault == "down at start":
            broker.stop()
        serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                       "--qos", "1", "--mqtt-buffer", str(buffer), "--no-json", "--csv",
                       os.path.join(folder, "fixes.csv")])
        gateway = listening_port(serve)
        if fault == "restart":
            serve.wait_for_log("/vk: connected")
            push(gateway, b"".join(packets[:half]))
            wait_until(lambda: len(subscriber.fixes()) >= before, 20, "the first fixes",
                       lambda: serve.stderr() + broker.log())
            broker.stop()
            serve.wait_for_log("connection to the broker lost")
            push(gateway, b"".join(packets[half:]))
        else:
            push(gateway, b"".join(packets))
        wait_until(lambda: csv_count(folder) == len(fixes), 20, "every fix tracked")
        broker.start()
        wait_until(lambda: len(first_seen(subscriber.fixes())) >= len(expected), 30,
                   "the fixes after the outage", lambda: serve.stderr() + broker.log())
        assert serve.stop() == 0
    finally:
        subscriber.close()
        broker.stop()
        if serve is not None:
            serve.close()
    assert same_fixes(first_seen(subscriber.fixes()), expected)
    err = serve.stderr()
    assert no_traceback(err), err
    assert re.search(r"mqtt: .*dropped %d," % (away - min(away, buffer)), err), err
    if away > buffer:
        assert "the buffer of %d messages is full" % buffer in err


def csv_count(folder):
    try:
        with open(os.path.join(folder, "fixes.csv")) as f:
            return len(f.read().splitlines()) - 1
    except OSError:
        return 0


def test_a_killed_serve_leaves_offline_through_its_last_will(folder):
    broker = Mosquitto(folder).start()
    subscriber = Subscriber(broker.port, "vk/status")
    try:
        serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port])
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online"], 20, "online")
        serve.proc.kill()                      # no flush, no goodbye: the broker speaks for it
        serve.close()
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online", b"offline"], 20,
                   "the last will")
    finally:
        subscriber.close()
        broker.stop()
