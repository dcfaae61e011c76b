# Types of vk_packets, the decoder of a UWB gateway's device packets.
#
# Every class is an ordinary class: each decoded field is a plain, writable
# instance attribute, and every length, slice and type constant is a class
# attribute that the decoders read through the instance, so a subclass may
# override it.  The format and length checks are assertions (gone under -O).

from typing import Any, ClassVar, Final

from typing_extensions import TypeAlias

# What the layers read: a length, slices and single bytes.  Header also
# decodes slices as ASCII, which a memoryview cannot do.
_Bytes: TypeAlias = bytes | bytearray | memoryview

TYPE_DW: Final = "DW"
TYPE_HB: Final = "HB"

class BasePacket:
    _len: int
    def __init__(self, length: int) -> None: ...
    def __len__(self) -> int: ...

class Header(BasePacket):
    HEADER_LENGTH: ClassVar[int]
    type: str
    packet_len: int
    def __init__(self, bytes: bytes | bytearray) -> None: ...

class SubHeader(BasePacket):
    SUB_HEADER_LENGTH: ClassVar[int]
    scramble: int
    rssi: int
    ts1: int
    ts2: int
    ts3: int
    ts4: int
    ts5: int
    ts6: int
    ts7: int
    ts8: int
    def __init__(self, bytes: _Bytes) -> None: ...

class UWBHeader(BasePacket):
    UWB_HEADER_LENGTH: ClassVar[int]
    src_addr: int
    def __init__(self, bytes: _Bytes) -> None: ...

class UWBParams(BasePacket):
    UWB_PARAMS_LENGTH: ClassVar[int]
    type: int
    def __init__(self, bytes: _Bytes) -> None: ...

class UWBRawMessage(BasePacket):
    # the very object given to the constructor, not a copy
    message: _Bytes
    def __init__(self, bytes: _Bytes) -> None: ...

class UWBRangingReport(BasePacket):
    RANGING_REPORT_LENGTH: ClassVar[int]
    flags: int
    addr: int
    ts: int
    dist: int
    def __init__(self, bytes: _Bytes) -> None: ...

class UWBRangingMessage:
    RANGING_MESSAGE_HEADER_LENGTH: ClassVar[int]
    FLAG_ANCHOR: ClassVar[int]
    cnt: int
    reports: list[UWBRangingReport]
    # Not decoded: is_anchor() reads it, so the host sets it first (until
    # then reading it raises AttributeError).
    flags: int
    def __init__(self, bytes: _Bytes) -> None: ...
    def is_anchor(self) -> bool: ...

class UWBFooter(BasePacket):
    UWB_FOOTER_LENGTH: ClassVar[int]
    fcs: int
    def __init__(self, bytes: _Bytes) -> None: ...

class VKDWPacket:
    _SUB_HEADER_SLICE: ClassVar[slice]
    _UWB_HEADER_SLICE: ClassVar[slice]
    _UWB_PARAMS_SLICE: ClassVar[slice]
    _UWB_PAYLOAD_SLICE: ClassVar[slice]
    _UWB_FOOTER_SLICE: ClassVar[slice]
    _MESSAGE_TYPE_RANGING: ClassVar[int]
    uwb_header: UWBHeader
    uwb_params: UWBParams
    uwb_payload: UWBRangingMessage | UWBRawMessage
    uwb_footer: UWBFooter
    # the host's own object, stored as given and never called
    callback_handle: Any
    # header is not read: any object will do, the Header decoded from the
    # first nine bytes by convention.
    def __init__(self, header: object, bytes: _Bytes, callback: object = None) -> None: ...
    @property
    def addr(self) -> int: ...
    @property
    def reports(self) -> list[UWBRangingReport]: ...
    @property
    def message_type(self) -> int: ...
