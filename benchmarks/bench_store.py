"""The history store of `vk-rtls serve --store`: how fast it writes, how fast one tag's
hour comes back, and what a fix costs on disk, on SQLite and, given a server, PostgreSQL.

    python benchmarks/bench_store.py [--quick] [--tags 1000] [--seconds 10]
                                     [--stored 10000000]
                                     [--postgresql postgresql://USER@HOST[:PORT]/DB]

  --postgresql  a server whose USER may create databases: each run writes a database of
              its own there (vk_rtls_bench_N, dropped at the end); DB is the one
              connected to for that (the password as serve takes it)

  sustained   serve tracks a capture of TAGS tags ranged 10 times a second (1,000 tags:
              10,000 fixes a second) from file:, at the gateway's pace and as fast as
              it can, without and with --store: the tracker's fixes a second each way,
              and whether the store kept every fix (the goal: at the gateway's pace the
              store takes 10,000 fixes/s and the tracker's rate is unchanged within
              10 %; as fast as it can, what the writer's thread costs the tracker)
  queries     a store of STORED fixes (1,000 tags over one hour, written through the
              backend in batches as serve's writer does): one tag's hour of fixes, as
              `vk-rtls history fixes --tag` reads it (goal under 50 ms), and every tag's
              last fix before a time, as `history at` reads it in one query (goal under
              200 ms), beside the same a query per tag; and the bytes on disk per
              stored fix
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


class Stores(object):
    """New, empty stores of one backend: in the folder (SQLite), or databases of their own
    on a PostgreSQL server."""

    def __init__(self, folder, server=None):
        self.folder = folder
        self.server = server
        self.made = []

    def new(self, name):
        if self.server is None:
            path = os.path.join(self.folder, name + ".db")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
            return "sqlite:" + path
        database = "vk_rtls_bench_%d" % len(self.made)
        with self._admin() as db:
            db.execute("DROP DATABASE IF EXISTS %s" % database)
            db.execute("CREATE DATABASE %s" % database)
        self.made.append(database)
        return self.server.rsplit("/", 1)[0] + "/" + database

    def _admin(self):
        from vk_rtls.store import open_backend as backend_of
        backend = backend_of(self.server)
        import psycopg
        return psycopg.connect(autocommit=True, **{k: v for k, v in backend.params.items()
                                                   if v is not None})

    def size(self, url, backend):
        """Bytes on disk of a store's fixes (and its tags)."""
        if self.server is None:
            path = url.partition(":")[2]
            backend.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            return sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
        backend.db.execute("VACUUM ANALYZE fixes")
        fixes = ("SELECT sum(pg_total_relation_size(relid)) FROM pg_partition_tree('fixes')"
                 if backend.partitioned else "SELECT hypertable_size('fixes')")
        return backend.db.execute(fixes).fetchone()[0] + backend.db.execute(
            "SELECT pg_total_relation_size('tags')").fetchone()[0]

    def drop_all(self):
        if self.server is not None and self.made:
            with self._admin() as db:
                for database in self.made:
                    db.execute("DROP DATABASE IF EXISTS %s" % database)


def serve_run(capture, stores, store, speed="max"):
    """(fixes, seconds, stored fixes, dropped rows) of serve, in this process, tracking the
    capture at the speed (the stored ones None without store)."""
    argv = ["serve", "file:" + capture, "--speed", speed, "--no-json", "-q"]
    if store:
        argv += ["--store", stores.new("serve")]
    args = cli.build_parser().parse_args(argv)
    command.setup_logging(False, True)
    service = command.build_service(config.serve_config(vars(args), None))
    stats = command.run_service(service)
    kept = stats["sinks"].get("store", {})
    return (stats["fixes"], stats["uptime_s"], kept.get("stored_fixes"),
            kept.get("dropped_rows"))


def sustained(tags, seconds, folder, stores):
    capture = os.path.join(folder, "crowd.vkcap")
    with open(capture, "wb") as f:
        f.write(b"".join(simulate.packets(crowd_scene(tags, seconds))))
    runs = {False: [], True: []}
    for _ in range(3):                  # in turns, so that both see the same machine
        for store in (False, True):
            runs[store].append(serve_run(capture, stores, store))
    best = dict((store, max(runs[store], key=lambda r: r[0] / r[1])) for store in runs)
    bare, kept = best[False], best[True]
    paced = dict((store, serve_run(capture, stores, store, "1")) for store in (False, True))
    return {"tags": tags, "fixes": bare[0], "bare_rate": bare[0] / bare[1],
            "store_rate": kept[0] / kept[1], "stored": kept[2], "dropped": kept[3],
            "store_fixes": kept[0], "paced_bare": paced[False][0] / paced[False][1],
            "paced_store": paced[True][0] / paced[True][1], "paced_stored": paced[True][2],
            "paced_fixes": paced[True][0], "paced_dropped": paced[True][3]}


def build_store(path, stored, tags, stores):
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
    size = stores.size(path, backend)
    backend.close()
    return per_tag * tags / elapsed, size


def best_of(call):
    best = None
    for _ in range(ROUNDS):
        started = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None or elapsed < best else best
    return best, result


def queries(stored, tags, stores):
    path = stores.new("history")
    write_rate, size = build_store(path, stored, tags, stores)
    backend = open_backend(path).open(False)
    tag = 0x2000 + tags // 2
    hour_s, rows = best_of(lambda: backend.fixes(tag, T0, T0 + HOUR_S))
    at = T0 + HOUR_S / 2
    by_tag_s, by_tag = best_of(lambda: [backend.last_fix(t, at) for t in backend.tags()])
    at_s, last = best_of(lambda: backend.last_fixes(at))
    backend.close()
    assert last == [s for s in by_tag if s is not None]
    return {"stored": stored, "tags": tags, "write_rate": write_rate,
            "bytes_per_fix": size / stored, "hour_ms": hour_s * 1e3, "hour_rows": len(rows),
            "at_ms": at_s * 1e3, "at_by_tag_ms": by_tag_s * 1e3, "at_tags": len(last)}


def markdown(sustain, query, backend="sqlite"):
    lines = ["| what | figure | goal |", "|---|---|---|"]
    if sustain:
        change = sustain["store_rate"] / sustain["bare_rate"] - 1.0
        lines += [
            "| serve, %d tags x 10 Hz at the gateway's pace: fixes/s of the run (the survey's "
            "lead-in included) without --store | %.0f | |"
            % (sustain["tags"], sustain["paced_bare"]),
            "| the same with --store %s: fixes/s (stored %d of %d, dropped %d) | %.0f "
            "(%+.1f %%) | 10,000 fixes/s, within 10 %% |"
            % (backend, sustain["paced_stored"], sustain["paced_fixes"], sustain["paced_dropped"],
               sustain["paced_store"], 100 * (sustain["paced_store"] / sustain["paced_bare"] - 1)),
            "| serve, %d tags, file: at max speed: fixes/s without --store | %.0f | |"
            % (sustain["tags"], sustain["bare_rate"]),
            "| the same with --store %s: fixes/s (stored %d of %d, dropped %d) | %.0f "
            "(%+.1f %%) | |"
            % (backend, sustain["stored"], sustain["store_fixes"], sustain["dropped"],
               sustain["store_rate"], 100 * change)]
    lines += [
        "| store written through the backend alone (batches of %d) | %.0f fixes/s | |"
        % (BATCH, query["write_rate"]),
        "| one tag's hour (%d fixes) out of %s stored | %.1f ms | < 50 ms |"
        % (query["hour_rows"], "{:,}".format(query["stored"]), query["hour_ms"]),
        "| every tag's last fix before a time (%d tags), one query | %.1f ms | < 200 ms |"
        % (query["at_tags"], query["at_ms"]),
        "| the same, a query per tag (as `history at` read it before) | %.1f ms | |"
        % query["at_by_tag_ms"],
        "| bytes on disk per stored fix | %.0f | |" % query["bytes_per_fix"]]
    return "\n".join(lines)


def run(quick=False, tags=1000, seconds=10.0, stored=10 ** 7, server=None):
    with tempfile.TemporaryDirectory(prefix="bench-store-") as folder:
        stores = Stores(folder, server)
        try:
            sustain = sustained(tags if not quick else 100, seconds if not quick else 2.0,
                                folder, stores)
            query = queries(stored if not quick else 10 ** 5, tags if not quick else 100,
                            stores)
        finally:
            stores.drop_all()
    return sustain, query


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check")
    parser.add_argument("--tags", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="length of the capture of the sustained run")
    parser.add_argument("--stored", type=int, default=10 ** 7,
                        help="fixes in the store of the queries")
    parser.add_argument("--postgresql", metavar="URL",
                        help="also on this PostgreSQL server (see above)")
    args = parser.parse_args(argv)
    print("%s, Python %s" % (platform.platform(), platform.python_version()))
    print(markdown(*run(args.quick, args.tags, args.seconds, args.stored)))
    if args.postgresql:
        print("\nPostgreSQL:")
        print(markdown(*run(args.quick, args.tags, args.seconds, args.stored, args.postgresql),
                       backend="postgresql"))


if __name__ == "__main__":
    main()
