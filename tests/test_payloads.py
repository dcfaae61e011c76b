"""The payloads as a contract: the JSON and CSV forms of a fix agree with each other and
with the JSON Schemas of docs/schema/, and serve's wall-clock time keeps its rules end to
end."""

import json
import math
import os
import re
import socket
import time

import pytest

import payloads
from live_support import Serve, wait_until
from support import REPO_DIR, run_python
from vk_rtls import framing, pipeline, wire, zones as zoning
from vk_rtls.live import liveness, sinks

UNIX_US = 1798758449123999                 # 2026-12-31T23:07:29.123999Z


def make_fix(**changes):
    values = dict(time_s=0.8, tag=0x1A2B, x=4.7242584228515625, y=-3.05e-07, anchors=8,
                  z=1.2, quality=0.0612345, used=8, time_us=800000, unix_us=UNIX_US)
    values.update(changes)
    return pipeline.Fix(**values)


FIXES = [
    ("stamped", make_fix()),
    ("no quality", make_fix(quality=math.nan)),
    ("not stamped", make_fix(unix_us=None)),
    ("a gateway clock in Unix time", make_fix(unix_us=None, time_us=UNIX_US,
                                              time_s=UNIX_US / 1e6)),
    ("a long gateway clock", make_fix(time_us=123456789012, time_s=123456.789012)),
]


@pytest.mark.parametrize("case, fix", FIXES)
def test_fix_json_is_the_fix_record(case, fix):
    text = sinks.fix_json(fix, "tcp://gw:7000")
    assert json.loads(text) == sinks.fix_record(fix, "tcp://gw:7000"), case
    assert list(json.loads(text)) == list(sinks.FIX_FIELDS)


@pytest.mark.parametrize("case, fix", FIXES)
def test_the_csv_line_has_the_numbers_of_the_json(case, fix):
    record = sinks.fix_record(fix, "tcp://gw:7000")
    cells = sinks.csv_line(fix, "tcp://gw:7000").rstrip("\n").split(",")
    assert sinks.CSV_HEADER.rstrip("\n").split(",") == list(sinks.CSV_FIELDS)
    for name, cell in zip(sinks.CSV_FIELDS, cells):
        value = record[name]
        if value is None:
            assert cell == "", (case, name)
        elif isinstance(value, float):
            assert float(cell) == value, (case, name)
        else:
            assert cell == str(value), (case, name)
    # many lines at once (track) are the lines one by one (serve)
    assert "".join(sinks.csv_text([fix] * 250, "tcp://gw:7000")) == \
        sinks.csv_line(fix, "tcp://gw:7000") * 250


@pytest.mark.parametrize("case, fix", FIXES)
def test_an_array_of_fixes_is_the_fixes_one_by_one(case, fix):
    """The batched feed's array, written in one go, is fix_json() of each: in a batch
    whose other fixes are plain, with labelled tags, other sources and the next second."""
    from vk_rtls import tags as tagging
    named = tagging.Tags([tagging.TagInfo(0x1A2B, "Forklift 7", "forklift")])
    batch = [(make_fix(tag=0x0B01), "gw"), (fix, 'tcp://gw:7000 "a"'),
             (make_fix(unix_us=UNIX_US + 876001), "gw"), (make_fix(), "gw")]
    for tags in (tagging.NO_TAGS, named):
        assert sinks.fix_array_json(batch, tags) == \
            "[" + ", ".join(sinks.fix_json(f, s, tags) for f, s in batch) + "]", case


@pytest.mark.parametrize("time_us", [
    0, 99, 100, 800000, 1000000, 1230000, 123456789012, UNIX_US, 2 ** 32 * 1000000 - 1,
    2 ** 32 * 1000000, 10890781312580677,   # the last: repr() is not its decimal
])
def test_a_batched_time_s_is_the_one_fix_json_writes(time_us):
    """The batched feed writes time_s from the integer microseconds where that is what
    repr() writes, and as repr() elsewhere (and a height that changes, if only its sign)."""
    batch = [(make_fix(time_us=time_us, z=z), "gw") for z in (-0.0, 0.0)]
    assert sinks.fix_array_json(batch) == \
        "[" + ", ".join(sinks.fix_json(f, s) for f, s in batch) + "]"


def test_numbers_are_written_as_the_site_reads_them():
    record = sinks.fix_record(make_fix(), "gw")
    assert record["time"] == "2026-12-31T23:07:29.123Z"
    assert (record["time_s"], record["x_m"], record["y_m"], record["quality"]) == \
        (0.8, 4.724, 0.0, 0.061)
    text = sinks.fix_json(make_fix(), "gw")
    assert '"time_s": 0.8,' in text and '"x_m": 4.724,' in text
    anchors = pipeline.Anchors([(0x0A00, -3.05e-07, 0.0, 2.5), (0x0A01, 30.0004, 0.0),
                                (0x0A02, 0.0, 19.9996)], surveyed=True)
    layout = sinks.anchors_record(anchors)
    assert [(a["addr"], a["x_m"], a["y_m"], a["z_m"]) for a in layout["anchors"]] == \
        [("0x0A00", 0.0, 0.0, 2.5), ("0x0A01", 30.0, 0.0, 0.0), ("0x0A02", 0.0, 20.0, 0.0)]
    payloads.check("anchors", layout)


def test_a_delivered_fix_is_written_once_and_never_for_another():
    """Every sink handed one fix shares one text; a fix of the same values, another source
    or other tags is written anew, as fix_json() writes it."""
    from vk_rtls import tags as tagging
    fix = make_fix()
    first = sinks.delivered_fix_json(fix, "gw")
    assert sinks.delivered_fix_json(fix, "gw") is first
    named = tagging.Tags([tagging.TagInfo(0x1A2B, "Forklift 7", "forklift")])
    for other, source, tags in [(make_fix(x=1.0), "gw", tagging.NO_TAGS),
                                (fix, "other", tagging.NO_TAGS), (fix, "gw", named)]:
        sinks.delivered_fix_json(fix, "gw")           # the text just written is first's
        text = sinks.delivered_fix_json(other, source, tags)
        assert text == sinks.fix_json(other, source, tags) != first


@pytest.mark.parametrize("kind, message", [
    ("fix", sinks.fix_record(make_fix(), "gw")),
    ("fix", json.loads(sinks.fix_json(make_fix(quality=math.nan), "gw"))),
    ("zone_event", sinks.event_record(zoning.Event("enter", "Dock", 0x1A2B, 0.8, 4.72, 1.0,
                                                   UNIX_US))),
    ("tag_status", json.loads(sinks.status_json(
        liveness.Status(0x1A2B, liveness.LOST, UNIX_US, make_fix(), "gw")))),
    ("tag_status", {"tag": "0x1A2B", "state": "active", "time": "2026-12-31T23:07:29.123Z",
                    "last": None}),
])
def test_the_messages_are_valid(kind, message):
    payloads.check(kind, message)


@pytest.mark.parametrize("kind, message, fault", [
    ("fix", dict(sinks.fix_record(make_fix(), "gw"), time="2026-12-31 23:07:29"), "time"),
    ("fix", dict(sinks.fix_record(make_fix(), "gw"), tag="0x1a2b"), "tag"),
    ("fix", dict((k, v) for k, v in sinks.fix_record(make_fix(), "gw").items()
                 if k != "time"), "time"),
    ("zone_event", {"event": "left", "zone": "Dock", "tag": "0x1A2B", "name": None,
                    "kind": None, "time_s": 0.8,
                    "time": "2026-12-31T23:07:29.123Z", "x_m": 1.0, "y_m": 1.0}, "event"),
    ("tag_status", {"state": "lost", "time": "2026-12-31T23:07:29.123Z",
                    "last": {"tag": "0x1A2B"}}, "last"),
])
def test_the_schemas_refuse_what_a_consumer_could_not_read(kind, message, fault):
    with pytest.raises(AssertionError, match=fault):
        payloads.check(kind, message)


def test_the_schemas_have_one_version_and_a_reference():
    with open(os.path.join(REPO_DIR, "docs", "payloads.md")) as f:
        reference = f.read()
    for name, schema in payloads.schemas().items():
        assert schema["$id"] == "urn:vk-rtls:schema:%d:%s" % (sinks.SCHEMA_VERSION, name)
        assert "docs/schema/%s.json" % name in reference
    assert "version %d" % sinks.SCHEMA_VERSION in reference


@pytest.fixture(scope="module")
def short_walk(tmp_path_factory):
    """The built-in scene for 2 s: its packets and their fixes."""
    path = str(tmp_path_factory.mktemp("short") / "walk.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", path, "--duration", "2"])
    assert proc.returncode == 0, proc.stderr
    with open(path, "rb") as f:
        packets, _ = framing.split(f.read())
    return packets, pipeline.track([packets])[1]


def play(port, packets):
    """One gateway connection that sends the packets at their own pace (its clock starts
    where theirs does); {gateway microseconds: the host's Unix time when sent}."""
    sent = {}
    with socket.create_connection(("127.0.0.1", port)) as s:
        started = time.monotonic()
        first = wire.receive_time_us(packets[0])
        for packet in packets:
            t = wire.receive_time_us(packet)
            time.sleep(max(0.0, (t - first) / 1e6 - (time.monotonic() - started)))
            s.sendall(packet)
            sent[t] = time.time()
    return sent


def unix_s(text):
    """An ISO 8601 UTC time to the millisecond as Unix seconds."""
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", text), text
    import calendar
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + \
        int(text[20:23]) / 1000.0


def test_serve_stamps_each_fix_with_the_host_clock_through_a_gateway_restart(short_walk):
    """Two connections, one after the other, each a gateway whose clock starts again: each
    fix's time is the host's when its packet was sent, and no tag's time goes back.  (serve
    runs in a time zone far from UTC: the times are UTC all the same.)"""
    serve = Serve(["listen://127.0.0.1:0"], env={"TZ": "Asia/Kolkata"})
    serve.wait_for_log("listening on 127.0.0.1 port ")
    port = int(serve.stderr().split("listening on 127.0.0.1 port ")[1].split()[0])
    packets, tracked = short_walk
    connections = [play(port, packets), play(port, packets)]
    wait_until(lambda: len(serve.json_fixes()) >= 2 * len(tracked), 20, "the fixes")
    assert serve.stop() == 0
    fixes = serve.json_fixes()
    assert len(fixes) == 2 * len(tracked) >= 20
    times = [unix_s(f["time"]) for f in fixes]
    assert times == sorted(times)                   # one tag: never back
    # the fixes come in the connections' order: the second restarts the gateway's clock
    restart = next(i for i in range(1, len(fixes)) if fixes[i]["time_s"] < fixes[i - 1]["time_s"])
    for part, sent in ((fixes[:restart], connections[0]), (fixes[restart:], connections[1])):
        for fix in part:
            sent_s = sent[int(round(fix["time_s"] * 1e6))]
            assert abs(unix_s(fix["time"]) - sent_s) < 1.0, fix
        # the mapping follows the gateway's clock: time - time_s the same within a connection
        gaps = [unix_s(f["time"]) - f["time_s"] for f in part]
        assert max(gaps) - min(gaps) < 0.5


def retimed(packet, by_us):
    """The packet with its gateway time moved (the sub-header is outside the check sequence)."""
    return packet[:9] + wire.sub_header(wire.receive_time_us(packet) + by_us) + packet[19:]


def test_each_gateway_sending_datagrams_has_a_clock_of_its_own(short_walk):
    """Two gateways whose clocks are 1000 s apart send to one udp:// port, datagram by
    datagram in turn: neither's clock is taken for a restart of the other's."""
    packets, tracked = short_walk
    serve = Serve(["udp://127.0.0.1:0"])
    serve.wait_for_log("receiving on 127.0.0.1 port ")
    port = int(serve.stderr().split("receiving on 127.0.0.1 port ")[1].split()[0])
    started = time.time()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
        for packet in packets:
            a.sendto(packet, ("127.0.0.1", port))
            b.sendto(retimed(packet, 1000 * 1000000), ("127.0.0.1", port))
            time.sleep(0.0005)          # loopback drops datagrams beyond its buffer
    wait_until(lambda: len(serve.json_fixes()) >= 2 * len(tracked), 20, "the fixes")
    assert serve.stop() == 0
    err = serve.stderr()
    assert "clock went back" not in err and "clock leapt" not in err, err
    assert all(abs(unix_s(f["time"]) - started) < 5.0 for f in serve.json_fixes())
