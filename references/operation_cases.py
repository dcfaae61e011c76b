"""Every operation of the three modules on its success path and on each of its failure paths,
as a table of cases that the leak tests, the allocation-failure tests and the leak probe of
the sanitizer run all walk.  The arguments are made once, so that their reference counts can
be compared before and after."""

import vk_autopos
import vk_engine
import vk_packets


def le(value, width):
    return value.to_bytes(width, "little")


HEADER = b"@VK@DW" + le(70, 2) + b"\x00"
SUB_HEADER = bytes(range(10))
MAC = b"\x41\x88\x2a" + le(0xDECA, 2) + le(0xFFFF, 2) + le(0x1A2B, 2)
PARAMS = bytes(8) + b"\x10"
REPORT = b"\x05" + le(0x0102, 2) + le(0x0504030201, 5) + le(2315, 2)
PAYLOAD = bytes(18) + b"\x02" + REPORT + REPORT
PACKET = HEADER + SUB_HEADER + MAC + PARAMS + PAYLOAD + b"\xef\xbe"
RAW_PACKET = PACKET[:36] + b"\x11" + PACKET[37:]


class Point:
    def __init__(self, x, y, z):
        self.x, self.y, self.z = x, y, z


class Unsliceable:
    def __len__(self):
        return 9


class FloatFails:
    def __float__(self):
        raise ZeroDivisionError("no float")


def grow():
    """An iterable without a length that yields more than any engine holds."""
    return iter([1.0] * 30)


def with_flags(message, flags):
    message.flags = flags
    return message


ANCHORS = [Point(0.0, 0.0, 0.0), Point(7.0, 1.0, 0.0), Point(1.0, 5.0, 0.0), Point(6.0, 6.0, 0.0)]
DISTANCES = [2.5, 5.590169906616211, 3.041381359100342, 6.020797252655029]
START = Point(3.0, 3.0, 0.0)
SURVEY = [0.0, 5.0, 4.0, 5.0, 0.0, 3.0, 4.0, 3.0, 0.0]


def engine(n=4):
    e = vk_engine.PositionEngine(n)
    if n == 4:
        e.set_anchor_positions(ANCHORS)
    return e


def survey():
    s = vk_autopos.AutoPos(3)
    s.compute(SURVEY)
    return s


ENGINE, SURVEY_OBJ = engine(), survey()
BIG_ENGINE, BIG_SURVEY = vk_engine.PositionEngine(200), vk_autopos.AutoPos(15)
RANGING = vk_packets.UWBRangingMessage(PAYLOAD)

vp, ve, va = vk_packets, vk_engine, vk_autopos

# (name, operation, arguments, expected exception or None).  The arguments are made once, so
# their reference counts can be compared before and after.
CASES = [
    ("BasePacket", vp.BasePacket, (7,), None),
    ("len", len, (vp.BasePacket(7),), None),
    ("len of a bad _len", len, (vp.BasePacket(-1),), ValueError),
    ("Header", vp.Header, (HEADER,), None),
    ("Header of a bytearray", vp.Header, (bytearray(HEADER),), None),
    ("Header, wrong length", vp.Header, (HEADER[:8],), AssertionError),
    ("Header, bad magic", vp.Header, (b"@VX@" + HEADER[4:],), AssertionError),
    ("Header, non-ASCII magic", vp.Header, (b"\xff" + HEADER[1:],), UnicodeDecodeError),
    ("Header, non-ASCII type", vp.Header, (HEADER[:4] + b"\xffW" + HEADER[6:],), UnicodeDecodeError),
    ("Header, bad type", vp.Header, (HEADER[:4] + b"XX" + HEADER[6:],), AssertionError),
    ("Header, no length", vp.Header, (9,), TypeError),
    ("Header, unsliceable", vp.Header, (Unsliceable(),), TypeError),
    ("Header, binding", vp.Header, (HEADER, 1), TypeError),
    ("SubHeader", vp.SubHeader, (SUB_HEADER,), None),
    ("SubHeader, short", vp.SubHeader, (SUB_HEADER[:5],), AssertionError),
    ("UWBHeader", vp.UWBHeader, (MAC,), None),
    ("UWBHeader, short", vp.UWBHeader, (MAC[:8],), AssertionError),
    ("UWBParams", vp.UWBParams, (PARAMS,), None),
    ("UWBParams, long", vp.UWBParams, (PARAMS + b"\x00",), AssertionError),
    ("UWBRawMessage", vp.UWBRawMessage, (PAYLOAD,), None),
    ("UWBFooter", vp.UWBFooter, (b"\xef\xbe",), None),
    ("UWBFooter, short", vp.UWBFooter, (b"\xef",), AssertionError),
    ("UWBRangingReport", vp.UWBRangingReport, (REPORT,), None),
    ("UWBRangingReport, short", vp.UWBRangingReport, (REPORT[:9],), AssertionError),
    ("UWBRangingMessage", vp.UWBRangingMessage, (PAYLOAD,), None),
    ("UWBRangingMessage, no cnt", vp.UWBRangingMessage, (PAYLOAD[:18],), IndexError),
    ("UWBRangingMessage, cut report", vp.UWBRangingMessage, (PAYLOAD[:-3],), AssertionError),
    ("is_anchor", vp.UWBRangingMessage.is_anchor, (with_flags(RANGING, 1),), None),
    ("is_anchor without flags", vp.UWBRangingMessage.is_anchor,
     (vp.UWBRangingMessage(PAYLOAD),), AttributeError),
    ("VKDWPacket", vp.VKDWPacket, (vp.Header(HEADER), PACKET), None),
    ("VKDWPacket, raw", vp.VKDWPacket, (vp.Header(HEADER), RAW_PACKET), None),
    ("VKDWPacket, short", vp.VKDWPacket, (vp.Header(HEADER), PACKET[:30]), AssertionError),
    ("VKDWPacket, no cnt", vp.VKDWPacket, (vp.Header(HEADER), PACKET[:50]), IndexError),
    ("VKDWPacket, cut report", vp.VKDWPacket, (vp.Header(HEADER), PACKET[:-5]), AssertionError),
    ("VKDWPacket properties", lambda p: (p.addr, p.reports, p.message_type),
     (vp.VKDWPacket(vp.Header(HEADER), PACKET),), None),
    ("VKDWPacket reports of raw", lambda p: p.reports,
     (vp.VKDWPacket(vp.Header(HEADER), RAW_PACKET),), AttributeError),
    ("PositionEngine", ve.PositionEngine, (4,), None),
    ("PositionEngine, large", ve.PositionEngine, (200,), None),
    ("PositionEngine, negative", ve.PositionEngine, (-1,), ValueError),
    ("PositionEngine, str", ve.PositionEngine, ("4",), TypeError),
    ("PositionEngine, huge", ve.PositionEngine, (1 << 40,), OverflowError),
    ("PositionEngine, binding", lambda: ve.PositionEngine(4, extra=1), (), TypeError),
    ("set_anchor_positions", ENGINE.set_anchor_positions, (ANCHORS,), None),
    ("set_anchor_positions, large", BIG_ENGINE.set_anchor_positions,
     ([Point(1.0, 2.0, 3.0)] * 200,), None),
    ("set_anchor_positions, wrong length", ENGINE.set_anchor_positions, (ANCHORS[:3],),
     AssertionError),
    ("set_anchor_positions, bad value", ENGINE.set_anchor_positions,
     ([Point("x", 0, 0)] * 4,), TypeError),
    ("set_anchor_positions, no x", ENGINE.set_anchor_positions, ([1, 2, 3, 4],), AttributeError),
    ("compute_tag_position", ENGINE.compute_tag_position, (DISTANCES, START), None),
    ("compute_tag_position, large", BIG_ENGINE.compute_tag_position,
     ([3.0] * 200, START), None),
    ("compute_tag_position, bad value", ENGINE.compute_tag_position,
     ([1.0, FloatFails(), 1.0, 1.0], START), ZeroDivisionError),
    ("compute_tag_position, surplus", ENGINE.compute_tag_position, ([1.0] * 5, START), ValueError),
    ("compute_tag_position, unsized surplus", lambda: ENGINE.compute_tag_position(grow(), START),
     (), ValueError),
    ("compute_tag_position, bad start", ENGINE.compute_tag_position, (DISTANCES, 3), AttributeError),
    ("compute_tag_position, binding", ENGINE.compute_tag_position, (DISTANCES,), TypeError),
    ("get_anchor_positions", ENGINE.get_anchor_positions, (), None),
    ("get_anchor_positions, binding", ENGINE.get_anchor_positions, (1,), TypeError),
    ("PositionEngine.__reduce__", ENGINE.__reduce__, (), TypeError),
    ("PositionEngine.__setstate__", ENGINE.__setstate__, (None,), TypeError),
    ("vk_engine.Position", ve.Position, (1.0, 2.0, 3.0), None),
    ("vk_engine.Position repr", repr, (ve.Position(1.0, 2.0, 3.0),), None),
    ("vk_engine.Position, binding", ve.Position, (1.0, 2.0), TypeError),
    ("AutoPos", va.AutoPos, (4,), None),
    ("AutoPos, largest", va.AutoPos, (15,), None),
    ("AutoPos, float", va.AutoPos, (3.0,), TypeError),
    ("AutoPos, binding", va.AutoPos, (), TypeError),
    ("compute", SURVEY_OBJ.compute, (SURVEY,), None),
    ("compute, largest", BIG_SURVEY.compute, ([1.0] * 225,), None),
    ("compute, bad value", SURVEY_OBJ.compute, ([0.0, "x"] + SURVEY[2:],), TypeError),
    ("compute, surplus", SURVEY_OBJ.compute, (SURVEY + [1.0],), ValueError),
    ("compute, not iterable", SURVEY_OBJ.compute, (3,), TypeError),
    ("get_position_estimates", SURVEY_OBJ.get_position_estimates, (), None),
    ("get_position_estimates, binding", SURVEY_OBJ.get_position_estimates, (1,), TypeError),
    ("AutoPos.__reduce__", SURVEY_OBJ.__reduce__, (), TypeError),
    ("vk_autopos.Position", va.Position, (1.0, 2.0, 0), None),
]


def run_case(operation, args, expected, count):
    """Call the operation count times; each call must end as the case expects."""
    for _ in range(count):
        try:
            operation(*args)
        except Exception as exc:
            if expected is None or not isinstance(exc, expected):
                raise
        else:
            if expected is not None:
                raise AssertionError("no %s raised" % expected.__name__)
