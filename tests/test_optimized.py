"""Decoding while the interpreter skips assertion checks (python -O).

All cases of this module go through one ``python -O tests/probe.py`` child, then each case is
checked on its own.
"""

import pytest

import vk_packets

import probe
from packet_builder import (device_packet, header_bytes, ranging_packet, ranging_payload,
                            report_bytes, sub_header_bytes, uwb_header_bytes, uwb_params_bytes)
from support import case, run_optimized

REPORT = (0x05, 0x0102, 0x0504030201, 10000)
REPORT_BYTES = report_bytes(*REPORT)


def ok(**attrs):
    return {"attrs": attrs}


def fails(error, **partial):
    return {"error": error, "partial": partial}


def layer(name, **attrs):
    return {"class": name, "attrs": attrs}


def report(flags, addr, ts, dist):
    return layer("UWBRangingReport", _len=10, flags=flags, addr=addr, ts=ts, dist=dist)


def numbered(size, **changes):
    """size bytes holding their own offsets, with some offsets changed."""
    data = bytearray(range(size))
    for offset, value in changes.items():
        data[int(offset[1:])] = value
    return bytes(data)


HEADER = {"_len": 9, "type": "DW", "packet_len": 0x1234}

# (id, layer, input, expected outcome); an input given as a bytearray is sent as one.
CASES = [
    ("header of 10 bytes", "Header", header_bytes() + b"\x99", ok(**HEADER)),
    ("header of 10 mutable bytes", "Header", bytearray(header_bytes() + b"\x99"), ok(**HEADER)),
    ("header magic unread", "Header", b"\xff\xfe\x00\x80DW\x34\x12\x00", ok(**HEADER)),
    ("header any ascii type", "Header", b"@VK@ZZ\x02\x00\x00", ok(_len=9, type="ZZ", packet_len=2)),
    ("header of 7 bytes", "Header", b"@VK@DW\x05", ok(_len=9, type="DW", packet_len=5)),
    ("header of 6 bytes", "Header", b"@VK@DW", ok(_len=9, type="DW", packet_len=0)),
    ("header of 5 bytes", "Header", b"@VK@H", ok(_len=9, type="H", packet_len=0)),
    ("header empty", "Header", b"", ok(_len=9, type="", packet_len=0)),
    ("header non-ascii type", "Header", b"@VK@\xc4W\x00\x00\x00", fails("UnicodeDecodeError",
                                                                       _len=9)),

    ("sub-header of 11 bytes", "SubHeader", bytes(range(11)),
     ok(_len=10, scramble=0, rssi=1, ts1=2, ts2=3, ts3=4, ts4=5, ts5=6, ts6=7, ts7=8, ts8=9)),
    ("sub-header of 5 bytes", "SubHeader", bytes(range(5)),
     fails("IndexError", _len=10, scramble=0, rssi=1, ts1=2, ts2=3, ts3=4)),
    ("sub-header empty", "SubHeader", b"", fails("IndexError", _len=10)),

    ("uwb header of 10 bytes", "UWBHeader", bytes(7) + b"\x01\x02\x03", ok(_len=9,
                                                                          src_addr=0x030201)),
    ("uwb header of 8 bytes", "UWBHeader", bytes(7) + b"\x07", ok(_len=9, src_addr=7)),
    ("uwb header of 7 bytes", "UWBHeader", b"\xff" * 7, ok(_len=9, src_addr=0)),
    ("uwb header empty", "UWBHeader", b"", ok(_len=9, src_addr=0)),
    ("uwb params of 10 bytes", "UWBParams", bytes(8) + b"\x10\x20", ok(_len=9, type=16)),
    ("uwb params of 8 bytes", "UWBParams", b"\x10" * 8, fails("IndexError", _len=9)),
    ("footer of 3 bytes", "UWBFooter", b"\x01\x02\x03", ok(_len=2, fcs=0x030201)),
    ("footer of 1 byte", "UWBFooter", b"\x07", ok(_len=2, fcs=7)),
    ("footer empty", "UWBFooter", b"", ok(_len=2, fcs=0)),
    ("raw message", "UWBRawMessage", b"abc", ok(_len=3, message={"bytes": "616263"})),
    ("raw message empty mutable", "UWBRawMessage", bytearray(),
     ok(_len=0, message={"bytearray": ""})),

    ("report of 11 bytes", "UWBRangingReport", REPORT_BYTES + b"\x01",
     ok(_len=10, flags=5, addr=0x0102, ts=0x0504030201, dist=0x012710)),
    ("report of 9 bytes", "UWBRangingReport", REPORT_BYTES[:9],
     ok(_len=10, flags=5, addr=0x0102, ts=0x0504030201, dist=0x10)),
    ("report of 5 bytes", "UWBRangingReport", REPORT_BYTES[:5],
     ok(_len=10, flags=5, addr=0x0102, ts=0x0201, dist=0)),
    ("report of 2 bytes", "UWBRangingReport", REPORT_BYTES[:2],
     ok(_len=10, flags=5, addr=0x02, ts=0, dist=0)),
    ("report of 1 byte", "UWBRangingReport", REPORT_BYTES[:1],
     ok(_len=10, flags=5, addr=0, ts=0, dist=0)),
    ("report empty", "UWBRangingReport", b"", fails("IndexError", _len=10)),

    ("message of 18 bytes", "UWBRangingMessage", bytes(18), fails("IndexError")),
    ("message missing its third report", "UWBRangingMessage",
     ranging_payload([REPORT, REPORT], cnt=3),
     fails("IndexError", cnt=3, reports=[report(*REPORT), report(*REPORT), None])),
    ("message with a short last report", "UWBRangingMessage",
     ranging_payload([REPORT], cnt=2, trailing=REPORT_BYTES[:5]),
     ok(cnt=2, reports=[report(*REPORT), report(5, 0x0102, 0x0201, 0)])),
    ("message of 255 reports, one byte short", "UWBRangingMessage",
     ranging_payload([REPORT] * 255)[:-1],
     ok(cnt=255, reports=[report(*REPORT)] * 254 + [report(5, 0x0102, 0x0504030201, 0x10)])),

    ("packet empty", "VKDWPacket", b"",
     fails("IndexError", uwb_header=layer("UWBHeader", _len=9, src_addr=0))),
    ("packet of 27 bytes", "VKDWPacket", numbered(27),
     fails("IndexError", uwb_header=layer("UWBHeader", _len=9, src_addr=26))),
    ("packet of 36 bytes", "VKDWPacket", numbered(36),
     fails("IndexError", uwb_header=layer("UWBHeader", _len=9, src_addr=0x1B1A))),
    ("ranging packet of 37 bytes", "VKDWPacket", numbered(37, o36=16),
     fails("IndexError", uwb_header=layer("UWBHeader", _len=9, src_addr=0x1B1A),
           uwb_params=layer("UWBParams", _len=9, type=16))),
    ("ranging packet with a short report", "VKDWPacket",
     device_packet(payload=ranging_payload([REPORT], cnt=2, trailing=REPORT_BYTES[:5]),
                   src_addr=0x0A0B, fcs=0xBEEF),
     ok(uwb_header=layer("UWBHeader", _len=9, src_addr=0x0A0B),
        uwb_params=layer("UWBParams", _len=9, type=16),
        uwb_payload=layer("UWBRangingMessage", cnt=2,
                          reports=[report(*REPORT), report(5, 0x0102, 0x0201, 0)]),
        uwb_footer=layer("UWBFooter", _len=2, fcs=0xBEEF),
        callback_handle=None)),
    ("ranging packet missing a report", "VKDWPacket", ranging_packet([REPORT], cnt=2),
     fails("IndexError", uwb_header=layer("UWBHeader", _len=9, src_addr=0x0102),
           uwb_params=layer("UWBParams", _len=9, type=16))),
]

# Inputs that pass every check decode the same whichever way the interpreter runs.
VALID = [
    ("Header", header_bytes(b"HB", 0xFFFF)),
    ("SubHeader", sub_header_bytes()),
    ("UWBHeader", uwb_header_bytes(0xFEDC)),
    ("UWBParams", uwb_params_bytes(0x10)),
    ("UWBRawMessage", b"\x00" * 300),
    ("UWBFooter", b"\xff\xff"),
    ("UWBRangingReport", b"\xff" * 10),
    ("UWBRangingMessage", ranging_payload([REPORT] * 3, trailing=b"\x01" * 6)),
    ("VKDWPacket", ranging_packet([REPORT] * 4)),
    ("VKDWPacket", bytearray(ranging_packet([REPORT]))),
    ("VKDWPacket", device_packet(msg_type=0x11, payload=b"opaque")),
    ("VKDWPacket", numbered(37)),
    ("VKDWPacket", numbered(38)),
]


def _kind(data):
    return "bytearray" if isinstance(data, bytearray) else "bytes"


@pytest.fixture(scope="module")
def optimized():
    cases = [case(name, data, _kind(data)) for _, name, data, _ in CASES]
    cases += [case(name, data, _kind(data)) for name, data in VALID]
    reply = run_optimized(cases)
    outcomes = reply["outcomes"]
    return {
        "optimize": reply["optimize"],
        "cases": dict(zip([c[0] for c in CASES], outcomes)),
        "valid": outcomes[len(CASES):],
    }


def test_child_runs_optimised(optimized):
    assert optimized["optimize"] == 1


@pytest.mark.parametrize("name, layer_name, data, expected", CASES, ids=[c[0] for c in CASES])
def test_without_checks(optimized, name, layer_name, data, expected):
    got = optimized["cases"][name]
    if "error" in expected:
        assert "error" in got, got
        assert (got["error"], got["partial"]) == (expected["error"], expected["partial"])
    else:
        assert got == expected


@pytest.mark.parametrize("index", range(len(VALID)),
                         ids=["%s-%d" % (v[0], i) for i, v in enumerate(VALID)])
def test_valid_input_decodes_the_same_with_and_without_checks(optimized, index):
    name, data = VALID[index]
    assert optimized["valid"][index] == probe.decode(vk_packets, name, data)
