"""The SQLite backend of the history store (the interface is vk_rtls.store's).

One file, in WAL mode (the queries read while serve writes), synchronous=NORMAL (a
transaction is on disk at the next checkpoint; one lost by a power cut is a fraction
of a second, the store is never corrupted).  The file carries APPLICATION_ID, so a
SQLite file of another program is told from ours, and a schema_version table whose
one row is the version of the schema; MIGRATIONS[v] takes version v to v + 1.

Tags are stored as integers and sources by number (the sources table).  The fixes
lie in the order of (tag, time) (a table without rowid): one tag's hour is a run of
neighbouring pages, not a page per fix, and a fix is stored once, without an index
beside it.  A fix the same as one stored (tag, wall-clock time and gateway time) is
kept once.
"""

import contextlib
import json
import math
import os
import sqlite3

from .. import zones
from ..errors import InputError
from . import StoredEvent, StoreError, checked_version, migrate, other_rows, stored_fixes

APPLICATION_ID = 0x564B5254        # "VKRT"
WRITER_CACHE_KIB = 64 << 10

MIGRATIONS = [
    # 0 -> 1: the first schema
    """
    CREATE TABLE schema_version (version INTEGER NOT NULL);
    INSERT INTO schema_version VALUES (0);
    CREATE TABLE sources (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
    CREATE TABLE tags (tag INTEGER PRIMARY KEY);
    CREATE TABLE fixes (tag INTEGER NOT NULL, time REAL NOT NULL, time_us INTEGER NOT NULL,
                        x REAL, y REAL, z REAL, quality REAL, anchors INTEGER NOT NULL,
                        used INTEGER NOT NULL, source INTEGER NOT NULL,
                        PRIMARY KEY (tag, time, time_us)) WITHOUT ROWID;
    CREATE TABLE zone_events (time REAL NOT NULL, time_us INTEGER NOT NULL, kind TEXT NOT NULL,
                              zone TEXT NOT NULL, tag INTEGER NOT NULL, x REAL, y REAL);
    CREATE INDEX zone_events_by_time ON zone_events (time);
    CREATE TABLE tag_status (time REAL NOT NULL, tag INTEGER NOT NULL, state TEXT NOT NULL);
    CREATE INDEX tag_status_by_tag ON tag_status (tag, time);
    CREATE TABLE layouts (time REAL NOT NULL, record TEXT NOT NULL);
    PRAGMA application_id = %d
    """ % APPLICATION_ID,
]


def _limit(limit):
    """SQLite's LIMIT of an optional limit: -1 is none."""
    return -1 if limit is None else limit


def _nan(value):
    return math.nan if value is None else value


class SqliteBackend(object):
    def __init__(self, path):
        self.path = path
        self.db = None
        self._sources = {}

    def open(self, create):
        where = "store %s" % self.path
        if not create and not os.path.exists(self.path):
            raise InputError("%s: no such file" % where)
        try:
            # The writer's thread takes the connection over from the one that opened it.
            self.db = sqlite3.connect(self.path, isolation_level=None,
                                      check_same_thread=False)
            version = self._version(where, create)
            if create:
                self.db.execute("PRAGMA journal_mode=WAL")
                self.db.execute("PRAGMA synchronous=NORMAL")
                # Every tag's fixes are written at a place of their own in the table: a
                # leaf page each, which the cache keeps for the next batch (default 2 MiB).
                self.db.execute("PRAGMA cache_size=-%d" % WRITER_CACHE_KIB)
                self._migrate(version)
            self._sources = dict(self.db.execute("SELECT name, id FROM sources"))
        except sqlite3.DatabaseError as exc:
            self.close()
            raise InputError("%s is not a vk-rtls store (%s)" % (where, exc))
        except InputError:
            self.close()
            raise
        return self

    def _version(self, where, create):
        """The file's schema version: 0 for a new, empty file."""
        db = self.db
        app = db.execute("PRAGMA application_id").fetchone()[0]
        tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        if app == 0 and tables == 0:
            found = None
        elif app != APPLICATION_ID:
            raise InputError("%s is a SQLite file of another program" % where)
        else:
            found = db.execute("SELECT version FROM schema_version").fetchone()[0]
        return checked_version(where, found, create)

    def _migrate(self, version):
        migrate(version, MIGRATIONS, lambda: self._transaction("BEGIN IMMEDIATE"),
                self.db.execute)

    @contextlib.contextmanager
    def _transaction(self, begin="BEGIN"):
        db = self.db
        db.execute(begin)
        try:
            yield db
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    # -- writing (the writer's thread)

    def _source_id(self, name):
        number = self._sources.get(name)
        if number is None:
            number = self.db.execute("INSERT INTO sources (name) VALUES (?)", (name,)).lastrowid
            self._sources[name] = number
        return number

    def write(self, batch):
        try:
            try:
                with self._transaction():
                    self._write_rows(batch)
            except BaseException:
                self._sources = dict(self.db.execute("SELECT name, id FROM sources"))
                raise
        except sqlite3.Error as exc:
            raise StoreError(str(exc))

    def _write_rows(self, batch):
        db = self.db
        source_id = self._source_id
        if batch.fixes:
            db.executemany(
                "INSERT OR IGNORE INTO fixes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                [(f.tag, t, f.time_us, f.x, f.y, f.z, f.quality, f.anchors, f.used,
                  source_id(s)) for t, f, s in batch.fixes])
            db.executemany("INSERT OR IGNORE INTO tags VALUES (?)",
                           [(tag,) for tag in set(f.tag for _, f, _ in batch.fixes)])
        for table, rows in other_rows(batch):
            if rows:
                db.executemany("INSERT INTO %s VALUES (%s)" % (
                    table, ", ".join(["?"] * len(rows[0]))), rows)

    # -- reading

    def _source_names(self):
        return dict(self.db.execute("SELECT id, name FROM sources"))

    def tags(self):
        return [row[0] for row in self.db.execute("SELECT tag FROM tags ORDER BY tag")]

    def fixes(self, tag, t0, t1, limit=None):
        names = self._source_names()
        rows = self.db.execute("SELECT * FROM fixes WHERE tag = ? AND time >= ? AND time < ? "
                               "ORDER BY time LIMIT ?", (tag, t0, t1, _limit(limit)))
        return stored_fixes(rows, names)

    def last_fix(self, tag, t):
        row = self.db.execute("SELECT * FROM fixes WHERE tag = ? AND time <= ? "
                              "ORDER BY time DESC, time_us DESC LIMIT 1", (tag, t)).fetchone()
        return stored_fixes([row], self._source_names())[0] if row else None

    def last_fixes(self, t):
        # Each tag's latest time is one step down its (tag, time) key; two fixes of a
        # tag at that time (a gateway clock that jumped) come highest time_us first.
        # CROSS JOIN keeps the tags outside: left to itself SQLite scans every fix and
        # asks the subquery for each (a hundred times slower).
        rows = self.db.execute(
            "SELECT f.* FROM tags AS t CROSS JOIN fixes AS f WHERE f.tag = t.tag AND f.time = "
            "(SELECT max(time) FROM fixes WHERE tag = t.tag AND time <= ?) "
            "ORDER BY f.tag, f.time_us DESC", (t,)).fetchall()
        firsts = [row for k, row in enumerate(rows) if k == 0 or rows[k - 1][0] != row[0]]
        return stored_fixes(firsts, self._source_names())

    def zone_events(self, t0, t1, limit=None):
        rows = self.db.execute("SELECT * FROM zone_events WHERE time >= ? AND time < ? "
                               "ORDER BY time, rowid LIMIT ?", (t0, t1, _limit(limit)))
        return [StoredEvent(t, zones.Event(kind, zone, tag, time_us / 1e6, _nan(x), _nan(y),
                                           int(round(t * 1e6))))
                for t, time_us, kind, zone, tag, x, y in rows]

    def last_layout(self, t):
        row = self.db.execute("SELECT record FROM layouts WHERE time <= ? "
                              "ORDER BY time DESC LIMIT 1", (t,)).fetchone()
        return json.loads(row[0]) if row else None
