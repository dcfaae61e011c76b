"""Latency and throughput of `vk-rtls serve`: gateway bytes in over TCP, fixes out on MQTT.

    python benchmarks/bench_serve.py [--quick] [--tags 1000] [--rate 10000] [--seconds 5]
                                     [--qos 1] [--max-rate 60000] [--shards N]
                                     [--batch-ms 50] [--modes broker,fix,process,batch,shards]
                                     [--curve 1,2,4,8] [--profile PATH]

A load generator plays a hall of --tags tags (8 anchors, each tag ranged 10 times a second,
so 1,000 tags make 10,000 packets/s) into `serve listen://`, which publishes every fix on
a Mosquitto of the benchmark's own, on loopback; subscribers in processes of their own
(sharing one subscription, at QoS 0 to them) timestamp each fix.  The latency of a fix runs from the moment the generator's write of
its packet's last byte returned to the moment the subscriber received the fix (both
CLOCK_MONOTONIC), so it includes serve's framing, tracking and publishing, the broker and
the subscriber's client.  The first second of each run (the survey, warm-up) is left out.

Then the highest rate serve sustains is searched, by doubling from --rate and then
halving the gap to within FINE_RESOLUTION: a rate is sustained when the fixes of the
last second still come within SUSTAINED_P99_S at the 99th percentile and every packet
that should have made a fix made one (no backlog left behind).

The figures side by side, in one run (--modes): the broker's own limit (a pipelined
publisher of our own, speaking MQTT on a raw socket: messages of a fix's size as fast as
the broker acknowledges them, with the same subscribers), serve publishing one message per
fix, the same from a publisher process of its own (--mqtt-process, whose cores are shown
as the publisher's), and serve publishing only the batched feed (--mqtt-batch --batch-ms
--mqtt-batch-only), whose fixes are held back by up to the batch's length (and a tenth
more, the reads' gather): its rate is sustained while the p99 is within SUSTAINED_P99_S
plus that.  Beside them, the rate of the tracking alone on the same packets
(pipeline.track, in this process), and that of `vk-rtls track` on a capture of them
(which frames them too).

With --shards N, N serve processes share the tags (`--shard K/N`, each publishing under a
prefix of its own) and the generator writes every packet to each of them, as a relay's
raw topic gives every shard every packet.

The shard curve (--modes shards, for N in --curve), the way past one process as a site
runs it: the generator writes to one relay (`serve listen:// --mqtt-raw --raw-only
--mqtt-raw-shards N`, batching the raw packets by --mqtt-raw-batch's default), which
publishes each shard's packets on its own topic; N shards read them from the broker
(`serve mqtt://.../shard/K/N/#`) and publish the batched feed only (--batch-ms).  Beside
it, in the same run: one serve alone with the same batched feed just before each N (the
"one process" that N is held against: a shared machine's cores change speed within the
hour), and the relay alone (a capture relayed at --speed max to the broker, no shard
reading it).  The highest sustained rates are searched by doubling from --rate and then
halving the gap to within SEARCH_RESOLUTION, and each is given with the CPU cores every
part used while the packets were played, and those it waited for a CPU (from /proc:
relay, shards, the broker, the subscribers).

With --profile PATH each serve process runs under cProfile and writes its figures to
PATH-fix.K or PATH-batch.K (python -m pstats reads them): where serve's time goes at the
load of the run.

Needs Mosquitto (Debian's mosquitto) and paho-mqtt (pip install ".[live]").
"""

import argparse
import gc
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from crowd import crowd_scene  # noqa: E402
from vk_rtls import framing, simulate, wire  # noqa: E402

TOPIC = "bench"
WARM_UP_S = 1.0
SUSTAINED_P99_S = 0.050
SETTLE_S = 2.0
SUBSCRIBERS = 3           # processes sharing the subscription to the fixes
BROKER_MESSAGES = 200000  # sent by the pipelined publisher
BROKER_WINDOW = 2000      # its messages not yet acknowledged
SEARCH_RESOLUTION = 0.1   # the sustained rates of the shard curve, to within this share
FINE_RESOLUTION = 0.03    # those of one process, held against the tracking alone
RELAY_ALONE_PACKETS = 400000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


class Broker(object):
    def __init__(self, folder):
        binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        if not os.path.exists(binary):
            sys.exit("bench_serve: needs mosquitto (apt-get install mosquitto)")
        self.port = free_port()
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 1000000\nmax_inflight_messages 0\nset_tcp_nodelay true\n"
                    % self.port)
        self.log = open(os.path.join(folder, "mosquitto.log"), "wb")
        self.proc = subprocess.Popen([binary, "-c", config], stdout=self.log,
                                     stderr=subprocess.STDOUT)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        wait_for(up, 10, "mosquitto")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def subscriber_main(port, out_path):
    """The subscriber process: timestamps every fix, writes them all at SIGTERM."""
    import paho.mqtt.client as mqtt
    # The collector's passes over the growing list of arrivals would show as latency.
    gc.disable()
    received = []
    stamp = time.monotonic
    add = received.append
    if hasattr(mqtt, "CallbackAPIVersion"):
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
        client.on_subscribe = lambda c, u, mid, codes, props: print("ready", flush=True)
    else:
        client = mqtt.Client()
        client.on_subscribe = lambda c, u, mid, granted: print("ready", flush=True)
    client.on_message = lambda c, u, m: add((stamp(), m.payload))
    client.connect("127.0.0.1", port)
    # QoS 0 to the subscribers (serve still publishes at its own QoS), shared among them:
    # a subscriber acknowledging every fix would be the slowest part of the measurement.
    client.subscribe([("$share/bench/" + TOPIC + "/+/tags/+/position", 0),
                      ("$share/bench/" + TOPIC + "/+/fixes", 0)])
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    client.loop_start()
    while not stop:
        time.sleep(0.05)
    client.loop_stop()
    with open(out_path, "w") as f:
        for t, payload in received:
            parsed = json.loads(payload)
            for fix in parsed if isinstance(parsed, list) else [parsed]:
                f.write("%r %d %d\n" % (t, int(fix["tag"], 16),
                                        int(round(fix["time_s"] * 1e6))))


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


class Run(object):
    """serve processes (one, or the shards), subscribers, one broker: play packets at a
    rate."""

    def __init__(self, folder, qos, settle_s=SETTLE_S, shards=1, batch_ms=None,
                 relay=False, profile=None, more=()):
        self.folder = folder
        self.profile = profile
        self.settle_s = settle_s
        self.parts = {}                 # what runs: part -> its processes
        self.cores = {}                 # part -> CPU cores it used while packets were played
        self.waiting = {}               # part -> the cores' worth it waited for a CPU
        self.broker = Broker(folder)
        self.outs = [os.path.join(folder, "received-%d.txt" % i) for i in range(SUBSCRIBERS)]
        self.subs = [subprocess.Popen([sys.executable, __file__, "--subscriber",
                                       str(self.broker.port), out],
                                      stdout=subprocess.PIPE, universal_newlines=True)
                     for out in self.outs]
        for sub in self.subs:
            if sub.stdout.readline().strip() != "ready":
                raise RuntimeError("a subscriber did not start")
        self.parts["broker"] = [self.broker.proc]
        self.parts["subscribers"] = self.subs
        self.serves, self.errs, self.ports = [], [], []
        try:
            if relay:
                self._start_relay(folder, qos, shards, batch_ms)
            else:
                self._start_serves(folder, qos, shards, batch_ms, more)
        except BaseException:
            self.finish()               # no broker or subscriber left behind
            raise

    def _start_serves(self, folder, qos, shards, batch_ms, more):
        for k in range(1, shards + 1):
            shard = ["--shard", "%d/%d" % (k, shards)] if shards > 1 else []
            self._serve("serve-%d" % k, ["listen://127.0.0.1:0"], "s%d" % k, qos, batch_ms,
                        shard + list(more))
        self.parts["serve"] = list(self.serves)
        self.ports = [self._listening("serve-%d" % k) for k in range(1, shards + 1)]
        if "--mqtt-process" in more:
            for k in range(1, shards + 1):
                wait_for(lambda: "connected" in read(self._log("serve-%d" % k)), 20,
                         "the publisher process")
            self.parts["publisher"] = [_Pid(pid) for serve in self.serves
                                       for pid in child_pids(serve.pid)]

    def _start_relay(self, folder, qos, shards, batch_ms):
        """One relay the generator writes to, and `shards` serves behind it, each reading
        its own topic from the broker."""
        relayed = "mqtt://127.0.0.1:%d/%s/relay" % (self.broker.port, TOPIC)
        for k in range(1, shards + 1):
            self._serve("shard-%d" % k, ["%s/shard/%d/%d/#" % (relayed, k, shards)],
                        "s%d" % k, qos, batch_ms)
        for k in range(1, shards + 1):
            wait_for(lambda: "subscribed to" in read(self._log("shard-%d" % k)), 20, "a shard")
        self.parts["shards"] = list(self.serves)
        self._serve("relay", ["listen://127.0.0.1:0"], "relay", qos, None,
                    ["--mqtt-raw", "--raw-only", "--mqtt-raw-shards", str(shards)])
        self.parts["relay"] = self.serves[-1:]
        self.ports = [self._listening("relay")]

    def _log(self, name):
        return os.path.join(self.folder, name + ".log")

    def _serve(self, name, sources, prefix, qos, batch_ms, more=()):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(HERE)] + [p for p in [env.get("PYTHONPATH")] if p])
        self.errs.append(open(self._log(name), "w"))
        # --profile: serve runs under cProfile, which writes its figures as it ends
        profiler = ["-m", "cProfile", "-o", "%s.%s" % (self.profile, name.split("-")[-1])] \
            if self.profile else []
        self.serves.append(subprocess.Popen(
            [sys.executable] + profiler + ["-m", "vk_rtls", "serve"] + sources + ["--no-json",
             "--mqtt", "mqtt://127.0.0.1:%d/%s/%s" % (self.broker.port, TOPIC, prefix),
             "--qos", str(qos), "--mqtt-buffer", "10000000"] + list(more) +
            (["--mqtt-batch", "%g" % batch_ms, "--mqtt-batch-only"]
             if batch_ms is not None else []),
            stderr=self.errs[-1], env=env))

    def _listening(self, name):
        words = "listening on 127.0.0.1 port "
        wait_for(lambda: words in read(self._log(name)), 20, name)
        return int(read(self._log(name)).split(words)[1].split()[0])

    def cpu(self):
        """part -> the CPU seconds its processes have used so far, and have waited for a
        CPU while they could have run."""
        return dict((part, [(cpu_seconds(p.pid), waited_seconds(p.pid)) for p in procs])
                    for part, procs in self.parts.items())

    def play(self, survey, tag_packets, keys, rate):
        """Send the survey at once, then the tag packets at `rate` a second; returns
        {key: write time} and the time the first tag packet was written."""
        written = {}
        gc.disable()          # a collector pause here would bunch the packets up
        try:
            return self._play(survey, tag_packets, keys, rate, written)
        finally:
            gc.enable()

    def _play(self, survey, tag_packets, keys, rate, written):
        connections = [socket.create_connection(("127.0.0.1", port)) for port in self.ports]
        try:
            return self._play_to(connections, survey, tag_packets, keys, rate, written)
        finally:
            for s in connections:
                s.close()

    def _play_to(self, connections, survey, tag_packets, keys, rate, written):
        for s in connections:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"".join(survey))
        time.sleep(0.2)
        clock = time.monotonic
        cpu_before = self.cpu()
        start = clock()
        i, n = 0, len(tag_packets)
        while i < n:
            now = clock()
            due = min(n, int((now - start) * rate) + 1)
            if due > i:
                data = b"".join(tag_packets[i:due])
                for s in connections:
                    s.sendall(data)
                done = clock()
                for key in keys[i:due]:
                    written[key] = done
                i = due
            else:
                time.sleep(max(0.0, start + i / rate - now))
        elapsed = clock() - start
        cpu_after = self.cpu()
        for part, before in cpu_before.items():
            self.cores[part] = [(a[0] - b[0]) / elapsed for a, b in zip(cpu_after[part], before)]
            self.waiting[part] = sum(a[1] - b[1] for a, b in zip(cpu_after[part], before)) / \
                elapsed
        time.sleep(self.settle_s)
        return written, start, elapsed

    def finish(self):
        for serve in self.serves:
            serve.send_signal(signal.SIGTERM)
        for serve in self.serves:
            serve.wait(60)
        for sub in self.subs:
            sub.send_signal(signal.SIGTERM)
        for sub in self.subs:
            sub.wait(60)
        for err in self.errs:
            err.close()
        self.broker.stop()
        received = []
        for out in self.outs:
            with open(out) as f:
                for line in f:
                    t, tag, us = line.split()
                    received.append((float(t), (int(tag), int(us))))
        return received


CLOCK_TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def cpu_seconds(pid):
    """The user and system CPU seconds of a process (Linux /proc; NaN elsewhere)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / float(CLOCK_TICKS)
    except (OSError, ValueError, IndexError):
        return float("nan")


def child_pids(pid):
    """The processes a process has started (Linux /proc; none elsewhere)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(word) for word in f.read().split()]
    except (OSError, ValueError):
        return []


class _Pid(object):
    """A process known by its pid alone, as Run.parts holds them."""

    def __init__(self, pid):
        self.pid = pid


def waited_seconds(pid):
    """The seconds a process's main thread has waited on a run queue: ready to run, with
    no CPU free for it (Linux /proc schedstat; NaN elsewhere)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return float("nan")


def _mqtt_length(n):
    out = bytearray()
    while True:
        n, digit = n >> 7, n & 0x7F
        out.append(digit | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _mqtt_string(text):
    data = text.encode("utf-8")
    return len(data).to_bytes(2, "big") + data


def raw_publish(port, qos, count, payload, window=BROKER_WINDOW):
    """The broker's own limit: count messages of payload published on one connection as
    fast as the broker takes them (up to window unacknowledged at QoS 1; at QoS 0 a
    PINGREQ at the end, answered after all before it).  Messages a second."""
    import threading
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    body = b"\x00\x04MQTT\x04\x02\x00\x3c" + _mqtt_string("bench-raw-%d" % os.getpid())
    sock.sendall(b"\x10" + _mqtt_length(len(body)) + body)
    if sock.recv(4)[:1] != b"\x20":
        raise RuntimeError("the broker refused the connection")
    topic = _mqtt_string(TOPIC + "/raw/tags/0x1A2B/position")
    acked = [0]
    done = threading.Event()

    def read_acks():                     # PUBACKs (4 bytes each), or one PINGRESP (2)
        want = 4 * count if qos else 2
        got = 0
        while got < want:
            data = sock.recv(65536)
            if not data:
                break
            got += len(data)
            acked[0] = got // 4
        done.set()
    reader = threading.Thread(target=read_acks, daemon=True)
    reader.start()
    start = time.monotonic()
    chunk = 100
    for first in range(0, count, chunk):
        if qos:
            while first - acked[0] > window:
                time.sleep(0.0002)
            messages = []
            for mid in range(first + 1, min(count, first + chunk) + 1):
                body = topic + (mid % 65535 + 1).to_bytes(2, "big") + payload
                messages.append(b"\x32" + _mqtt_length(len(body)) + body)
        else:
            body = topic + payload
            messages = [b"\x30" + _mqtt_length(len(body)) + body] * \
                (min(count, first + chunk) - first)
        sock.sendall(b"".join(messages))
    if not qos:
        sock.sendall(b"\xc0\x00")
    done.wait(120)
    elapsed = time.monotonic() - start
    sock.close()
    return count / elapsed


def broker_limit(qos, packets, tags, count=BROKER_MESSAGES):
    """raw_publish() of serve's own fix payload, with the benchmark's subscribers."""
    from vk_rtls import pipeline
    from vk_rtls.live import sinks
    survey, tag_packets, _ = packets(tags, 1.0)
    _, fixes, _ = pipeline.track([survey + tag_packets[:100]])
    payload = sinks.fix_json(fixes[-1], "listen://127.0.0.1:7000").encode()
    folder = tempfile.mkdtemp(prefix="bench_serve_")
    try:
        run = Run(folder, qos, 0.0, shards=0)
        try:
            return raw_publish(run.broker.port, qos, count, payload)
        finally:
            run.finish()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def tracking_rate(packets, tags, seconds):
    """Packets a second that the tracking alone makes fixes of (pipeline.track, as track)."""
    from vk_rtls import pipeline
    survey, tag_packets, _ = packets(tags, seconds)
    start = time.perf_counter()
    pipeline.track([survey + tag_packets])
    return len(tag_packets) / (time.perf_counter() - start)


def track_command_rate(packets, tags, seconds):
    """Packets a second of `vk-rtls track` on a capture of the same packets, as it says on
    its "speed:" line (framing and tracking, not writing its CSV)."""
    survey, tag_packets, _ = packets(tags, seconds)
    folder = tempfile.mkdtemp(prefix="bench_serve_track_")
    try:
        capture = os.path.join(folder, "hall.vkcap")
        with open(capture, "wb") as f:
            f.write(b"".join(survey + tag_packets))
        proc = subprocess.run([sys.executable, "-m", "vk_rtls", "track", "-q", capture,
                               "-o", os.devnull], stdout=subprocess.PIPE,
                              universal_newlines=True, cwd=os.path.dirname(HERE), check=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    speed = next(line for line in proc.stdout.splitlines() if line.startswith("speed:"))
    return float(speed.split(": ")[2].split()[0])


def read(path):
    with open(path) as f:
        return f.read()


def measure(tags, rate, seconds, qos, packets_cache, settle_s=SETTLE_S, shards=1,
            batch_ms=None, relay=False, profile=None, more=()):
    """Latency figures of one run: dict with p50, p99, max (s), fixes, the rate achieved,
    the cores of each part; batch_ms: serve publishes the batched feed only, of batches of
    so many milliseconds; relay: the generator writes to a relay, the shards behind it;
    profile: a path to which each serve process writes its cProfile figures (PATH.K);
    more: further options of each serve."""
    survey, tag_packets, keys = packets_cache(tags, seconds * rate / (tags * 10.0))
    count = int(rate * seconds)
    tag_packets, keys = tag_packets[:count], keys[:count]
    folder = tempfile.mkdtemp(prefix="bench_serve_")
    try:
        run = Run(folder, qos, settle_s, shards, batch_ms, relay, profile, more)
        try:
            written, start, elapsed = run.play(survey, tag_packets, keys, rate)
        finally:
            received = run.finish()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lat_all, lat_last = [], []
    last_from = start + elapsed - 1.0
    for t, key in received:
        w = written.get(key)
        if w is None or w < start + WARM_UP_S:
            continue
        lat_all.append(t - w)
        if w >= last_from:
            lat_last.append(t - w)
    lat_all.sort()
    lat_last.sort()
    return {"rate": rate, "achieved": count / elapsed, "packets": count,
            "fixes": len(received), "p50": percentile(lat_all, 0.5),
            "p99": percentile(lat_all, 0.99), "max": lat_all[-1] if lat_all else float("nan"),
            "last p99": percentile(lat_last, 0.99), "measured": len(lat_all),
            "cores": run.cores, "waiting": run.waiting}


class Packets(object):
    """The hall's packets, generated once for the largest run asked for."""

    def __init__(self):
        self.cache = {}

    def __call__(self, tags, seconds):
        seconds = max(1.0, seconds)
        key = tags
        have = self.cache.get(key)
        if have is None or have[0] < seconds:
            scene = crowd_scene(tags, seconds)
            packets, _ = framing.split(b"".join(simulate.packets(scene)))
            first_tag = next(i for i, p in enumerate(packets)
                             if wire.packet_kind(p) == wire.TAG_FRAME)
            survey = packets[:first_tag]
            tag_packets = [p for p in packets[first_tag:]
                           if wire.packet_kind(p) != wire.HEARTBEAT]
            keys = [(wire.source_addr(p), wire.receive_time_us(p)) for p in tag_packets]
            have = self.cache[key] = (seconds, survey, tag_packets, keys)
        return have[1], have[2], have[3]


def ms(seconds):
    return "%.2f ms" % (seconds * 1e3)


def sustained(tags, start, step, highest, seconds, qos, packets, progress=None, first=None,
              shards=1, batch_ms=None):
    """The highest rate from start up in steps that serve sustains (None: not even start),
    and the figures of every step; first, when given, is the run at the start rate."""
    best, steps, rate = None, [], start
    within = SUSTAINED_P99_S + (batch_ms or 0) / 1e3
    while rate <= highest:
        r = first if first is not None and rate == start else \
            measure(tags, rate, seconds, qos, packets, shards=shards, batch_ms=batch_ms)
        r["sustained"] = r["last p99"] <= within and \
            r["fixes"] >= 0.99 * r["packets"] and r["achieved"] >= 0.98 * rate
        steps.append(r)
        if progress:
            progress(r)
        if not r["sustained"]:
            break
        best = rate
        rate += step
    return best, steps


def is_sustained(r, batch_ms=None):
    """Whether a run kept up: the last second's p99 within SUSTAINED_P99_S (plus a batch's
    length), every fix made, the generator at its rate."""
    within = SUSTAINED_P99_S + (batch_ms or 0) / 1e3
    return r["last p99"] <= within and r["fixes"] >= 0.99 * r["packets"] and \
        r["achieved"] >= 0.98 * r["rate"]


def searched(measure_at, start, highest, progress=None, resolution=SEARCH_RESOLUTION):
    """The highest sustained rate up to highest, by doubling from start (or halving, down
    to a tenth of it) and then halving the gap to within a share resolution of it (rates
    in steps of 500): (rate or None, its run)."""
    good, bad, best = None, None, None
    rate = start
    while rate <= highest:
        r = measure_at(rate)
        if progress:
            progress(r)
        if not r["sustained"]:
            bad = rate
            if good is not None or rate < start / 5.0:
                break
            rate = int(rate / 2 / 500) * 500 or 500
            continue
        good, best = rate, r
        if bad is not None:
            break
        rate *= 2
    if good is None:
        return None, None
    while bad is not None and bad - good > max(500, resolution * good):
        rate = int((good + bad) / 2 / 500) * 500
        if rate <= good:
            break
        r = measure_at(rate)
        if progress:
            progress(r)
        if r["sustained"]:
            good, best = rate, r
        else:
            bad = rate
    return good, best


def cores_text(r):
    """The cores each part of a run used, as the report shows them, and how many more it
    waited for (ready to run, no CPU free: a shared machine's share of the figure)."""
    out = []
    cores, waiting = r["cores"], r["waiting"]
    for part in ("serve", "publisher", "relay", "shards", "broker", "subscribers"):
        if part in cores:
            each = cores[part]
            text = "%s %.2f" % (part, sum(each))
            if len(each) > 1 and part != "subscribers":
                text += " (%s each)" % "/".join("%.2f" % c for c in each)
            out.append(text)
    waited = ", ".join("%s %.2f" % (part, waiting[part]) for part in ("serve", "relay", "shards")
                       if part in waiting)
    return ", ".join(out) + " cores; waiting for a CPU: " + waited


def relay_alone(packets, tags, count, shards, qos):
    """The relay by itself: a capture of `count` tag packets relayed at --speed max on the
    topics of `shards` shards (no shard reading them), its start and end (a capture of the
    survey alone) taken off.  (packets/s, its cores)."""
    survey, tag_packets, _ = packets(tags, count / (tags * 10.0))
    folder = tempfile.mkdtemp(prefix="bench_serve_")
    broker = Broker(folder)
    log = open(os.path.join(folder, "relay.log"), "w")
    try:
        def relayed(name, data):
            path = os.path.join(folder, name + ".vkcap")
            with open(path, "wb") as f:
                f.write(data)
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join(
                [os.path.dirname(HERE)] + [p for p in [env.get("PYTHONPATH")] if p])
            start = time.monotonic()
            proc = subprocess.Popen(
                [sys.executable, "-m", "vk_rtls", "serve", "file:" + path, "--speed", "max",
                 "--no-json", "--mqtt",
                 "mqtt://127.0.0.1:%d/%s/relay" % (broker.port, TOPIC), "--qos", str(qos),
                 "--mqtt-buffer", "10000000", "--mqtt-raw", "--raw-only",
                 "--mqtt-raw-shards", str(shards)], env=env, stderr=log)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = status
            if status:
                raise RuntimeError("the relay failed: " + read(log.name)[-2000:])
            return time.monotonic() - start, usage.ru_utime + usage.ru_stime
        wall_0, cpu_0 = relayed("survey", b"".join(survey))
        wall, cpu = relayed("relayed", b"".join(survey + tag_packets[:count]))
    finally:
        log.close()
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return count / (wall - wall_0), (cpu - cpu_0) / (wall - wall_0)


def shard_curve(args, packets, settle):
    """For each N of --curve one serve alone, then a relay and N shards, with the batched
    feed (--batch-ms): the highest sustained rates, each with the cores of every part."""
    curve = [int(n) for n in args.curve.split(",")]
    highest = args.curve_max_rate
    # the packets of the fastest run are made once, before any is timed
    packets(args.tags, highest * args.seconds / (args.tags * 10.0))

    def show(r):
        print("    %6d packets/s: p50 %s, last second p99 %s, %d/%d fixes -> %s; %s"
              % (r["rate"], ms(r["p50"]), ms(r["last p99"]), r["fixes"], r["packets"],
                 "sustained" if r["sustained"] else "queue grows", cores_text(r)))
        sys.stdout.flush()

    def search(n):
        def measure_at(rate):
            r = measure(args.tags, rate, args.seconds, args.qos, packets, settle,
                        max(n, 1), args.batch_ms, relay=n > 0)
            r["sustained"] = is_sustained(r, args.batch_ms)
            return r
        return searched(measure_at, args.rate, highest, show)

    print("the shard curve (the batched feed, --mqtt-batch %g --mqtt-batch-only; up to %d "
          "packets/s; one process measured again before each N, as a shared machine's "
          "cores change speed):" % (args.batch_ms, highest))
    rates = {}
    for n in curve:
        print("  one serve alone:")
        one, r = search(0)
        print("  one process: %s" % ("%d packets/s, %s" % (one, cores_text(r)) if one
                                     else "below %d packets/s" % args.rate))
        print("  a relay and %d shard%s:" % (n, "s" if n > 1 else ""))
        rates[n], r = search(n)
        if rates[n]:
            print("  %d shard%s: %d packets/s%s, %s" % (
                n, "s" if n > 1 else "", rates[n],
                " (%.2f x N x one process)" % (rates[n] / float(n * one)) if one else "",
                cores_text(r)))
        else:
            print("  %d shards: below %d packets/s" % (n, args.rate))
        sys.stdout.flush()
    count = min(RELAY_ALONE_PACKETS, max(20000, int(highest * args.seconds)))
    rate, cores = relay_alone(packets, args.tags, count, max(curve), args.qos)
    print("the relay alone (%d packets at --speed max, --mqtt-raw-shards %d, nothing "
          "reading): %d packets/s, %.2f cores" % (count, max(curve), rate, cores))
    return rates


def markdown(results):
    """The report's table: one row per QoS."""
    lines = ["| QoS | packets/s | p50 | p99 | max | highest sustained rate |",
             "|---|---|---|---|---|---|"]
    for qos, (r, best) in sorted(results.items()):
        lines.append("| %d | %d | %s | %s | %s | %s |" % (
            qos, r["rate"], ms(r["p50"]), ms(r["p99"]), ms(r["max"]),
            "%d packets/s" % best if best else "below the start"))
    return "\n".join(lines)


def run(quick=False, qos_levels=(1, 0), progress=None):
    """What report.py prints: latency at 10,000 packets/s and the sustained rate, per QoS."""
    tags, rate, seconds, step, highest, settle = (100, 1000, 1.5, 1000, 1000, 0.5) if quick \
        else (1000, 10000, 5.0, 2500, 40000, SETTLE_S)
    packets = Packets()
    results = {}
    for qos in qos_levels:
        r = measure(tags, rate, seconds, qos, packets, settle)
        best, _ = sustained(tags, rate, step, highest, seconds, qos, packets, progress, r)
        results[qos] = (r, best)
    return results


MODES = {"fix": "one message per fix",
         "process": "one message per fix, published from a process of its own "
                    "(--mqtt-process)",
         "batch": "the batched feed only (--mqtt-batch %(batch)g)"}


def main(argv=None):
    if argv is None and len(sys.argv) > 1 and sys.argv[1] == "--subscriber":
        return subscriber_main(int(sys.argv[2]), sys.argv[3])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run at a low rate")
    parser.add_argument("--tags", type=int, default=1000)
    parser.add_argument("--rate", type=int, default=10000, help="packets a second")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--qos", type=int, choices=(0, 1), default=1)
    parser.add_argument("--max-rate", type=int, default=40000,
                        help="highest rate tried for the sustained rate (0: none)")
    parser.add_argument("--shards", type=int, default=1,
                        help="serve processes sharing the tags (serve --shard K/N)")
    parser.add_argument("--batch-ms", type=float, default=50.0,
                        help="the batched feed's --mqtt-batch (default 50)")
    parser.add_argument("--profile", metavar="PATH",
                        help="serve runs under cProfile, its figures to PATH.K (pstats)")
    parser.add_argument("--modes", default="broker,fix,process,batch,shards",
                        help="which of broker (its own limit), fix (one message per fix), "
                             "process (the same from a publisher process), batch (the "
                             "batched feed only) and shards (the shard curve) to measure")
    parser.add_argument("--curve", default="1,2,4,8",
                        help="the shard counts of the shard curve")
    parser.add_argument("--curve-max-rate", type=int, default=200000,
                        help="the highest rate the shard curve tries")
    args = parser.parse_args(argv)
    modes = args.modes.split(",")
    settle = SETTLE_S
    if args.quick:
        args.tags, args.rate, args.seconds, args.max_rate = 100, 1000, 1.5, 1000
        args.curve, args.curve_max_rate = "1,2", 1000
        settle = 0.5
    packets = Packets()
    print("CPython %s, %s, %d CPUs; %d tags, QoS %d, %d serve process%s" % (
        platform.python_version(), platform.machine(), os.cpu_count() or 1, args.tags,
        args.qos, args.shards, "es" if args.shards > 1 else ""))
    if "broker" in modes:
        count = 20000 if args.quick else BROKER_MESSAGES
        print("the broker's own limit (a pipelined publisher, QoS %d, %d messages): %d "
              "messages/s" % (args.qos, count, broker_limit(args.qos, packets, args.tags,
                                                             count)))
        print("the tracking alone (pipeline.track, as track) on the same packets: %d "
              "packets/s" % tracking_rate(packets, args.tags, args.seconds))
        print("`vk-rtls track` on a capture of them (framing and tracking): %d packets/s"
              % track_command_rate(packets, args.tags, args.seconds))
        sys.stdout.flush()
    for mode in [m for m in MODES if m in modes]:
        batch_ms = args.batch_ms if mode == "batch" else None
        print("serve, %s:" % MODES[mode] % {"batch": batch_ms})
        sustained_run(args, packets, settle, batch_ms,
                      ["--mqtt-process"] if mode == "process" else [])
    if "shards" in modes:
        shard_curve(args, packets, settle)
    return 0


def sustained_run(args, packets, settle, batch_ms, more=()):
    """One serve's latency at --rate, then its highest sustained rate, searched to within
    FINE_RESOLUTION (each with the cores of every part)."""
    def measure_at(rate, profile=None):
        r = measure(args.tags, rate, args.seconds, args.qos, packets, settle, args.shards,
                    batch_ms, profile=profile, more=more)
        r["sustained"] = is_sustained(r, batch_ms)
        return r
    r = measure_at(args.rate, args.profile and "%s-%s" % (
        args.profile, "batch" if batch_ms is not None else "fix"))
    print("latency at %d packets/s (%d packets, %d fixes): p50 %s, p99 %s, max %s; %s"
          % (args.rate, r["packets"], r["fixes"], ms(r["p50"]), ms(r["p99"]), ms(r["max"]),
             cores_text(r)))
    sys.stdout.flush()

    def show(r):
        print("  %6d packets/s: p50 %s, p99 %s, last second p99 %s, %d/%d fixes -> %s; %s"
              % (r["rate"], ms(r["p50"]), ms(r["p99"]), ms(r["last p99"]), r["fixes"],
                 r["packets"], "sustained" if r["sustained"] else "queue grows",
                 cores_text(r)))
        sys.stdout.flush()
    if args.max_rate:
        best, _ = searched(lambda rate: r if rate == args.rate else measure_at(rate),
                           args.rate, args.max_rate, show, FINE_RESOLUTION)
        print("highest sustained rate: %s packets/s" % (best if best else
                                                        "below %d" % args.rate))


if __name__ == "__main__":
    sys.exit(main())
