"""CPU per message of the MQTT clients for serve's publishing work, on a real Mosquitto.

    python benchmarks/bench_mqtt_clients.py [--messages 50000] [--rounds 3] [--qos 0,1]
                                            [--clients sink,gmqtt,aiomqtt]

Each client publishes the same fixes as serve does: a topic per tag
(PREFIX/tags/<tag>/position), the fix's JSON (sinks.fix_json), at QoS 0 or 1, handed over
in reads of READ fixes with the event loop running between them, and at most WINDOW
messages unacknowledged at QoS 1 (serve's own send window).  The figure is the process's
CPU time (all its threads) from the first message to the broker's acknowledgement of the
last, per message: at QoS 0 a last message at QoS 1 closes the run, acknowledged after all
before it.  The best of --rounds.

    sink      serve's own MqttSink, on paho-mqtt driven by the event loop (vk_rtls.live.mqtt)
    gmqtt     gmqtt on asyncio; its window through its store of unacknowledged messages
    aiomqtt   aiomqtt (paho-mqtt underneath), one task per message, WINDOW at a time

Clients that are not installed are left out (gmqtt and aiomqtt are not serve's
dependencies: pip install gmqtt aiomqtt).  Needs Mosquitto.
"""

import argparse
import asyncio
import os
import platform
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from bench_serve import Broker  # noqa: E402
from vk_rtls import pipeline, wire  # noqa: E402
from vk_rtls.live import endpoints, mqtt as vk_mqtt, sinks  # noqa: E402

PREFIX = "bench"
SOURCE = "listen://127.0.0.1:7000"
READ = 100                     # fixes a read of a gateway makes, before the loop runs again
WINDOW = vk_mqtt.WINDOW
TAGS = 1000


def make_fixes(count):
    return [pipeline.Fix(time_s=1.0 + i * 1e-4, tag=0x1000 + i % TAGS, x=1.234 + i % 97,
                         y=5.678, anchors=6, z=1.1, quality=0.05, used=6,
                         time_us=1000000 + 100 * i, unix_us=1767139200000000 + 100 * i)
            for i in range(count)]


class _Service(object):
    """What MqttSink.start() asks of the service."""

    def __init__(self, loop):
        self.loop = loop
        self.sources = []


async def run_sink(port, qos, fixes):
    loop = asyncio.get_event_loop()
    address = endpoints.parse_mqtt("mqtt://127.0.0.1:%d/%s" % (port, PREFIX), wildcards=False)
    sink = vk_mqtt.MqttSink(address, vk_mqtt.Options(qos=qos, buffer=len(fixes) + 1))
    await sink.start(_Service(loop))
    while not sink.counts()["connected"]:
        await asyncio.sleep(0.01)
    start = time.process_time()
    for first in range(0, len(fixes), READ):
        for fix in fixes[first:first + READ]:
            sink.fix(fix, SOURCE)
        await asyncio.sleep(0)
    await sink.stop()           # waits until all is acknowledged (QoS 1) or written (QoS 0)
    spent = time.process_time() - start
    assert sink.counts()["published"] == len(fixes), sink.counts()
    return spent


def _topic(tag, cache={}):
    topic = cache.get(tag)
    if topic is None:
        topic = cache[tag] = "%s/tags/%s/position" % (PREFIX, wire.format_addr(tag))
    return topic


async def run_gmqtt(port, qos, fixes):
    import gmqtt
    client = gmqtt.Client("bench-gmqtt-%d" % os.getpid())
    await client.connect("127.0.0.1", port, version=gmqtt.constants.MQTTv311)
    held = client._persistent_storage        # the messages not yet acknowledged
    start = time.process_time()
    for first in range(0, len(fixes), READ):
        for fix in fixes[first:first + READ]:
            client.publish(_topic(fix.tag), sinks.fix_json(fix, SOURCE), qos=qos)
        if qos and len(held._messages) >= WINDOW:
            await held.wait_empty()
        await asyncio.sleep(0)
    client.publish(PREFIX + "/status", "done", qos=1)
    await held.wait_empty()
    spent = time.process_time() - start
    await client.disconnect()
    return spent


async def run_aiomqtt(port, qos, fixes):
    import aiomqtt
    async with aiomqtt.Client("127.0.0.1", port, identifier="bench-aiomqtt-%d" % os.getpid(),
                              max_inflight_messages=0) as client:
        client.pending_calls_threshold = WINDOW + 1     # its warning per call beyond, else
        window = asyncio.Semaphore(WINDOW)

        async def publish(fix):
            try:
                await client.publish(_topic(fix.tag), sinks.fix_json(fix, SOURCE), qos=qos)
            finally:
                window.release()
        start = time.process_time()
        tasks = []
        for first in range(0, len(fixes), READ):
            for fix in fixes[first:first + READ]:
                await window.acquire()
                tasks.append(asyncio.ensure_future(publish(fix)))
            await asyncio.sleep(0)
        await asyncio.gather(*tasks)
        await client.publish(PREFIX + "/status", "done", qos=1)
        return time.process_time() - start


CLIENTS = [("sink", "paho-mqtt (serve's sink)", run_sink, "paho"),
           ("gmqtt", "gmqtt", run_gmqtt, "gmqtt"),
           ("aiomqtt", "aiomqtt", run_aiomqtt, "aiomqtt")]


def version(module):
    """The installed release of a client's distribution, or None."""
    name = {"paho": "paho-mqtt"}.get(module, module)
    try:
        from importlib import metadata
    except ImportError:         # before CPython 3.8
        import pkg_resources
        metadata = None
    try:
        if metadata is None:
            return pkg_resources.get_distribution(name).version
        return metadata.version(name)
    except Exception:
        return None


def measure(name, qos, messages, rounds):
    runner = dict((c[0], c[2]) for c in CLIENTS)[name]
    fixes = make_fixes(messages)
    best = None
    for _ in range(rounds):
        folder = tempfile.mkdtemp(prefix="bench_mqtt_")
        broker = Broker(folder)
        loop = asyncio.new_event_loop()
        try:
            asyncio.set_event_loop(loop)
            spent = loop.run_until_complete(runner(broker.port, qos, fixes))
        finally:
            loop.close()
            broker.stop()
            shutil.rmtree(folder, ignore_errors=True)
        best = spent if best is None else min(best, spent)
    return best / messages * 1e6


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--qos", default="0,1")
    parser.add_argument("--clients", default=",".join(c[0] for c in CLIENTS))
    args = parser.parse_args(argv)
    print("CPython %s, %s; %d messages a run, best of %d; CPU microseconds per message "
          "(the fix's JSON included, about 3 of them)"
          % (platform.python_version(), platform.machine(), args.messages, args.rounds))
    wanted = args.clients.split(",")
    for name, label, _, module in CLIENTS:
        if name not in wanted:
            continue
        have = version(module)
        if have is None:
            print("  %-26s not installed" % label)
            continue
        figures = []
        for qos in [int(q) for q in args.qos.split(",")]:
            figures.append("QoS %d: %6.1f us" % (qos, measure(name, qos, args.messages,
                                                              args.rounds)))
        print("  %-26s %-8s %s" % (label, have, ", ".join(figures)))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
