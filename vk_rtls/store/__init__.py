"""The history store of `vk-rtls serve --store URL` and `vk-rtls history STORE`.

A store keeps every fix, zone event, tag status change and anchor layout that serve
makes.  It is a backend (one class per database) behind one interface, written by one
thread (vk_rtls.store.writer) and read by the queries (vk_rtls.history):

    backend = open_backend(url)     the URL parsed here, in one place
    backend.open(create)            connect; with create (serve), make the schema
                                    or migrate it to SCHEMA_VERSION; without (the
                                    queries), only read a store of a version we know.
                                    A file that is no store of ours is an InputError
                                    of one line.
    backend.write(batch)            one transaction: a Batch; an OSError or the
                                    backend's own error (StoreError) when the
                                    database cannot take it
    backend.fixes(tag, t0, t1[, limit])
                                    the fixes of a tag, t0 <= time < t1, in time
                                    order, as StoredFix (the first limit of them)
    backend.tags()                  the addresses of the tags ever stored
    backend.last_fix(tag, t)        the tag's last StoredFix at or before t, or None
    backend.last_fixes(t)           every tag's last StoredFix at or before t (a tag
                                    without one is left out), in the order of the
                                    tags: one query, what last_fix gives tag by tag
    backend.zone_events(t0, t1[, limit])
                                    the zone events, in time order (StoredEvent)
    backend.last_layout(t)          the anchors record (sinks.anchors_record) in
                                    force at t, or None
    backend.close()

Times are the wall clock in Unix seconds (the "time" of each row: the fix's or the
event's own stamp, vk_rtls.live.sinks.wall_us, else the host's clock when the row was
accepted); time_us is the gateway's own clock, as in the fixes of serve.
"""

import collections
import json
import math
import urllib.parse

from .. import pipeline
from ..errors import InputError

SCHEMA_VERSION = 1

StoredFix = collections.namedtuple("StoredFix", "time fix source")
StoredFix.__doc__ = """A fix as stored: the wall-clock time (Unix seconds) it was made at,
the vk_rtls.pipeline.Fix and the name of its SOURCE."""



def stored_fixes(rows, names, nan=math.nan, _fix=pipeline.Fix, _stored=StoredFix):
    """StoredFix of each row of a backend's fixes table, in its column order (tag, time,
    time_us, x, y, z, quality, anchors, used, source id); names: source id -> name.  One
    comprehension: this runs for every fix read."""
    return [_stored(t, _fix(time_us / 1e6, tag, nan if x is None else x,
                            nan if y is None else y, anchors, nan if z is None else z,
                            nan if quality is None else quality, used, time_us,
                            int(round(t * 1e6))),
                    names.get(source, "?"))
            for tag, t, time_us, x, y, z, quality, anchors, used, source in rows]


StoredEvent = collections.namedtuple("StoredEvent", "time event")
StoredEvent.__doc__ = """A zone event as stored: wall-clock time and the vk_rtls.zones.Event."""


def checked_version(where, found, create):
    """The schema version to migrate from, of a store whose schema_version table holds
    found (None: the store is empty); InputError where this vk-rtls cannot use it: newer
    than it knows, or (to read, without create) empty or older."""
    if found is None:
        if not create:
            raise InputError("%s is empty: serve --store has not written it" % where)
        return 0
    if found > SCHEMA_VERSION:
        raise InputError("%s has schema version %d, newer than this vk-rtls knows (%d)"
                         % (where, found, SCHEMA_VERSION))
    if found < SCHEMA_VERSION and not create:
        raise InputError("%s has schema version %d: serve --store migrates it to %d"
                         % (where, found, SCHEMA_VERSION))
    return found


def migrate(version, migrations, transaction, execute):
    """Take a store from version to SCHEMA_VERSION: migrations[v] (SQL statements, split
    at ";") takes version v to v + 1, in one transaction (transaction() is a context
    manager of the backend's) that also sets schema_version."""
    assert len(migrations) == SCHEMA_VERSION
    for step in range(version, SCHEMA_VERSION):
        with transaction():
            for statement in migrations[step].split(";"):
                if statement.strip():
                    execute(statement)
            execute("UPDATE schema_version SET version = %d" % (step + 1))


def other_rows(batch, real=float):
    """(table and its columns, rows) of what a batch holds besides its fixes, the same
    on every backend; real(x) is a coordinate as the backend stores it (NaN or NULL)."""
    return [
        ("zone_events (time, time_us, kind, zone, tag, x, y)",
         [(t, int(round(e.time_s * 1e6)), e.kind, e.zone, e.tag, real(e.x), real(e.y))
          for t, e in batch.events]),
        ("tag_status (time, tag, state)", batch.statuses),
        ("layouts (time, record)", [(t, json.dumps(r)) for t, r in batch.layouts])]


class StoreError(Exception):
    """The database did not take a write (the backends turn their own errors into it)."""


class Batch(object):
    """Rows for one transaction: (time, fix, source) per fix, (time, event) per zone
    event, (time, tag, state) per tag status change, (time, record) per anchor layout."""

    __slots__ = ("fixes", "events", "statuses", "layouts")

    def __init__(self):
        self.fixes = []
        self.events = []
        self.statuses = []
        self.layouts = []

    def __len__(self):
        return len(self.fixes) + len(self.events) + len(self.statuses) + len(self.layouts)


POSTGRES_FORM = "postgresql://USER@HOST[:PORT]/DB"


def postgres_backend(url):
    """The backend of postgresql://USER@HOST[:PORT]/DB.  A password in it is refused: a
    command line is seen by every user of the machine (VK_RTLS_PG_PASSWORD or PGPASSFILE
    give it)."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is not None:
        raise InputError("store URL: no password in it (anyone on this machine can read a "
                         "command line); set VK_RTLS_PG_PASSWORD or PGPASSFILE")
    try:
        port = parts.port
    except ValueError:
        port = None
        parts = None
    dbname = parts and urllib.parse.unquote(parts.path.lstrip("/"))
    if not parts or not parts.username or not parts.hostname or not dbname or "/" in dbname \
            or parts.query or parts.fragment:
        raise InputError("store %s: expected %s" % (url, POSTGRES_FORM))
    from . import postgresql
    return postgresql.PostgresBackend(url, urllib.parse.unquote(parts.username),
                                      parts.hostname, port, dbname)


def open_backend(url):
    """The backend a store URL names: sqlite:PATH (a bare PATH is SQLite too) or
    postgresql://USER@HOST[:PORT]/DB."""
    scheme, sep, rest = url.partition(":")
    if sep and scheme == "sqlite":
        path = rest
    elif sep and scheme in ("postgresql", "postgres"):
        return postgres_backend(url)
    elif sep and len(scheme) > 1 and "/" not in scheme:
        raise InputError("store %r: expected sqlite:PATH or %s" % (url, POSTGRES_FORM))
    else:
        path = url
    if not path:
        raise InputError("store %r: expected sqlite:PATH or %s" % (url, POSTGRES_FORM))
    from . import sqlite
    return sqlite.SqliteBackend(path)
