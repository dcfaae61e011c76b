"""The whole road on a small simulated hall: anchors survey themselves, then a walking tag's
ranging packets are decoded and turned into fixes.

Five anchors (addresses 0x0A00 to 0x0A04) measure the distances between each other;
vk_autopos places them, with anchor 0 at the origin and anchor 1 on the positive x axis.
A tag (address 0x1A2B) then walks a circle; for every step the gateway sends a "DW"
device packet with one ranging report per anchor heard (distances in millimetres, 2 cm of
noise, now and then an anchor missed).  vk_packets decodes each packet and vk_engine turns
its distances, converted to metres, into a fix, started at the previous one.  Run after
installing the project:

    python examples/locate_tag.py
"""

import math
import random
import statistics

import vk_autopos
import vk_engine
import vk_packets

# The hall in metres (the truth the simulation measures from).
ANCHORS = [(0.0, 0.0), (14.0, 0.0), (14.0, 9.0), (0.0, 9.0), (7.0, 10.5)]
ADDRESSES = [0x0A00 + i for i in range(len(ANCHORS))]
TAG = 0x1A2B
NOISE = 0.02  # metres


def le(value, width):
    return value.to_bytes(width, "little")


def ranging_packet(reports):
    """A "DW" device packet carrying (anchor address, distance in mm) reports."""
    mac_header = le(0x8841, 2) + le(0x5C, 1) + le(0xDECA, 2) + le(0x0001, 2) + le(TAG, 2)
    params = bytes(8) + bytes([16])  # message type 16: ranging
    payload = bytes(18) + le(len(reports), 1)
    for addr, dist in reports:
        payload += le(0x01, 1) + le(addr, 2) + le(0, 5) + le(dist, 2)
    frame = mac_header + params + payload + le(0xBEEF, 2)
    sub_header = bytes(10)
    length = 9 + len(sub_header) + len(frame)
    return b"@VK@DW" + le(length, 2) + b"\x00" + sub_header + frame


def survey(rng):
    """Distances between every ordered pair of anchors, flattened row by row."""
    flat = [0.0 if i == j else math.hypot(a[0] - b[0], a[1] - b[1]) + rng.gauss(0, NOISE / 4)
            for i, a in enumerate(ANCHORS) for j, b in enumerate(ANCHORS)]
    auto = vk_autopos.AutoPos(len(ANCHORS))
    auto.compute(flat)
    return auto.get_position_estimates()


def distances_from(packet):
    """One distance per anchor in metres; 0 for an anchor not heard (the engine leaves it out)."""
    frame = vk_packets.VKDWPacket(vk_packets.Header(packet[:9]), packet)
    slots = [0.0] * len(ANCHORS)
    for report in frame.reports:
        slots[ADDRESSES.index(report.addr)] = report.dist / 1000.0
    return slots


def main():
    rng = random.Random(42)
    anchors = survey(rng)
    print("anchor survey (metres, in the anchors' own frame):")
    for addr, estimate, truth in zip(ADDRESSES, anchors, ANCHORS):
        print(f"  0x{addr:04X}  x {estimate.x:7.3f}  y {estimate.y:7.3f}   "
              f"(placed at {truth[0]:.1f}, {truth[1]:.1f})")

    engine = vk_engine.PositionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    fix = vk_engine.Position(7.0, 4.5, 0.0)
    errors = []
    print("tag 0x%04X:" % TAG)
    for step in range(40):
        angle = step * 2 * math.pi / 40
        tag = (7.0 + 3.0 * math.cos(angle), 4.5 + 3.0 * math.sin(angle))
        reports = [(addr, int(round((math.hypot(a[0] - tag[0], a[1] - tag[1])
                                     + rng.gauss(0, NOISE)) * 1000)))
                   for addr, a in zip(ADDRESSES, ANCHORS) if rng.random() > 0.1]
        fix = engine.compute_tag_position(distances_from(ranging_packet(reports)), fix)
        errors.append(math.hypot(fix.x - tag[0], fix.y - tag[1]))
        if step % 8 == 0:
            print(f"  step {step:2d}: {len(reports)} anchors heard, fix ({fix.x:6.3f}, {fix.y:6.3f})"
                  f", truth ({tag[0]:6.3f}, {tag[1]:6.3f})")
    # The hall's anchors 0 and 1 lie on its x axis, so the survey's frame is the hall's own
    # (up to the sign of y, which the survey cannot know; here it comes out positive).
    print(f"fix error: median {statistics.median(errors):.3f} m, "
          f"worst {max(errors):.3f} m over {len(errors)} fixes")


if __name__ == "__main__":
    main()
