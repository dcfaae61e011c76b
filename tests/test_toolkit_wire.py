"""The toolkit's wire-format writer and its framing of a gateway byte stream."""

import random

import pytest

import vk_packets
from vk_rtls import framing, wire


@pytest.mark.parametrize("frame, fcs", [
    (b"123456789", 0x2189),              # the check value of the reflected CRC-16/ITU-T
    (bytes([0x02, 0x00, 0x6A]), 0x79E4),  # IEEE 802.15.4's example: an acknowledgment frame
    (b"", 0x0000),
])
def test_fcs_matches_known_vectors(frame, fcs):
    assert wire.fcs(frame) == fcs


def test_a_frame_followed_by_its_fcs_leaves_no_remainder():
    rng = random.Random(3)
    for size in (1, 2, 17, 64, 255):
        frame = bytes(rng.getrandbits(8) for _ in range(size))
        with_fcs = frame + wire.fcs(frame).to_bytes(2, "little")
        # the bit-reversed bytes run through the plain CRC: the framer's own check
        assert framing._CRC(with_fcs.translate(wire.REVERSED_BITS), 0) == 0


def test_written_packet_decodes_field_by_field():
    reports = [(0x0A01, 2315, 0x123456789A), (0x0A02, 65535, 0), (0x0A03, 1, 0xFFFFFFFFFF)]
    packet = wire.ranging_packet(0x1A2B, reports, time_us=123456789012, seq=300)
    header = vk_packets.Header(packet[:9])
    frame = vk_packets.VKDWPacket(header, packet)
    assert (header.type, header.packet_len) == ("DW", len(packet))
    assert wire.receive_time_us(packet) == 123456789012
    # 802.15.4 data frame, PAN ID compression, short addresses; sequence number modulo 256
    assert packet[19:26] == bytes([0x41, 0x88, 300 % 256, 0xCA, 0xDE, 0xFF, 0xFF])
    assert (frame.addr, frame.message_type) == (0x1A2B, 16)
    assert [(r.flags, r.addr, r.dist, r.ts) for r in frame.reports] == \
        [(wire.REPORT_FLAGS, a, d, ts) for a, d, ts in reports]
    assert frame.uwb_footer.fcs == wire.fcs(packet[19:-2])
    assert packet[wire.PAYLOAD_OFFSET] & vk_packets.UWBRangingMessage.FLAG_ANCHOR == 0
    survey = wire.ranging_packet(0x0A00, reports[:1], anchor=True)
    assert survey[wire.PAYLOAD_OFFSET] & vk_packets.UWBRangingMessage.FLAG_ANCHOR


@pytest.mark.parametrize("call", [
    lambda: wire.report(0x0A00, 65536),
    lambda: wire.report(0x0A00, -1),
    lambda: wire.ranging_payload([(0x0A00, 1)] * 256),
])
def test_writer_refuses_what_the_fields_cannot_hold(call):
    with pytest.raises(ValueError):
        call()


def stream_of(count, rng, first=0):
    """Gateway traffic: ranging packets of varied sizes with heartbeats among them."""
    packets = []
    for k in range(first, first + count):
        if k % 7 == 3:
            packets.append(wire.heartbeat_packet(k * 1000))
            continue
        reports = [(0x0A00 + i, rng.randrange(1, 65536), rng.getrandbits(40))
                   for i in range(rng.randrange(0, 12))]
        packets.append(wire.ranging_packet(0x1A2B, reports, k * 100000, k, anchor=k % 5 == 0))
    return packets


def test_stream_round_trips_through_any_feed_sizes():
    rng = random.Random(11)
    packets = stream_of(60, rng)
    data = b"".join(packets)
    for size in (1, 2, 9, 50, 4096):
        framer = framing.Framer()
        out = []
        for i in range(0, len(data), size):
            out.extend(framer.feed(data[i:i + size]))
        out.extend(framer.finish())
        assert out == packets
        assert (framer.packets, framer.skipped_bytes, framer.rejected) == (len(packets), 0, 0)


def test_a_partial_packet_waits_for_the_rest():
    packet = wire.ranging_packet(0x1A2B, [(0x0A00, 1000)])
    framer = framing.Framer()
    for i, byte in enumerate(packet[:-1]):
        assert framer.feed(bytes([byte])) == []
    assert framer.pending_bytes == len(packet) - 1
    assert framer.feed(packet[-1:]) == [packet]
    assert framer.pending_bytes < 4


def garbage(rng, others):
    """Bytes that are no packet of the stream: noise, a bare header, or the start of a
    packet of some other stream, cut short."""
    kind = rng.randrange(3)
    if kind == 0:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 40)))
    if kind == 1:
        return wire.MAGIC + b"DW" + bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 5)))
    victim = rng.choice(others)
    return victim[:rng.randrange(1, len(victim))]


@pytest.mark.parametrize("seed", range(6))
def test_cut_capture_with_garbage_gives_every_whole_packet_once(seed):
    rng = random.Random(seed)
    packets = stream_of(80, rng)
    others = stream_of(20, rng, first=1000)
    data = b"".join(packets)
    cuts = sorted(set(rng.randrange(1, len(data)) for _ in range(40)))
    pieces = []
    previous = 0
    for cut in cuts:
        pieces.append(data[previous:cut])
        if rng.random() < 0.5:                     # garbage here; otherwise only a feed boundary
            pieces.append(garbage(rng, others))
        previous = cut
    pieces.append(data[previous:])
    # A packet is whole when its bytes still stand together (garbage ending with the
    # beginning of the packet it was put into may even make a cut packet whole again).
    received = b"".join(pieces)
    whole = [p for p in packets if p in received]
    assert len(whole) < len(packets) - 5

    framer = framing.Framer()
    out = []
    for piece in pieces:
        out.extend(framer.feed(piece))
    out.extend(framer.finish())
    assert [p for p in out if p in whole] == whole
    # A heartbeat has no check sequence: one cut short may come out with what followed it,
    # but never at the cost of the packet that followed.
    assert all(p[4:6] == b"HB" for p in out if p not in whole)
    assert framer.skipped_bytes == len(received) - sum(map(len, out))


@pytest.mark.parametrize("spoil, check_fcs, taken", [
    (lambda p: p[:40] + bytes([p[40] ^ 0x01]) + p[41:], True, False),   # one flipped bit
    (lambda p: p[:40] + bytes([p[40] ^ 0x01]) + p[41:], False, True),   # ... taken on trust
    (lambda p: p[:4] + b"XY" + p[6:], True, False),                      # unknown packet type
    (lambda p: p[:6] + (20).to_bytes(2, "little") + p[8:], True, False),  # too short for "DW"
])
def test_broken_packet_is_counted_and_its_neighbours_kept(spoil, check_fcs, taken):
    before = wire.ranging_packet(0x1A2B, [(0x0A00, 1000)], 1)
    broken = spoil(wire.ranging_packet(0x1A2B, [(0x0A01, 2000), (0x0A02, 3000)], 2))
    after = wire.ranging_packet(0x1A2B, [(0x0A03, 4000)], 3)
    packets, framer = framing.split(before + broken + after, check_fcs=check_fcs)
    if taken:
        assert packets == [before, broken, after]
        assert framer.rejected == 0
    else:
        assert packets == [before, after]
        assert framer.rejected >= 1 and framer.skipped_bytes == len(broken)


def test_header_promising_more_than_arrives_is_given_up_at_the_end():
    whole = wire.ranging_packet(0x1A2B, [(0x0A00, 1000)])
    liar = wire.header(wire.TYPE_DW, 4000) + bytes(30)
    framer = framing.Framer()
    assert framer.feed(liar + whole) == []          # it might still be a long packet
    assert framer.finish() == [whole]
    assert framer.skipped_bytes == len(liar) and framer.rejected == 1
