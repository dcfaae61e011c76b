"""The whole road through the three modules, as a host wires them: the anchors survey
themselves with vk_autopos, their estimates go unchanged into vk_engine, and the tag's ranging
packets are decoded by vk_packets and turned into fixes.  Then the toolkit's own road, as the
live service runs it: the same hall's anchor rounds and tag frames, told apart by
wire.packet_kind, surveyed and tracked by one pipeline.Tracker."""

import collections
import math
import random

import pytest

import vk_autopos
import vk_engine
import vk_packets
from packet_builder import ranging_packet
from vk_rtls import pipeline, wire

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


def anchor_rounds(rng, rounds=3):
    """Each anchor's ranging frames to the others, as the anchors send them for the survey."""
    packets = []
    for _ in range(rounds):
        for addr, anchor in zip(ADDRESSES, ANCHORS):
            reports = [(other, int(round((math.hypot(anchor[0] - p[0], anchor[1] - p[1]) +
                                          rng.gauss(0, 0.005)) * 1000)))
                       for other, p in zip(ADDRESSES, ANCHORS) if other != addr]
            packets.append(wire.ranging_packet(addr, reports, anchor=True))
    return packets


def test_the_tracker_surveys_and_tracks_the_same_hall_as_the_host_does():
    rng = random.Random(5)
    walk = [(6.0 + 4.0 * math.cos(k / 10.0), 4.0 + 2.5 * math.sin(k / 10.0)) for k in range(60)]
    packets = anchor_rounds(rng) + [
        wire.device_packet(TAG_ADDR, 0x20, b"not a ranging message"), wire.heartbeat_packet()]
    packets += [ranging_packet_for(tag, rng) for tag in walk]
    kinds = collections.Counter(wire.packet_kind(p) for p in packets)
    assert kinds == {wire.ANCHOR_ROUND: 18, wire.OTHER: 1, wire.HEARTBEAT: 1,
                     wire.TAG_FRAME: 60}
    assert set(wire.source_addr(p) for p in packets
               if wire.packet_kind(p) == wire.TAG_FRAME) == {TAG_ADDR}
    tracker = pipeline.Tracker(survey_rounds=pipeline.DEFAULT_SURVEY_ROUNDS,
                               options=pipeline.TrackingOptions(filter="none"))
    fixes = [f for f in map(tracker.feed, packets) if f is not None]
    counts = tracker.counts
    assert (counts.survey, counts.other, counts.heartbeats, counts.ranging) == (18, 1, 1, 60)
    estimates = [vk_engine.Position(x, y, 0.0) for x, y in tracker.anchors.xy]
    for anchor, (x, y) in zip(ANCHORS, tracker.anchors.xy):
        fx, fy = to_frame(anchor, ANCHORS, estimates)
        assert math.hypot(x - fx, y - fy) < 0.05
    assert len(fixes) == 60 and set(f.tag for f in fixes) == {TAG_ADDR}
    errors = sorted(math.hypot(f.x - fx, f.y - fy) for f, (fx, fy) in
                    zip(fixes, (to_frame(tag, ANCHORS, estimates) for tag in walk)))
    assert errors[len(errors) // 2] < 0.15 and errors[-1] < 0.5
