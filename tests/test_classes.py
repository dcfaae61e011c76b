"""The module namespace and the nature of its classes: ordinary, open, undocumented classes."""

import pytest

import vk_packets
from vk_packets import (BasePacket, Header, SubHeader, UWBFooter, UWBHeader, UWBParams,
                        UWBRangingMessage, UWBRangingReport, UWBRawMessage, VKDWPacket)

from packet_builder import header_bytes, ranging_packet, ranging_payload
from support import PUBLIC_NAMES


CLASSES = [getattr(vk_packets, name) for name in PUBLIC_NAMES[2:]]

BASES = {
    BasePacket: (object,), Header: (BasePacket,), SubHeader: (BasePacket,),
    UWBHeader: (BasePacket,), UWBParams: (BasePacket,), UWBRawMessage: (BasePacket,),
    UWBRangingReport: (BasePacket,), UWBRangingMessage: (object,), UWBFooter: (BasePacket,),
    VKDWPacket: (object,),
}

# What each class defines itself, besides the bookkeeping every class statement leaves.
OWN = {
    BasePacket: {"__init__", "__len__"},
    Header: {"__init__", "HEADER_LENGTH"},
    SubHeader: {"__init__", "SUB_HEADER_LENGTH"},
    UWBHeader: {"__init__", "UWB_HEADER_LENGTH"},
    UWBParams: {"__init__", "UWB_PARAMS_LENGTH"},
    UWBRawMessage: {"__init__"},
    UWBRangingReport: {"__init__", "RANGING_REPORT_LENGTH"},
    UWBRangingMessage: {"__init__", "RANGING_MESSAGE_HEADER_LENGTH", "FLAG_ANCHOR", "is_anchor"},
    UWBFooter: {"__init__", "UWB_FOOTER_LENGTH"},
    VKDWPacket: {"__init__", "_SUB_HEADER_SLICE", "_UWB_HEADER_SLICE", "_UWB_PARAMS_SLICE",
                 "_UWB_PAYLOAD_SLICE", "_UWB_FOOTER_SLICE", "_MESSAGE_TYPE_RANGING",
                 "addr", "reports", "message_type"},
}
BOOKKEEPING = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
               "__firstlineno__", "__static_attributes__"}

CONSTANTS = [
    (Header, "HEADER_LENGTH", 9), (SubHeader, "SUB_HEADER_LENGTH", 10),
    (UWBHeader, "UWB_HEADER_LENGTH", 9), (UWBParams, "UWB_PARAMS_LENGTH", 9),
    (UWBRangingReport, "RANGING_REPORT_LENGTH", 10),
    (UWBRangingMessage, "RANGING_MESSAGE_HEADER_LENGTH", 19),
    (UWBRangingMessage, "FLAG_ANCHOR", 1), (UWBFooter, "UWB_FOOTER_LENGTH", 2),
]

PACKET = ranging_packet([(1, 0x1001, 5, 300)])


SAMPLE_ARGS = {
    BasePacket: (3,),
    Header: (header_bytes(),),
    SubHeader: (bytes(10),),
    UWBHeader: (bytes(9),),
    UWBParams: (bytes(9),),
    UWBRawMessage: (b"raw",),
    UWBRangingReport: (bytes(10),),
    UWBRangingMessage: (ranging_payload(),),
    UWBFooter: (bytes(2),),
    VKDWPacket: (None, PACKET),
}


def sample(cls):
    """A decoded instance of the class."""
    return cls(*SAMPLE_ARGS[cls])


def test_namespace_order():
    names = [n for n in vars(vk_packets) if not (n.startswith("__") and n.endswith("__"))]
    assert names == PUBLIC_NAMES
    assert type(vk_packets.TYPE_DW) is str and type(vk_packets.TYPE_HB) is str


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_ordinary_class(cls):
    assert type(cls) is type
    assert cls.__bases__ == BASES[cls]
    assert cls.__module__ == "vk_packets"
    assert cls.__name__ == cls.__qualname__
    assert cls.__doc__ is None
    assert set(vars(cls)) - BOOKKEEPING == OWN[cls]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_operations_carry_no_docstring(cls):
    for name in OWN[cls]:
        attr = vars(cls)[name]
        if isinstance(attr, (int, slice)):
            continue
        assert getattr(cls, name).__doc__ is None, name
        assert attr.__doc__ is None, name


@pytest.mark.parametrize("cls, name, value", CONSTANTS, ids=[c[1] for c in CONSTANTS])
def test_class_constants(cls, name, value):
    assert type(getattr(cls, name)) is int
    assert getattr(cls, name) == value
    instance = sample(cls)
    assert getattr(instance, name) == value
    assert name not in vars(instance)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_are_open_objects_with_default_behaviour(cls):
    obj = sample(cls)
    for name, value in list(vars(obj).items()):
        setattr(obj, name, ("replaced", value))
        assert getattr(obj, name) == ("replaced", value)
    obj.added_by_host = 1
    assert vars(obj)["added_by_host"] == 1
    other = sample(cls)
    assert obj == obj and obj != other
    assert hash(obj) == hash(obj)
    assert repr(obj).startswith("<vk_packets.%s object at 0x" % cls.__name__)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_host_can_subclass(cls):
    class Derived(cls):
        extra = "host"

    derived = Derived(*SAMPLE_ARGS[cls])
    assert isinstance(derived, cls)
    assert vars(derived).keys() == vars(sample(cls)).keys()
    assert derived.extra == "host"


def test_subclass_construction_goes_through_the_module_constructor():
    class TaggedHeader(Header):
        def __init__(self, bytes, tag):
            super().__init__(bytes)
            self.tag = tag

    header = TaggedHeader(header_bytes(b"HB"), "gw-1")
    assert list(vars(header).items()) == [("_len", 9), ("type", "HB"), ("packet_len", 0x1234),
                                          ("tag", "gw-1")]
    assert len(header) == 9


@pytest.mark.parametrize("cls", [UWBRangingMessage, VKDWPacket], ids=lambda c: c.__name__)
def test_non_layer_classes_have_no_length(cls):
    obj = sample(cls)
    assert not isinstance(obj, BasePacket)
    assert not hasattr(obj, "_len")
    with pytest.raises(TypeError):
        len(obj)
