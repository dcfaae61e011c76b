"""vk-rtls serve under faults: a gateway that drops mid-packet and comes back, garbage on
the line, a broker that is down at start, restarts, freezes or is killed, messages a
broker would refuse, a slow reader, signals, and the one-line errors of bad sources and
unreachable hosts."""

import ast
import asyncio
import json
import os
import re
import signal
import socket
import threading
import time

import pytest

from live_support import (Mosquitto, Serve, Subscriber, free_port, listening_port, no_traceback,
                          push, wait_until)
from support import run_python
from payloads import same_fixes
from test_serve import walk  # noqa: F401  (the capture fixture)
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


def first_seen(records):
    """The fixes in the order first received, without the repeats that QoS 1 allows."""
    seen, out = set(), []
    for r in records:
        key = json.dumps(r, sort_keys=True)
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


@pytest.mark.parametrize("fault, buffer, batched, publishing", [
    ("down at start", 100000, False, []),
    ("restart", 100000, False, []),
    ("restart", 50, False, []),
    ("restart", 100000, True, []),
    ("restart", 50, False, ["--mqtt-process"]),
])
def test_broker_away_loses_nothing_but_what_the_buffer_cannot_hold(walk, folder, fault,
                                                                   buffer, batched, publishing):
    """Fixes made while the broker is away wait, in order, and go out at QoS 1 once it is
    back; with a small buffer the oldest are dropped, and counted.  Batched, the same; and
    from a publisher process."""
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
    subscriber = Subscriber(broker.port, "vk/fixes" if batched else "vk/tags/#",
                            "test-subscriber", clean_session=False)

    def received():
        if batched:
            return [f for p in subscriber.payloads("vk/fixes") for f in json.loads(p)]
        return subscriber.fixes()
    serve = None
    try:
        if fault == "down at start":
            broker.stop()
        serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                       "--qos", "1", "--mqtt-buffer", str(buffer), "--no-json", "--csv",
                       os.path.join(folder, "fixes.csv")] +
                      (["--mqtt-batch", "0", "--mqtt-batch-only"] if batched else []) +
                      publishing)
        gateway = listening_port(serve)
        if fault == "restart":
            serve.wait_for_log("/vk: connected")
            push(gateway, b"".join(packets[:half]))
            wait_until(lambda: len(received()) >= before, 20, "the first fixes",
                       lambda: serve.stderr() + broker.log())
            broker.stop()
            serve.wait_for_log("connection to the broker lost")
            push(gateway, b"".join(packets[half:]))
        else:
            push(gateway, b"".join(packets))
        wait_until(lambda: csv_count(folder) == len(fixes), 20, "every fix tracked")
        broker.start()
        wait_until(lambda: len(first_seen(received())) >= len(expected), 30,
                   "the fixes after the outage", lambda: serve.stderr() + broker.log())
        assert serve.stop() == 0
    finally:
        subscriber.close()
        broker.stop()
        if serve is not None:
            serve.close()
    assert same_fixes(first_seen(received()), expected)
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


@pytest.mark.parametrize("publishing", [[], ["--mqtt-process"]])
def test_a_killed_serve_leaves_offline(folder, publishing):
    """Killed, serve says no goodbye: the broker speaks for it (the last will), or its
    publisher process, which sees the pipe end, does; and the publisher ends too."""
    broker = Mosquitto(folder).start()
    subscriber = Subscriber(broker.port, "vk/status")
    try:
        serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port]
                      + publishing)
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online"], 20, "online")
        children = child_pids(serve.proc.pid)
        assert len(children) == len(publishing)
        serve.proc.kill()
        serve.close()
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online", b"offline"], 20,
                   "offline")
        wait_until(lambda: not any(os.path.exists("/proc/%d" % pid) and not is_zombie(pid)
                                   for pid in children), 20, "the publisher to end")
    finally:
        subscriber.close()
        broker.stop()


def test_a_publisher_process_that_dies_is_started_again(walk, folder):
    """The publisher process is killed: one error line, a new one within seconds, and
    the fixes after it are all published, with the layout it was given before."""
    packets, fixes = walk["packets"], walk["fixes"]
    half = 140
    before = sum(1 for f in fixes if f.time_s < wire.receive_time_us(packets[half]) * 1e-6)
    broker = Mosquitto(folder).start()
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                   "--mqtt-process", "--no-json"])
    try:
        gateway = listening_port(serve)
        serve.wait_for_log("/vk: connected")
        push(gateway, b"".join(packets[:half]))
        wait_until(lambda: len(subscriber.fixes()) >= before, 20, "the first fixes")
        os.kill(child_pids(serve.proc.pid)[0], signal.SIGKILL)
        serve.wait_for_log("the MQTT publisher process ended")
        wait_until(lambda: serve.stderr().count("/vk: connected") == 2, 20, "a new publisher",
                   serve.stderr)
        push(gateway, b"".join(packets[half:]))
        wait_until(lambda: len(first_seen(subscriber.fixes())) >= len(fixes), 20,
                   "the fixes after it", serve.stderr)
        assert serve.stop() == 0
        wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 10, "offline")
    finally:
        subscriber.close()
        broker.stop()
        serve.close()
    assert same_fixes(first_seen(subscriber.fixes()), fixes)
    err = serve.stderr()
    assert err.count("the MQTT publisher process ended") == 1 and no_traceback(err), err
    assert [t for t, _, _, _ in subscriber.messages].count("vk/anchors") == 2
    # the fixes and the tag's status: each once, some of the dead one's as dropped
    assert outcomes(summary_counts(err, "mqtt")) == len(fixes) + 1, err


def test_a_publisher_process_that_stalls_costs_no_more_than_its_buffer(long_walk, folder):
    """The publisher process is stopped while 3,000 fixes come: serve tracks them all; what
    the pipe takes and --mqtt-buffer messages more wait for the publisher, and the rest
    are dropped, counted.  Continued, the publisher sends what it was given, in order."""
    capture, fixes = long_walk
    broker = Mosquitto(folder, "allow_anonymous true\nmax_queued_messages 0").start()
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                   "--mqtt-process", "--mqtt-buffer", "50", "--no-json", "--csv",
                   os.path.join(folder, "fixes.csv"), "-v", "--stats-interval", "0.2"])
    try:
        gateway = listening_port(serve)
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online"], 20, "online")
        [child] = child_pids(serve.proc.pid)
        os.kill(child, signal.SIGSTOP)
        with open(capture, "rb") as f:
            push(gateway, f.read())
        wait_until(lambda: csv_count(folder) == fixes, 30, "every fix tracked")
        # serve itself sheds what the stopped publisher cannot take
        wait_until(lambda: last_stats(serve)["sinks"]["mqtt"]["dropped"] > 0, 10,
                   "drops while the publisher is stopped")
        os.kill(child, signal.SIGCONT)
        assert serve.stop() == 0
        wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 10, "offline")
    finally:
        subscriber.close()
        broker.stop()
        serve.close()
    err = serve.stderr()
    counts = summary_counts(err, "mqtt")
    # the fixes and the tag's status, each once
    assert outcomes(counts) == fixes + 1 and 0 < counts["dropped"] < fixes, err
    published = [(f["tag"], f["time_s"]) for f in subscriber.fixes()]
    assert len(published) == counts["published"] - 1 and published == sorted(published)
    assert "the MQTT publisher process is behind by 50 messages: 1 dropped so far" in err
    assert no_traceback(err), err


def child_pids(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(word) for word in f.read().split()]


def is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def summary_counts(err, name):
    """The counts of one line of serve's summary ("  mqtt: dropped 0, held 0, ...")."""
    line = [l for l in err.splitlines() if l.startswith("  %s: " % name)][0]
    return dict((k, int(v)) for k, v in re.findall(r"(\w+) (\d+)", line))


def outcomes(counts):
    """Every message of the MQTT sink ends in one of these counts, once."""
    return sum(counts[k] for k in ("published", "dropped", "held", "waiting", "refused"))


def last_stats(serve):
    """The latest counts that serve -v logs at every --stats-interval."""
    lines = [l for l in serve.stderr().splitlines() if " stats: " in l]
    return ast.literal_eval(lines[-1].split(" stats: ", 1)[1]) if lines else None


def test_qos0_counts_each_message_once_when_the_broker_is_killed(walk, folder):
    """A raw relay at QoS 0 (one message per datagram: --mqtt-raw-batch 0) to a broker that freezes, so that
    paho holds messages it cannot write, and is then killed: the messages paho held are
    dropped, and not also counted as published."""
    broker = Mosquitto(folder).start()
    port = free_port(socket.SOCK_DGRAM)
    udp = "udp://127.0.0.1:%d" % port
    serve = Serve([udp, "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port, "--mqtt-raw",
                   "--raw-only", "--mqtt-raw-batch", "0", "--qos", "0", "--no-json", "-v",
                   "--stats-interval", "0.2",
                   "--mqtt-flush-timeout", "1"])
    try:
        serve.wait_for_log("/vk: connected")
        broker.proc.send_signal(signal.SIGSTOP)
        # More than the sockets between serve and the broker take (a few MB)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(DATAGRAMS):
                s.sendto(walk["data"], ("127.0.0.1", port))
                time.sleep(0.002)          # serve reads them (the kernel drops a flood)
        read = []

        def settled():
            stats = last_stats(serve)
            read.append(stats and stats["sources"].get(udp, {}).get("bytes"))
            time.sleep(0.3)
            return len(read) > 3 and read[-1] and read[-1] == read[-2] == read[-3]
        wait_until(settled, 60, "serve to read the datagrams", serve.stderr)
        assert last_stats(serve)["sinks"]["mqtt"]["held"] > 0
        broker.proc.kill()
        broker.proc.wait()
        serve.wait_for_log("connection to the broker lost")
        assert serve.stop() == 0
    finally:
        broker.stop()
        serve.close()
    err = serve.stderr()
    packets = re.search(r"%s: 1 connections, \d+ bytes, (\d+) packets" % re.escape(udp), err)
    messages, cut = divmod(int(packets.group(1)), len(walk["packets"]))
    counts = summary_counts(err, "mqtt")
    assert cut == 0 and messages > 0, err
    assert counts["dropped"] > 0 and outcomes(counts) == messages, err
    assert no_traceback(err), err


DATAGRAMS = 400                  # of the walk's 32 kB each: 13 MB


@pytest.fixture(scope="module")
def long_walk(tmp_path_factory):
    """The built-in walk for 300 s: its capture, and how many fixes it makes."""
    capture = str(tmp_path_factory.mktemp("long") / "long.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", capture, "--duration", "300"])
    assert proc.returncode == 0, proc.stderr
    return capture, 3000


@pytest.mark.parametrize("publishing", [[], ["--mqtt-process"]])
def test_offline_is_the_last_message_when_the_flush_is_cut_short(folder, long_walk,
                                                                 publishing):
    """At SIGTERM 3,000 fixes wait for a broker that is frozen; it thaws only after the
    flush timeout: what paho held goes out, then `offline`, and nothing after it; what
    waited in the buffer is counted as dropped, and the log says how many."""
    capture, fixes = long_walk
    # No limit of the broker's own on what waits for the subscriber: it sees all that came.
    broker = Mosquitto(folder, "allow_anonymous true\nmax_queued_messages 0").start()
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                   "--qos", "1", "--no-json", "--csv", os.path.join(folder, "fixes.csv"),
                   "--mqtt-flush-timeout", "0.5"] + publishing)
    try:
        gateway = listening_port(serve)
        wait_until(lambda: subscriber.payloads("vk/status") == [b"online"], 20, "online")
        broker.proc.send_signal(signal.SIGSTOP)
        with open(capture, "rb") as f:
            push(gateway, f.read())
        wait_until(lambda: csv_count(folder) == fixes, 30, "every fix tracked")
        serve.proc.send_signal(signal.SIGTERM)
        serve.wait_for_log("the flush was cut short")
        broker.proc.send_signal(signal.SIGCONT)
        assert serve.wait() == 0
        wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 20,
                   "offline", serve.stderr)
        time.sleep(0.5)                 # anything after offline would have come by now
    finally:
        broker.proc.send_signal(signal.SIGCONT)
        subscriber.close()
        broker.stop()
        serve.close()
    topics = [t for t, _, _, _ in subscriber.messages]
    assert topics[-1] == "vk/status", topics[-5:]
    err = serve.stderr()
    counts = summary_counts(err, "mqtt")
    # the messages: the fixes and the tag's status (active, at its first fix)
    assert outcomes(counts) == fixes + 1 and counts["held"] == counts["waiting"] == 0, err
    statuses = len(subscriber.payloads("/status")) - len(subscriber.payloads("vk/status"))
    assert counts["dropped"] > 0 and statuses == 1
    assert len(first_seen(subscriber.fixes())) + statuses == counts["published"]
    left = re.search(r"the flush was cut short after 0.5 s \(--mqtt-flush-timeout\): "
                     r"\d+ messages left: (\d+) waiting, dropped", err)
    assert left and int(left.group(1)) == counts["dropped"], err


def test_a_message_a_broker_would_refuse_is_refused_alone(walk, folder, caplog):
    """Zones of a program's own (not read from a file, so their names are not checked):
    the events of names a broker drops the connection over (a C1 control character, a
    noncharacter) or that are not UTF-8 (a lone surrogate) are refused and counted, and
    every fix and the other zone's events go out on one connection."""
    from vk_rtls import zones as zoning
    from vk_rtls.live import endpoints, mqtt, service as services, sources, zone_events
    gate = [(12.0, 2.0), (16.0, 2.0), (16.0, 6.0), (12.0, 6.0)]
    names = ["Gate\x85", "Gate\ufffe", "Gate\udc80", "Gate"]
    zones = zoning.Zones([zoning.Zone(name, gate) for name in names])
    broker = Mosquitto(folder).start()
    subscriber = Subscriber(broker.port, "vk/#")
    sink = mqtt.MqttSink(endpoints.parse_mqtt("mqtt://127.0.0.1:%d/vk" % broker.port, False),
                         mqtt.Options())
    service = services.Service(
        pipeline.Tracker(None, survey_rounds=pipeline.DEFAULT_SURVEY_ROUNDS),
        [sources.make_source(endpoints.parse_source("file:" + walk["path"]))],
        [sink, zone_events.ZoneEvents(zones)])
    loop = asyncio.new_event_loop()
    try:
        stats = loop.run_until_complete(service.run())
        wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 20, "offline")
    finally:
        loop.close()
        subscriber.close()
        broker.stop()
    assert same_fixes(first_seen(subscriber.fixes()), walk["fixes"])
    events = [json.loads(p) for p in subscriber.payloads("/zones/")]
    assert [(e["zone"], e["event"]) for e in events] == [("Gate", "enter"), ("Gate", "exit")]
    assert subscriber.payloads("vk/status") == [b"online", b"offline"]     # one connection
    counts = stats["sinks"]["mqtt"]
    # published: 200 fixes, the tag's status (active), the two events of "Gate"
    assert counts["refused"] == 6 and counts["published"] == 203 and outcomes(counts) == 209
    assert stats["internal_errors"] == 0
    refusals = [r.getMessage() for r in caplog.records if "refused, not sent" in r.getMessage()]
    assert len(refusals) == 1 and "'vk/zones/Gate\\x85/events'" in refusals[0], refusals


@pytest.mark.parametrize("release, fits", [
    ("2.2.0", True), ("2.1.0", True), ("2.2", True),
    ("1.6.1", False), ("2.0.0", False), ("2.3.0", False), ("3.0.0", False), ("", False),
])
def test_the_cheaper_client_is_taken_on_the_paho_releases_it_is_made_for(release, fits):
    """Its steps replace paho's private ones: a paho release it was not made for runs as it
    is, and the installed one, where it fits, gets it."""
    import paho.mqtt as package
    import paho.mqtt.client as client
    from vk_rtls.live import mqtt
    assert mqtt.fast_client_fits(release) is fits
    installed = mqtt.client_class(client)
    assert (installed is not client.Client) is mqtt.fast_client_fits(package.__version__)
