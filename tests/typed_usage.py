"""A host's typed use of the three modules, for the type checker and for the interpreter.

tests/test_types.py has mypy check this file against the installed stubs (strictly, and with
every ignore comment required to silence an error), then runs it.  So every call that the
stubs accept runs, every type they promise holds, and every misuse they reject (the lines with
an ignore comment) fails at run time too.
"""

from __future__ import annotations

from collections.abc import Callable
from fractions import Fraction
from typing import NamedTuple

from typing_extensions import assert_type

import vk_autopos
import vk_engine
import vk_packets

# A ranging packet of tag 0x1A2B with two reports (anchors 0x0A01 and 0x0A02).
PACKET = bytes.fromhex(
    "40 56 4b 40 44 57 4e 00 00"  "00 b4 9a 78 56 34 12 00 00 00"
    "41 88 5c ca de 01 00 2b 1a"  "00 00 00 00 00 00 00 00 10"
    + "00 " * 18 + "02"
    "01 01 0a 9a 78 56 34 12 16 0e"  "00 02 0a 10 0f 57 34 12 09 15"
    "ef be")
SQUARE = [0.0, 5.0, 7.0710678, 5.0,
          5.0, 0.0, 5.0, 7.0710678,
          7.0710678, 5.0, 0.0, 5.0,
          5.0, 7.0710678, 5.0, 0.0]


class Anchor(NamedTuple):
    """The host's own position type: read-only x, y and z serve the engine."""
    x: float
    y: float
    z: float


def refused(call: Callable[[], object]) -> None:
    """A misuse that the stubs reject must fail at run time as well."""
    try:
        call()
    except (TypeError, AttributeError):
        return
    raise AssertionError("accepted at run time")


def decode(packet: bytes) -> list[float]:
    header = vk_packets.Header(bytes=packet[:9])
    assert_type(header.type, str)
    assert_type(header.packet_len, int)
    frame = vk_packets.VKDWPacket(header=header, bytes=memoryview(packet), callback=print)
    assert_type(frame.addr, int)
    assert_type(frame.reports, list[vk_packets.UWBRangingReport])
    payload = frame.uwb_payload
    if isinstance(payload, vk_packets.UWBRangingMessage):
        payload.flags = payload.FLAG_ANCHOR
        assert_type(payload.is_anchor(), bool)
    rssi = vk_packets.SubHeader(bytearray(packet[frame._SUB_HEADER_SLICE])).rssi
    assert_type(rssi, int)
    assert len(vk_packets.UWBRawMessage(bytes=b"")) == len(vk_packets.BasePacket(length=0))
    assert vk_packets.UWBFooter(bytes=packet[-2:]).fcs == frame.uwb_footer.fcs

    refused(lambda: vk_packets.Header("@VK@DW\0\0\0"))  # type: ignore[arg-type]
    refused(lambda: vk_packets.Header(memoryview(packet[:9])))  # type: ignore[arg-type]
    refused(lambda: vk_packets.UWBFooter(0xBEEF))  # type: ignore[arg-type]

    def assign_addr() -> None:
        frame.addr = 1  # type: ignore[misc]

    refused(assign_addr)
    return [report.dist / 1000 for report in frame.reports]


def locate(distances: list[float]) -> vk_engine.Position:
    survey = vk_autopos.AutoPos(anchor_cnt=4)
    assert_type(survey.compute(SQUARE), None)
    anchors = survey.get_position_estimates()
    assert_type(anchors, list[vk_autopos.Position])

    engine = vk_engine.PositionEngine(nb_anchors=len(anchors))
    engine.set_anchor_positions([Anchor(0, 0, 2.5), Anchor(5, 0, 2.5), Anchor(5, 5, 2.5),
                                 Anchor(0, 5, 2.5)])
    engine.set_anchor_positions(anchors)
    assert_type(engine.get_anchor_positions(), list[vk_engine.Position])
    fix = engine.compute_tag_position(measurements=distances + [0, 0],
                                      initial_position=vk_autopos.Position(x=2.0, y=2.0, z=0))
    assert_type(fix.x, float)
    fix = engine.compute_tag_position(iter([Fraction(18, 5), 5, 0.0, 0]), fix)
    fix = engine.compute_tag_position(distances, vk_engine.Position(x=fix.x, y=fix.y, z=1.5))

    refused(lambda: vk_autopos.AutoPos(4.0))  # type: ignore[arg-type]
    refused(lambda: survey.compute(measurements=SQUARE))  # type: ignore[call-arg]
    refused(lambda: survey.compute([SQUARE[:4]] * 4))  # type: ignore[list-item]
    refused(lambda: vk_engine.PositionEngine("4"))  # type: ignore[arg-type]
    refused(lambda: engine.set_anchor_positions(p for p in anchors))  # type: ignore[arg-type]
    refused(lambda: engine.set_anchor_positions(anchor_positions=anchors))  # type: ignore[call-arg]
    refused(lambda: engine.set_anchor_positions([(0, 0, 0)] * 4))  # type: ignore[list-item]
    refused(lambda: engine.compute_tag_position(["3.6"], fix))  # type: ignore[list-item]
    refused(lambda: engine.compute_tag_position(distances, (2.0, 2.0)))  # type: ignore[arg-type]

    def assign_count() -> None:
        engine.nb_anchors = 4  # type: ignore[attr-defined]

    refused(assign_count)
    return fix


def main() -> vk_engine.Position:
    return locate(decode(PACKET))
