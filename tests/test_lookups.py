"""Constants and classes are looked up when they are used, so hosts can adapt the decoders."""

import pytest

import vk_packets
from vk_packets import (Header, SubHeader, UWBFooter, UWBHeader, UWBParams, UWBRangingMessage,
                        UWBRangingReport, UWBRawMessage, VKDWPacket)

from packet_builder import REPORTS, header_bytes, ranging_packet, ranging_payload, report_bytes
from support import construct_failing, module_entry_names



@pytest.mark.parametrize("cls, name, size", [
    (Header, "HEADER_LENGTH", 10),
    (SubHeader, "SUB_HEADER_LENGTH", 11),
    (UWBHeader, "UWB_HEADER_LENGTH", 10),
    (UWBParams, "UWB_PARAMS_LENGTH", 10),
    (UWBFooter, "UWB_FOOTER_LENGTH", 3),
    (UWBRangingReport, "RANGING_REPORT_LENGTH", 11),
])
def test_subclass_length_constant_changes_the_expected_length(cls, name, size):
    longer = type("Longer" + cls.__name__, (cls,), {name: size})
    data = header_bytes() + b"\x00" * (size - 9) if cls is Header else b"\x00" * size
    obj = longer(data)
    assert obj._len == size
    assert len(obj) == size
    with pytest.raises(AssertionError):
        longer(data[:-1])
    with pytest.raises(AssertionError):
        cls(data)


def test_instance_override_of_a_length_constant():
    header = Header.__new__(Header)
    header.HEADER_LENGTH = 10
    header.__init__(header_bytes() + b"\xff")
    assert (header._len, header.type, header.packet_len) == (10, "DW", 0x1234)


def test_footer_subclass_decodes_its_whole_input():
    wide = type("WideFooter", (UWBFooter,), {"UWB_FOOTER_LENGTH": 4})
    assert wide(b"\x01\x02\x03\x04").fcs == 0x04030201


def test_message_header_length_from_a_subclass():
    # cnt stays at offset 18; the first report then starts where the subclass says.
    shifted = type("Shifted", (UWBRangingMessage,), {"RANGING_MESSAGE_HEADER_LENGTH": 21})
    payload = bytes(18) + b"\x01" + b"\xee\xee" + report_bytes(*REPORTS[0])
    message = shifted(payload)
    assert [(r.flags, r.addr, r.ts, r.dist) for r in message.reports] == [REPORTS[0]]


def test_rebound_report_class_sets_the_stride_and_the_type(monkeypatch):
    # A gateway firmware that appends two bytes of quality to every report.
    class QualityReport(UWBRangingReport):
        RANGING_REPORT_LENGTH = 12

    monkeypatch.setattr(vk_packets, "UWBRangingReport", QualityReport)
    payload = bytes(18) + b"\x02" + b"".join(report_bytes(*r) + b"\x00\x01" for r in REPORTS)
    message = UWBRangingMessage(payload)
    assert [type(r) for r in message.reports] == [QualityReport, QualityReport]
    # dist runs from offset 8 to the end of the report's bytes.
    # (the two quality bytes 00 01 are the dist's upper bytes)
    assert [(r.addr, r.dist) for r in message.reports] == [(a, 0x01000000 + d)
                                                           for _, a, _, d in REPORTS]


def test_report_class_looked_up_for_every_report(monkeypatch):
    seen = []

    class Recording(UWBRangingReport):
        def __init__(self, bytes):
            seen.append(bytes)
            super().__init__(bytes)

    monkeypatch.setattr(vk_packets, "UWBRangingReport", Recording)
    packet = VKDWPacket(None, ranging_packet(REPORTS))
    assert seen == [report_bytes(*r) for r in REPORTS]
    assert all(type(r) is Recording for r in packet.reports)


@pytest.mark.parametrize("name", ["UWBHeader", "UWBParams", "UWBRangingMessage", "UWBFooter"])
def test_packet_builds_whatever_the_module_names(monkeypatch, name):
    original = getattr(vk_packets, name)
    replacement = type("Host" + name, (original,), {})
    monkeypatch.setattr(vk_packets, name, replacement)
    packet = VKDWPacket(None, ranging_packet(REPORTS))
    assert replacement in [type(v) for v in vars(packet).values()]


def test_raw_payload_class_looked_up(monkeypatch):
    replacement = type("HostRaw", (UWBRawMessage,), {})
    monkeypatch.setattr(vk_packets, "UWBRawMessage", replacement)
    packet = VKDWPacket(None, ranging_packet(REPORTS)[:36] + b"\x11" + b"\x00" * 10)
    assert type(packet.uwb_payload) is replacement


def test_ranging_decision_reads_back_the_params_attribute(monkeypatch):
    class AlwaysRanging(UWBParams):
        def __init__(self, bytes):
            super().__init__(bytes)
            self.type = 16

    monkeypatch.setattr(vk_packets, "UWBParams", AlwaysRanging)
    data = bytearray(ranging_packet(REPORTS))
    data[36] = 0x42
    packet = VKDWPacket(None, bytes(data))
    assert type(packet.uwb_payload) is UWBRangingMessage
    assert packet.message_type == 16


@pytest.mark.parametrize("name", ["UWBHeader", "UWBParams", "UWBRangingMessage",
                                  "UWBRangingReport", "UWBFooter"])
def test_missing_module_name_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(vk_packets, name)
    exc, _ = construct_failing(VKDWPacket, None, ranging_packet(REPORTS))
    assert type(exc) is NameError
    assert str(exc) == "name '%s' is not defined" % name


def test_name_error_carries_the_packet_entry(monkeypatch):
    monkeypatch.delattr(vk_packets, "UWBHeader")
    with pytest.raises(NameError) as info:
        VKDWPacket(None, ranging_packet(REPORTS))
    assert str(info.value) == "name 'UWBHeader' is not defined"
    assert module_entry_names(info.value) == ["vk_packets.VKDWPacket.__init__"]


def test_packet_subclass_with_its_own_ranging_type():
    class Legacy(VKDWPacket):
        _MESSAGE_TYPE_RANGING = 0x11

    data = bytearray(ranging_packet(REPORTS))
    assert type(Legacy(None, bytes(data)).uwb_payload) is UWBRawMessage
    data[36] = 0x11
    assert [r.addr for r in Legacy(None, bytes(data)).reports] == [0x1001, 0x1002]


def test_packet_subclass_with_its_own_slices():
    # A host whose gateway appends one status byte after the frame check sequence.
    class WithStatus(VKDWPacket):
        _UWB_PAYLOAD_SLICE = slice(37, -3)
        _UWB_FOOTER_SLICE = slice(-3, -1)

    packet = WithStatus(None, ranging_packet(REPORTS, fcs=0xBEEF) + b"\x01")
    assert packet.uwb_footer.fcs == 0xBEEF
    assert len(packet.reports) == 2


def test_module_type_constants_are_read_at_each_check(monkeypatch):
    monkeypatch.setattr(vk_packets, "TYPE_DW", "XY")
    assert Header(header_bytes(b"XY")).type == "XY"
    assert Header(header_bytes(b"HB")).type == "HB"
    with pytest.raises(AssertionError):
        Header(header_bytes(b"DW"))


def test_header_reads_type_back_for_each_comparison():
    reads = []

    class Normalising(Header):
        @property
        def type(self):
            reads.append(self.raw_type)
            return self.raw_type.upper()

        @type.setter
        def type(self, value):
            self.raw_type = value

    header = Normalising(header_bytes(b"hb"))
    assert reads == ["hb", "hb"]
    assert (header.raw_type, header.type) == ("hb", "HB")


class Recorder(object):
    """Stands in for a type constant and records each comparison made with it."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __eq__(self, other):
        self.log.append(self.name)
        return other == self.value

    __hash__ = object.__hash__


@pytest.mark.parametrize("ptype, comparisons", [
    (b"DW", ["TYPE_DW"]),
    (b"HB", ["TYPE_DW", "TYPE_HB"]),
])
def test_header_compares_with_dw_first(monkeypatch, ptype, comparisons):
    log = []
    monkeypatch.setattr(vk_packets, "TYPE_DW", Recorder(log, "TYPE_DW", "DW"))
    monkeypatch.setattr(vk_packets, "TYPE_HB", Recorder(log, "TYPE_HB", "HB"))
    Header(header_bytes(ptype))
    assert log == comparisons


def test_report_length_read_through_the_module_class_not_the_instance(monkeypatch):
    # The stride comes from the class under the module name, even if the message says otherwise.
    message = UWBRangingMessage.__new__(UWBRangingMessage)
    message.RANGING_REPORT_LENGTH = 3
    message.__init__(ranging_payload(REPORTS))
    assert [r.addr for r in message.reports] == [0x1001, 0x1002]
