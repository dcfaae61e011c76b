"""vk-rtls serve's listen:// against connections that do it no good: one connection's
bytes do not hold up the others', idle connections do not lock a gateway out, a flood of
refused connections is a few log lines, and a stop reads nothing more and tracks
everything it read, so the fixes on stdout are those of the summary."""

import asyncio
import json
import re
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from live_support import Serve, listening_port, no_traceback, wait_until
from support import REPO_DIR, run_python, subprocess_env
from payloads import same_fixes
from test_serve import walk  # noqa: F401  (the capture fixture)
from vk_rtls import cli, framing, pipeline, scene as scenes, wire
from vk_rtls.live import endpoints, service as services, sinks, sources

TAGS = 16
_SRC = wire.MAC_OFFSET + 7          # a tag packet's source short address (LE16)


@pytest.fixture(scope="module")
def tagged(tmp_path_factory):
    """The built-in hall with TAGS tags for 10 minutes, cut into one capture per tag (its
    tag packets only: the anchors come from the scene), and each one's fixes."""
    folder = tmp_path_factory.mktemp("tagged")
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["tags"] = [dict(obj["tags"][0], addr="0x%04X" % (0x1A00 + i)) for i in range(TAGS)]
    obj["duration_s"] = 600.0
    scene = folder / "hall.json"
    scene.write_text(json.dumps(obj))
    capture = str(folder / "hall.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "--scene", str(scene), "-o", capture])
    assert proc.returncode == 0, proc.stderr
    with open(capture, "rb") as f:
        packets, _ = framing.split(f.read())
    anchors = cli.load_anchors_file(str(scene))
    by_tag = {}
    for p in packets:
        if p[5:6] == wire.TYPE_DW[1:] and not p[wire.PAYLOAD_OFFSET] & wire.FLAG_ANCHOR:
            by_tag.setdefault(p[_SRC] | p[_SRC + 1] << 8, []).append(p)
    tags = sorted(by_tag)
    assert len(tags) == TAGS
    return {"scene": str(scene), "anchors": anchors, "tags": tags,
            "packets": [by_tag[t] for t in tags],
            "fixes": [pipeline.track([by_tag[t]], anchors)[1] for t in tags]}


def tag_of(packet):
    return packet[_SRC] | packet[_SRC + 1] << 8


class PacketLog(sinks.Sink):
    """Which tag's packets each delivery of the service carried, and how many bytes."""

    name = "packet log"
    wants_packets = True

    def __init__(self):
        self.deliveries = []

    def packets(self, source, packets):
        self.deliveries.append((tag_of(packets[0]), sum(map(len, packets))))


def queue_without_reading(sock, data, least):
    """Send what the kernel takes without anyone reading (at least `least` bytes);
    returns how much it took."""
    sock.setblocking(False)
    sent = 0
    try:
        while sent < len(data):
            sent += sock.send(data[sent:sent + 4096])
    except BlockingIOError:
        pass
    sock.setblocking(True)
    assert sent >= least, "the kernel took only %d bytes" % sent
    return sent


def test_a_busy_connection_does_not_hold_up_the_others(tagged):
    """Two gateways whose bytes are both waiting when serve looks: it tracks them in turn,
    a slice of each, instead of all that one has sent before the other's first packet."""
    listen = sources.ListenSource(endpoints.parse_source("listen://127.0.0.1:0"))
    log = PacketLog()
    tracker = pipeline.Tracker(tagged["anchors"], survey_at_first_tag=False)
    service = services.Service(tracker, [listen], [log])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    data = [b"".join(p) for p in tagged["packets"][:2]]
    running = loop.create_task(service.run())
    try:
        while listen.bound is None:
            loop.run_until_complete(asyncio.sleep(0.01))
        # The loop does not run now: both connections fill while nobody reads them.
        socks = [socket.create_connection(tuple(listen.bound)) for _ in data]
        queued = [queue_without_reading(s, d, 8 * sources.FEED_SIZE)
                  for s, d in zip(socks, data)]
        senders = [threading.Thread(target=s.sendall, args=(d[n:],), daemon=True)
                   for s, d, n in zip(socks, data, queued)]
        for t in senders:
            t.start()
        loop.run_until_complete(wait_for(
            lambda: sum(n for _, n in log.deliveries) >= sum(map(len, data))))
        for s in socks:
            s.close()
    finally:
        service.stop()
        loop.run_until_complete(running)
        loop.close()
        asyncio.set_event_loop(None)
    # While both had bytes waiting (those queued before the loop ran), no run of one
    # gateway's packets was longer than a slice or two.
    waiting = dict(zip(tagged["tags"], queued))
    runs = longest_runs(while_waiting(log.deliveries, waiting))
    assert len(runs) == 2 and max(runs.values()) <= 2 * sources.FEED_SIZE, runs


async def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


def while_waiting(deliveries, waiting):
    """The deliveries until one tag's bytes delivered come near those it had waiting."""
    delivered = dict.fromkeys(waiting, 0)
    for i, (tag, n) in enumerate(deliveries):
        delivered[tag] += n
        if delivered[tag] > waiting[tag] - sources.FEED_SIZE:
            return deliveries[:i]
    return deliveries


def longest_runs(deliveries):
    """The most bytes of one tag's packets delivered in a row, per tag."""
    longest, tag, run = {}, None, 0
    for t, n in deliveries:
        run = run + n if t == tag else n
        tag = t
        longest[t] = max(longest.get(t, 0), run)
    return longest


def summary_fixes(err):
    return int(re.search(r"serve: (\d+) fixes", err).group(1))


def test_a_stop_while_gateways_push_tracks_what_it_read_and_nothing_after(tagged):
    """SIGTERM while TAGS gateways push as fast as serve takes (once it has written one
    fix in a hundred): every fix of the summary is on stdout, and each gateway's fixes
    are the first ones of its capture, with no packet missing between them."""
    serve = Serve(["listen://127.0.0.1:0", "--anchors", tagged["scene"]])
    port = listening_port(serve)
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in tagged["tags"]]

    def push(sock, packets):
        try:
            sock.sendall(b"".join(packets))
        except OSError:                 # serve has stopped reading: the test goes on
            pass
    pushers = [threading.Thread(target=push, args=(s, p), daemon=True)
               for s, p in zip(socks, tagged["packets"])]
    for t in pushers:
        t.start()
    total = sum(map(len, tagged["fixes"]))
    wait_until(lambda: len(serve.stdout().splitlines()) >= total // 100, 60, "the first fixes")
    try:
        assert serve.stop() == 0
    finally:
        for t in pushers:               # serve has gone: each push ends with an error
            t.join(30)
        for s in socks:
            s.close()
    err = serve.stderr()
    records = serve.json_fixes()
    assert len(records) < total, "serve was stopped after the gateways' last packet"
    assert len(records) == summary_fixes(err), err
    assert "json: dropped 0, written %d" % len(serve.json_lines()) in err, err
    for tag, fixes in zip(tagged["tags"], tagged["fixes"]):
        got = [r for r in records if int(r["tag"], 16) == tag]
        assert same_fixes(got, fixes[:len(got)]), "tag 0x%04X" % tag
    assert no_traceback(err) and "internal error" not in err, err


def closed_by_serve(socks):
    """How many of the sockets serve has closed (a read gives the end of the stream)."""
    readable, _, _ = select.select(socks, [], [], 0)
    return sum(1 for s in readable if s.recv(1) == b"")


def connection_counts(err, source="listen://127.0.0.1:0"):
    line = [x for x in err.splitlines() if x.startswith("  %s: " % source)][0]
    return dict((key, int(n)) for n, key in re.findall(
        r"(\d+) (refused|evicted|idle) connections", line))


def test_idle_connections_do_not_lock_a_gateway_out(walk):
    """MAX_CONNECTIONS connections that send nothing: a gateway still gets in (the
    quietest makes room), and a flood of connections after it is counted, each refused
    or making room, in a few log lines."""
    serve = Serve(["listen://127.0.0.1:0"])
    port = listening_port(serve)
    address = ("127.0.0.1", port)
    quiet = [socket.create_connection(address) for _ in range(sources.MAX_CONNECTIONS)]
    extra = []
    try:
        wait_until(lambda: serve.stderr().count(" connected\n") == len(quiet), 20,
                   "every connection accepted", serve.stderr)
        time.sleep(sources.EVICTABLE_S * 1.5)        # they have been quiet long enough
        proc = run_python(["-m", "vk_rtls", "simulate", "--duration", "20", "--serve",
                           "tcp://127.0.0.1:%d" % port, "--speed", "max"])
        assert proc.returncode == 0, proc.stderr
        wait_until(lambda: len(serve.json_fixes()) >= len(walk["fixes"]), 20, "the fixes",
                   serve.stderr)
        serve.wait_for_log("closed the connection")         # the gateway's room is free
        started = time.monotonic()
        extra = [socket.create_connection(address) for _ in range(300)]
        # Each but the first (which takes the gateway's room) is refused or closes another.
        wait_until(lambda: closed_by_serve(quiet + extra) >= len(extra) - 1, 30,
                   "the extra connections handled", serve.stderr)
        elapsed = time.monotonic() - started
        assert serve.stop() == 0
    finally:
        for s in quiet + extra:
            s.close()
        serve.close()
    err = serve.stderr()
    assert same_fixes(serve.json_fixes(), walk["fixes"])
    counts = connection_counts(err)
    assert counts.get("refused", 0) + counts.get("evicted", 0) == len(extra), err
    assert counts.get("evicted", 0) >= len(quiet), err
    lines = 2 + elapsed / sources.NOTICE_INTERVAL_S      # the first, then one per interval
    assert err.count(": refused ") <= lines and err.count("to make room") <= lines, err
    assert no_traceback(err), err


def test_a_connection_that_sends_nothing_is_closed_after_the_idle_timeout(tmp_path):
    """--idle-timeout: a quiet connection is closed and counted; a gateway that sends
    every tenth of a second is not."""
    capture = str(tmp_path / "walk.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", capture, "--duration", "4"])
    assert proc.returncode == 0, proc.stderr
    with open(capture, "rb") as f:
        _, expected, _ = pipeline.track([framing.split(f.read())[0]])
    serve = Serve(["listen://127.0.0.1:0", "--idle-timeout", "1.5"])
    port = listening_port(serve)
    with socket.create_connection(("127.0.0.1", port)) as quiet:
        gateway = subprocess.Popen(
            [sys.executable, "-m", "vk_rtls", "simulate", "--duration", "4", "--serve",
             "tcp://127.0.0.1:%d" % port, "--speed", "realtime"], cwd=REPO_DIR,
            env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        quiet.settimeout(30)
        assert quiet.recv(1) == b""                   # serve closed it
        assert gateway.wait(60) == 0, gateway.stderr.read()
    wait_until(lambda: len(serve.json_fixes()) >= len(expected), 20, "the fixes")
    assert serve.stop() == 0
    err = serve.stderr()
    assert "closed a connection that sent nothing for 1.5 s" in err, err
    assert connection_counts(err) == {"idle": 1}, err
    assert same_fixes(serve.json_fixes(), expected)
