"""The history part of the REST API, GET /api/v1/history/... of a serve with --store:
what the store holds, in pages, for the map's time bar and other programs.

    range                    {"from", "to": the first and last stored fix's time or
                             null, "tags": [every tag stored]}
    fixes?from=T&to=T&tag=ADDR&limit=N
                             {"fixes": [FIX, ...], "next": the link of the next page
                             or null}: the fixes (of one tag, or all) with from <=
                             time < to, in time order, at most limit (default
                             DEFAULT_LIMIT, at most MAX_LIMIT) a page
    zone_events?from=T&to=T&limit=N
                             {"events": [EVENT, ...], "next": ...}, the same way
    at?time=T                {"fixes": [FIX, ...]}: each tag's last fix at or before T
    anchors?at=T             the anchor layout in force at T, or null

T is Unix seconds (1798700000.25) or a TIME of `vk-rtls history` (ISO 8601, -1h,
now); to defaults to now.  FIX and EVENT are the objects of serve's JSON lines; a
page's fixes end before the next page's from (vk_rtls.store.pages).  A bad parameter
is a 400 with one line.

The store is read by one thread of its own, on a connection of its own (the writer's
is the writer's): the event loop only hands it the request and writes the answer.  At
most MAX_WAITING requests wait for it (the one being read among them); more are a 503
with Retry-After, refused and counted as kind "history" (websocket_server), and so is
a store that cannot be read now (the next request opens it again).  A request whose
client goes while it waits (its future cancelled) gives up its place unread.
"""

import asyncio
import concurrent.futures
import http
import json
import logging
import math
import sqlite3
import sys
import threading
import time
import urllib.parse

from .. import history, scene as scenes, wire
from ..errors import InputError
from ..store import StoreError, open_backend, pages
from . import plain_http, sinks

log = logging.getLogger("vk_rtls.serve")

PATH = "/api/v1/history/"
DEFAULT_LIMIT = 1000
MAX_LIMIT = 10000
MAX_WAITING = 8
RETRY_AFTER_S = 1
JSON = "application/json"

PARAMETERS = {"range": (), "fixes": ("from", "to", "tag", "limit"),
              "zone_events": ("from", "to", "limit"), "at": ("time",), "anchors": ("at",)}


def bad(why):
    return plain_http.plain(http.HTTPStatus.BAD_REQUEST, why)


def read_faults():
    """The errors of a store that cannot be read now (the database's own among them)."""
    faults = (InputError, StoreError, OSError, sqlite3.Error)
    psycopg = sys.modules.get("psycopg")
    return faults + ((psycopg.Error,) if psycopg is not None else ())


def parse_time(text, name, now):
    """Unix seconds of a parameter: a number, or a TIME of vk-rtls history."""
    try:
        value = float(text)
    except ValueError:
        try:
            value = history.parse_time(text, now)
        except InputError:
            value = None
    if value is None or not math.isfinite(value):
        raise InputError("%s: expected Unix seconds, ISO 8601 (2026-12-31T03:15:00Z) or "
                         "-1h, now; not %s" % (name, json.dumps(text[:40])))
    return value


def parse_limit(text):
    if not text.isdigit() or not 1 <= int(text) <= MAX_LIMIT:
        raise InputError("limit: expected 1 to %d, not %s" % (MAX_LIMIT, json.dumps(text[:40])))
    return int(text)


class Query(object):
    """The checked parameters of one request."""

    def __init__(self, kind, query, now):
        try:
            pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, errors="strict")
        except (UnicodeDecodeError, ValueError):
            raise InputError("the query is not UTF-8")
        given = dict(pairs)
        allowed = PARAMETERS[kind]
        for name, _ in pairs:
            if name not in allowed:
                raise InputError("unknown parameter %s (%s takes %s)" % (
                    json.dumps(name[:40]), kind, ", ".join(allowed) or "none"))
        if len(given) < len(pairs):
            raise InputError("a parameter given twice")
        self.kind = kind
        self.limit = parse_limit(given["limit"]) if "limit" in given else DEFAULT_LIMIT
        self.tag = scenes.parse_addr(given["tag"], "tag") if "tag" in given else None
        for name in ("time", "at") + ("from",) * (kind in ("fixes", "zone_events")):
            if name in allowed and name not in given:
                raise InputError("%s is missing" % name)
        self.at = parse_time(given.get("time", given.get("at", "now")),
                             "time" if kind == "at" else "at", now)
        self.t0 = parse_time(given["from"], "from", now) if "from" in given else None
        self.t1 = parse_time(given["to"], "to", now) if "to" in given else now
        if self.t0 is not None and not self.t1 > self.t0:
            raise InputError("to (%r) is not after from (%r)" % (self.t1, self.t0))

    def next_link(self, next_t):
        if next_t is None:
            return None
        query = [("from", repr(next_t)), ("to", repr(self.t1)), ("limit", str(self.limit))]
        if self.tag is not None:
            query.append(("tag", wire.format_addr(self.tag)))
        return PATH + self.kind + "?" + urllib.parse.urlencode(query)


class HistoryApi(object):
    """Answers of the history paths, from the store at url; tags: the site's tag list
    (the names and kinds in the fixes)."""

    def __init__(self, url, tags):
        self.url = url
        self.tags = tags
        self._reader = concurrent.futures.ThreadPoolExecutor(1)
        self._backend = None            # the reader thread's own
        self._waiting = 0
        self._lock = threading.Lock()
        self._failing = False

    @property
    def waiting(self):
        """The requests that wait for the reader now."""
        return self._waiting

    def answer(self, kind, query, refuse):
        """(status, content type, bytes), or an asyncio future of them for a read;
        refuse(kind, message, *args) counts and logs a request refused as too many."""
        if kind not in PARAMETERS:
            return plain_http.plain(http.HTTPStatus.NOT_FOUND, "no such resource")
        try:
            checked = Query(kind, query, time.time())
        except InputError as exc:
            return bad(str(exc))
        with self._lock:
            busy = self._waiting >= MAX_WAITING
            if not busy:
                self._waiting += 1
        if busy:
            refuse("history", "refused a history request: %d wait for the store already",
                   MAX_WAITING)
            return plain_http.plain(http.HTTPStatus.SERVICE_UNAVAILABLE,
                                    "the history is busy: ask again") + (
                [("Retry-After", str(RETRY_AFTER_S))], )
        # The place is given back when the read is done or cancelled before it began
        # (then _read never runs).
        read = self._reader.submit(self._read, checked)
        read.add_done_callback(self._leave)
        return asyncio.wrap_future(read)

    def _leave(self, read):
        with self._lock:
            self._waiting -= 1

    # -- on the reader's thread

    def _read(self, query):
        try:
            if self._backend is None:
                self._backend = open_backend(self.url).open(create=False)
            answer = getattr(self, "_" + query.kind)(self._backend, query)
            if self._failing:
                log.info("history API: the store %s is read again", self.url)
                self._failing = False
            return http.HTTPStatus.OK, JSON, answer.encode("utf-8")
        except read_faults() as exc:
            self._close()
            why = " ".join(str(exc).split()) or type(exc).__name__
            if not self._failing:
                log.warning("history API: cannot read the store: %s", why)
                self._failing = True
            return plain_http.plain(http.HTTPStatus.SERVICE_UNAVAILABLE,
                                    "cannot read the store: %s" % why)

    def _close(self):
        backend, self._backend = self._backend, None
        if backend is not None:
            try:
                backend.close()
            except read_faults():
                pass

    def _fix_texts(self, stored):
        return "[" + ", ".join(sinks.fix_json(s.fix, s.source, self.tags) for s in stored) + "]"

    def _range(self, backend, query):
        tags = backend.tags()
        span = pages.stored_span(backend, tags)
        return json.dumps({"from": span[0] if span else None, "to": span[1] if span else None,
                           "tags": [wire.format_addr(t) for t in tags]})

    def _fixes(self, backend, query):
        tags = backend.tags() if query.tag is None else [query.tag]
        stored, next_t = pages.fixes_page(backend, tags, query.t0, query.t1, query.limit)
        return '{"fixes": %s, "next": %s}' % (self._fix_texts(stored),
                                              json.dumps(query.next_link(next_t)))

    def _zone_events(self, backend, query):
        events, next_t = pages.events_page(backend, query.t0, query.t1, query.limit)
        return json.dumps({"events": [sinks.event_record(s.event, self.tags) for s in events],
                           "next": query.next_link(next_t)})

    def _at(self, backend, query):
        return '{"fixes": %s}' % self._fix_texts(backend.last_fixes(query.at))

    def _anchors(self, backend, query):
        return json.dumps(backend.last_layout(query.at))
