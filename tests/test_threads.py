"""Many host threads decoding and positioning at once get exactly the results of a serial run.

The threads share one survey object's module-wide scratch space and switch as often as the
interpreter lets them; inputs given as generators make them switch in the middle of a call,
while the call is still reading its input.
"""

import random
import struct
import sys
import threading

import vk_autopos
import vk_engine
import vk_packets
from packet_builder import ranging_packet

THREADS = 8
ROUNDS = 200


def scene(seed):
    rng = random.Random(seed)
    anchors = [(rng.uniform(0, 20), rng.uniform(0, 15)) for _ in range(rng.randrange(3, 9))]
    tag = (rng.uniform(0, 20), rng.uniform(0, 15))
    ranges = [((ax - tag[0]) ** 2 + (ay - tag[1]) ** 2) ** 0.5 + rng.gauss(0, 0.05)
              for ax, ay in anchors]
    between = [((ax - bx) ** 2 + (ay - by) ** 2) ** 0.5 for ax, ay in anchors for bx, by in anchors]
    packet = ranging_packet([(5, 0x100 + i, 0, int(r * 1000)) for i, r in enumerate(ranges)])
    return anchors, packet, between


SCENES = [scene(seed) for seed in range(ROUNDS)]


def bits(value):
    return struct.pack("<d", value)


def road(anchors, packet, between):
    """Survey, decode and fix one scene; the result as comparable bits."""
    n = len(anchors)
    survey = vk_autopos.AutoPos(n)
    survey.compute(x for x in between)
    estimates = survey.get_position_estimates()
    frame = vk_packets.VKDWPacket(vk_packets.Header(packet[:9]), packet)
    ranges = [report.dist / 1000.0 for report in frame.reports]
    engine = vk_engine.PositionEngine(n)
    engine.set_anchor_positions(estimates)
    fix = engine.compute_tag_position((r for r in ranges), vk_engine.Position(1.0, 1.0, 0.0))
    return ([bits(p.x) + bits(p.y) for p in estimates], hex(frame.addr), bits(fix.x), bits(fix.y))


def test_threads_get_the_serial_results():
    serial = [road(*s) for s in SCENES]
    results = {}
    errors = []
    start = threading.Barrier(THREADS)

    def work(index):
        try:
            start.wait()
            order = list(range(ROUNDS))
            random.Random(index).shuffle(order)
            results[index] = {i: road(*SCENES[i]) for i in order}
        except Exception as exc:  # reported below, with the thread that met it
            errors.append((index, exc))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)

    assert errors == []
    for index in range(THREADS):
        assert [results[index][i] for i in range(ROUNDS)] == serial
