"""Decode one ranging packet from a UWB gateway and print what it holds.

A tag (address 0x1A2B) has ranged with three anchors; the gateway wraps its
radio frame in a "DW" device packet. Run after installing the project:

    python examples/decode_packet.py
"""

import vk_packets

# (flags, anchor address, 40-bit timestamp, distance in millimetres)
REPORTS = [
    (0x01, 0x0A01, 0x123456789A, 2315),
    (0x01, 0x0A02, 0x1234570F10, 4870),
    (0x01, 0x0A03, 0x1234578A22, 3392),
]


def le(value, width):
    return value.to_bytes(width, "little")


def sample_packet():
    # UWB frame: MAC header (frame control, sequence number, PAN id,
    # destination, source), parameters ending with message type 16 (ranging),
    # ranging payload (18 bytes, report count, reports), frame check sequence
    mac_header = le(0x8841, 2) + le(0x5C, 1) + le(0xDECA, 2) + le(0x0001, 2) + le(0x1A2B, 2)
    params = bytes(8) + bytes([16])
    payload = bytes(18) + le(len(REPORTS), 1)
    for flags, addr, ts, dist in REPORTS:
        payload += le(flags, 1) + le(addr, 2) + le(ts, 5) + le(dist, 2)
    frame = mac_header + params + payload + le(0xBEEF, 2)

    # device packet: 9-byte header ("@VK@", type, length, one spare byte),
    # 10-byte sub-header (scramble, rssi, ts1..ts8), then the frame
    sub_header = bytes([0x00, 0xB4, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00])
    length = 9 + len(sub_header) + len(frame)
    return b"@VK@DW" + le(length, 2) + b"\x00" + sub_header + frame


def main():
    packet = sample_packet()

    header = vk_packets.Header(packet[:9])
    sub_header = vk_packets.SubHeader(packet[9:19])  # offsets 9 to 18
    decoded = vk_packets.VKDWPacket(header, packet)

    print(f"header:       type {header.type}, length field {header.packet_len}")
    print(f"sub-header:   rssi {sub_header.rssi}")
    print(f"source:       0x{decoded.addr:04X}")
    print(f"message type: {decoded.message_type}")
    print(f"reports:      {len(decoded.reports)}")
    for report in decoded.reports:
        print(f"  flags 0x{report.flags:02X}  addr 0x{report.addr:04X}  "
              f"ts {report.ts:>13}  dist {report.dist} mm")


if __name__ == "__main__":
    main()
