"""A whole device packet cut into its UWB frame layers, with the assertion checks performed."""

import pickle

import pytest

import vk_packets
from vk_packets import (Header, UWBFooter, UWBHeader, UWBParams, UWBRangingMessage,
                        UWBRangingReport, UWBRawMessage, VKDWPacket)

from packet_builder import REPORTS, device_packet, ranging_packet, ranging_payload
from support import construct_failing

# The shared reports and a third with the largest distance and a small time stamp.
PACKET_REPORTS = REPORTS + [(0x03, 0x1003, 7, 65535)]


@pytest.fixture
def ranging():
    """A gateway packet from tag 0x0102 with three ranging reports."""
    return ranging_packet(PACKET_REPORTS, src_addr=0x0102, fcs=0xBEEF)


def test_ranging_packet_decodes_every_layer(ranging):
    packet = VKDWPacket(Header(ranging[:9]), ranging)
    assert list(vars(packet)) == ["uwb_header", "uwb_params", "uwb_payload", "uwb_footer",
                                  "callback_handle"]
    assert [type(v) for v in vars(packet).values()] == [UWBHeader, UWBParams, UWBRangingMessage,
                                                        UWBFooter, type(None)]
    assert packet.addr == packet.uwb_header.src_addr == 0x0102
    assert packet.message_type == packet.uwb_params.type == 16
    assert packet.reports is packet.uwb_payload.reports
    assert [(r.flags, r.addr, r.ts, r.dist) for r in packet.reports] == PACKET_REPORTS
    assert packet.uwb_footer.fcs == 0xBEEF
    assert packet.callback_handle is None


def test_empty_ranging_packet():
    data = bytearray(58)
    data[36] = 16
    data[56:58] = b"\x34\x12"
    packet = VKDWPacket(None, bytes(data))
    assert packet.uwb_payload.cnt == 0
    assert packet.reports == []
    assert packet.message_type == 16
    assert packet.uwb_footer.fcs == 0x1234


def test_one_report_sits_between_offsets_56_and_65():
    data = bytearray(68)
    data[36] = 16
    data[55] = 1
    data[56:66] = b"\x05\x02\x01\x01\x02\x03\x04\x05\x10\x27"
    data[66:68] = b"\xcd\xab"
    packet = VKDWPacket(None, bytes(data))
    (report,) = packet.reports
    assert (report.flags, report.addr, report.ts, report.dist) == (5, 258, 21542142465, 10000)
    assert packet.uwb_footer.fcs == 0xABCD

    data[36] = 17
    raw_packet = VKDWPacket(None, bytes(data))
    raw = raw_packet.uwb_payload
    assert type(raw) is UWBRawMessage
    assert raw.message == bytes(data[37:66])
    assert len(raw) == 29
    with pytest.raises(AttributeError):
        raw_packet.reports


@pytest.mark.parametrize("msg_type", [0, 1, 15, 17, 0x90, 255])
def test_only_type_16_selects_the_ranging_payload(ranging, msg_type):
    data = bytearray(ranging)
    data[36] = msg_type
    packet = VKDWPacket(None, bytes(data))
    assert type(packet.uwb_payload) is UWBRawMessage
    assert packet.uwb_payload.message == bytes(data[37:-2])
    assert packet.message_type == msg_type


def test_addr_comes_from_offsets_26_and_27_only(ranging):
    data = bytearray(ranging)
    data[26:28] = b"\x34\x12"
    data[0:26] = b"\xff" * 26
    assert VKDWPacket(None, bytes(data)).addr == 0x1234


@pytest.mark.parametrize("size, footer", [(37, (35, 36)), (38, (36, 37))])
def test_shortest_raw_packets_share_bytes_with_the_params(size, footer):
    data = bytes(range(size))  # offset 36 holds 36: a raw payload
    packet = VKDWPacket(None, data)
    assert packet.uwb_payload.message == data[37:-2]
    assert packet.uwb_footer.fcs == data[footer[0]] | data[footer[1]] << 8
    assert packet.message_type == 36


def test_byte_after_the_footer_moves_the_footer(ranging):
    # The footer is always the last two bytes: a stray byte ends up in it, and the payload
    # grows by one byte (which a ranging payload ignores).
    packet = VKDWPacket(None, ranging + b"\x77")
    assert packet.uwb_footer.fcs == 0x77BE
    assert len(packet.reports) == 3


@pytest.mark.parametrize("header", [None, 42, "HB", object()])
def test_header_argument_has_no_effect(ranging, header):
    packet = VKDWPacket(header, ranging)
    assert vars(packet).keys() == vars(VKDWPacket(Header(ranging[:9]), ranging)).keys()
    assert (packet.addr, len(packet.reports)) == (0x0102, 3)
    if header is not None:
        assert all(v is not header for v in vars(packet).values())


def test_callback_is_stored_never_called(ranging):
    calls = []
    callback = calls.append
    assert VKDWPacket(None, ranging, callback).callback_handle is callback
    not_callable = object()
    assert VKDWPacket(None, ranging, callback=not_callable).callback_handle is not_callable
    assert calls == []


def test_mutable_packet_bytes(ranging):
    packet = VKDWPacket(None, bytearray(ranging))
    assert [r.addr for r in packet.reports] == [0x1001, 0x1002, 0x1003]
    raw = VKDWPacket(None, bytearray(device_packet(msg_type=1, payload=b"abc")))
    assert raw.uwb_payload.message == bytearray(b"abc")


def test_properties_read_the_current_layers(ranging):
    packet = VKDWPacket(None, ranging)
    packet.uwb_header = UWBHeader(b"\x00" * 7 + b"\x09\x00")
    packet.uwb_params = UWBParams(b"\x00" * 8 + b"\x11")
    packet.uwb_payload = UWBRangingMessage(ranging_payload())
    assert (packet.addr, packet.message_type, packet.reports) == (9, 17, [])
    packet.uwb_header.src_addr = 10
    assert packet.addr == 10


@pytest.mark.parametrize("name", ["addr", "reports", "message_type"])
def test_properties_cannot_be_set_or_deleted(ranging, name):
    packet = VKDWPacket(None, ranging)
    with pytest.raises(AttributeError):
        setattr(packet, name, 1)
    with pytest.raises(AttributeError):
        delattr(packet, name)
    assert name not in vars(packet)


def test_packet_has_no_length(ranging):
    with pytest.raises(TypeError):
        len(VKDWPacket(None, ranging))


def _packet_of(size, msg_type=16):
    data = bytearray(range(size))
    if size > 36:
        data[36] = msg_type
    return bytes(data)


FAILURES = [
    # (id, packet, exception, attributes left on the discarded packet)
    ("empty", b"", AssertionError, []),
    ("27 bytes", _packet_of(27), AssertionError, []),
    ("28 bytes", _packet_of(28), AssertionError, ["uwb_header"]),
    ("36 bytes", _packet_of(36), AssertionError, ["uwb_header"]),
    ("37 bytes ranging", _packet_of(37), IndexError, ["uwb_header", "uwb_params"]),
    ("57 bytes ranging", _packet_of(57), IndexError, ["uwb_header", "uwb_params"]),
    ("report cut short", ranging_packet(REPORTS)[:-3] + b"\x00\x00", AssertionError,
     ["uwb_header", "uwb_params"]),
    ("report missing", ranging_packet(REPORTS, cnt=3), AssertionError,
     ["uwb_header", "uwb_params"]),
]


@pytest.mark.parametrize("name, data, error, left", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_leave_the_earlier_layers(name, data, error, left):
    exc, attrs = construct_failing(VKDWPacket, None, data, "cb")
    assert type(exc) is error
    assert list(attrs) == left


def test_decoded_packet_pickles_as_an_ordinary_object(ranging):
    packet = VKDWPacket(None, ranging)
    clone = pickle.loads(pickle.dumps(packet))
    assert type(clone) is VKDWPacket
    assert [(r.addr, r.dist) for r in clone.reports] == [(r.addr, r.dist) for r in packet.reports]
    assert type(clone.reports[0]) is UWBRangingReport
    assert clone.addr == packet.addr


def test_slices_are_slice_objects():
    expected = {
        "_SUB_HEADER_SLICE": slice(9, 19, None),
        "_UWB_HEADER_SLICE": slice(19, 28, None),
        "_UWB_PARAMS_SLICE": slice(28, 37, None),
        "_UWB_PAYLOAD_SLICE": slice(37, -2, None),
        "_UWB_FOOTER_SLICE": slice(-2, None, None),
    }
    for name, value in expected.items():
        got = getattr(VKDWPacket, name)
        assert type(got) is slice, name
        assert (got.start, got.stop, got.step) == (value.start, value.stop, value.step), name
    assert VKDWPacket._MESSAGE_TYPE_RANGING == 16
    assert type(VKDWPacket._MESSAGE_TYPE_RANGING) is int
    assert vk_packets.VKDWPacket is VKDWPacket
