"""The history store of `vk-rtls serve --store sqlite:PATH`: how fast it writes, how fast
one tag's hour comes back, and what a fix costs on disk.

    python benchmarks/bench_store.py [--quick] [--tags 1000] [--seconds 10]
                                     [--stored 10000000]

  sustained   serve tracks a capture of TAGS tags ranged 10 times a second (1,000 tags:
              10,000 fixes a second) from file:, at the gateway's pace and as fast as
              it can, without and with --store: the tracker's fixes a second each way,
              and whether the store kept every fix (the goal: at the gateway's pace the
              store takes 10,000 fixes/s and the tracker's rate is unchanged within
              10 %; as fast as it can, what the writer's thread costs the tracker)
  queries     a store of STORED fixes (1,000 tags over one hour, written through the
              backend in batches as serve's writer does): one tag's hour of fixes, as
              `vk-rtls history fixes --tag` reads it (goal under 50 ms), and every tag's
              last fix before a time, as `history at` reads it (goal under 200 ms); and
              the bytes on disk per stored fix
"""

import argparse
import os
import platform
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)

from crowd import crowd_scene  # noqa: E402
from vk_rtls import cli, config, pipeline, simulate  # noqa: E402
from vk_rtls.live import command  # noqa: E402
from vk_rtls.store import Batch, open_backend, writer  # noqa: E402

HOUR_S = 3600.0
T0 = 1798675200.0          # the stored hour's start (2026-12-31T00:00:00Z)
BATCH = writer.BATCH_ROWS  # rows per transaction, as serve's writer
ROUNDS = 5


def serve_run(capture, folder, store, speed="max"):
    """(fixes, seconds, stored fixes, dropped rows) of serve, in this process, tracking the
    capture at the speed (the stored ones None without store)."""
    argv = ["serve", "file:" + capture, "--speed", speed, "--no-json", "-q"]
    db = os.path.join(folder, "serve.db")
    if store:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        argv += ["--store", "sqlite:" + db]
    args = cli.build_parser().parse_args(argv)
    command.setup_logging(False, True)
    service = command.build_service(config.serve_config(vars(args), None))
    stats = command.run_service(service)
    kept = stats["sinks"].get("store", {})
    return (stats["fixes"], stats["uptime_s"], kept.get("stored_fixes"),
            kept.get("dropped_rows"))


def sustained(tags, seconds, folder):
    capture = os.path.join(folder, "crowd.vkcap")
    with open(capture, "wb") as f:
        f.write(b"".join(simulate.packets(crowd_scene(tags, seconds))))
    runs = {False: [], True: []}
    for _ in range(3):                  # in turns, so that both see the same machine
        for store in (False, True):
            runs[store].append(serve_run(capture, folder, store))
    best = dict((store, max(runs[store], key=lambda r: r[0] / r[1])) for store in runs)
    bare, kept = best[False], best[True]
    paced = dict((store, serve_run(capture, folder, store, "1")) for store in (False, True))
    return {"tags": tags, "fixes": bare[0], "bare_rate": bare[0] / bare[1],
            "store_rate": kept[0] / kept[1], "stored": kept[2], "dropped": kept[3],
            "store_fixes": kept[0], "paced_bare": paced[False][0] / paced[False][1],
            "paced_store": paced[True][0] / paced[True][1], "paced_stored": paced[True][2],
            "paced_fixes": paced[True][0], "paced_dropped": paced[True][3]}


def build_store(path, stored, tags):
    """STORED fixes of TAGS tags over one hour, each tag every HOUR_S * tags / stored s;
    returns the rows written per second."""
    backend = open_backend(path).open(True)
    step = HOUR_S * tags / stored
    per_tag = stored // tags
    started = time.perf_counter()
    batch = Batch()
    for i in range(per_tag):
        t = T0 + i * step
        for tag in range(tags):
            when = t + step * tag / tags
            batch.fixes.append((when, pipeline.Fix(
                when - T0, 0x2000 + tag, 1.0 + tag % 30, 2.0 + i % 20, 8, 0.0, 0.05, 8,
                int(round((when - T0) * 1e6)), int(round(when * 1e6))), "gw"))
            if len(batch.fixes) == BATCH:
                backend.write(batch)
                batch = Batch()
    if batch.fixes:
        backend.write(batch)
    elapsed = time.perf_counter() - started
    backend.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    backend.close()
    return per_tag * tags / elapsed


def best_of(call):
    best = None
    for _ in range(ROUNDS):
        started = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None or elapsed < best else best
    return best, result


def queries(stored, tags, folder):
    path = os.path.join(folder, "history.db")
    if os.path.exists(path):
        os.remove(path)
    write_rate = build_store(path, stored, tags)
    size = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
    backend = open_backend(path).open(False)
    tag = 0x2000 + tags // 2
    hour_s, rows = best_of(lambda: backend.fixes(tag, T0, T0 + HOUR_S))
    at = T0 + HOUR_S / 2
    at_s, last = best_of(lambda: [backend.last_fix(t, at) for t in backend.tags()])
    backend.close()
    return {"stored": stored, "tags": tags, "write_rate": write_rate,
            "bytes_per_fix": size / stored, "hour_ms": hour_s * 1e3, "hour_rows": len(rows), "at_ms": at_s * 1e3,
            "at_tags": sum(1 for s in last if s is not None)}


def markdown(sustain, query):
    lines = ["| what | figure | goal |", "|---|---|---|"]
    if sustain:
        change = sustain["store_rate"] / sustain["bare_rate"] - 1.0
        lines += [
            "| serve, %d tags x 10 Hz at the gateway's pace: fixes/s of the run (the survey's "
            "lead-in included) without --store | %.0f | |"
            % (sustain["tags"], sustain["paced_bare"]),
            "| the same with --store sqlite: fixes/s (stored %d of %d, dropped %d) | %.0f "
            "(%+.1f %%) | 10,000 fixes/s, within 10 %% |"
            % (sustain["paced_stored"], sustain["paced_fixes"], sustain["paced_dropped"],
               sustain["paced_store"], 100 * (sustain["paced_store"] / sustain["paced_bare"] - 1)),
            "| serve, %d tags, file: at max speed: fixes/s without --store | %.0f | |"
            % (sustain["tags"], sustain["bare_rate"]),
            "| the same with --store sqlite: fixes/s (stored %d of %d, dropped %d) | %.0f "
            "(%+.1f %%) | |"
            % (sustain["stored"], sustain["store_fixes"], sustain["dropped"],
               sustain["store_rate"], 100 * change)]
    lines += [
        "| store written through the backend alone (batches of %d) | %.0f fixes/s | |"
        % (BATCH, query["write_rate"]),
        "| one tag's hour (%d fixes) out of %s stored | %.1f ms | < 50 ms |"
        % (query["hour_rows"], "{:,}".format(query["stored"]), query["hour_ms"]),
        "| every tag's last fix before a time (%d tags) | %.1f ms | < 200 ms |"
        % (query["at_tags"], query["at_ms"]),
        "| bytes on disk per stored fix | %.0f | |" % query["bytes_per_fix"]]
    return "\n".join(lines)


def run(quick=False, tags=1000, seconds=10.0, stored=10 ** 7):
    with tempfile.TemporaryDirectory(prefix="bench-store-") as folder:
        sustain = sustained(tags if not quick else 100, seconds if not quick else 2.0, folder)
        query = queries(stored if not quick else 10 ** 5, tags if not quick else 100, folder)
    return sustain, query


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check")
    parser.add_argument("--tags", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="length of the capture of the sustained run")
    parser.add_argument("--stored", type=int, default=10 ** 7,
                        help="fixes in the store of the queries")
    args = parser.parse_args(argv)
    print("%s, Python %s" % (platform.platform(), platform.python_version()))
    print(markdown(*run(args.quick, args.tags, args.seconds, args.stored)))


if __name__ == "__main__":
    main()
