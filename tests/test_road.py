"""The whole road through the three modules, as a host wires them: the anchors survey
themselves with vk_autopos, their estimates go unchanged into vk_engine, and the tag's ranging
packets are decoded by vk_packets and turned into fixes."""

import math
import random

import pytest

import vk_autopos
import vk_engine
import vk_packets
from packet_builder import ranging_packet

# A hall in metres: anchor i has the short address 0x0A00 + i.
ANCHORS = [(0.0, 0.0), (12.0, 0.5), (11.5, 8.0), (0.5, 7.5), (6.0, 9.0), (6.5, -1.0)]
ADDRESSES = [0x0A00 + i for i in range(len(ANCHORS))]
TAG_ADDR = 0x1A2B


def survey(anchors, rng):
    """Anchor-to-anchor distances, flattened row by row, measured to the millimetre."""
    n = len(anchors)
    flat = []
    for i in range(n):
        for j in range(n):
            d = math.hypot(anchors[i][0] - anchors[j][0], anchors[i][1] - anchors[j][1])
            flat.append(0.0 if i == j else round(d + rng.gauss(0, 0.005), 3))
    auto = vk_autopos.AutoPos(n)
    auto.compute(flat)
    return auto.get_position_estimates()


def to_frame(point, anchors, estimates):
    """The survey's frame: anchor 0 at the origin, anchor 1 on +x, y's sign taken from the
    estimate of anchor 2."""
    (x0, y0), (x1, y1) = anchors[0], anchors[1]
    length = math.hypot(x1 - x0, y1 - y0)
    ux, uy = (x1 - x0) / length, (y1 - y0) / length

    def raw(p):
        dx, dy = p[0] - x0, p[1] - y0
        return dx * ux + dy * uy, -dx * uy + dy * ux

    sign = 1.0 if raw(anchors[2])[1] * estimates[2].y > 0 else -1.0
    fx, fy = raw(point)
    return fx, sign * fy


def ranging_packet_for(tag, rng, missing=()):
    """The tag's ranging packet: one report per anchor it heard, distance in millimetres."""
    reports = []
    for i, (addr, anchor) in enumerate(zip(ADDRESSES, ANCHORS)):
        if i in missing:
            continue
        d = math.hypot(anchor[0] - tag[0], anchor[1] - tag[1]) + rng.gauss(0, 0.02)
        reports.append((0x01, addr, rng.getrandbits(40), int(round(d * 1000))))
    rng.shuffle(reports)  # the gateway reports in any order
    return ranging_packet(reports, src_addr=TAG_ADDR)


def distances_from(packet):
    """Decode a packet and fill one slot per anchor, in metres; unheard anchors get 0."""
    header = vk_packets.Header(packet[:9])
    frame = vk_packets.VKDWPacket(header, packet)
    assert frame.addr == TAG_ADDR and frame.message_type == 16
    slots = [0.0] * len(ANCHORS)
    for report in frame.reports:
        slots[ADDRESSES.index(report.addr)] = report.dist / 1000.0
    return slots


@pytest.mark.parametrize("missing", [(), (2,), (0, 4)])
def test_survey_then_track_a_walking_tag(missing):
    rng = random.Random(5)
    estimates = survey(ANCHORS, rng)
    assert [type(e).__module__ for e in estimates] == ["vk_autopos"] * len(ANCHORS)
    for anchor, estimate in zip(ANCHORS, estimates):
        fx, fy = to_frame(anchor, ANCHORS, estimates)
        assert math.hypot(estimate.x - fx, estimate.y - fy) < 0.05

    engine = vk_engine.PositionEngine(len(ANCHORS))
    engine.set_anchor_positions(estimates)            # handed over unchanged
    fix = vk_engine.Position(*to_frame((6.0, 4.0), ANCHORS, estimates), 0.0)
    errors = []
    for k in range(60):
        tag = (6.0 + 4.0 * math.cos(k / 10.0), 4.0 + 2.5 * math.sin(k / 10.0))
        fix = engine.compute_tag_position(distances_from(ranging_packet_for(tag, rng, missing)),
                                          fix)
        fx, fy = to_frame(tag, ANCHORS, estimates)
        errors.append(math.hypot(fix.x - fx, fix.y - fy))
    errors.sort()
    assert errors[len(errors) // 2] < 0.15 and errors[-1] < 0.5
