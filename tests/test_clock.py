"""The wall-clock time of the fixes: a gateway's clock mapped onto the host's
(vk_rtls.live.clock), and its ISO 8601 text."""

import logging
import types

import pytest

from vk_rtls.live import clock as clocks

S = 1000000                              # microseconds
HOST_0 = 1798758449 * S                  # 2026-12-31T23:07:29Z


def played(packets, name="gw", counts=None):
    """(unix times, the clock) of packets given as (gateway s, host s after HOST_0)."""
    gateway = clocks.GatewayClock(name, counts)
    return [gateway.unix_us(int(round(g * S)), HOST_0 + int(round(h * S)))
            for g, h in packets], gateway


def offsets(times, packets):
    """Each unix time less its packet's gateway time, in seconds after HOST_0."""
    return [round((u - HOST_0) / S - g, 6) for u, (g, _) in zip(times, packets)]


@pytest.mark.parametrize("case, packets, want", [
    # gateway s, host s: the first packet sets the offset, later delays change nothing
    ("steady", [(10.0, 0.0), (10.1, 0.13), (10.2, 0.2), (12.0, 2.05)],
     [-10.0, -10.0, -10.0, -10.0]),
    # the first packet was held up 0.3 s: the next, sooner one lowers the offset at once
    ("first held up", [(10.0, 0.3), (10.1, 0.1), (10.2, 0.25)], [-9.7, -10.0, -10.0]),
    # a slow gateway clock (it loses 2 ms a second): raised once a window (10 s), by the
    # least delay of the window's packets
    ("slow gateway", [(g, g * 1.002) for g in range(0, 31)],
     [0.0] * 10 + [0.002] * 10 + [0.022] * 10 + [0.042]),
])
def test_the_mapping_follows_the_lower_edge_of_the_delays(case, packets, want):
    times, gateway = played(packets)
    assert offsets(times, packets) == want, case
    assert gateway.restarts == 0


@pytest.mark.parametrize("case, packets, restarts, said", [
    ("went back", [(50.0, 0.0), (50.1, 0.1), (0.0, 0.2), (0.1, 0.3)], 1, "went back 50.100 s"),
    ("leapt ahead", [(5.0, 0.0), (5.1, 0.1), (900.0, 0.2), (900.1, 0.3)], 1,
     "leapt 894.800 s ahead"),
])
def test_a_restart_maps_again_from_its_packet(case, packets, restarts, said, caplog):
    counts = types.SimpleNamespace(clock_restarts=0)        # the source's, say
    with caplog.at_level(logging.WARNING, "vk_rtls"):
        times, gateway = played(packets, counts=counts)
    assert gateway.restarts == counts.clock_restarts == restarts
    assert (times[2] - HOST_0) / S == packets[2][1], case
    assert times[3] - times[2] == 100000
    assert [r.getMessage() for r in caplog.records] == \
        ["gw: the gateway's clock %s%s; mapped onto the host's clock again"
         % (said, " (restarted?)" if case == "went back" else " of the host's")]


def test_clock_faults_are_said_once_a_minute_with_a_count(caplog):
    """A gateway that sends times at random restarts the mapping on every packet: a line a
    minute, not a line a packet."""
    packets = [((k * 7919) % 1000 / 10.0, k * 0.5) for k in range(200)]
    with caplog.at_level(logging.WARNING, "vk_rtls"):
        _, gateway = played(packets)
    lines = [r.getMessage() for r in caplog.records]
    assert gateway.restarts > 50 and len(lines) == 2
    assert "more such since the last" in lines[1]


def test_drift_is_said_when_it_adds_up(caplog):
    # 2 ms a second, followed 2, 20, 20, 20, 20 and 20 ms at the ends of the windows
    packets = [(g, g * 1.002) for g in range(0, 80)]
    with caplog.at_level(logging.WARNING, "vk_rtls"):
        played(packets)
    assert [r.getMessage() for r in caplog.records] == \
        ["gw: the gateway's clock drifted -0.102 s from the host's (-0.102 s since the "
         "connection's first packet); followed"]


@pytest.mark.parametrize("off_s, level", [(0.2, logging.INFO), (-35.0, logging.WARNING)])
def test_a_gateway_clock_in_unix_time_is_used_as_it_is(off_s, level, caplog):
    gateway = clocks.GatewayClock("gw")
    stamp = HOST_0 + int(off_s * S) + 123456
    with caplog.at_level(logging.INFO, "vk_rtls"):
        assert gateway.unix_us(stamp, HOST_0) == stamp
        assert gateway.unix_us(stamp + 5, HOST_0 + 9 * S) == stamp + 5
    assert [r.levelno for r in caplog.records] == [level]
    assert "Unix time" in caplog.records[0].getMessage()


def test_a_time_past_2100_is_not_taken_for_unix_time():
    """A hostile gateway's 2**64 - 1 is mapped, not written as a year beyond 9999."""
    gateway = clocks.GatewayClock("gw")
    assert gateway.unix_us(2 ** 64 - 1, HOST_0) == HOST_0
    assert clocks.iso_time(gateway.unix_us(2 ** 64 - 1, HOST_0 + S)) == \
        "2026-12-31T23:07:29.000Z"


def test_no_tag_goes_back_in_time():
    tags = clocks.TagTimes()
    assert [tags.stamp(1, t) for t in (10, 20, 15, 25)] == [10, 20, 20, 25]
    assert tags.stamp(2, 5) == 5                # each tag on its own
    assert tags.held == 1


@pytest.mark.parametrize("unix_us, text", [
    (HOST_0, "2026-12-31T23:07:29.000Z"),
    (HOST_0 + 123999, "2026-12-31T23:07:29.123Z"),     # cut to the millisecond
    (HOST_0 + 999999, "2026-12-31T23:07:29.999Z"),
    (HOST_0 + S, "2026-12-31T23:07:30.000Z"),
    (0, "1970-01-01T00:00:00.000Z"),
])
def test_iso_time(unix_us, text):
    assert clocks.iso_time(unix_us) == text
