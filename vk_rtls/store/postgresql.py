"""The PostgreSQL backend of the history store (the interface is vk_rtls.store's).

The driver is psycopg 3 (the `postgresql` extra): the maintained successor of psycopg2,
with COPY from Python rows and wheels for every CPython from 3.7 on.  The password is
never in the URL: it comes from VK_RTLS_PG_PASSWORD, else libpq's own PGPASSFILE (or
~/.pgpass).

The fixes table is partitioned by range of its wall-clock time, a partition a day
(fixes_YYYYMMDD), made when the first batch of a day comes, with the next day's
beside it: dropping old history is dropping a table, and one tag's hour is read from
one partition through its (tag, time) key.  Where the server has TimescaleDB (in
pg_available_extensions, and this user may create it), a new store's fixes table is a
hypertable of day chunks instead, which TimescaleDB makes and drops itself.  A batch is
copied into a temporary table and inserted from there, so that a fix the same as one
stored (tag, wall-clock time and gateway time) is kept once, as on SQLite.  A schema_version table holds the version;
MIGRATIONS[v] takes version v to v + 1, in one transaction.
"""

import json
import logging
import math
import os
import time

from .. import zones
from ..errors import InputError
from . import StoredEvent, StoreError, checked_version, migrate, other_rows, stored_fixes

log = logging.getLogger("vk_rtls.serve")

DAY_S = 86400
FIX_COLUMNS = "tag, time, time_us, x, y, z, quality, anchors, used, source"

MIGRATIONS = [
    # 0 -> 1: the first schema
    """
    CREATE TABLE schema_version (version INTEGER NOT NULL);
    INSERT INTO schema_version VALUES (0);
    CREATE TABLE sources (id SERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
    CREATE TABLE tags (tag BIGINT PRIMARY KEY);
    CREATE TABLE fixes (tag BIGINT NOT NULL, time DOUBLE PRECISION NOT NULL,
                        time_us BIGINT NOT NULL, x DOUBLE PRECISION, y DOUBLE PRECISION,
                        z DOUBLE PRECISION, quality DOUBLE PRECISION, anchors SMALLINT NOT NULL,
                        used SMALLINT NOT NULL, source INTEGER NOT NULL,
                        PRIMARY KEY (tag, time, time_us)) %(fixes_partitioned)s;
    CREATE TABLE zone_events (id BIGSERIAL PRIMARY KEY, time DOUBLE PRECISION NOT NULL,
                              time_us BIGINT NOT NULL, kind TEXT NOT NULL, zone TEXT NOT NULL,
                              tag BIGINT NOT NULL, x DOUBLE PRECISION, y DOUBLE PRECISION);
    CREATE INDEX zone_events_by_time ON zone_events (time);
    CREATE TABLE tag_status (time DOUBLE PRECISION NOT NULL, tag BIGINT NOT NULL,
                             state TEXT NOT NULL);
    CREATE INDEX tag_status_by_tag ON tag_status (tag, time);
    CREATE TABLE layouts (time DOUBLE PRECISION NOT NULL, record TEXT NOT NULL);
    """,
]
PARTITIONED = "PARTITION BY RANGE (time)"
# A hypertable's time is an integer or a timestamp: the chunks are by the whole second
# of the stored time (a day of seconds each), through a function of the column.
HYPERTABLE = """
    CREATE OR REPLACE FUNCTION vk_rtls_whole_second(double precision) RETURNS bigint
        LANGUAGE SQL IMMUTABLE AS 'SELECT floor($1)::bigint';
    SELECT create_hypertable('fixes', 'time', chunk_time_interval => 86400,
                             time_partitioning_func => 'vk_rtls_whole_second')
"""


def _driver():
    try:
        import psycopg
    except ImportError:
        raise InputError("a postgresql:// store needs psycopg: pip install 'vk-rtls[postgresql]'")
    return psycopg


def _nan(value):
    return math.nan if value is None else value


def _real(value):
    """NaN as NULL: what SQLite does with it, and what the readers turn back into NaN."""
    return None if value != value else value


def partition_day(t):
    """The first second (Unix, UTC) of the day of time t."""
    return int(t // DAY_S) * DAY_S


class PostgresBackend(object):
    def __init__(self, url, user, host, port, dbname):
        self.url = url
        self.params = {"user": user, "host": host, "port": port, "dbname": dbname,
                       "connect_timeout": 5, "application_name": "vk-rtls"}
        password = os.environ.get("VK_RTLS_PG_PASSWORD")
        if password:
            self.params["password"] = password
        self.db = None
        self._sources = {}
        self._days = set()
        self.partitioned = True

    def _connect(self):
        psycopg = _driver()
        # Autocommit: each write is the explicit transaction of db.transaction(), and a
        # read leaves none open (a transaction begun by a read would hold every later write).
        self.db = psycopg.connect(autocommit=True,
                                  **{k: v for k, v in self.params.items() if v is not None})
        return self.db

    def open(self, create):
        psycopg = _driver()
        where = "store %s" % self.url
        try:
            self._connect()
            version = self._version(where, create)
            if create:
                self._migrate(version)
            else:
                self._check_layout()
            self._load_names()
        except psycopg.Error as exc:
            self.close()
            raise InputError("%s: %s" % (where, _one_line(exc)))
        except InputError:
            self.close()
            raise
        return self

    def _version(self, where, create):
        db = self.db
        found = None
        if db.execute("SELECT to_regclass('schema_version')").fetchone()[0] is not None:
            found = db.execute("SELECT version FROM schema_version").fetchone()[0]
        elif db.execute("SELECT to_regclass('fixes')").fetchone()[0] is not None:
            raise InputError("%s is a database of another program" % where)
        return checked_version(where, found, create)

    def _migrate(self, version):
        db = self.db
        hypertable = version == 0 and self._timescaledb()
        steps = list(MIGRATIONS)
        steps[0] = steps[0] % {"fixes_partitioned": "" if hypertable else PARTITIONED} + \
            (HYPERTABLE if hypertable else "")
        migrate(version, steps, db.transaction, db.execute)
        self._check_layout()
        if self.partitioned:
            # Today's and tomorrow's partitions, so that the first batches find them.
            now = time.time()
            with db.transaction():
                self._partitions([now, now + DAY_S])

    def _timescaledb(self):
        """Whether TimescaleDB can keep the fixes: installed on the server, and made an
        extension of this database (it may take more rights than the user has)."""
        db = self.db
        if db.execute("SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb'"
                      ).fetchone() is None:
            return False
        try:
            db.execute("CREATE EXTENSION IF NOT EXISTS timescaledb")
        except _driver().Error as exc:
            log.warning("store %s: TimescaleDB is installed but cannot be used (%s); the "
                        "fixes are partitioned by day", self.url, _one_line(exc))
            return False
        return True

    def _check_layout(self):
        """How the fixes table of this store is kept: partitioned by day, or not (a
        hypertable, whose chunks TimescaleDB makes)."""
        self.partitioned = self.db.execute(
            "SELECT count(*) FROM pg_partitioned_table WHERE partrelid = 'fixes'::regclass"
        ).fetchone()[0] == 1

    def _load_names(self):
        self._sources = dict(self.db.execute("SELECT name, id FROM sources"))

    def close(self):
        if self.db is not None:
            try:
                self.db.close()
            finally:
                self.db = None

    # -- writing (the writer's thread)

    def _partitions(self, times):
        for day in sorted(set(partition_day(t) for t in times) - self._days):
            name = "fixes_%s" % time.strftime("%Y%m%d", time.gmtime(day))
            self.db.execute("CREATE TABLE IF NOT EXISTS %s PARTITION OF fixes "
                            "FOR VALUES FROM (%d) TO (%d)" % (name, day, day + DAY_S))
            self._days.add(day)

    def _source_id(self, name):
        number = self._sources.get(name)
        if number is None:
            number = self.db.execute(
                "INSERT INTO sources (name) VALUES (%s) ON CONFLICT (name) "
                "DO UPDATE SET name = EXCLUDED.name RETURNING id", (name,)).fetchone()[0]
            self._sources[name] = number
        return number

    def write(self, batch):
        psycopg = _driver()
        try:
            if self.db is None or self.db.closed:
                self._connect()
                self._load_names()
                self._days = set()
            try:
                with self.db.transaction():
                    self._write_rows(batch)
            except psycopg.Error:
                self._sources = {}
                self._days = set()
                if self.db.closed or self.db.broken:
                    self.close()
                else:
                    self._load_names()
                raise
        except psycopg.Error as exc:
            self.close()
            raise StoreError(_one_line(exc))

    def _write_rows(self, batch):
        db = self.db
        if batch.fixes and self.partitioned:
            self._partitions(t + DAY_S for t, _, _ in batch.fixes[-1:])
            self._partitions(t for t, _, _ in batch.fixes)
        if batch.fixes:
            rows = [(f.tag, t, f.time_us, _real(f.x), _real(f.y), _real(f.z),
                     _real(f.quality), f.anchors, f.used, self._source_id(s))
                    for t, f, s in batch.fixes]
            db.execute("CREATE TEMPORARY TABLE IF NOT EXISTS new_fixes "
                       "(LIKE fixes) ON COMMIT DELETE ROWS")
            with db.cursor().copy("COPY new_fixes (%s) FROM STDIN" % FIX_COLUMNS) as copy:
                for row in rows:
                    copy.write_row(row)
            db.execute("INSERT INTO fixes SELECT * FROM new_fixes ON CONFLICT DO NOTHING")
            db.execute("INSERT INTO tags SELECT DISTINCT tag FROM new_fixes "
                       "ON CONFLICT DO NOTHING")
        cursor = db.cursor()
        for table, rows in other_rows(batch, _real):
            if rows:
                cursor.executemany("INSERT INTO %s VALUES (%s)" % (
                    table, ", ".join(["%s"] * len(rows[0]))), rows)

    # -- reading

    def _source_names(self):
        return dict(self.db.execute("SELECT id, name FROM sources"))

    def _read(self, query, args=()):
        # Binary results: numbers come as they are stored, not as text to parse (a fifth
        # less time for one tag's hour).
        return self.db.cursor(binary=True).execute(query, args).fetchall()

    def tags(self):
        return [row[0] for row in self._read("SELECT tag FROM tags ORDER BY tag")]

    def fixes(self, tag, t0, t1, limit=None):
        names = self._source_names()
        rows = self._read("SELECT %s FROM fixes WHERE tag = %%s AND time >= %%s AND time < %%s "
                          "ORDER BY time LIMIT %%s" % FIX_COLUMNS, (tag, t0, t1, limit))
        return stored_fixes(rows, names)

    def last_fix(self, tag, t):
        rows = self._read("SELECT %s FROM fixes WHERE tag = %%s AND time <= %%s "
                          "ORDER BY time DESC, time_us DESC LIMIT 1" % FIX_COLUMNS, (tag, t))
        return stored_fixes(rows, self._source_names())[0] if rows else None

    def last_fixes(self, t):
        # One round trip: for each tag, one step down its (tag, time) key (in the day
        # partitions from t's down, the first that has one of its fixes).
        rows = self._read("SELECT f.* FROM tags CROSS JOIN LATERAL (SELECT %s FROM fixes "
                          "WHERE fixes.tag = tags.tag AND time <= %%s "
                          "ORDER BY time DESC, time_us DESC LIMIT 1) AS f ORDER BY f.tag"
                          % FIX_COLUMNS, (t,))
        return stored_fixes(rows, self._source_names())

    def zone_events(self, t0, t1, limit=None):
        rows = self._read("SELECT time, time_us, kind, zone, tag, x, y FROM zone_events "
                          "WHERE time >= %s AND time < %s ORDER BY time, id LIMIT %s",
                          (t0, t1, limit))
        return [StoredEvent(t, zones.Event(kind, zone, tag, time_us / 1e6, _nan(x), _nan(y),
                                           int(round(t * 1e6))))
                for t, time_us, kind, zone, tag, x, y in rows]

    def last_layout(self, t):
        rows = self._read("SELECT record FROM layouts WHERE time <= %s "
                          "ORDER BY time DESC LIMIT 1", (t,))
        return json.loads(rows[0][0]) if rows else None


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
