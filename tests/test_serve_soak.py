"""A soak of vk-rtls serve: hours of good and hostile input at once, with MQTT on.

A simulated gateway plays the live demo's six tags at ten times the gateway's pace into a
listen:// source, while junk arrives beside it (random bytes, headers that promise 64 KiB,
packets cut short and glued, connections that open and say nothing, junk datagrams on a
udp:// source, junk HTTP requests), and the broker is restarted now and then.  Through
all of it serve keeps running, its memory stays flat, every fix it tracked reaches the
subscriber, and every junk byte is counted.

Outside the default run: it lasts VK_RTLS_SOAK_S seconds (an hour is 3600), and writes its
figures (RSS samples, fixes, counts) as JSON to VK_RTLS_SOAK_REPORT when that is set:

    VK_RTLS_SOAK_S=3600 python -m pytest tests/test_serve_soak.py
"""

import collections
import csv
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import payloads
from live_support import Mosquitto, Serve, free_port, new_client, no_traceback, wait_until
from support import REPO_DIR, subprocess_env
from vk_rtls import scene as scenes, simulate, wire
from vk_rtls.live import demo

SOAK_S = float(os.environ.get("VK_RTLS_SOAK_S") or 0)
SPEED = 10                       # the gateway plays its walk this many times faster
RSS_EVERY_S = 5.0
JUNK_EVERY_S = 0.5
BROKER_RESTARTS = 3              # spread over the soak, each broker outage BROKER_DOWN_S
BROKER_DOWN_S = 3.0
WARM_UP = 0.2                    # the share of the soak before memory is held flat
RSS_GROWTH = 1.2                 # the most RSS may grow after the warm-up, and
RSS_SLACK_KB = 16 << 10          # a few allocator pages more

pytestmark = pytest.mark.skipif(not SOAK_S, reason="a soak: set VK_RTLS_SOAK_S=3600 to run it")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class CountingSubscriber(object):
    """Counts each tag's position messages once (QoS 1 may repeat one after a reconnect: a
    tag's fixes come in time order, so one not newer than the last is a repeat), and keeps
    the first few that do not meet their schema."""

    def __init__(self, port, prefix):
        self.latest = {}
        self.unique = collections.Counter()
        self.repeats = 0
        self.invalid = []
        self._lock = threading.Lock()
        client = new_client("soak-subscriber", clean_session=False)
        client.on_connect = lambda c, u, flags, rc: c.subscribe(prefix + "/tags/+/position", 1)
        client.on_message = self._message
        client.reconnect_delay_set(0.05, 0.5)
        client.connect_async("127.0.0.1", port, 30)
        client.loop_start()
        self.client = client

    def _message(self, client, userdata, message):
        fix = json.loads(message.payload)
        try:
            payloads.check("fix", fix)
        except AssertionError as exc:
            if len(self.invalid) < 5:
                self.invalid.append(str(exc))
        with self._lock:
            if fix["time_s"] <= self.latest.get(fix["tag"], -1.0):
                self.repeats += 1
                return
            self.latest[fix["tag"]] = fix["time_s"]
            self.unique[fix["tag"]] += 1

    def counts(self):
        with self._lock:
            return dict(self.unique)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def junk_kinds(rng, cut_packets):
    """The hostile inputs, each a function of nothing that returns the bytes to send."""
    def random_bytes():
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 1 << 14)))

    def long_promises():
        header = wire.MAGIC + wire.TYPE_DW + (0xFFFF).to_bytes(2, "little") + b"\0"
        return header * rng.randint(1, 2000)

    def glued_cuts():
        picked = [p[:rng.randint(1, len(p) - 1)] for p in rng.sample(cut_packets, 20)]
        return b"".join(picked)
    return [random_bytes, long_promises, glued_cuts]


class Junk(object):
    """Sends junk to serve's sources and its map until stopped; counts what it sent."""

    def __init__(self, listen_port, udp_port, http_port, cut_packets, seed=1):
        self.ports = (listen_port, udp_port, http_port)
        self.rng = random.Random(seed)
        self.kinds = junk_kinds(self.rng, cut_packets)
        self.sent = collections.Counter()
        self.idle = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(JUNK_EVERY_S):
            try:
                self._one()
            except OSError:
                self.sent["refused"] += 1          # serve may close a hostile connection

    def _one(self):
        listen_port, udp_port, http_port = self.ports
        kind = self.rng.choice(self.kinds + [self._idle, self._datagram, self._request])
        if kind in self.kinds:
            data = kind()
            with socket.create_connection(("127.0.0.1", listen_port), 5) as s:
                s.sendall(data)
            self.sent[kind.__name__] += len(data)
        else:
            kind()

    def _idle(self):
        listen_port = self.ports[0]
        self.idle.append(socket.create_connection(("127.0.0.1", listen_port), 5))
        while len(self.idle) > 80:                  # more than listen:// takes at once
            self.idle.pop(0).close()
        self.sent["idle connections"] += 1

    def _datagram(self):
        data = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 1400)))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(data, ("127.0.0.1", self.ports[1]))
        self.sent["datagrams"] += len(data)

    def _request(self):
        request = self.rng.choice([
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n",
            b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
            b"GET /ws HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
            b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
            bytes(self.rng.getrandbits(8) for _ in range(512))])
        with socket.create_connection(("127.0.0.1", self.ports[2]), 5) as s:
            s.settimeout(5)
            s.sendall(request)
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
        self.sent["http requests"] += 1

    def stop(self):
        self._stop.set()
        self._thread.join(30)
        for s in self.idle:
            s.close()


def port_after(serve, words):
    serve.wait_for_log(words)
    return int(re.search(re.escape(words) + r"(\d+)", serve.stderr()).group(1))


def csv_counts(path):
    with open(path) as f:
        return collections.Counter(row["tag"] for row in csv.DictReader(f))


def test_serve_holds_up_under_hours_of_mixed_input(tmp_path):
    folder = str(tmp_path)
    scene_path = os.path.join(folder, "walk.json")
    demo.demo_scene(SOAK_S * SPEED).save(scene_path)
    zones_path = os.path.join(folder, "zones.json")
    with open(zones_path, "w") as f:
        json.dump(demo.ZONES, f)
    out_csv = os.path.join(folder, "fixes.csv")

    broker = Mosquitto(folder, "allow_anonymous true\nmax_queued_messages 0").start()
    subscriber = CountingSubscriber(broker.port, "soak")
    udp_port = free_port(socket.SOCK_DGRAM)
    serve = Serve(["listen://127.0.0.1:0", "udp://127.0.0.1:%d" % udp_port,
                   "--mqtt", "mqtt://127.0.0.1:%d/soak" % broker.port, "--qos", "1",
                   "--zones", zones_path, "--http", "127.0.0.1:0", "--csv", out_csv,
                   "--no-json"])
    gateway = junk = None
    samples = []
    try:
        listen_port = port_after(serve, "listening on 127.0.0.1 port ")
        http_port = port_after(serve, "live map at http://127.0.0.1:")
        gateway = run_gateway(scene_path, listen_port)
        junk = Junk(listen_port, udp_port, http_port, cut_packets())
        started = time.monotonic()
        restarts = [SOAK_S * (i + 1) / (BROKER_RESTARTS + 1) for i in range(BROKER_RESTARTS)]
        while time.monotonic() - started < SOAK_S:
            time.sleep(RSS_EVERY_S)
            assert serve.proc.poll() is None, serve.stderr()[-5000:]
            elapsed = time.monotonic() - started
            samples.append((round(elapsed, 1), rss_kb(serve.proc.pid)))
            if restarts and elapsed >= restarts[0]:
                restarts.pop(0)
                broker.stop()
                time.sleep(BROKER_DOWN_S)
                broker.start()
        junk.stop()
        gateway.terminate()
        gateway.wait(30)
        tracked = walkers(wait_for_csv(out_csv))
        wait_until(lambda: walkers(subscriber.counts()) == tracked, 120, "every fix on MQTT",
                   lambda: "%r\n%r" % (subscriber.counts(), tracked))
        assert serve.stop(timeout=60) == 0
    finally:
        if junk is not None:
            junk.stop()
        subscriber.close()
        if gateway is not None and gateway.poll() is None:
            gateway.kill()
        broker.stop()
        serve.close()
    err = serve.stderr()
    report = soak_report(samples, tracked, subscriber, junk, err)
    if os.environ.get("VK_RTLS_SOAK_REPORT"):
        with open(os.environ["VK_RTLS_SOAK_REPORT"], "w") as f:
            json.dump(report, f, indent=1)
    assert no_traceback(err), err[-5000:]
    assert len(err) < 4 << 20, "the log grew to %d bytes: a line is not rate-limited" % len(err)
    baseline = max(kb for t, kb in samples if t <= SOAK_S * WARM_UP)
    assert report["rss_kb"]["max"] <= baseline * RSS_GROWTH + RSS_SLACK_KB, report["rss_kb"]
    assert "dropped 0," in err.split("mqtt:")[-1], err[-3000:]
    assert subscriber.invalid == []


def cut_packets():
    """Packets of a tag that is not one of the walkers, to be cut short and glued."""
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["tags"] = [{"addr": "0x3A00", "speed": 1.0, "path": [[5, 5], [10, 5], [10, 10]]}]
    obj["duration_s"] = 5.0
    return list(simulate.packets(scenes.Scene(obj, "cut scene")))


def walkers(counts):
    """The counts of the walking tags alone: a glued cut may make a fix of its own tag."""
    return dict((tag, n) for tag, n in counts.items() if tag != "0x3A00")


def run_gateway(scene_path, port):
    return subprocess.Popen([sys.executable, "-m", "vk_rtls", "simulate", "--scene", scene_path,
                             "--serve", "tcp://127.0.0.1:%d" % port, "--speed", str(SPEED)],
                            cwd=REPO_DIR, env=subprocess_env(), stdout=subprocess.DEVNULL)


def wait_for_csv(path):
    """The fixes per tag in the CSV, once it stops growing."""
    last = None
    while True:
        time.sleep(2)
        size = os.path.getsize(path)
        if size == last:
            return csv_counts(path)
        last = size


def soak_report(samples, tracked, subscriber, junk, err):
    kbs = [kb for _, kb in samples]
    summary = err[err.rfind("serve: "):] if "serve: " in err else ""
    return {"seconds": SOAK_S, "fixes": sum(tracked.values()),
            "mqtt_repeats": subscriber.repeats,
            "rss_kb": {"min": min(kbs), "max": max(kbs), "first": kbs[0], "last": kbs[-1],
                       "samples": samples},
            "junk_sent": dict(junk.sent) if junk else {}, "log_bytes": len(err),
            "summary": summary.splitlines()}
