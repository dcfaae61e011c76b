"""How constructors and methods bind their arguments, and the traceback entries of failures."""

import pytest

import vk_packets
from vk_packets import (BasePacket, Header, SubHeader, UWBFooter, UWBHeader, UWBParams,
                        UWBRangingMessage, UWBRangingReport, UWBRawMessage, VKDWPacket)

from packet_builder import device_packet, header_bytes, ranging_packet, ranging_payload
from support import SOURCE_FILE, module_entry_names

HEADER = header_bytes()
PACKET = ranging_packet([(1, 2, 3, 4)])
PAYLOAD = ranging_payload()
SINGLE_ARGUMENT_CLASSES = [BasePacket, Header, SubHeader, UWBHeader, UWBParams, UWBRawMessage,
                           UWBFooter, UWBRangingReport, UWBRangingMessage]


def message():
    return UWBRangingMessage(PAYLOAD)


ERRORS = [
    # (id, call, message, operation named in the traceback entry)
    ("Header()", lambda: Header(),
     "__init__() takes exactly 2 positional arguments (1 given)", "Header.__init__"),
    ("Header(a, b)", lambda: Header(HEADER, HEADER),
     "__init__() takes exactly 2 positional arguments (3 given)", "Header.__init__"),
    ("Header.__init__()", lambda: Header.__init__(),
     "__init__() takes exactly 2 positional arguments (0 given)", "Header.__init__"),
    ("BasePacket()", lambda: BasePacket(),
     "__init__() takes exactly 2 positional arguments (1 given)", "BasePacket.__init__"),
    ("VKDWPacket()", lambda: VKDWPacket(),
     "__init__() takes at least 3 positional arguments (1 given)", "VKDWPacket.__init__"),
    ("VKDWPacket(h)", lambda: VKDWPacket(None),
     "__init__() takes at least 3 positional arguments (2 given)", "VKDWPacket.__init__"),
    ("VKDWPacket(h, b, c, x)", lambda: VKDWPacket(None, PACKET, None, None),
     "__init__() takes at most 4 positional arguments (5 given)", "VKDWPacket.__init__"),
    ("unknown keyword", lambda: Header(HEADER, extra=1),
     "__init__() got an unexpected keyword argument 'extra'", "Header.__init__"),
    ("unknown keyword on packet", lambda: VKDWPacket(None, PACKET, extra=1),
     "__init__() got an unexpected keyword argument 'extra'", "VKDWPacket.__init__"),
    ("bytes twice", lambda: Header(HEADER, bytes=HEADER),
     "__init__() got multiple values for keyword argument 'bytes'", "Header.__init__"),
    ("length twice", lambda: BasePacket(3, length=3),
     "__init__() got multiple values for keyword argument 'length'", "BasePacket.__init__"),
    ("callback twice", lambda: VKDWPacket(None, PACKET, None, callback=None),
     "__init__() got multiple values for keyword argument 'callback'", "VKDWPacket.__init__"),
    ("is_anchor unbound", lambda: UWBRangingMessage.is_anchor(),
     "is_anchor() takes exactly one argument (0 given)", "UWBRangingMessage.is_anchor"),
    ("is_anchor(x)", lambda: message().is_anchor(1),
     "is_anchor() takes exactly one argument (2 given)", "UWBRangingMessage.is_anchor"),
    ("is_anchor keyword", lambda: message().is_anchor(x=1),
     "is_anchor() takes no keyword arguments", "UWBRangingMessage.is_anchor"),
    ("is_anchor self by keyword", lambda: UWBRangingMessage.is_anchor(self=message()),
     "is_anchor() takes no keyword arguments", "UWBRangingMessage.is_anchor"),
    ("__len__ unbound", lambda: BasePacket.__len__(),
     "__len__() takes exactly one argument (0 given)", "BasePacket.__len__"),
    ("__len__(p, 1)", lambda: BasePacket.__len__(BasePacket(1), 1),
     "__len__() takes exactly one argument (2 given)", "BasePacket.__len__"),
    ("__len__ keyword", lambda: BasePacket(1).__len__(x=1),
     "__len__() takes no keyword arguments", "BasePacket.__len__"),
]


@pytest.mark.parametrize("name, call, text, operation", ERRORS, ids=[e[0] for e in ERRORS])
def test_binding_errors(name, call, text, operation):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
    assert module_entry_names(info.value) == ["vk_packets." + operation]


@pytest.mark.parametrize("cls", SINGLE_ARGUMENT_CLASSES, ids=lambda c: c.__name__)
def test_every_layer_needs_its_one_argument(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "__init__() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as info:
        cls(b"", b"")
    assert str(info.value) == "__init__() takes exactly 2 positional arguments (3 given)"


@pytest.mark.parametrize("call", [
    lambda: Header.__init__(Header.__new__(Header), HEADER, **{1: 2}),
    lambda: VKDWPacket(None, PACKET, **{1: 2}),
    lambda: UWBRangingMessage.is_anchor(message(), **{1: 2}),
], ids=["constructor", "optional-parameter", "method"])
def test_keywords_that_are_not_strings(call):
    # Some interpreters reject such a call before it reaches the module.
    with pytest.raises(TypeError):
        call()


def test_parameters_by_keyword():
    assert Header(bytes=HEADER).type == "DW"
    assert len(BasePacket(length=0)) == 0
    callback = object()
    packet = VKDWPacket(header=None, bytes=PACKET, callback=callback)
    assert packet.callback_handle is callback
    assert VKDWPacket(None, bytes=PACKET).callback_handle is None
    assert VKDWPacket(bytes=PACKET, header=None).addr == 0x0102
    assert UWBRangingMessage(bytes=PAYLOAD).cnt == 0
    assert UWBRawMessage(bytes=b"xy").message == b"xy"


def test_methods_bind_to_their_instance():
    msg = message()
    msg.flags = 1
    assert msg.is_anchor() is True
    assert UWBRangingMessage.is_anchor(msg) is True
    assert BasePacket.__len__(BasePacket(4)) == 4
    assert Header(HEADER).__len__() == 9


# ---------------------------------------------------------------------------------------------
# Traceback entries of failures inside the module

def _raise(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def _without_len():
    packet = BasePacket(3)
    del packet._len
    return packet


def _without_header():
    packet = VKDWPacket(None, PACKET)
    del packet.uwb_header
    return packet


def _short_report_packet():
    return ranging_packet([(1, 2, 3, 4)], cnt=2)


TRACEBACKS = [
    ("header length", lambda: Header(b"@VK@DW"), AssertionError, ["Header.__init__"]),
    ("header ascii", lambda: Header(b"@VK@\xffW\x00\x00\x00"), UnicodeDecodeError,
     ["Header.__init__"]),
    ("sub-header", lambda: SubHeader(b""), AssertionError, ["SubHeader.__init__"]),
    ("message cnt", lambda: UWBRangingMessage(b""), IndexError, ["UWBRangingMessage.__init__"]),
    ("report inside message", lambda: UWBRangingMessage(ranging_payload(cnt=1)), AssertionError,
     ["UWBRangingMessage.__init__", "UWBRangingReport.__init__"]),
    ("report inside packet", lambda: VKDWPacket(None, _short_report_packet()), AssertionError,
     ["VKDWPacket.__init__", "UWBRangingMessage.__init__", "UWBRangingReport.__init__"]),
    ("params inside packet", lambda: VKDWPacket(None, bytes(30)), AssertionError,
     ["VKDWPacket.__init__", "UWBParams.__init__"]),
    ("is_anchor without flags", lambda: message().is_anchor(), AttributeError,
     ["UWBRangingMessage.is_anchor"]),
    ("reports of a raw packet", lambda: VKDWPacket(None, device_packet(17, b"xy")).reports,
     AttributeError, ["VKDWPacket.reports"]),
    ("addr without a header layer", lambda: _without_header().addr, AttributeError,
     ["VKDWPacket.addr"]),
    ("len without _len", lambda: len(_without_len()), AttributeError,
     ["BasePacket.__len__"]),
]


@pytest.mark.parametrize("name, call, error, operations", TRACEBACKS,
                         ids=[t[0] for t in TRACEBACKS])
def test_traceback_entry_per_level(name, call, error, operations):
    exc = _raise(call)
    assert type(exc) is error
    assert module_entry_names(exc) == ["vk_packets." + op for op in operations]


def test_traceback_entries_use_the_source_name_without_extension():
    exc = _raise(lambda: Header(b""))
    entries = [tb for tb in _walk(exc.__traceback__)]
    last = entries[-1].tb_frame.f_code
    assert (last.co_name, last.co_filename) == ("vk_packets.Header.__init__", SOURCE_FILE)


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_error_from_host_code_called_by_the_module_keeps_its_own_frames(monkeypatch):
    class Failing(UWBRangingReport):
        def __init__(self, bytes):
            raise KeyError("from the host")

    monkeypatch.setattr(vk_packets, "UWBRangingReport", Failing)
    exc = _raise(lambda: VKDWPacket(None, ranging_packet([(1, 2, 3, 4)])))
    assert type(exc) is KeyError
    names = [tb.tb_frame.f_code.co_name for tb in _walk(exc.__traceback__)]
    assert names[-1] == "__init__"
    assert names[-3:-1] == ["vk_packets.VKDWPacket.__init__",
                            "vk_packets.UWBRangingMessage.__init__"]
