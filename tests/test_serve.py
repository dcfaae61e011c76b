"""vk-rtls serve end to end through the command line: a simulated gateway over TCP, the
test's own Mosquitto, and fixes that equal those of vk-rtls track for the same capture."""

import csv
import json
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

from live_support import (Mosquitto, Serve, Subscriber, listening_port, no_traceback,
                          wait_until)
from payloads import same_fixes
from support import REPO_DIR, run_python, subprocess_env
from vk_rtls import cli, config as configs, framing, pipeline, scene as scenes
from vk_rtls.live import command


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """A 20-second walk of the built-in scene: the capture, its scene and the fixes that
    pipeline.track (the tracking of vk-rtls track) makes of it."""
    folder = tmp_path_factory.mktemp("walk")
    path = str(folder / "walk.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", path, "--duration", "20"])
    assert proc.returncode == 0, proc.stderr
    with open(path, "rb") as f:
        data = f.read()
    packets, _ = framing.split(data)
    _, fixes, _ = pipeline.track([packets])
    assert len(fixes) == 200
    return {"path": path, "scene": path.replace(".vkcap", ".json"), "data": data,
            "packets": packets, "fixes": fixes}


@pytest.fixture
def broker(tmp_path):
    b = Mosquitto(str(tmp_path)).start()
    yield b
    b.stop()


@pytest.mark.parametrize("publishing", [[], ["--mqtt-process"]])
def test_live_fixes_equal_those_of_track(walk, broker, tmp_path, publishing):
    """simulate --serve listen:// plays the capture's scene; serve connects over TCP and
    publishes on MQTT (from its own process, or a publisher process); the subscriber gets
    exactly the fixes of vk-rtls track."""
    gateway = subprocess.Popen(
        [sys.executable, "-m", "vk_rtls", "simulate", "--duration", "20", "--serve",
         "listen://127.0.0.1:0", "--speed", "max"], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, env=subprocess_env(), cwd=REPO_DIR)
    try:
        line = gateway.stdout.readline()
        assert line.startswith("gateway: listening on 127.0.0.1:"), line
        port = int(line.rsplit(":", 1)[1])
        subscriber = Subscriber(broker.port, "vk/#")
        serve = Serve(["tcp://127.0.0.1:%d" % port, "--mqtt",
                       "mqtt://127.0.0.1:%d/vk" % broker.port, "--qos", "1", "--no-json",
                       "--stats-interval", "0.2"] + publishing)
        wait_until(lambda: len(subscriber.fixes()) >= 200, 30, "200 fixes")
        wait_until(lambda: subscriber.payloads("vk/stats"), 10, "stats")
        assert gateway.wait(30) == 0
        assert serve.stop(signal.SIGTERM) == 0
        err = serve.stderr()
    finally:
        gateway.kill()
        gateway.wait()
    wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 10, "offline")
    subscriber.close()
    assert same_fixes(subscriber.fixes(), walk["fixes"])
    tags = set(t for t, _, _, _ in subscriber.messages if t.startswith("vk/tags/"))
    assert tags == {"vk/tags/0x1A2B/position", "vk/tags/0x1A2B/status"}
    assert subscriber.payloads("vk/status")[0] == b"online"
    layout = json.loads(subscriber.payloads("vk/anchors")[0])
    layout_addrs = [a["addr"] for a in layout["anchors"]]
    assert layout["surveyed"] and layout_addrs == \
        ["0x%04X" % a[0] for a in scenes.default_scene().anchors]
    stats = json.loads(subscriber.payloads("vk/stats")[-1])
    assert stats["sources"]["tcp://127.0.0.1:%d" % port]["packets"] == len(walk["packets"])
    # each anchor's estimated range bias, in the stats and the summary (no delays here)
    assert sorted(stats["anchors_bias"]) == layout_addrs and \
        max(abs(b) for b in stats["anchors_bias"].values()) < 0.02
    assert "anchors' range bias: " + ", ".join(
        "%s %+.3f m" % (a, stats["anchors_bias"][a]) for a in layout_addrs) in err
    # the retained messages stay for a subscriber that comes later
    late = Subscriber(broker.port, "vk/#")
    wait_until(lambda: len(late.messages) >= 2, 10, "the retained messages")
    late.close()
    retained = dict((t, p) for t, p, r, _ in late.messages if r)
    assert retained["vk/status"] == b"offline" and "vk/anchors" in retained
    # the summary, and one-line faults (the gateway went away at the end), no traceback
    assert "serve: 200 fixes" in err and no_traceback(err), err
    assert "the gateway closed the connection; reconnecting" in err
    assert "mqtt: dropped 0, held 0, published 201, refused 0, waiting 0" in err


def test_track_and_serve_agree_on_the_csv(walk, tmp_path):
    """The command line's track and serve, each on the capture file, in metres."""
    track_csv = str(tmp_path / "track.csv")
    proc = run_python(["-m", "vk_rtls", "track", walk["path"], "-o", track_csv])
    assert proc.returncode == 0, proc.stderr
    serve = Serve(["file:" + walk["path"], "--speed", "max", "--csv", str(tmp_path / "s.csv")])
    assert serve.wait() == 0, serve.stderr()
    tables = []
    for path in (track_csv, str(tmp_path / "s.csv")):
        with open(path) as f:
            tables.append(list(csv.reader(f)))
    tracked, served = tables
    # one layout; the rows alike but for the wall-clock time, which only serve knows here
    assert served[0] == tracked[0] and tracked[0][-1] == "time"
    assert [r[:-1] for r in served] == [r[:-1] for r in tracked] and len(served) == 201
    assert all(r[-1] == "" for r in tracked[1:]) and all(r[-1] for r in served[1:])
    assert same_fixes(serve.json_fixes(), walk["fixes"])


@pytest.mark.parametrize("options, per_fix", [
    (["--mqtt-batch", "0"], True),
    (["--mqtt-batch", "50", "--mqtt-batch-only"], False),
    (["--mqtt-batch", "0", "--mqtt-process"], True),
])
def test_the_batched_feed_carries_the_fixes_of_track_in_order(walk, broker, options, per_fix):
    """PREFIX/fixes: arrays of fixes that, end to end, are the fixes of track; beside one
    message per fix, or instead of it; each batch counted, `offline` after the last."""
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["file:" + walk["path"], "--speed", "max", "--no-json", "--mqtt",
                   "mqtt://127.0.0.1:%d/vk" % broker.port] + options)
    assert serve.wait() == 0, serve.stderr()
    wait_until(lambda: subscriber.payloads("vk/status")[-1:] == [b"offline"], 10, "offline")
    subscriber.close()
    batches = [json.loads(p) for p in subscriber.payloads("vk/fixes")]
    assert same_fixes([f for batch in batches for f in batch], walk["fixes"])
    assert same_fixes(subscriber.fixes(), walk["fixes"] if per_fix else [])
    assert [m[0] for m in subscriber.messages][-1] == "vk/status"
    assert "mqtt: batch_fixes_dropped 0, batch_fixes_published 200, batches_dropped 0, " \
        "batches_published %d," % len(batches) in serve.stderr()


@pytest.mark.parametrize("args, gather_ms", [
    (["--mqtt-batch", "50", "--mqtt-batch-only", "--no-json"], 5.0),
    (["--mqtt-batch", "500", "--mqtt-batch-only", "--no-json"], 10.0),   # at most
    (["--mqtt-batch", "0", "--mqtt-batch-only", "--no-json"], 0.0),      # one batch a read
    (["--mqtt-batch", "50", "--mqtt-batch-only"], 0.0),                  # JSON lines
    (["--mqtt-batch", "50", "--mqtt-batch-only", "--no-json", "--csv", "f.csv"], 0.0),
    (["--mqtt-batch", "50", "--mqtt-batch-only", "--no-json", "--http", ":0"], 0.0),
    (["--mqtt-batch", "50", "--no-json"], 0.0),                         # a message per fix
    (["--mqtt-raw", "--raw-only", "--mqtt-raw-batch", "8", "--no-json"], 4.0),
])
def test_reads_gather_only_where_the_packets_wait_anyway(args, gather_ms):
    parsed = cli.build_parser().parse_args(
        ["serve", "-", "--mqtt", "mqtt://127.0.0.1/vk"] + args)
    gather_s = command.read_gather_s(configs.serve_config(vars(parsed)))
    assert gather_s == pytest.approx(gather_ms / 1000.0)


def test_a_gateway_writing_each_packet_on_its_own_fills_the_batches_in_order(walk, broker):
    """With the batched feed as the only output, a connection is read between gathers:
    the fixes of track all the same, in order."""
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["listen://127.0.0.1:0", "--no-json", "--mqtt",
                   "mqtt://127.0.0.1:%d/vk" % broker.port, "--mqtt-batch", "50",
                   "--mqtt-batch-only"])
    try:
        port = listening_port(serve)
        assert "each connection is read every 5 ms" in serve.stderr()
        with socket.create_connection(("127.0.0.1", port)) as gateway:
            gateway.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for packet in walk["packets"]:
                gateway.sendall(packet)
        batched = lambda: [f for p in subscriber.payloads("vk/fixes") for f in json.loads(p)]
        wait_until(lambda: len(batched()) >= len(walk["fixes"]), 20, "the fixes",
                   serve.stderr)
        assert serve.stop() == 0
    finally:
        serve.close()
        subscriber.close()
    assert same_fixes(batched(), walk["fixes"])


@pytest.fixture(scope="module")
def crowd(tmp_path_factory):
    """Four tags in the built-in hall for 5 s: a capture and its fixes by pipeline.track."""
    folder = tmp_path_factory.mktemp("crowd")
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    path = obj["tags"][0]["path"]
    obj["tags"] = [{"addr": "0x%04X" % (0x1A2B + i), "speed": 1.0 + 0.2 * i,
                    "path": path[i:] + path[:i]} for i in range(4)]
    obj["duration_s"] = 5.0
    scene = folder / "crowd.json"
    scene.write_text(json.dumps(obj))
    capture = str(folder / "crowd.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "--scene", str(scene), "-o", capture,
                       "--truth", str(folder / "truth.json")])
    assert proc.returncode == 0, proc.stderr
    with open(capture, "rb") as f:
        packets, _ = framing.split(f.read())
    _, fixes, _ = pipeline.track([packets])
    assert len(fixes) == 200 and len(set(f.tag for f in fixes)) == 4
    return {"path": capture, "fixes": fixes}


@pytest.mark.parametrize("n, per_shard_topics, publisher", [
    (2, False, []), (2, True, []), (4, True, []), (2, True, ["--mqtt-process"])])
def test_shards_through_the_broker_give_the_fixes_of_one_process(crowd, broker, n,
                                                                 per_shard_topics, publisher):
    """A relay republishes the gateway's packets (--mqtt-raw --raw-only) and tracks
    nothing; N serve processes read them from the broker and track a share of the tags
    each; one serve alone tracks them all.  On the per-shard topics (--mqtt-raw-shards N)
    the broker routes: a shard sees no other shard's tag packet, and the shard is the
    one its topic names.  The relay publishes from a process of its own or not."""
    relay_url = "mqtt://127.0.0.1:%d/site/relay" % broker.port
    if per_shard_topics:
        topics = ["site/relay/shard/%d/%d/#" % (k, n) for k in range(1, n + 1)]
        shards = [Serve(["mqtt://127.0.0.1:%d/%s" % (broker.port, t)]) for t in topics]
        relaying = ["--mqtt-raw-shards", str(n)]
    else:
        topics = ["site/relay/raw/#"] * n
        shards = [Serve(["%s/raw/#" % relay_url, "--shard", "%d/%d" % (k, n)])
                  for k in range(1, n + 1)]
        relaying = []
    for shard, topic in zip(shards, topics):
        shard.wait_for_log("subscribed to " + topic)
    relay = Serve(["file:" + crowd["path"], "--speed", "max", "--mqtt", relay_url,
                   "--mqtt-raw", "--raw-only"] + relaying + publisher)
    alone = Serve(["file:" + crowd["path"], "--speed", "max"])
    assert relay.wait() == 0 and alone.wait() == 0, relay.stderr() + alone.stderr()
    assert relay.json_fixes() == []
    want = len(crowd["fixes"])
    wait_until(lambda: sum(len(s.json_fixes()) for s in shards) >= want, 20, "the shards' fixes")
    for shard in shards:
        assert shard.stop() == 0
    assert same_fixes(alone.json_fixes(), crowd["fixes"])
    # each shard's fixes are those of one process for its tags, in the same order
    for k, shard in enumerate(shards, 1):
        mine = [f for f in crowd["fixes"] if f.tag % n == k - 1]
        assert mine and same_fixes(shard.json_fixes(), mine)
        others = len([f for f in crowd["fixes"] if f.tag % n != k - 1])
        assert ("other shards' tag packets: %d" % others in shard.stderr()) != \
            per_shard_topics


def test_a_relay_fed_packet_by_packet_republishes_every_byte_in_order(walk, broker):
    """A gateway writes one packet at a time to a relay on listen://, which lets packets
    gather between its reads: the relayed messages hold every byte, in order, and the
    relay keeps reading after each pause."""
    relay = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/site" % broker.port,
                   "--mqtt-raw", "--raw-only", "--no-json"])
    subscriber = Subscriber(broker.port, "site/raw/#")
    try:
        port = listening_port(relay)
        with socket.create_connection(("127.0.0.1", port)) as gateway:
            gateway.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for packet in walk["packets"]:
                gateway.sendall(packet)
        want = b"".join(walk["packets"])
        relayed = lambda: b"".join(subscriber.payloads("/raw/"))
        wait_until(lambda: len(relayed()) >= len(want), 20, "the relayed bytes", relay.stderr)
        assert relay.stop() == 0
    finally:
        relay.close()
        subscriber.close()
    assert relayed() == want
    assert no_traceback(relay.stderr())


def test_the_relay_batches_each_shards_packets_in_their_order():
    """Reads gathered per topic until the batch's time, cut at its size, or one message per
    read (0 ms); every shard gets the packets that are no tag frame, a tag frame goes to
    its tracker's shard alone; PREFIX/raw/<source> gets everything."""
    import asyncio
    from vk_rtls import wire
    from vk_rtls.live import relay as relays
    reports = [(0x0A00 + a, 5000) for a in range(4)]
    heartbeat = wire.heartbeat_packet(1)
    survey = wire.ranging_packet(0x0A00, reports[1:], 2, anchor=True)
    tags = [wire.ranging_packet(0x1A2B + i, reports, 10 + i) for i in range(6)]
    reads = [[heartbeat, survey, tags[0], tags[1]], [tags[2]], [tags[3], tags[4], tags[5]]]
    shard_of = [pipeline.Tracker(shard=(k, 3)).tracks_tag for k in (1, 2, 3)]

    def relayed(shards, batch_ms, max_bytes=relays.MAX_BATCH_BYTES):
        loop = asyncio.new_event_loop()
        sent = []
        relay = relays.RawRelay("site", shards, batch_ms, max_bytes)
        relay.start(loop, lambda topic, payload: sent.append((topic, payload)))
        try:
            for read in reads:
                relay.add("tcp://gw:7000", read)
            loop.run_until_complete(asyncio.sleep(0.05))    # the batch's timer
        finally:
            loop.close()
        return sent

    everything = b"".join(p for read in reads for p in read)
    assert relayed(None, 1) == [("site/raw/tcp___gw_7000", everything)]
    assert relayed(None, 0) == [("site/raw/tcp___gw_7000", b"".join(r)) for r in reads]
    assert [len(payload) for _, payload in relayed(None, 1, 2 * len(tags[0]))] == \
        [len(b"".join(reads[0])), len(tags[2]) + 3 * len(tags[0])]
    by_topic = dict(relayed(3, 1))
    assert sorted(by_topic) == ["site/shard/%d/3/tcp___gw_7000" % k for k in (1, 2, 3)]
    for k, tracks in enumerate(shard_of, 1):
        mine = [p for p in tags if tracks(wire.source_addr(p))]
        assert by_topic["site/shard/%d/3/tcp___gw_7000" % k] == \
            b"".join([heartbeat, survey] + mine)


def test_the_live_benchmark_runs(broker):
    """benchmarks/bench_serve.py --quick from end to end (its figures are not checked)."""
    from support import BENCHMARKS_DIR
    proc = run_python([os.path.join(BENCHMARKS_DIR, "bench_serve.py"), "--quick"], timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("latency at 1000 packets/s (1500 packets, ") == 3
    assert proc.stdout.count("highest sustained rate: ") == 3
    assert "the broker's own limit (a pipelined publisher, QoS 1" in proc.stdout
    assert "the batched feed only (--mqtt-batch 50)" in proc.stdout
    assert re.search(r"\(--mqtt-process\):\nlatency at .* serve [0-9.]+, publisher [0-9.]+, "
                     r"broker", proc.stdout), proc.stdout
    assert re.search(r"\n  2 shards: 1000 packets/s \(.*relay [0-9.]+, shards [0-9.]+ "
                     r"\([0-9.]+/[0-9.]+ each\), broker", proc.stdout), proc.stdout
    assert "the relay alone (20000 packets at --speed max, --mqtt-raw-shards 2" in proc.stdout


def test_the_client_benchmark_runs(broker):
    """benchmarks/bench_mqtt_clients.py on serve's own sink, briefly."""
    from support import BENCHMARKS_DIR
    proc = run_python([os.path.join(BENCHMARKS_DIR, "bench_mqtt_clients.py"), "--messages",
                       "2000", "--rounds", "1", "--clients", "sink"], timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"paho-mqtt \(serve's sink\) +\S+ +QoS 0: +[0-9.]+ us, QoS 1: ", proc.stdout), \
        proc.stdout
