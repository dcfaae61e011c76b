"""Decoding of the individual packet layers, with the assertion checks performed."""

import pytest

import vk_packets
from vk_packets import (BasePacket, Header, SubHeader, UWBFooter, UWBHeader, UWBParams,
                        UWBRangingMessage, UWBRangingReport, UWBRawMessage)

from packet_builder import REPORTS, header_bytes, ranging_payload, report_bytes
from support import construct_failing


class Sized(object):
    """Has a length of nine but cannot be sliced."""

    def __len__(self):
        return 9


def decoded(obj):
    """The instance attributes in the order the constructor set them."""
    return list(vars(obj).items())


# ---------------------------------------------------------------------------------------------
# BasePacket and lengths

@pytest.mark.parametrize("length", [7, 0, 2 ** 40])
def test_base_packet_length_is_what_was_given(length):
    packet = BasePacket(length)
    assert vars(packet) == {"_len": length}
    assert len(packet) == length


def test_base_packet_keeps_any_value_and_len_reads_it_each_time():
    marker = object()
    assert BasePacket(marker)._len is marker
    packet = BasePacket(length=0)
    assert len(packet) == 0
    packet._len = 12
    assert len(packet) == 12


@pytest.mark.parametrize("bad_len, error", [(-1, ValueError), ("9", TypeError), (None, TypeError)])
def test_len_needs_a_non_negative_integer(bad_len, error):
    with pytest.raises(error):
        len(BasePacket(bad_len))


# ---------------------------------------------------------------------------------------------
# Header

def test_header_decodes_type_and_packet_len():
    header = Header(b"@VK@DW\x34\x12\x00")
    assert decoded(header) == [("_len", 9), ("type", "DW"), ("packet_len", 0x1234)]
    assert type(header.type) is str
    assert len(header) == 9


@pytest.mark.parametrize("data, ptype, packet_len", [
    (header_bytes(b"HB", 0x0042), "HB", 0x42),
    (header_bytes(b"DW", 0xFFFF), "DW", 65535),
    (header_bytes(b"DW", 0, spare=0xFF), "DW", 0),
    (bytearray(header_bytes(b"HB", 0x0100)), "HB", 256),
])
def test_header_variants(data, ptype, packet_len):
    header = Header(data)
    assert (header.type, header.packet_len, len(header)) == (ptype, packet_len, 9)


# Each row breaks the rule its name gives and, where possible, every later rule too, so the
# row shows which check comes first. "partial" is what the half-built instance holds.
HEADER_FAILURES = [
    ("no length", 5, TypeError, None, {}),
    ("length 8", b"\x80VK@dw\x00\x00", AssertionError, "", {}),
    ("length 10", b"@VK@DW\x00\x00\x00\x00", AssertionError, "", {}),
    ("unsliceable", Sized(), TypeError, "'Sized' object is unsliceable", {"_len": 9}),
    ("non-ascii magic", b"@V\xcb@\xc4W\x00\x00\x00", UnicodeDecodeError, None, {"_len": 9}),
    ("wrong magic", b"@vk@\xc4W\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("magic is case sensitive", b"@Vk@DW\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("non-ascii type", b"@VK@D\xd7\x00\x00\x00", UnicodeDecodeError, None, {"_len": 9}),
    ("lower-case type", b"@VK@dw\x00\x00\x00", AssertionError, "", {"_len": 9, "type": "dw"}),
    ("type DX", b"@VK@DX\x00\x00\x00", AssertionError, "", {"_len": 9, "type": "DX"}),
    ("type hb", b"@VK@hb\x00\x00\x00", AssertionError, "", {"_len": 9, "type": "hb"}),
]


@pytest.mark.parametrize("name, data, error, message, partial", HEADER_FAILURES,
                         ids=[row[0] for row in HEADER_FAILURES])
def test_header_failures_in_order(name, data, error, message, partial):
    exc, left = construct_failing(Header, data)
    assert type(exc) is error
    if error is AssertionError:
        assert exc.args == ()
    elif message is not None:
        assert str(exc) == message
    assert left == partial


@pytest.mark.parametrize("data, position", [
    (b"\xff@K@DW\x00\x00\x00", 0),
    (b"@VK\x80DW\x00\x00\x00", 3),
    (b"@VK@\x80W\x00\x00\x00", 0),
    (b"@VK@D\xff\x00\x00\x00", 1),
])
def test_header_ascii_errors_come_from_the_decoded_slice(data, position):
    # The magic is decoded as offsets 0..3 and the type as offsets 4..5, each on its own.
    with pytest.raises(UnicodeDecodeError) as info:
        Header(data)
    assert info.value.encoding == "ascii"
    assert info.value.start == position


# ---------------------------------------------------------------------------------------------
# SubHeader

SUB_HEADER_FIELDS = ["scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8"]


def test_sub_header_gives_each_byte_its_own_field():
    sub = SubHeader(bytes(range(10)))
    assert decoded(sub) == [("_len", 10)] + list(zip(SUB_HEADER_FIELDS, range(10)))
    assert len(sub) == 10


def test_sub_header_bytes_have_no_sign():
    sub = SubHeader(bytearray(b"\xff" * 10))
    assert [getattr(sub, f) for f in SUB_HEADER_FIELDS] == [255] * 10


# ---------------------------------------------------------------------------------------------
# UWB frame layers

def test_uwb_header_decodes_only_the_source_address():
    assert decoded(UWBHeader(b"\x41\x88\x2a\xca\xde\xff\xff\x02\x01")) == [("_len", 9),
                                                                        ("src_addr", 258)]
    assert UWBHeader(b"\xff" * 7 + b"\x02\x01").src_addr == 258
    assert UWBHeader(b"\x00" * 7 + b"\xff\xff").src_addr == 65535


def test_uwb_params_decode_the_message_type():
    assert decoded(UWBParams(b"\xee" * 8 + b"\x10")) == [("_len", 9), ("type", 16)]
    assert UWBParams(bytes(8) + b"\xff").type == 255


def test_uwb_footer_decodes_the_check_sequence():
    footer = UWBFooter(b"\x34\x12")
    assert decoded(footer) == [("_len", 2), ("fcs", 4660)]
    assert len(footer) == 2
    assert UWBFooter(bytearray(b"\xff\xff")).fcs == 65535


@pytest.mark.parametrize("payload", [b"", b"\x00" * 300, bytearray(b"raw"), b"\x10" * 19])
def test_raw_message_keeps_the_very_object(payload):
    raw = UWBRawMessage(payload)
    assert list(vars(raw)) == ["_len", "message"]
    assert raw.message is payload
    assert len(raw) == len(payload)


FIXED_LENGTH_FAILURES = [
    (UWBHeader, 8), (UWBHeader, 10), (UWBHeader, 0),
    (UWBParams, 8), (UWBParams, 10),
    (UWBFooter, 1), (UWBFooter, 3), (UWBFooter, 0),
    (SubHeader, 9), (SubHeader, 11),
    (UWBRangingReport, 9), (UWBRangingReport, 11),
]


@pytest.mark.parametrize("cls, size", FIXED_LENGTH_FAILURES,
                         ids=["%s-%d" % (c.__name__, n) for c, n in FIXED_LENGTH_FAILURES])
def test_wrong_length_fails_before_anything_is_set(cls, size):
    exc, left = construct_failing(cls, b"\x10" * size)
    assert type(exc) is AssertionError
    assert exc.args == ()
    assert left == {}


@pytest.mark.parametrize("cls", [Header, SubHeader, UWBHeader, UWBParams, UWBRawMessage,
                                 UWBFooter, UWBRangingReport])
def test_input_without_length_is_a_type_error(cls):
    with pytest.raises(TypeError):
        cls(12345)


# ---------------------------------------------------------------------------------------------
# Ranging reports and messages

@pytest.mark.parametrize("data, fields", [
    (b"\x05\x02\x01\x01\x02\x03\x04\x05\x10\x27", (5, 258, 21542142465, 10000)),
    (b"\xff" * 10, (255, 65535, 1099511627775, 65535)),
    (report_bytes(0x80, 0x8000, 2 ** 39, 0x8000), (0x80, 0x8000, 2 ** 39, 0x8000)),
])
def test_report_fields(data, fields):
    report = UWBRangingReport(data)
    assert list(vars(report)) == ["_len", "flags", "addr", "ts", "dist"]
    assert (report.flags, report.addr, report.ts, report.dist) == fields
    assert len(report) == 10


def test_empty_ranging_message():
    message = UWBRangingMessage(b"\xee" * 18 + b"\x00")
    assert decoded(message) == [("cnt", 0), ("reports", [])]




@pytest.mark.parametrize("trailing", [b"", b"\xab" * 6], ids=["exact", "six-spare-bytes"])
def test_ranging_message_reports_in_payload_order(trailing):
    payload = ranging_payload(REPORTS, trailing=trailing)
    message = UWBRangingMessage(payload)
    assert list(vars(message)) == ["cnt", "reports"]
    assert message.cnt == 2
    assert type(message.reports) is list
    assert [type(r) for r in message.reports] == [UWBRangingReport] * 2
    assert [(r.flags, r.addr, r.ts, r.dist) for r in message.reports] == REPORTS


def test_ranging_message_with_255_reports():
    reports = [(k, k, k, k) for k in range(255)]
    message = UWBRangingMessage(ranging_payload(reports))
    assert len(ranging_payload(reports)) == 2569
    assert message.cnt == 255
    assert [r.addr for r in message.reports] == list(range(255))
    with pytest.raises(AssertionError):
        UWBRangingMessage(ranging_payload(reports)[:-1])


def test_ranging_message_has_no_length_and_no_payload():
    message = UWBRangingMessage(ranging_payload(REPORTS))
    with pytest.raises(TypeError):
        len(message)
    assert not any(isinstance(v, (bytes, bytearray)) for v in vars(message).values())


@pytest.mark.parametrize("payload, error, cnt, built", [
    (b"\x01" * 18, IndexError, None, None),
    (b"", IndexError, None, None),
    # Three reports announced, two present: the third gets no byte at all.
    (ranging_payload(REPORTS, cnt=3), AssertionError, 3, 2),
    # The second report is cut short.
    (ranging_payload(REPORTS)[:-1], AssertionError, 2, 1),
    (ranging_payload([], cnt=1, trailing=b"\x00" * 9), AssertionError, 1, 0),
])
def test_ranging_message_failures(payload, error, cnt, built):
    exc, left = construct_failing(UWBRangingMessage, payload)
    assert type(exc) is error
    if cnt is None:
        assert left == {}
    else:
        # The list is made first, then filled entry by entry.
        assert left["cnt"] == cnt
        reports = left["reports"]
        assert [type(r) for r in reports[:built]] == [UWBRangingReport] * built
        assert reports[built:] == [None] * (cnt - built)


def test_fresh_message_has_no_flags():
    # The message header gives no byte a meaning as flags: the host sets them if it wants.
    message = UWBRangingMessage(ranging_payload(REPORTS, message_header=b"\xff" * 18))
    assert not hasattr(message, "flags")
    with pytest.raises(AttributeError):
        message.is_anchor()


@pytest.mark.parametrize("flags, expected", [(1, True), (3, True), (255, True), (0, False),
                                             (2, False)])
def test_is_anchor_follows_bit_zero_of_flags(flags, expected):
    message = UWBRangingMessage(ranging_payload())
    message.flags = flags
    assert message.is_anchor() is expected
    assert UWBRangingMessage.is_anchor(message) is expected


def test_is_anchor_reads_flag_anchor_through_the_instance():
    message = UWBRangingMessage(ranging_payload())
    message.FLAG_ANCHOR = 6
    message.flags = 7
    assert message.is_anchor() is True
    message.flags = 3
    assert message.is_anchor() is False
    del message.FLAG_ANCHOR
    assert message.is_anchor() is True


def test_decoded_objects_keep_no_input_bytes():
    data = ranging_payload(REPORTS)
    objects = [Header(header_bytes()), SubHeader(bytes(10)), UWBHeader(bytes(9)),
               UWBParams(bytes(9)), UWBFooter(bytes(2)), UWBRangingReport(bytes(10)),
               UWBRangingMessage(data)]
    for obj in objects:
        assert not any(isinstance(v, (bytes, bytearray)) for v in vars(obj).values()), obj


def test_module_constants():
    assert (vk_packets.TYPE_DW, vk_packets.TYPE_HB) == ("DW", "HB")
