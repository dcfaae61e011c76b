"""`vk-rtls serve --http` with and without WebSocket clients of its live map.

    python benchmarks/bench_map.py [--tags 1000] [--rate 10] [--seconds 10]
                                   [--clients 20] [--quick]

A capture of TAGS tags ranging RATE times a second for SECONDS seconds in the
built-in hall is pushed by a gateway of this script over TCP (loopback) into
`vk-rtls serve listen:// --http --no-json`, in two ways:

  realtime  at the gateway's own pace (TAGS x RATE packets a second): the rate
            serve tracks at, how far it falls behind the gateway, and the share
            of one core it takes
  max       as fast as serve reads: the most packets a second it tracks

each without clients and with CLIENTS WebSocket clients of the map's feed (in a
process of their own, so that their work does not share serve's core), which
count every fix they receive.  The figure asked for: with the clients, serve
keeps at least 90 % of its packet rate without them.

Then the page itself, in Debian's headless Chromium (with selenium and Debian's
chromedriver; skipped, saying so, without them), fed the same crowd at the
gateway's pace: how long one drawing of the canvas and of the table take, and the
oldest age in its table (whether the page keeps up with the feed).

Everything runs on 127.0.0.1; every run is bounded in time.
"""

import argparse
import ast
import asyncio
import json
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "references"))

import headless_browser  # noqa: E402
from crowd import crowd_scene  # noqa: E402
from vk_rtls import framing, simulate  # noqa: E402
from vk_rtls.live import pacing  # noqa: E402

RUN_LIMIT_S = 120.0


def log_value(text, words):
    after = text.split(words, 1)[1].split()
    return after[0].split("/")[0] if after else ""


def last_stats(text):
    """The latest stats line of serve -v as a dict (None before the first).  A last line
    with no newline yet is still being written: it is left for the next look."""
    whole = text[:text.rfind("\n") + 1]
    lines = [line for line in whole.splitlines() if " stats: {" in line]
    if not lines:
        return None
    return ast.literal_eval(lines[-1].split(" stats: ", 1)[1])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ServeRun(object):
    """One `vk-rtls serve` child, its stderr in a file."""

    def __init__(self, folder):
        self.err_path = os.path.join(folder, "serve.err")
        self._err = open(self.err_path, "w")
        env = dict(os.environ, PYTHONPATH=REPO)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "vk_rtls", "serve", "listen://127.0.0.1:0", "--http",
             "127.0.0.1:0", "--no-json", "-v", "--stats-interval", "0.05"],
            stderr=self._err, stdout=subprocess.DEVNULL, env=env, cwd=REPO)
        self.gateway_port = int(self.wait_for("listening on 127.0.0.1 port "))
        self.http_port = int(self.wait_for("live map at http://127.0.0.1:").rstrip("/"))

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for(self, words, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.stderr()
            if words in text:
                return log_value(text, words)
            if self.proc.poll() is not None:
                raise RuntimeError("serve exited: " + text)
            time.sleep(0.02)
        raise RuntimeError("serve did not log %r" % words)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._err.close()
        return self.stderr()


def push(port, data, speed):
    """Play the capture to serve as a gateway; returns (start, end) of the sending."""
    async def play():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        started = time.monotonic()
        packets, _ = framing.split(data)
        async for run in pacing.paced(packets, speed):
            writer.write(run)
            await writer.drain()
        ended = time.monotonic()
        writer.close()
        return started, ended
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(play())
    finally:
        loop.close()


def one_run(data, packets, clients, speed, folder):
    """Push the capture through a fresh serve; the figures of the run."""
    serve = ServeRun(folder)
    children = None
    try:
        if clients:
            children = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--clients-child", str(clients),
                 "--port", str(serve.http_port)], stdout=subprocess.PIPE,
                universal_newlines=True, env=dict(os.environ, PYTHONPATH=REPO))
            if children.stdout.readline().strip() != "ready":
                raise RuntimeError("the clients did not connect")
            serve.wait_for("(%d now)" % clients)
        cpu_before = cpu_seconds(serve.proc.pid)
        started, sent = push(serve.gateway_port, data, speed)
        # done when serve's counts show every packet tracked (the stats come every 50 ms)
        deadline = time.monotonic() + RUN_LIMIT_S
        done = None
        while time.monotonic() < deadline:
            stats = last_stats(serve.stderr())
            counts = stats and stats["sources"].get("listen://127.0.0.1:0")
            if counts and counts["packets"] >= packets:
                done = time.monotonic()
                break
            time.sleep(0.01)
        if done is None:
            raise RuntimeError("serve tracked %s of %d packets in %.0f s; its last lines:\n%s" % (
                counts and counts["packets"], packets, RUN_LIMIT_S,
                "\n".join(serve.stderr().splitlines()[-5:])))
        cpu = cpu_seconds(serve.proc.pid) - cpu_before
        fixes = stats["fixes"]
        received = None
        if children is not None:
            # the clients have every fix once the feed's last batches are in
            time.sleep(1.0)
            children.send_signal(signal.SIGTERM)
            received = json.loads(children.stdout.read())
            children.wait(30)
        final = serve.stop()
    finally:
        if children is not None and children.poll() is None:
            children.kill()
            children.wait()
        if serve.proc.poll() is None:
            serve.proc.kill()
            serve.proc.wait()
    http = last_stats(final)
    http = (http or stats)["sinks"]["http"]
    elapsed = done - started
    return {"packets_per_s": packets / elapsed, "elapsed_s": elapsed,
            "behind_s": done - sent, "cpu_share": cpu / elapsed, "fixes": fixes,
            "received": received, "dropped": http.get("dropped_messages", 0) +
            http.get("dropped_fixes", 0)}


async def _clients(count, port):
    """count feed clients; each counts the fixes it receives.  SIGTERM: print the counts."""
    import websockets
    received = [0] * count
    messages = [0] * count
    stop = asyncio.Event()
    asyncio.get_event_loop().add_signal_handler(signal.SIGTERM, stop.set)

    async def one(i, connected):
        async with websockets.connect("ws://127.0.0.1:%d/ws" % port, max_size=None) as ws:
            connected.set()
            async for message in ws:
                messages[i] += 1
                if message.startswith('{"type": "fixes"'):
                    received[i] += message.count('"time_s"')
    events = [asyncio.Event() for _ in range(count)]
    tasks = [asyncio.ensure_future(one(i, e)) for i, e in enumerate(events)]
    await asyncio.wait_for(asyncio.gather(*(e.wait() for e in events)), 20)
    print("ready", flush=True)
    await stop.wait()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(json.dumps({"fixes": received, "messages": messages}), flush=True)


# One drawing and one table update, timed; run a few times apart, so that each finds the
# fixes of a batch or two that came since the last.
PAGE_TIMES = """
const t0 = performance.now();
draw();
const t1 = performance.now();
updateTable();
const t2 = performance.now();
const ages = [...document.querySelectorAll('#tags tbody tr')].map(tr => Number(tr.children[4].textContent));
return {draw_ms: t1 - t0, table_ms: t2 - t1, rows: ages.length,
        oldest_s: Math.max(...ages)};
"""


def page_report(tags=1000, rate=10.0, seconds=15.0):
    """The page in a headless Chromium, fed at the gateway's pace: the time of one drawing
    of the canvas and of the table, and the oldest age in the table (how far the page is
    behind the feed), after `seconds` of the walk."""
    missing = headless_browser.missing_parts()
    if missing:
        return "(the page's benchmark needs %s)" % ", ".join(missing)
    scene = crowd_scene(tags, seconds + 10.0, rate)
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "crowd.vkcap")
        with open(capture, "wb") as f:
            f.write(b"".join(simulate.packets(scene)))
        err_path = os.path.join(folder, "serve.err")
        with open(err_path, "w") as err:
            serve = subprocess.Popen(
                [sys.executable, "-m", "vk_rtls", "serve", "file:" + capture, "--http",
                 "127.0.0.1:0", "--no-json"], stderr=err, stdout=subprocess.DEVNULL,
                env=dict(os.environ, PYTHONPATH=REPO), cwd=REPO)
        driver = None
        try:
            deadline = time.monotonic() + 20
            while "live map at" not in open(err_path).read():
                if time.monotonic() > deadline or serve.poll() is not None:
                    raise RuntimeError("serve did not start: " + open(err_path).read())
                time.sleep(0.02)
            url = open(err_path).read().split("live map at ")[1].split()[0]
            driver = headless_browser.start_browser()
            driver.get(url)
            time.sleep(seconds)
            runs = []
            for _ in range(5):
                time.sleep(0.3)
                runs.append(driver.execute_script(PAGE_TIMES))
            t = dict(runs[-1], draw_ms=sum(r["draw_ms"] for r in runs) / len(runs),
                     table_ms=sum(r["table_ms"] for r in runs) / len(runs))
        finally:
            if driver is not None:
                driver.quit()
            serve.kill()
            serve.wait()
    return "\n".join([
        "## The page: %d tags x %g Hz in a headless Chromium, after %g s" % (tags, rate,
                                                                           seconds), "",
        "| tags in the table | one drawing of the canvas | one update of the table | "
        "oldest age in the table |", "| --- | --- | --- | --- |",
        "| %d | %.1f ms | %.1f ms | %.1f s |" % (t["rows"], t["draw_ms"], t["table_ms"],
                                               t["oldest_s"]), "",
        "The canvas is drawn at most every 250 ms and the table every 500 ms: %.0f %% of "
        "the page's thread." % (100 * (t["draw_ms"] / 250.0 + t["table_ms"] / 500.0))])


def report(tags=1000, rate=10.0, seconds=10.0, clients=20):
    """The benchmark's table and its closing line, as Markdown."""
    scene = crowd_scene(tags, seconds, rate)
    data = b"".join(simulate.packets(scene))
    packets = len(framing.split(data)[0])
    out = ["## vk-rtls serve --http: %d tags x %g Hz for %g s (%d packets), %d WebSocket "
           "clients" % (tags, rate, seconds, packets, clients), "",
           "CPython %s on %s, %d cores" % (platform.python_version(), platform.machine(),
                                           os.cpu_count()), "",
           "| pace | clients | packets/s | behind the gateway | share of a core | "
           "fixes received per client | dropped |",
           "| --- | --- | --- | --- | --- | --- | --- |"]
    ratios = {}
    with tempfile.TemporaryDirectory() as folder:
        for pace, speed in (("realtime", 1.0), ("max", None)):
            rates = []
            for count in (0, clients):
                r = one_run(data, packets, count, speed, folder)
                rates.append(r["packets_per_s"])
                got = r["received"]
                per_client = ("%d to %d of %d" % (min(got["fixes"]), max(got["fixes"]),
                                                  r["fixes"]) if got else "")
                out.append("| %s | %d | %.0f | %.2f s | %.0f %% | %s | %d |"
                           % (pace, count, r["packets_per_s"], r["behind_s"],
                              100 * r["cpu_share"], per_client, r["dropped"]))
            ratios[pace] = rates[1] / rates[0]
    out += ["", "With %d clients serve keeps %.1f %% of its packet rate at the gateway's pace "
            "and %.1f %% at its most." % (clients, 100 * ratios["realtime"],
                                          100 * ratios["max"])]
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tags", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=10.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--quick", action="store_true", help="a short run (fewer seconds)")
    parser.add_argument("--clients-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.clients_child:
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.run_until_complete(_clients(args.clients_child, args.port))
        return 0
    seconds = 2.0 if args.quick else args.seconds
    print(report(args.tags, args.rate, seconds, args.clients))
    print("\n" + page_report(args.tags, args.rate, 3.0 if args.quick else 15.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
