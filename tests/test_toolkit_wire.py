"""The toolkit's wire-format writer and its framing of a gateway byte stream."""

import binascii
import random

import pytest

import vk_packets
from vk_rtls import framing, scene as scenes, wire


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
        assert binascii.crc_hqx(with_fcs.translate(wire.REVERSED_BITS), 0) == 0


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


def short_ranging_packet(length, src_addr=0x1A2B):
    """A "DW" ranging packet cut to `length` bytes (no reports, no check sequence)."""
    whole = wire.ranging_packet(src_addr, [])
    return wire.header(wire.TYPE_DW, length) + whole[wire.HEADER_LENGTH:length]


REPORTS = [(0x0A00, 1500), (0x0A01, 2500)]


@pytest.mark.parametrize("packet, kind, source, decodes", [
    (wire.heartbeat_packet(5), wire.HEARTBEAT, None, None),
    (wire.ranging_packet(0x1A2B, REPORTS), wire.TAG_FRAME, 0x1A2B, True),
    (wire.ranging_packet(0x0A02, REPORTS, anchor=True), wire.ANCHOR_ROUND, 0x0A02, True),
    (wire.ranging_packet(0xFFFF, []), wire.TAG_FRAME, 0xFFFF, True),
    (wire.ranging_packet(0x0000, [], anchor=True), wire.ANCHOR_ROUND, 0x0000, True),
    # only bit 0 of the message flags marks an anchor
    (wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING, wire.ranging_payload(REPORTS, 0xFE)),
     wire.TAG_FRAME, 0x1A2B, True),
    (wire.device_packet(0x0A01, wire.MESSAGE_TYPE_RANGING, wire.ranging_payload(REPORTS, 0x03)),
     wire.ANCHOR_ROUND, 0x0A01, True),
    # another message type, even one whose first payload byte has bit 0 set
    (wire.device_packet(0x1A2B, 3, b"\x01\x02\x03"), wire.OTHER, 0x1A2B, True),
    (wire.device_packet(0x1A2B, 17, wire.ranging_payload(REPORTS)), wire.OTHER, 0x1A2B, True),
    # cut short: no message type, no message flags, a ranging header cut in two
    (short_ranging_packet(30), wire.OTHER, 0x1A2B, False),
    (short_ranging_packet(wire.PAYLOAD_OFFSET), wire.OTHER, 0x1A2B, False),
    (short_ranging_packet(wire.PAYLOAD_OFFSET + 5), wire.TAG_FRAME, 0x1A2B, False),
])
def test_what_a_packet_is(packet, kind, source, decodes):
    assert wire.packet_kind(packet) == kind
    if kind == wire.HEARTBEAT:
        return
    assert wire.source_addr(packet) == source
    frame = wire.decode(packet)
    assert (frame is not None) is decodes
    if decodes:
        assert frame.addr == source
        assert (frame.message_type == wire.MESSAGE_TYPE_RANGING) is (kind != wire.OTHER)


def reports_decoded(packet):
    """What tracking read of a packet before wire.ranges: vk_packets' reports, or None."""
    frame = wire.decode(packet)
    if frame is None or frame.message_type != wire.MESSAGE_TYPE_RANGING:
        return None
    return [(r.addr, r.dist) for r in frame.reports]


FULL_REPORTS = [(0x0A00 + k, 65535 - 977 * k, 0xFFFFFFFFFF - k, 0xFF - k) for k in range(12)]
WHOLE = wire.ranging_packet(0x1A2B, REPORTS)


@pytest.mark.parametrize("packet", [
    WHOLE,
    wire.ranging_packet(0xFFFF, []),
    wire.ranging_packet(0x0A02, REPORTS, anchor=True),
    wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING, wire.ranging_payload(FULL_REPORTS)),
    bytearray(WHOLE),
    # a count that does not fill the packet: bytes after the last report, a report cut
    # short, and a packet with too few bytes for its count
    wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING,
                       wire.ranging_payload(REPORTS, trailing=b"\x01\x02\x03")),
    wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING,
                       wire.ranging_payload(REPORTS, count=1, trailing=b"\x09" * 10)),
    wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING,
                       wire.ranging_payload(REPORTS, trailing=b"\x05" * 4)),
    wire.device_packet(0x1A2B, wire.MESSAGE_TYPE_RANGING, wire.ranging_payload(REPORTS, count=3)),
    short_ranging_packet(wire.PAYLOAD_OFFSET + 5),
    short_ranging_packet(wire.MIN_RANGING_LENGTH - 1),
    # headers vk_packets refuses, and another message type
    b"@VK@Dw" + WHOLE[6:], b"@VK!" + WHOLE[4:], b"@VK@HB" + WHOLE[6:],
    wire.device_packet(0x1A2B, 17, wire.ranging_payload(REPORTS)),
], ids=lambda p: "%d bytes %r" % (len(p), bytes(p[:6])))
def test_ranges_are_the_decoded_reports(packet):
    ranges = wire.ranges(packet)
    assert (None if ranges is None else list(ranges)) == reports_decoded(packet)


@pytest.mark.parametrize("addr, text", [
    (0x0000, "0x0000"), (0x0ABC, "0x0ABC"), (0x1a2b, "0x1A2B"), (0xFFFF, "0xFFFF")])
def test_a_short_address_is_written_one_way(addr, text):
    assert wire.format_addr(addr) == text == wire.ADDR_FORMAT % addr
    assert scenes.parse_addr(text, "test") == addr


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


def refit(packet, offset, value):
    """The packet with the bytes at offset replaced and its frame check sequence made to
    match again: a frame that a gateway does not send, but that passes the check."""
    packet = packet[:offset] + value + packet[offset + len(value):]
    return packet[:-2] + wire.fcs(packet[wire.MAC_OFFSET:-2]).to_bytes(2, "little")


@pytest.mark.parametrize("spoil, check_fcs, taken", [
    (lambda p: p[:40] + bytes([p[40] ^ 0x01]) + p[41:], True, False),   # one flipped bit
    (lambda p: p[:40] + bytes([p[40] ^ 0x01]) + p[41:], False, True),   # ... taken on trust
    (lambda p: p[:4] + b"XY" + p[6:], True, False),                      # unknown packet type
    (lambda p: p[:6] + (20).to_bytes(2, "little") + p[8:], True, False),  # too short for "DW"
    # Fields a gateway never writes, the check sequence matching: a beacon frame, long
    # source addresses, a report count that does not fill packet_len.
    (lambda p: refit(p, wire.MAC_OFFSET, b"\x40"), True, False),
    (lambda p: refit(p, wire.MAC_OFFSET + 1, b"\xC8"), False, False),
    (lambda p: refit(p, wire.REPORT_COUNT_OFFSET, b"\x01"), True, False),
    (lambda p: refit(p, wire.REPORT_COUNT_OFFSET, b"\x03"), False, False),
    # ... but frame pending, ack request and the frame version are a gateway's to set.
    (lambda p: refit(p, wire.MAC_OFFSET, b"\x71"), True, True),
    (lambda p: refit(p, wire.MAC_OFFSET + 1, b"\x98"), True, True),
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


# The first bytes of a packet of wire.MAX_REPORTS reports: a start whose fields agree, its
# bytes yet to come.
CUT_SHORT = wire.ranging_packet(0x1A2B, [(0x0A00 + i, 1000 + i) for i in range(wire.MAX_REPORTS)],
                                7)[:wire.REPORT_COUNT_OFFSET + 1]


@pytest.mark.parametrize("liar", [
    CUT_SHORT,
    wire.header(wire.TYPE_DW, wire.MAX_DEVICE_PACKET_LENGTH + 1) + CUT_SHORT[wire.HEADER_LENGTH:],
    wire.header(wire.TYPE_DW, 0xFFFF) * 20,                 # a flood of headers
    wire.header(wire.TYPE_HB, 400) + bytes(30),
], ids=["cut-short", "longer-than-any-packet", "flood", "heartbeat"])
def test_header_promising_more_than_arrives_holds_back_no_whole_packet(liar):
    """Whole packets behind such a start come out as soon as their bytes are in, not when
    the bytes it promised are."""
    whole = [wire.ranging_packet(0x1A2B, [(0x0A00, 1000)], k) for k in range(3)]
    framer = framing.Framer()
    framer.feed(liar)
    out = []
    for packet in whole:
        for i in range(len(packet)):
            got = framer.feed(packet[i:i + 1])
            assert got == ([packet] if i == len(packet) - 1 else [])
            out.extend(got)
    assert out + framer.finish() == whole
    assert framer.skipped_bytes == len(liar) and framer.rejected == liar.count(wire.MAGIC)


def test_header_promising_more_than_arrives_is_given_up_at_the_end():
    noise = bytes(range(100, 200))
    framer = framing.Framer()
    assert framer.feed(CUT_SHORT + noise) == []         # it might still be a long packet
    assert framer.pending_bytes == len(CUT_SHORT + noise)
    assert framer.finish() == []
    assert framer.skipped_bytes == len(CUT_SHORT + noise) and framer.rejected == 1


def forge_check(stream, start, free):
    """The stream with the two bytes at free changed so that the packet_len bytes from start
    pass the check sequence: a splice whose 16-bit check happens to match (one pair of the
    65,536 does; the two bytes lie inside the checked frame)."""
    length = int.from_bytes(stream[start + 6:start + 8], "little")
    for value in range(1 << 16):
        candidate = stream[:free] + value.to_bytes(2, "little") + stream[free + 2:]
        frame = candidate[start + wire.MAC_OFFSET:start + length - 2]
        stored = int.from_bytes(candidate[start + length - 2:start + length], "little")
        if wire.fcs(frame) == stored:
            return candidate
    raise AssertionError("no pair of bytes makes the check match")


SPLICE_CUTS = [1, 4, 8, 9, 20, 21, 36, 37, 55, 56, 70, -13, -3, -1]


@pytest.mark.parametrize("cut, forged", [(c, False) for c in SPLICE_CUTS] +
                         [(c, True) for c in SPLICE_CUTS if c < 0 or c >= 21])
def test_cut_packet_spliced_to_the_next_gives_the_whole_one(cut, forged):
    rng = random.Random(cut)
    before, cut_packet, after, last = [
        wire.ranging_packet(0x1A2B, [(0x0A00 + i, rng.randrange(1, 65536), rng.getrandbits(40))
                                     for i in range(n)], 1000 * k, k)
        for k, n in enumerate([3, 8, 6, 4])]
    head = cut_packet[:cut]
    stream = before + head + after + last
    if forged:
        # Two bytes inside the splice's checked frame that neither packet's own check
        # covers: reserved bytes of the cut packet's ranging header, or the receive time in
        # the sub-header of the packet after it.
        free = len(before) + (wire.PAYLOAD_OFFSET + 1 if len(head) > wire.PAYLOAD_OFFSET + 2
                              else len(head) + wire.HEADER_LENGTH + 2)
        stream = forge_check(stream, len(before), free)
        after = stream[len(before) + len(head):len(before) + len(head) + len(after)]
        assert framing.split(after)[0] == [after]       # still whole
    packets, framer = framing.split(stream)
    assert packets == [before, after, last]
    assert framer.skipped_bytes == len(head)
    assert framer.rejected == (1 if head.startswith(wire.MAGIC) else 0)


@pytest.mark.parametrize("offset", [None, wire.MAC_OFFSET, 40, -3, -1])
def test_packet_overlapping_one_checked_already_is_checked_all_the_same(offset):
    """Two cut packets, the first checked first, and a packet whose frame both overlap: it
    is checked on the running CRC of the stream, from the second one's frame on."""
    cut = [wire.ranging_packet(0x1A2B, [(0x0A00 + i, 2000 + i) for i in range(n)], k)
           for k, n in ((1, 20), (2, 6))]
    after = wire.ranging_packet(0x1A2B, [(0x0A10 + i, 3000 + i) for i in range(8)], 3)
    last = wire.ranging_packet(0x1A2B, [(0x0A03, 5000)], 4)
    if offset is not None:
        after = after[:offset] + bytes([after[offset] ^ 0x10]) + after[offset:][1:]
    head = cut[0][:60] + cut[1][:60]
    packets, framer = framing.split(head + after + last)
    assert packets == ([last] if offset is not None else [after, last])
