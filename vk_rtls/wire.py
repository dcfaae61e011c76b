"""The gateway's wire format, written byte for byte as vk_packets decodes it.

A device packet ("DW") is laid out as

    offset  bytes  layer
    0       9      header: "@VK@", type "DW", packet_len (LE16), one spare byte (0)
    9       10     sub-header: scramble, rssi, then ts1..ts8
    19      9      IEEE 802.15.4 MAC header of a data frame: frame control,
                   sequence number, PAN ID, destination and source short address
    28      9      frame parameters: eight reserved bytes, then the message type
    37      n      payload; for message type 16 a ranging message:
                   19-byte message header (its last byte the report count),
                   then one 10-byte report per anchor
    N-2     2      frame check sequence of the MAC frame (offsets 19 to N-3)

Conventions of this toolkit, for the fields the decoder leaves open:

- packet_len counts the whole device packet, from the "@" of the magic to the
  last byte of the frame check sequence (header and sub-header included).
- ts1..ts8 of the sub-header hold the gateway's receive time as one 64-bit
  little-endian count of microseconds.
- Byte 0 of the ranging message header carries the message flags; bit 0
  (vk_packets' FLAG_ANCHOR) marks a frame sent by an anchor, that is, a range
  between two anchors for the anchor survey.  Bytes 1 to 17 are reserved (0).
- A report's dist is the measured distance in millimetres (0 to 65535, so at
  most 65.535 m); 0 means "no distance".  Its ts is the 40-bit time of the
  exchange in the radio's clock, carried but not used by the toolkit.
- The MAC header's layout is the one above: a frame whose frame control says
  otherwise (FRAME_CONTROL_LAYOUT), a ranging message whose report count does not
  fill its packet_len exactly, and a packet longer than MAX_DEVICE_PACKET_LENGTH
  (a ranging message with MAX_REPORTS reports) are not sent by a gateway.
- The frame check sequence is the IEEE 802.15.4 CRC-16 (ITU-T polynomial
  x^16 + x^12 + x^5 + 1, reflected, initial value 0), stored little-endian.

What a packet is, read by the same rules: packet_kind() tells a heartbeat, an anchor
round (a ranging message with FLAG_ANCHOR, for the survey), a tag frame (one without)
and any other device packet apart; source_addr() is the sender of a device packet (the
tag of a tag frame); decode() gives its vk_packets decoding, and ranges() the anchor
addresses and distances of its reports alone, which are all that tracking reads of a
tag frame: from the bytes themselves when the report count fills the packet exactly
(as the framer requires), else from decode().  A short address is
written as text by format_addr() alone ("0x1A2B").
"""

import binascii
import struct

import vk_packets

MAGIC = b"@VK@"
TYPE_DW = b"DW"
TYPE_HB = b"HB"

HEADER_LENGTH = 9
SUB_HEADER_LENGTH = 10
MAC_OFFSET = HEADER_LENGTH + SUB_HEADER_LENGTH          # 19: start of the MAC frame
PARAMS_OFFSET = MAC_OFFSET + 9                          # 28
PAYLOAD_OFFSET = PARAMS_OFFSET + 9                      # 37
FCS_LENGTH = 2
MIN_DW_LENGTH = PAYLOAD_OFFSET + FCS_LENGTH             # 39: a frame with an empty payload
MAX_PACKET_LENGTH = 0xFFFF

MESSAGE_TYPE_RANGING = 16
RANGING_HEADER_LENGTH = 19
REPORT_LENGTH = 10
MAX_REPORTS = 255
FLAG_ANCHOR = 0x01          # message flags: the sender is an anchor (survey range)
REPORT_FLAGS = 0x01         # report flags written by the simulated radios

MAX_DIST_MM = 0xFFFF

MESSAGE_TYPE_OFFSET = PARAMS_OFFSET + 8                             # 36
REPORT_COUNT_OFFSET = PAYLOAD_OFFSET + RANGING_HEADER_LENGTH - 1    # 55
MIN_RANGING_LENGTH = PAYLOAD_OFFSET + RANGING_HEADER_LENGTH + FCS_LENGTH    # 58: no reports
# The longest device packet a gateway sends: a ranging message with MAX_REPORTS reports.
MAX_DEVICE_PACKET_LENGTH = MIN_RANGING_LENGTH + MAX_REPORTS * REPORT_LENGTH  # 2608

# Frame control of a data frame (type 1) with PAN ID compression, 2003 frame
# version, 16-bit destination and 16-bit source addresses: 0x8841.
FRAME_CONTROL = 0x0001 | 0x0040 | (2 << 10) | (2 << 14)
# The frame control bits that decide where the MAC header's fields lie (and so where the
# decoder finds the source address): frame type, security, PAN ID compression, sequence
# number suppression and IE present, both addressing modes.  Frame pending, ack request
# and the frame version are left open.
FRAME_CONTROL_LAYOUT = 0x0007 | 0x0008 | 0x0040 | 0x0300 | 0x0C00 | 0xC000
BROADCAST = 0xFFFF
DEFAULT_PAN_ID = 0xDECA

REVERSED_BITS = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))


def fcs(frame):
    """The IEEE 802.15.4 frame check sequence of a MAC frame (header and payload).

    This is the reflected CRC-16 of the ITU-T polynomial with initial value 0
    (also known as CRC-16/KERMIT).  It is the plain CRC of binascii.crc_hqx
    taken over the bit-reversed bytes, bit-reversed again: both run in C.
    """
    crc = binascii.crc_hqx(frame.translate(REVERSED_BITS), 0)
    return REVERSED_BITS[crc >> 8] | (REVERSED_BITS[crc & 0xFF] << 8)


def header(packet_type, packet_len, spare=0, magic=MAGIC):
    """The nine-byte header; packet_len counts the whole device packet.  (spare and magic
    other than their defaults write headers the framer refuses, for tests.)"""
    return magic + packet_type + struct.pack("<HB", packet_len, spare)


def sub_header(time_us, rssi=0, scramble=0):
    """The ten-byte sub-header carrying the gateway's receive time in microseconds."""
    return struct.pack("<BBQ", scramble, rssi, time_us & 0xFFFFFFFFFFFFFFFF)


def mac_header(src_addr, seq, dst_addr=BROADCAST, pan_id=DEFAULT_PAN_ID):
    """A data-frame MAC header with short addresses and PAN ID compression."""
    return struct.pack("<HBHHH", FRAME_CONTROL, seq & 0xFF, pan_id, dst_addr, src_addr)


def params(message_type, reserved=bytes(8)):
    """The nine frame parameter bytes: eight reserved bytes and the message type."""
    return bytes(reserved) + bytes([message_type])


def report(addr, dist_mm, ts=0, flags=REPORT_FLAGS):
    """One ten-byte ranging report; dist_mm is the distance in millimetres (ts is cut to
    its 40 bits)."""
    if not 0 <= dist_mm <= MAX_DIST_MM:
        raise ValueError("distance %r mm does not fit the 16-bit dist field" % (dist_mm,))
    return struct.pack("<BH", flags, addr) + (ts & 0xFFFFFFFFFF).to_bytes(5, "little") + \
        struct.pack("<H", dist_mm)


def ranging_payload(reports, message_flags=0, reserved=bytes(RANGING_HEADER_LENGTH - 2),
                    count=None, trailing=b""):
    """A ranging message from (anchor address, distance in mm) pairs or (addr, dist_mm, ts),
    or (addr, dist_mm, ts, flags).  The report count byte is len(reports) unless `count`
    says otherwise, and `trailing` follows the last report (both for tests)."""
    if len(reports) > MAX_REPORTS:
        raise ValueError("a ranging message holds at most %d reports" % MAX_REPORTS)
    count = len(reports) if count is None else count
    head = bytes([message_flags]) + bytes(reserved) + bytes([count])
    return head + b"".join(report(*r) for r in reports) + trailing


def device_packet(src_addr, message_type, payload, time_us=0, seq=0, rssi=0,
                  frame_params=None, sub=None, check=None, packet_type=TYPE_DW):
    """A whole "DW" device packet around one MAC frame, with its frame check sequence.

    For tests: frame_params replaces the nine frame parameter bytes (message_type is then
    not used), sub the ten sub-header bytes (time_us and rssi are then not used), check the
    frame check sequence (a wrong one is refused by the framer), packet_type the type."""
    frame = (mac_header(src_addr, seq) +
             (params(message_type) if frame_params is None else bytes(frame_params)) + payload)
    total = MAC_OFFSET + len(frame) + FCS_LENGTH
    if total > MAX_PACKET_LENGTH:
        raise ValueError("a device packet of %d bytes does not fit packet_len" % total)
    return (header(packet_type, total) +
            (sub_header(time_us, rssi) if sub is None else bytes(sub)) + frame +
            struct.pack("<H", fcs(frame) if check is None else check))


def ranging_packet(src_addr, reports, time_us=0, seq=0, anchor=False):
    """A ranging device packet; anchor marks a survey range sent by an anchor."""
    payload = ranging_payload(reports, FLAG_ANCHOR if anchor else 0)
    return device_packet(src_addr, MESSAGE_TYPE_RANGING, payload, time_us, seq)


def heartbeat_packet(time_us=0):
    """An "HB" packet: the header and a sub-header with the gateway's time."""
    total = HEADER_LENGTH + SUB_HEADER_LENGTH
    return header(TYPE_HB, total) + sub_header(time_us)


def receive_time_us(packet):
    """The gateway's receive time that sub_header() wrote into a packet."""
    return int.from_bytes(packet[11:19], "little")


# -- what a packet is

HEARTBEAT = "heartbeat"
ANCHOR_ROUND = "anchor round"
TAG_FRAME = "tag frame"
OTHER = "other"                 # a device packet of another message type, or too short for one

KINDS = (HEARTBEAT, ANCHOR_ROUND, TAG_FRAME, OTHER)

_DW = TYPE_DW[1]                # byte 5 tells the two packet types apart
_SOURCE_OFFSET = MAC_OFFSET + 7             # the MAC header's source short address (LE16)
_Header = vk_packets.Header
_VKDWPacket = vk_packets.VKDWPacket
_DW_HEAD = MAGIC + TYPE_DW
_REPORTS_OFFSET = REPORT_COUNT_OFFSET + 1                           # 56
_REPORT_RANGE = struct.Struct("<xH5xH").iter_unpack     # a report's addr and dist


def packet_kind(packet):
    """What a packet that the framer accepted is, from its bytes: HEARTBEAT, ANCHOR_ROUND,
    TAG_FRAME or OTHER.  Any bytes from a whole header on are classified (a "DW" packet too
    short for a message type is OTHER); whether a device packet decodes is decode()'s to
    say."""
    if packet[5] != _DW:
        return HEARTBEAT
    if len(packet) <= PAYLOAD_OFFSET or packet[MESSAGE_TYPE_OFFSET] != MESSAGE_TYPE_RANGING:
        return OTHER
    return ANCHOR_ROUND if packet[PAYLOAD_OFFSET] & FLAG_ANCHOR else TAG_FRAME


def source_addr(packet):
    """The sender's short address of a device packet: the tag of a tag frame, the anchor of
    an anchor round (the address vk_packets decodes as addr)."""
    return packet[_SOURCE_OFFSET] | packet[_SOURCE_OFFSET + 1] << 8


def decode(packet):
    """vk_packets' decoding of a device packet (addr, message_type, reports), or None when
    it cannot be decoded."""
    try:
        return _VKDWPacket(_Header(packet[:HEADER_LENGTH]), packet)
    except (AssertionError, IndexError):
        return None


def ranges(packet):
    """The reports of a ranging message as decode() gives them, (anchor address, dist in
    mm) each, in the packet's order: an iterable of pairs, or None when the packet does not
    decode or is no ranging message.

    A packet whose header is a "DW" one and whose report count fills it exactly (every
    packet the framer passes) is read from its bytes: vk_packets' layers of such a packet
    decode whatever its other bytes hold, with the same values.  Any other packet is
    decoded, so the two never differ; reading the bytes spares the objects of every layer
    and report, most of the time of a tag frame's decoding."""
    n = len(packet)
    if n >= MIN_RANGING_LENGTH and packet[MESSAGE_TYPE_OFFSET] == MESSAGE_TYPE_RANGING and \
            n == MIN_RANGING_LENGTH + REPORT_LENGTH * packet[REPORT_COUNT_OFFSET] and \
            packet[:6] == _DW_HEAD:
        return _REPORT_RANGE(packet[_REPORTS_OFFSET:n - FCS_LENGTH])
    frame = decode(packet)
    if frame is None or frame.message_type != MESSAGE_TYPE_RANGING:
        return None
    return [(r.addr, r.dist) for r in frame.reports]


ADDR_FORMAT = "0x%04X"      # a short address as text: "0x" and four upper-case hex digits


def format_addr(addr):
    """A short address as every output writes it (ADDR_FORMAT, which the format strings of
    the outputs that write many lines at once embed)."""
    return ADDR_FORMAT % addr
