"""What serve keeps: the capture files of --record, the history store of --store (its
faults), and the queries of vk-rtls history."""

import asyncio
import csv
import json
import logging
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from live_support import Serve, no_traceback, wait_until
from support import REPO_DIR, run_coroutine, subprocess_env
from vk_rtls import cli, history, pipeline, scene as scenes, simulate, zones
from vk_rtls.live import recording, sinks
from vk_rtls.store import Batch, StoredEvent, open_backend, sqlite as store_sqlite, writer

ZONES = {"unit": "m", "zones": [{"name": "Aisle",
                                 "polygon": [[10, 2], [14, 2], [14, 6], [10, 6]]}]}


def capture(seed, addr):
    """The gateway bytes of a 20-second walk of the built-in hall by the tag addr."""
    scene = scenes.default_scene(seed=seed, duration_s=20.0)
    scene.tags[0].addr = addr
    return b"".join(simulate.packets(scene))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("site")
    path = folder / "walk.vkcap"
    path.write_bytes(capture(1, 0x1A2B))
    zones_path = folder / "zones.json"
    zones_path.write_text(json.dumps(ZONES))
    return {"capture": str(path), "zones": str(zones_path)}


def make_fix(time_s, tag, x, y, anchors=4, quality=0.1):
    return pipeline.Fix(time_s, tag, x, y, anchors, 0.0, quality, anchors,
                        int(round(time_s * 1e6)), None)


def run(args, capsys):
    """The command line in this process: (exit status, stdout, stderr)."""
    try:
        status = cli.main(args)
    except SystemExit as exc:
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


def serve_to_end(args):
    proc = subprocess.run([sys.executable, "-m", "vk_rtls", "serve"] + args, cwd=REPO_DIR,
                          env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert no_traceback(proc.stderr), proc.stderr
    return proc


def csv_rows(text):
    return [dict(row) for row in csv.DictReader(text.splitlines())]


def fix_rows(path, columns):
    with open(path) as f:
        return [tuple(row[c] for c in columns) for row in csv.DictReader(f)]


# -- recording

def with_garbage(data, rng):
    """The bytes with runs of noise between some of their bytes, and cut at the end."""
    out = bytearray()
    for start in range(0, len(data), 997):
        out += data[start:start + 997] + bytes(rng.randrange(256) for _ in range(rng.randrange(9)))
    return bytes(out[:-40])


def test_a_recording_of_two_gateways_tracks_as_serve_did(tmp_path):
    """Two gateways at once (a file and standard input, read in chunks that cut packets,
    one with noise between its packets): track of the recording makes serve's fixes."""
    rng = random.Random(3)
    first = tmp_path / "first.vkcap"
    first.write_bytes(with_garbage(capture(1, 0x1A2B), rng))
    second = capture(2, 0x2B3C)
    record = tmp_path / "rec"
    proc = subprocess.run(
        [sys.executable, "-m", "vk_rtls", "serve", "file:%s" % first, "-", "--speed", "max",
         "--no-json", "--csv", str(tmp_path / "serve.csv"), "--record", str(record)],
        input=second, cwd=REPO_DIR, env=subprocess_env(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr
    names = sorted(os.listdir(str(record)))
    assert [os.path.splitext(n)[1] for n in names] == [".json", ".vkcap"]
    meta = json.loads((record / names[0]).read_text())
    assert meta["sources"] == ["file:%s" % first, "-"]
    assert meta["bytes"] == os.path.getsize(str(record / names[1])) == \
        first.stat().st_size + len(second)
    track = subprocess.run([sys.executable, "-m", "vk_rtls", "track", str(record / names[1]),
                            "-o", str(tmp_path / "track.csv"), "-q"], cwd=REPO_DIR,
                           env=subprocess_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
    assert track.returncode == 0, track.stderr
    columns = ("time_s", "tag", "x_m", "y_m", "anchors", "quality")
    served = fix_rows(str(tmp_path / "serve.csv"), columns)
    assert len(set(row[1] for row in served)) == 2 and len(served) > 300
    assert fix_rows(str(tmp_path / "track.csv"), columns) == served


class Clock(object):
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


def record_pieces(folder, pieces, clock, **options):
    """A Recorder given (time, bytes) pieces of one connection; returns it, stopped."""
    recorder = recording.Recorder(str(folder), clock=clock, **options)

    class Service(object):
        sources = [type("Source", (), {"name": "tcp://gw:4000"})()]

    async def play():
        await recorder.start(Service())
        for at, data in pieces:
            clock.now = at
            recorder.received("connection", "tcp://gw:4000", data, 0)
        await recorder.stop()
    run_coroutine(play())
    return recorder


def test_capture_files_rotate_by_hour_and_size_and_old_ones_go(tmp_path):
    hour = 1798690000 // 3600 * 3600            # on the hour, 2026-12-31
    old = tmp_path / "capture-20261201T000000Z.vkcap"
    old.write_bytes(b"old")
    foreign = tmp_path / "notes.txt"
    foreign.write_bytes(b"keep")
    for path in (old, foreign):
        os.utime(str(path), (hour - 3 * 86400, hour - 3 * 86400))
    clock = Clock(hour)
    recorder = record_pieces(tmp_path, [(hour + 10, b"a" * 60), (hour + 20, b"b" * 30),
                                        (hour + 30, b"c" * 30), (hour + 3600, b"d" * 5)],
                             clock, keep_days=2, max_file_bytes=100)
    names = sorted(n for n in os.listdir(str(tmp_path)) if n.endswith(".vkcap"))
    assert names == ["capture-20261231T040010Z.vkcap", "capture-20261231T040030Z.vkcap",
                     "capture-20261231T050000Z.vkcap"]
    assert [(tmp_path / n).read_bytes() for n in names] == [b"a" * 60 + b"b" * 30, b"c" * 30,
                                                            b"d" * 5]
    meta = json.loads((tmp_path / names[0].replace(".vkcap", ".json")).read_text())
    assert meta == {"start": "2026-12-31T04:00:10.000Z", "end": "2026-12-31T04:00:30.000Z",
                    "bytes": 90, "sources": ["tcp://gw:4000"]}
    assert not old.exists() and foreign.exists()
    assert recorder.counts()["removed_files"] == 1 and recorder.counts()["files"] == 3


def test_a_connection_s_unframed_tail_waits_for_the_read_that_completes_it(tmp_path):
    recorder = recording.Recorder(str(tmp_path))
    pieces = []
    recorder._put = pieces.append
    recorder.received("a", "s", b"0123456789", 4)
    recorder.received("b", "s", b"xyz", 0)
    recorder.received("a", "s", b"ABC", 2)
    recorder.received("a", "s", b"", 0)
    assert pieces == [b"012345", b"xyz", b"6789A", b"BC"]


def test_a_recording_that_cannot_be_written_is_one_line_and_tracking_goes_on(site, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    proc = serve_to_end(["file:" + site["capture"], "--speed", "max",
                         "--record", str(blocker / "rec")])
    assert proc.returncode == 0, proc.stderr
    assert len([line for line in proc.stdout.splitlines() if '"state"' not in line]) == 200
    assert proc.stderr.count("record: cannot write") == 1
    assert "record: dropped_bytes %d, faults 1," % os.path.getsize(site["capture"]) \
        in proc.stderr


# -- the store

def test_the_store_holds_what_serve_made_and_the_queries_read_it(site, tmp_path, capsys):
    db = str(tmp_path / "h.db")
    proc = serve_to_end(["file:" + site["capture"], "--speed", "max", "--no-json",
                         "--zones", site["zones"], "--store", "sqlite:" + db])
    assert proc.returncode == 0, proc.stderr
    assert "store: dropped_batches 0, dropped_rows 0, faults 0, queued_rows 0, " \
           "stored_fixes 200, stored_rows 204" in proc.stderr   # 2 events, 1 layout, 1 status
    status, out, err = run(["history", "sqlite:" + db, "fixes", "--from", "-1h"], capsys)
    assert status == 0, err
    tracked = run(["track", site["capture"], "-o", "-", "-q"], capsys)[1]
    # the same CSV, but that the store knows each fix's wall-clock time
    stored, tracked_rows = csv_rows(out), csv_rows(tracked)
    assert out.splitlines()[0] == tracked.splitlines()[0] and len(stored) == 200
    assert [dict(r, time="") for r in stored] == tracked_rows
    assert all(r["time"].startswith(time.strftime("%Y-", time.gmtime())) for r in stored)
    status, out, _ = run(["history", db, "dwell", "--from", "-1h", "--zone", "Aisle"], capsys)
    assert out.splitlines()[2].split()[:3] == ["Aisle", "0x1A2B", "1"]
    status, out, _ = run(["history", db, "at", "now"], capsys)
    last = tracked_rows[-1]
    assert out.splitlines()[2].split()[:3] == [last["tag"], last["x_m"], last["y_m"]]
    assert open_backend(db).open(False).last_layout(time.time())["anchors"][0]["addr"] == \
        "0x0A00"


def stored_fix_count(url):
    """The fixes in a store, counted by the database itself."""
    if url.startswith("postgresql:"):
        import psycopg
        with psycopg.connect(url) as db:
            return db.execute("SELECT count(*) FROM fixes").fetchone()[0]
    return sqlite3.connect(url).execute("SELECT count(*) FROM fixes").fetchone()[0]


@pytest.fixture(params=["sqlite", "postgresql"])
def empty_store(request, tmp_path):
    """The URL of a store not yet written, on each backend."""
    if request.param == "sqlite":
        return str(tmp_path / "h.db")
    return request.getfixturevalue("postgres").new_database()


def test_sigterm_loses_no_accepted_fix(site, empty_store):
    """Serve is stopped as soon as its fixes are out, with its last batch not written."""
    serve = Serve(["-", "--store", empty_store], stdin=subprocess.PIPE)
    try:
        with open(site["capture"], "rb") as f:
            serve.proc.stdin.write(f.read())
        serve.proc.stdin.flush()
        wait_until(lambda: len(serve.json_fixes()) >= 200, 30, "200 fixes")
        assert serve.stop(signal.SIGTERM) == 0
    finally:
        serve.proc.stdin.close()
        serve.close()
    assert stored_fix_count(empty_store) == 200


def test_a_full_queue_drops_the_oldest_batches_and_writing_resumes(tmp_path, monkeypatch):
    """Another connection holds the file locked while batches come: the queue keeps the
    newest, the others are counted, and all it kept is written once the lock goes."""
    monkeypatch.setattr(writer, "BATCH_ROWS", 10)
    monkeypatch.setattr(writer, "FLUSH_S", 60.0)    # batches of 10, none cut by its time
    db = str(tmp_path / "h.db")
    open_backend(db).open(True).close()
    locker = sqlite3.connect(db, isolation_level=None)
    sink = writer.StoreSink(db, queue_batches=3)

    async def play():
        sink_service = type("Service", (), {"loop": asyncio.get_event_loop()})()
        await sink.start(sink_service)
        locker.execute("BEGIN EXCLUSIVE")
        for i in range(80):
            sink.fix(make_fix(i * 0.1, 7, float(i), 0.0), "s")
            await asyncio.sleep(0.001)
        locker.execute("COMMIT")
        await sink.stop()
    run_coroutine(play())
    counts = sink.counts()
    stored = [row[0] for row in locker.execute("SELECT x FROM fixes ORDER BY time")]
    assert counts["dropped_batches"] >= 4
    assert counts["stored_fixes"] == len(stored) == 80 - counts["dropped_rows"]
    assert stored[-30:] == [float(i) for i in range(50, 80)]     # the newest are kept


def test_postgresql_stopped_and_started_mid_run_keeps_what_the_queue_held(postgres,
                                                                        monkeypatch):
    """The server goes down with batches coming: the queue keeps the newest, the oldest
    are counted as dropped, and every batch it kept is written once the server is back."""
    monkeypatch.setattr(writer, "BATCH_ROWS", 10)
    monkeypatch.setattr(writer, "FLUSH_S", 60.0)    # batches of 10, none cut by its time
    url = postgres.new_database()
    sink = writer.StoreSink(url, queue_batches=3)

    async def play():
        sink_service = type("Service", (), {"loop": asyncio.get_event_loop()})()
        await sink.start(sink_service)
        for i in range(20):
            sink.fix(make_fix(i * 0.1, 7, float(i), 0.0), "s")
        await asyncio.get_event_loop().run_in_executor(
            None, wait_until, lambda: sink.counts()["stored_fixes"] == 20, 20, "20 stored")
        postgres.stop()
        try:
            for i in range(20, 100):
                sink.fix(make_fix(i * 0.1, 7, float(i), 0.0), "s")
                await asyncio.sleep(0.002)
        finally:
            postgres.start()
        await sink.stop()
    run_coroutine(play())
    counts = sink.counts()
    with psycopg_connect(url) as db:
        stored = [row[0] for row in db.execute("SELECT x FROM fixes ORDER BY time")]
    assert counts["dropped_batches"] >= 4 and counts["faults"] >= 1
    assert counts["stored_fixes"] == len(stored) == 100 - counts["dropped_rows"]
    assert stored[:20] == [float(i) for i in range(20)]
    assert stored[-30:] == [float(i) for i in range(70, 100)]    # the newest are kept


def psycopg_connect(url):
    import psycopg
    return psycopg.connect(url)


def test_postgresql_schema_is_versioned_and_its_fixes_partitioned_by_day(postgres, capsys):
    url = postgres.new_database()
    backend = open_backend(url).open(True)
    batch = Batch()
    batch.fixes = [(T0 + i * 43200.0, make_fix(float(i), 1, 1.0, 2.0), "gw") for i in range(3)]
    backend.write(batch)
    backend.close()
    assert backend.partitioned          # the test cluster has no TimescaleDB
    with psycopg_connect(url) as db:
        assert db.execute("SELECT version FROM schema_version").fetchall() == [(1,)]
        days = [row[0] for row in db.execute(
            "SELECT relid::text FROM pg_partition_tree('fixes') WHERE isleaf")]
        assert {"fixes_20261231", "fixes_20270101", "fixes_20270102"} <= set(days)
        assert db.execute("SELECT count(*) FROM fixes_20261231").fetchone()[0] == 2
        keys = db.execute("SELECT indexdef FROM pg_indexes WHERE tablename = 'fixes'").fetchall()
        assert "(tag, \"time\", time_us)" in keys[0][0]
        db.execute("UPDATE schema_version SET version = 99")
    status, _, err = run(["history", url, "at", "now"], capsys)
    assert (status, err) == (2, "vk-rtls history: error: store %s has schema version 99, "
                                "newer than this vk-rtls knows (1)\n" % url)


def foreign(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes (text)")
    db.commit()


def newer(path):
    open_backend(path).open(True).close()
    db = sqlite3.connect(path)
    db.execute("UPDATE schema_version SET version = 99")
    db.commit()


@pytest.mark.parametrize("make, message", [
    (lambda p: open(p, "wb").write(b"not a database at all" * 100),
     "is not a vk-rtls store (file is not a database)"),
    (foreign, "is a SQLite file of another program"),
    (newer, "has schema version 99, newer than this vk-rtls knows (1)"),
])
@pytest.mark.parametrize("command", ["serve", "history"])
def test_a_file_that_is_no_store_of_ours_is_one_line(make, message, command, site, tmp_path,
                                                     capsys):
    path = str(tmp_path / "store.db")
    make(path)
    args = (["serve", "file:" + site["capture"], "--store", path] if command == "serve"
            else ["history", path, "at", "now"])
    status, _, err = run(args, capsys)
    assert status == 2
    assert err == "vk-rtls %s: error: store %s %s\n" % (command, path, message)


# -- the queries

T0 = 1798675200.0           # 2026-12-31T00:00:00Z


def event(kind, t, tag=1, zone="Dock"):
    return StoredEvent(t, zones.Event(kind, zone, tag, t - T0, 0.0, 0.0, None))


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """A store of two tags: 0x0001 ranging every second from T0 for 10 minutes, 0x0002
    once at T0 + 30 s; visits of the Dock.  On each backend: the queries are the same."""
    batch = Batch()
    batch.fixes = [(T0 + i, make_fix(float(i), 1, 0.5 * i, 2.0), "gw") for i in range(600)]
    batch.fixes.append((T0 + 30, make_fix(30.0, 2, 7.0, 8.0, 3, float("nan")), "gw"))
    batch.events = [event("enter", T0 + 60), event("exit", T0 + 120),
                    event("enter", T0 + 300), event("exit", T0 + 330),
                    event("enter", T0 + 400, tag=2), event("enter", T0 + 500, zone="Gate")]
    batch.layouts = [(T0, {"anchors": [{"addr": "0x0A00", "x_m": 0.0, "y_m": 0.0},
                                       {"addr": "0x0A01", "x_m": 30.0, "y_m": 10.0}]})]
    return written_store(request, tmp_path, batch)


def written_store(request, tmp_path, batch):
    """The URL of a new store of the request's backend that holds the batch."""
    if request.param == "sqlite":
        url = str(tmp_path / "h.db")
    else:
        url = request.getfixturevalue("postgres").new_database()
    backend = open_backend(url).open(True)
    backend.write(batch)
    backend.close()
    return url


@pytest.mark.parametrize("query, lines", [
    (["at", "2026-12-31T00:01:00.5Z"],
     ["at 2026-12-31T00:01:00.500Z: 2 tags", "0x0001 30.000 2.000 0.5 s gw",
      "0x0002 7.000 8.000 30.5 s gw"]),
    (["at", "2026-12-31T01:00:00Z"],
     ["at 2026-12-31T01:00:00.000Z: 2 tags", "0x0001 299.500 2.000 0:50:01 gw",
      "0x0002 7.000 8.000 0:59:30 gw"]),
    (["dwell", "--from", "2026-12-31T00:01:30Z", "--to", "2026-12-31T00:10:00Z"],
     ["dwell from 2026-12-31T00:01:30.000Z to 2026-12-31T00:10:00.000Z",
      "Dock 0x0001 2 0:01:00 0:00:30", "Dock 0x0002 1 0:03:20 0:03:20",
      "Gate 0x0001 1 0:01:40 0:01:40"]),
    (["dwell", "--zone", "Dock", "--tag", "2", "--from", "2026-12-31T00:00:00Z",
      "--to", "2026-12-31T00:07:00Z"],
     ["dwell from 2026-12-31T00:00:00.000Z to 2026-12-31T00:07:00.000Z",
      "Dock 0x0002 1 0:00:20 0:00:20"]),
    (["dwell", "--from", "2026-12-30T00:00:00Z", "--to", "2026-12-30T01:00:00Z"],
     ["dwell from 2026-12-30T00:00:00.000Z to 2026-12-30T01:00:00.000Z", "no visits"]),
])
def test_at_and_dwell(store, query, lines, capsys):
    status, out, err = run(["history", store] + query, capsys)
    assert status == 0, err
    got = [" ".join(line.split()) for line in out.splitlines()]
    assert [line for line in got if not line.startswith(("tag ", "zone "))] == lines


def test_fixes_of_a_tag_as_csv_json_and_geojson(store, tmp_path, capsys):
    window = ["--tag", "0x0001", "--from", "2026-12-31T00:00:10Z", "--to",
              "2026-12-31T00:00:13Z"]
    status, out, _ = run(["history", store, "fixes"] + window, capsys)
    assert out.startswith(sinks.CSV_HEADER)
    assert csv_rows(out) == [
        {"time": "2026-12-31T00:00:%02d.000Z" % t, "time_s": "%d.000000" % t, "tag": "0x0001",
         "x_m": "%.3f" % (0.5 * t), "y_m": "2.000", "z_m": "0.000", "quality": "0.100",
         "anchors": "4", "source": "gw"} for t in (10, 11, 12)]
    path = str(tmp_path / "f.json")
    run(["history", store, "fixes", "-o", path] + window, capsys)
    with open(path) as f:
        records = json.load(f)
    assert records[0] == {"time": "2026-12-31T00:00:10.000Z", "time_s": 10.0, "tag": "0x0001",
                          "name": None, "kind": None, "x_m": 5.0, "y_m": 2.0, "z_m": 0.0,
                          "quality": 0.1, "anchors": 4, "source": "gw"}
    path = str(tmp_path / "f.geojson")
    run(["history", store, "fixes", "--from", "2026-12-31T00:00:29.5Z", "--to",
         "2026-12-31T00:00:30.5Z", "-o", path], capsys)
    with open(path) as f:
        features = json.load(f)["features"]
    assert [(f["geometry"]["coordinates"], f["properties"]["tag"], f["properties"]["quality"])
            for f in features] == [([15.0, 2.0], "0x0001", 0.1), ([7.0, 8.0], "0x0002", None)]


@pytest.fixture(params=["sqlite", "postgresql"])
def scattered(request, tmp_path):
    """(URL, rows) of a store of five tags at random times (0x0005 only late), with
    fixes of a tag at one wall-clock time but two gateway times; rows: (time, fix)."""
    rng = random.Random(5)
    rows = []
    for tag in range(1, 6):
        start = 300.0 if tag == 5 else 0.0
        for k in range(40):
            t = T0 + round(rng.uniform(start, 600.0), 1)
            rows.append((t, make_fix(t - T0 + 0.5 * k, tag, float(k), float(tag))))
    rows.append((rows[3][0], make_fix(rows[3][1].time_s + 7.0, 1, -1.0, -1.0)))
    batch = Batch()
    batch.fixes = [(t, f, "gw") for t, f in rows]
    return written_store(request, tmp_path, batch), rows


def test_every_tag_s_last_fix_is_the_latest_at_or_before_the_time(scattered):
    url, rows = scattered
    backend = open_backend(url).open(False)
    try:
        for at in [T0 - 1.0, T0 + 150.0, rows[3][0], T0 + 450.0, T0 + 1000.0]:
            latest = {}
            for t, f in rows:
                if t <= at and (t, f.time_us) > latest.get(f.tag, (-1.0, 0, None))[:2]:
                    latest[f.tag] = (t, f.time_us, f.x)
            got = [(s.fix.tag, s.time, s.fix.time_us, s.fix.x) for s in backend.last_fixes(at)]
            assert got == [(tag,) + latest[tag] for tag in sorted(latest)]
            assert got == [(s.fix.tag, s.time, s.fix.time_us, s.fix.x) for s in
                           (backend.last_fix(tag, at) for tag in backend.tags()) if s]
    finally:
        backend.close()


@pytest.mark.parametrize("text, unix", [
    ("2026-12-31T00:00:00Z", T0),
    ("2026-12-31T01:30:00.25+01:00", T0 + 1800.25),
    ("2026-12-31", time.mktime((2026, 12, 31, 0, 0, 0, 0, 0, -1))),
    ("-90s", 1000.0 - 90), ("-1.5h", 1000.0 - 5400), ("-2d", 1000.0 - 172800),
    ("now", 1000.0),
])
def test_times(text, unix):
    assert history.parse_time(text, now=1000.0) == unix


def test_a_relative_time_is_a_value_on_the_command_line(store, capsys):
    status, out, err = run(["history", store, "at", "-1d"], capsys)
    assert status == 0, err
    assert out.startswith("at ")


@pytest.mark.parametrize("args, message", [
    (["fixes", "--from", "yesterday"], "time 'yesterday': expected ISO 8601"),
    (["fixes", "--from", "-1h", "--to", "-2h"], "is not after --from"),
    (["at", "now"], "no such file"),
])
def test_query_errors_are_one_line(args, message, tmp_path, capsys):
    status, _, err = run(["history", str(tmp_path / "none.db")] + args, capsys)
    assert status == 2 and message in err and len(err.splitlines()) == 1


def test_occupancy_counts_the_fixes_of_each_cell():
    points = [(0.1, 0.1), (0.4, 0.2), (0.6, 0.1), (-0.1, 1.2), (-0.1, 1.3)]
    assert history.occupancy(points, 0.5) == {(0, 0): 2, (1, 0): 1, (-1, 2): 2}


def has_colour(png, rgb, near=0.03):
    """Whether a pixel of the PNG file is of the colour (0-255 each)."""
    from matplotlib import pyplot
    image = pyplot.imread(png)[:, :, :3]
    return bool((abs(image - [c / 255.0 for c in rgb]).max(axis=2) < near).any())


ZONE_BLUE, ANCHOR_GREY = (0x3F, 0x51, 0xB5), (0x37, 0x47, 0x4F)
PLAN_GREEN = (51, 255, 51)          # (0, 255, 0) at the map's 0.8 over white


@pytest.fixture
def plan_files(tmp_path):
    """--site (a zone and a floor plan of solid green) and --zones, for the plots."""
    import numpy
    from matplotlib import pyplot
    # an array, not a list: older matplotlib takes a list of rows for data to colour-map
    pyplot.imsave(str(tmp_path / "hall.png"), numpy.array([[(0.0, 1.0, 0.0)] * 4] * 4))
    (tmp_path / "site.toml").write_text(
        'sources = ["-"]\n[floorplan]\nimage = "hall.png"\nextent = [0, 0, 40, 12]\n'
        '[[zones]]\nname = "Dock"\npoints = [[2, 1], [9, 1], [9, 5], [2, 5]]\n')
    (tmp_path / "zones.json").write_text(json.dumps(ZONES))
    return {"site": str(tmp_path / "site.toml"), "zones": str(tmp_path / "zones.json")}


@pytest.mark.parametrize("plan, drawn", [
    ([], {ANCHOR_GREY}),
    (["--site", "site"], {ANCHOR_GREY, ZONE_BLUE, PLAN_GREEN}),
    (["--zones", "zones"], {ANCHOR_GREY, ZONE_BLUE}),
])
@pytest.mark.parametrize("query", [["heatmap", "--cell", "1"], ["path", "--tag", "0x0001"]])
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_the_plots_draw_the_plan_as_the_map_does(store, query, plan, drawn, plan_files,
                                                  tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = str(tmp_path / "plot.png")
    plan = [plan_files.get(a, a) for a in plan]
    status, _, err = run(["history", store] + query + plan + [
        "--from", "2026-12-31T00:00:00Z", "--to", "2026-12-31T01:00:00Z", "--plot", path],
        capsys)
    assert status == 0, err
    assert "of 601 fixes" in err or "of 600 fixes" in err
    assert set(c for c in (ANCHOR_GREY, ZONE_BLUE, PLAN_GREEN) if has_colour(path, c)) == drawn


@pytest.mark.parametrize("text, args, want", [
    ('store = "sqlite:h.db"\n[record]\ndir = "rec"\nkeep_days = 3\n', [],
     ("sqlite:h.db", "rec", 3)),
    ('store = "sqlite:h.db"\n[record]\ndir = "rec"\n', ["--store", "x.db", "--record", "/r"],
     ("x.db", "/r", None)),
])
def test_the_site_file_names_the_store_and_the_recording(text, args, want, tmp_path):
    from vk_rtls import config as configs
    site = tmp_path / "site.toml"
    site.write_text('sources = ["-"]\n' + text)
    parsed = cli.build_parser().parse_args(["serve", "--site", str(site)] + args)
    config = configs.serve_config(vars(parsed), str(site))
    record = want[1] if want[1].startswith("/") else str(tmp_path / want[1])
    assert (config.store, config.record, config.record_keep) == (want[0], record, want[2])


@pytest.mark.parametrize("args, message", [
    (["--record-keep", "2"], "--record-keep is for the capture files of --record: give it"),
    (["--store", "mysql://db/x"], "store 'mysql://db/x': expected sqlite:PATH or postgresql://"),
    (["--store", "postgresql://vk:s3cret@db/x"], "store URL: no password in it (anyone on this "
     "machine can read a command line); set VK_RTLS_PG_PASSWORD or PGPASSFILE\n"),
    (["--store", "postgresql://db/x"], "store postgresql://db/x: expected "
     "postgresql://USER@HOST[:PORT]/DB\n"),
])
def test_record_and_store_options_are_checked(args, message, capsys):
    status, _, err = run(["serve", "-"] + args, capsys)
    assert status == 2 and message in err, err
