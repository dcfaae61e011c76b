"""Builders for the byte strings a UWB gateway sends.

A device packet is laid out as

    0..8    header       "@VK@", type "DW"/"HB", packet length (LE16), one spare byte
    9..18   sub-header   scramble, rssi, ts1..ts8
    19..27  UWB header   802.15.4 MAC header, short addresses; source address at 26..27
    28..36  UWB params   eight opaque bytes, message type at 36
    37..-3  payload      ranging: 18 opaque bytes, cnt at 55, then cnt 10-byte reports
    -2..-1  footer       frame check sequence (LE16)

The builders produce realistic packets so the tests read as the gateway's traffic.  They
write through vk_rtls.wire, the one packet writer of the project.
"""

from vk_rtls import wire

MESSAGE_TYPE_RANGING = 0x10

# The ranging reports the packet tests decode, as (flags, addr, ts, dist): a 40-bit time
# stamp in the middle and one at its largest, a distance and none.
REPORTS = [(0x01, 0x1001, 0x0102030405, 1500), (0x00, 0x1002, 0xFFFFFFFFFF, 0)]

# Offsets inside a device packet.
SRC_ADDR_OFFSET = 26
MESSAGE_TYPE_OFFSET = 36
PAYLOAD_OFFSET = 37
CNT_OFFSET = 55
FIRST_REPORT_OFFSET = 56


def le(value, width):
    return value.to_bytes(width, "little")


# Everything below writes through vk_rtls.wire, the toolkit's own writer, with the values the
# packet tests expect as defaults: a layer's fields in decoding order, and fields the decoder
# does not read set to recognisable bytes.

def header_bytes(ptype=b"DW", packet_len=0x1234, spare=0x00, magic=b"@VK@"):
    return wire.header(ptype, packet_len, spare=spare, magic=magic)


def sub_header_bytes(scramble=0x5A, rssi=0xB4, ts=(1, 2, 3, 4, 5, 6, 7, 8)):
    return wire.sub_header(int.from_bytes(bytes(ts), "little"), rssi=rssi, scramble=scramble)


def uwb_header_bytes(src_addr=0x0102, seq=0x2A, pan=0xDECA, dst_addr=0xFFFF):
    # Data frame, PAN ID compression, 16-bit destination and source addresses.
    return wire.mac_header(src_addr, seq, dst_addr=dst_addr, pan_id=pan)


def uwb_params_bytes(msg_type=MESSAGE_TYPE_RANGING, opaque=b"\x11\x22\x33\x44\x55\x66\x77\x88"):
    return wire.params(msg_type, reserved=opaque)


def report_bytes(flags=0x05, addr=0x0102, ts=0x0504030201, dist=10000):
    return wire.report(addr, dist, ts=ts, flags=flags)


def ranging_payload(reports=(), cnt=None, message_header=None, trailing=b""):
    """A ranging payload; reports are (flags, addr, ts, dist) tuples."""
    if message_header is None:
        message_header = bytes(range(0xA0, 0xA0 + 18))
    return wire.ranging_payload([(addr, dist, ts, flags) for flags, addr, ts, dist in reports],
                                message_flags=message_header[0], reserved=message_header[1:],
                                count=cnt, trailing=trailing)


def device_packet(msg_type=MESSAGE_TYPE_RANGING, payload=None, src_addr=0x0102, fcs=0xBEEF,
                  ptype=b"DW", sub_header=None):
    """A whole device packet; the payload defaults to a ranging payload without reports."""
    if payload is None:
        payload = ranging_payload()
    if sub_header is None:
        sub_header = sub_header_bytes()
    return wire.device_packet(src_addr, msg_type, payload, seq=0x2A,
                              frame_params=uwb_params_bytes(msg_type), sub=sub_header,
                              check=fcs, packet_type=ptype)


def ranging_packet(reports=(), **kwargs):
    trailing = kwargs.pop("trailing", b"")
    cnt = kwargs.pop("cnt", None)
    return device_packet(MESSAGE_TYPE_RANGING, ranging_payload(reports, cnt=cnt, trailing=trailing),
                         **kwargs)
