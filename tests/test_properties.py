"""Properties over arbitrary and damaged packets, and agreement with the pure-Python peer."""

import importlib
import os
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vk_packets

import probe
from packet_builder import device_packet, header_bytes, ranging_packet, ranging_payload
from support import PURE_PATH, case, run_optimized

LAYERS = ["Header", "SubHeader", "UWBHeader", "UWBParams", "UWBRawMessage", "UWBFooter",
          "UWBRangingReport", "UWBRangingMessage", "VKDWPacket"]
LAYER_SIZES = {"Header": 9, "SubHeader": 10, "UWBHeader": 9, "UWBParams": 9, "UWBFooter": 2,
               "UWBRangingReport": 10}
# The only exceptions a decoder raises for a byte string of any content.
DECODING_ERRORS = (AssertionError, IndexError, UnicodeDecodeError)

needs_pure = pytest.mark.skipif(not os.path.exists(PURE_PATH),
                                reason="the pure-Python peer is not there yet")

u8 = st.integers(0, 0xFF)
u16 = st.integers(0, 0xFFFF)
u40 = st.integers(0, 2 ** 40 - 1)
report_fields = st.tuples(u8, u16, u40, u16)


@st.composite
def well_formed_packets(draw):
    """A ranging packet as the gateway sends it, with the values it was built from."""
    reports = draw(st.lists(report_fields, max_size=12))
    src_addr = draw(u16)
    fcs = draw(u16)
    trailing = draw(st.binary(max_size=9))
    data = ranging_packet(reports, src_addr=src_addr, fcs=fcs, trailing=trailing)
    return data, reports, src_addr, fcs


@st.composite
def damaged(draw, base):
    """A valid input with a few bytes changed, cut or added, in places that matter most."""
    data = bytearray(draw(base))
    for _ in range(draw(st.integers(0, 3))):
        action = draw(st.sampled_from(["set", "set-type", "set-cnt", "cut", "append"]))
        if action == "set" and data:
            data[draw(st.integers(0, len(data) - 1))] = draw(u8)
        elif action == "set-type" and len(data) > 36:
            data[36] = draw(st.sampled_from([16, 17, 0, 255]))
        elif action == "set-cnt" and len(data) > 55:
            data[55] = draw(st.integers(0, 20))
        elif action == "cut":
            del data[draw(st.integers(0, len(data))):]
        elif action == "append":
            data += draw(st.binary(min_size=1, max_size=12))
    return bytes(data)


valid_packets = well_formed_packets().map(lambda t: t[0])
packet_inputs = st.one_of(st.binary(max_size=200), damaged(valid_packets))


def layer_inputs(name):
    if name == "VKDWPacket":
        return packet_inputs
    choices = [st.binary(max_size=200)]
    if name in LAYER_SIZES:
        size = LAYER_SIZES[name]
        choices.append(st.binary(min_size=size - 1, max_size=size + 1))
    if name == "Header":
        choices.append(damaged(st.builds(header_bytes, st.sampled_from([b"DW", b"HB"]), u16, u8)))
    if name == "UWBRangingMessage":
        choices.append(damaged(st.lists(report_fields, max_size=6).map(ranging_payload)))
    return st.one_of(*choices)


any_layer_input = st.sampled_from(LAYERS).flatmap(
    lambda name: st.tuples(st.just(name), layer_inputs(name), st.sampled_from(["bytes",
                                                                               "bytearray"])))


def build(module, name, data):
    cls = getattr(module, name)
    return cls(None, data) if name == "VKDWPacket" else cls(data)


@given(any_layer_input)
def test_decoders_raise_only_decoding_errors(item):
    name, data, kind = item
    if kind == "bytearray":
        data = bytearray(data)
    try:
        obj = build(vk_packets, name, data)
    except DECODING_ERRORS:
        return
    if isinstance(obj, vk_packets.BasePacket):
        assert len(obj) == (len(data) if name == "UWBRawMessage" else LAYER_SIZES[name])


@given(packet_inputs)
def test_decoded_packet_is_consistent_with_its_bytes(data):
    try:
        packet = vk_packets.VKDWPacket(None, data)
    except DECODING_ERRORS:
        return
    assert len(data) >= 37
    assert packet.message_type == data[36]
    assert packet.addr == data[26] | data[27] << 8
    assert packet.uwb_footer.fcs == data[-2] | data[-1] << 8
    if packet.message_type == 16:
        assert len(packet.reports) == packet.uwb_payload.cnt == data[55]
        assert len(data) >= 58 + 10 * data[55]
    else:
        assert packet.uwb_payload.message == data[37:-2]


@given(well_formed_packets())
def test_well_formed_packets_give_back_what_was_sent(item):
    data, reports, src_addr, fcs = item
    header = vk_packets.Header(data[:9])
    assert header.packet_len == len(data)
    packet = vk_packets.VKDWPacket(header, data)
    assert (packet.addr, packet.uwb_footer.fcs) == (src_addr, fcs)
    assert [(r.flags, r.addr, r.ts, r.dist) for r in packet.reports] == reports


# ---------------------------------------------------------------------------------------------
# The native module against the pure-Python peer

@pytest.fixture(scope="module")
def pure():
    return importlib.import_module("pure_vk_packets")


@needs_pure
@given(item=any_layer_input)
def test_native_agrees_with_pure_python(pure, item):
    name, data, kind = item
    if kind == "bytearray":
        data = bytearray(data)
    assert probe.decode(vk_packets, name, data) == probe.decode(pure, name, data)


@needs_pure
@given(data=damaged(valid_packets), flags=u8)
def test_is_anchor_agrees_with_pure_python(pure, data, flags):
    outcomes = []
    for module in (vk_packets, pure):
        try:
            message = module.UWBRangingMessage(data[37:-2])
        except DECODING_ERRORS as exc:
            outcomes.append(type(exc).__name__)
            continue
        message.flags = flags
        outcomes.append(message.is_anchor())
    assert outcomes[0] == outcomes[1]


def random_cases(seed, count):
    """A fixed batch of inputs, mostly damaged gateway packets cut at every level."""
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        reports = [(rng.randrange(256), rng.randrange(65536), rng.randrange(2 ** 40),
                    rng.randrange(65536)) for _ in range(rng.randrange(5))]
        msg_type = rng.choice([16, 16, 16, 17, rng.randrange(256)])
        if msg_type == 16:
            payload = ranging_payload(reports, cnt=rng.choice([len(reports), rng.randrange(8)]))
        else:
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(30)))
        data = bytearray(device_packet(msg_type, payload))
        for _ in range(rng.randrange(3)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        if rng.random() < 0.5:
            del data[rng.randrange(len(data) + 1):]
        name = rng.choice(LAYERS)
        if name == "Header":
            piece = data[:rng.randrange(12)]
            if piece and rng.random() < 0.25:
                piece[rng.randrange(len(piece))] |= 0x80
        elif name == "VKDWPacket":
            piece = data
        elif name == "UWBRangingMessage":
            piece = data[37:]
        elif name == "UWBRangingReport":
            piece = data[56:56 + rng.randrange(12)]
        else:
            start = rng.randrange(len(data) + 1)
            piece = data[start:start + rng.randrange(13)]
        cases.append(case(name, piece, rng.choice(["bytes", "bytearray"])))
    return cases


OPTIMISED_CASES = random_cases(seed=20240601, count=400)


@pytest.fixture(scope="module")
def optimised_outcomes():
    return {module: run_optimized(OPTIMISED_CASES, module) for module in ("native", "pure")}


@needs_pure
def test_native_agrees_with_pure_python_without_checks(optimised_outcomes):
    native, pure_reply = optimised_outcomes["native"], optimised_outcomes["pure"]
    assert native["optimize"] == pure_reply["optimize"] == 1
    mismatches = [(c["layer"], c["hex"], n, p)
                  for c, n, p in zip(OPTIMISED_CASES, native["outcomes"], pure_reply["outcomes"])
                  if n != p]
    assert mismatches == []
    # The batch reaches the interesting outcomes, not only one kind of failure.
    kinds = {o.get("error", "decoded") for o in native["outcomes"]}
    assert {"decoded", "IndexError"} <= kinds
