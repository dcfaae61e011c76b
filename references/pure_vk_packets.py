# Pure-Python peer of the native vk_packets module: the same classes, decoding
# the same bytes in the same order, with the format checks written as assert
# statements so that they vanish under "python -O" just as the native checks
# do.  The benchmark times it against the native module, and the tests use it
# as the reference that the native module must agree with.
#
# Class constants are read through self and module-level names are looked up
# at the moment of use, so subclasses and patched module names take effect
# exactly as they do in the native module.  The constructors name their input
# "bytes", the keyword the native constructors accept, shadowing the builtin.

TYPE_DW = "DW"
TYPE_HB = "HB"


class BasePacket:
    def __init__(self, length):
        self._len = length

    def __len__(self):
        return self._len


class Header(BasePacket):
    HEADER_LENGTH = 9

    # magic "@VK@" (0-3), type (4-5), packet_len (6-7); offset 8 is not read
    def __init__(self, bytes):
        assert len(bytes) == self.HEADER_LENGTH
        BasePacket.__init__(self, self.HEADER_LENGTH)
        assert bytes[0:4].decode("ascii") == "@VK@"
        self.type = bytes[4:6].decode("ascii")
        assert self.type == TYPE_DW or self.type == TYPE_HB
        self.packet_len = int.from_bytes(bytes[6:8], "little")


class SubHeader(BasePacket):
    SUB_HEADER_LENGTH = 10

    def __init__(self, bytes):
        assert len(bytes) == self.SUB_HEADER_LENGTH
        BasePacket.__init__(self, self.SUB_HEADER_LENGTH)
        self.scramble = bytes[0]
        self.rssi = bytes[1]
        self.ts1 = bytes[2]
        self.ts2 = bytes[3]
        self.ts3 = bytes[4]
        self.ts4 = bytes[5]
        self.ts5 = bytes[6]
        self.ts6 = bytes[7]
        self.ts7 = bytes[8]
        self.ts8 = bytes[9]


class UWBHeader(BasePacket):
    UWB_HEADER_LENGTH = 9

    # frame control, sequence number, PAN id and destination (0-6) are not
    # decoded; the source address runs from offset 7 to the end
    def __init__(self, bytes):
        assert len(bytes) == self.UWB_HEADER_LENGTH
        BasePacket.__init__(self, self.UWB_HEADER_LENGTH)
        self.src_addr = int.from_bytes(bytes[7:], "little")


class UWBParams(BasePacket):
    UWB_PARAMS_LENGTH = 9

    def __init__(self, bytes):
        assert len(bytes) == self.UWB_PARAMS_LENGTH
        BasePacket.__init__(self, self.UWB_PARAMS_LENGTH)
        self.type = bytes[8]


class UWBRawMessage(BasePacket):
    # keeps the very object it was given, of any length
    def __init__(self, bytes):
        BasePacket.__init__(self, len(bytes))
        self.message = bytes


class UWBRangingReport(BasePacket):
    RANGING_REPORT_LENGTH = 10

    # flags (0), addr (1-2), 40-bit ts (3-7), dist (8 to the end)
    def __init__(self, bytes):
        assert len(bytes) == self.RANGING_REPORT_LENGTH
        BasePacket.__init__(self, self.RANGING_REPORT_LENGTH)
        self.flags = bytes[0]
        self.addr = int.from_bytes(bytes[1:3], "little")
        self.ts = int.from_bytes(bytes[3:8], "little")
        self.dist = int.from_bytes(bytes[8:], "little")


class UWBRangingMessage:
    RANGING_MESSAGE_HEADER_LENGTH = 19
    FLAG_ANCHOR = 1

    # Byte 18 is the report count; the reports follow back to back.  A report
    # that runs past the end gets the bytes that are left and its own length
    # check decides; bytes after the last report are ignored.
    def __init__(self, bytes):
        self.cnt = bytes[18]
        self.reports = [None] * self.cnt
        start = self.RANGING_MESSAGE_HEADER_LENGTH
        for k in range(self.cnt):
            stop = start + UWBRangingReport.RANGING_REPORT_LENGTH
            self.reports[k] = UWBRangingReport(bytes[start:stop])
            start = stop

    # flags is not set by the constructor: whoever calls this sets it first
    def is_anchor(self):
        return (self.flags & self.FLAG_ANCHOR) == self.FLAG_ANCHOR


class UWBFooter(BasePacket):
    UWB_FOOTER_LENGTH = 2

    # the frame check sequence is decoded from the whole input, never verified
    def __init__(self, bytes):
        assert len(bytes) == self.UWB_FOOTER_LENGTH
        BasePacket.__init__(self, self.UWB_FOOTER_LENGTH)
        self.fcs = int.from_bytes(bytes, "little")


class VKDWPacket:
    _SUB_HEADER_SLICE = slice(9, 19)
    _UWB_HEADER_SLICE = slice(19, 28)
    _UWB_PARAMS_SLICE = slice(28, 37)
    _UWB_PAYLOAD_SLICE = slice(37, -2)
    _UWB_FOOTER_SLICE = slice(-2, None)
    _MESSAGE_TYPE_RANGING = 16

    # bytes is the whole device packet, ending with the footer; header is
    # accepted for the caller's convenience and not used
    def __init__(self, header, bytes, callback=None):
        self.uwb_header = UWBHeader(bytes[self._UWB_HEADER_SLICE])
        self.uwb_params = UWBParams(bytes[self._UWB_PARAMS_SLICE])
        payload = bytes[self._UWB_PAYLOAD_SLICE]
        if self.uwb_params.type == self._MESSAGE_TYPE_RANGING:
            self.uwb_payload = UWBRangingMessage(payload)
        else:
            self.uwb_payload = UWBRawMessage(payload)
        self.uwb_footer = UWBFooter(bytes[self._UWB_FOOTER_SLICE])
        self.callback_handle = callback

    @property
    def addr(self):
        return self.uwb_header.src_addr

    @property
    def reports(self):
        return self.uwb_payload.reports

    @property
    def message_type(self):
        return self.uwb_params.type
