"""Playing the history back: the store's pages, GET /api/v1/history/... of serve (and a
flood of them while the store is locked), the map's time bar in a real headless
Chromium, and `vk-rtls history replay` on a real Mosquitto.

The store is made here, row by row: three tags walking for a minute, two at 2 Hz and one
at 1 Hz from the 22nd second, at the same instants (ties), one of them through the zone
Dock, after an anchor layout."""

import calendar
import json
import math
import select
import socket
import struct
import subprocess
import sys
import time

import pytest

from live_support import Mosquitto, Serve, Subscriber, no_traceback, wait_until
from support import REPO_DIR, subprocess_env
from test_history import make_fix, run
from test_map_feed import parse_answer, port_in_log
from test_rest import request
from test_rest_access import READ, token_file
from vk_rtls import zones
from vk_rtls.live import clock, history_api, sinks, websocket_server
from vk_rtls.store import Batch, open_backend, pages

T0 = 1798686000.0                 # 2026-12-31T03:00:00Z
TAGS = (0x2A01, 0x2A02, 0x2A03)
STEPS = 120                        # 2 Hz for a minute
LAYOUT = {"surveyed": False, "anchors": [
    {"addr": "0x0A0%d" % i, "x_m": x, "y_m": y, "z_m": 2.0}
    for i, (x, y) in enumerate([(0.0, 0.0), (30.0, 0.0), (30.0, 20.0), (0.0, 20.0)])]}
ENTER, EXIT = 20, 40               # the steps at which the first tag enters and leaves Dock
LATE = 44                          # the third tag's first step

rest_only = pytest.mark.skipif(websocket_server.LIBRARY_REFUSES_METHODS,
                               reason="the REST API needs websockets 13 or later")


def position(tag, step):
    k = TAGS.index(tag)
    return 2.0 + 0.2 * step, 4.0 + 6.0 * k + 0.5 * math.sin(step / 7.0)


def fill_store(path):
    backend = open_backend(path).open(True)
    batch = Batch()
    batch.layouts = [(T0 - 1.0, LAYOUT)]
    for step in range(STEPS):
        t = T0 + 0.5 * step
        for tag in TAGS if step % 2 == 0 and step >= LATE else TAGS[:2]:
            x, y = position(tag, step)
            batch.fixes.append((t, make_fix(0.5 * step, tag, x, y), "tcp://gw:4000"))
    for kind, step in ((zones.ENTER, ENTER), (zones.EXIT, EXIT)):
        x, y = position(TAGS[0], step)
        batch.events.append((T0 + 0.5 * step, zones.Event(kind, "Dock", TAGS[0], 0.5 * step,
                                                          x, y, int((T0 + 0.5 * step) * 1e6))))
    backend.write(batch)
    backend.close()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("history") / "h.db")
    fill_store(path)
    backend = open_backend(path).open(False)
    stored = sorted((s for tag in TAGS for s in backend.fixes(tag, 0, math.inf)),
                    key=lambda s: (s.time, s.fix.tag))
    backend.close()
    return {"path": path, "fixes": stored,
            "records": [json.loads(sinks.fix_json(s.fix, s.source)) for s in stored]}


# -- pages

@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def either_store(request, store):
    """The store's URL on each backend."""
    if request.param == "sqlite":
        return store["path"]
    url = request.getfixturevalue("postgres").new_database()
    fill_store(url)
    return url


@pytest.mark.parametrize("tags, limit", [(TAGS, 7), (TAGS, 3), (TAGS, 1), (TAGS[:1], 5),
                                         (TAGS, 1000)])
def test_pages_hold_every_fix_once_in_order_and_none_holds_more_than_its_limit(
        store, either_store, tags, limit):
    """A page never cuts an instant: a limit below the tags at one instant gives whole
    instants."""
    backend = open_backend(either_store).open(False)
    got, sizes, t = [], [], T0 - 10
    while t is not None:
        page, t = pages.fixes_page(backend, list(tags), t, T0 + 3600, limit)
        got += page
        sizes.append(len(page))
    backend.close()
    assert got == [s for s in store["fixes"] if s.fix.tag in tags]
    assert max(sizes[:-1] or [0]) <= max(limit, len(tags)) and min(sizes[:-1] or [1]) > 0


# -- the API

@pytest.fixture(scope="module")
def served(store, tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--no-json",
                   "--store", "sqlite:" + store["path"],
                   "--http-token-file", token_file(folder)])
    try:
        yield serve, port_in_log(serve, "live map at http://127.0.0.1:")
    finally:
        serve.close()


READER = {"Authorization": "Bearer " + READ}


def get(port, path, headers=READER):
    status, body = request(port, path.replace("/api/v1/", ""), headers=headers)
    return status, body.decode("utf-8")


def follow(port, path):
    """Every item of a paged list, and the sizes of its pages."""
    items, sizes = [], []
    while path is not None:
        status, body = get(port, path)
        assert status == 200, body
        page = json.loads(body)
        found = page.get("fixes", page.get("events"))
        items += found
        sizes.append(len(found))
        path = page["next"]
    return items, sizes


@rest_only
def test_the_api_pages_the_stored_fixes_and_events_in_order(store, served):
    serve, port = served
    everything = "from=%r&to=%r" % (T0, T0 + 3600)
    fixes, sizes = follow(port, "history/fixes?%s&limit=7" % everything)
    assert fixes == store["records"] and max(sizes) <= 7
    one, _ = follow(port, "history/fixes?%s&tag=0x2A02" % everything)
    assert one == [r for r in store["records"] if r["tag"] == "0x2A02"]
    events, _ = follow(port, "history/zone_events?%s&limit=1" % everything)
    assert [(e["event"], e["zone"], e["tag"], e["time"]) for e in events] == [
        ("enter", "Dock", "0x2A01", clock.iso_time(int((T0 + 0.5 * ENTER) * 1e6))),
        ("exit", "Dock", "0x2A01", clock.iso_time(int((T0 + 0.5 * EXIT) * 1e6)))]
    status, body = get(port, "history/range")
    assert json.loads(body) == {"from": T0, "to": T0 + 0.5 * (STEPS - 1),
                                "tags": ["0x2A01", "0x2A02", "0x2A03"]}
    at = json.loads(get(port, "history/at?time=2026-12-31T03:00:10.2Z")[1])["fixes"]
    assert at == [r for r in store["records"] if r["time"] == "2026-12-31T03:00:10.000Z"]
    assert json.loads(get(port, "history/anchors?at=%r" % T0)[1]) == LAYOUT
    assert get(port, "history/anchors?at=%r" % (T0 - 2))[1] == "null"
    assert get(port, "history/range", headers={})[0] == 401


BAD = [
    # the query of history/fixes (or another path), the start of its one line
    ("", "from is missing"),
    ("from=yesterday", "from: expected Unix seconds"),
    ("from=nan", "from: expected Unix seconds"),
    ("from=10&to=5", "to (5.0) is not after from (10.0)"),
    ("from=-1h&limit=0", "limit: expected 1 to %d" % history_api.MAX_LIMIT),
    ("from=-1h&limit=%d" % (history_api.MAX_LIMIT + 1), "limit: expected 1 to"),
    ("from=-1h&tag=0x10000", "tag: address 65536 is not a 16-bit number"),
    ("from=-1h&color=red", 'unknown parameter "color" (fixes takes from, to, tag, limit)'),
    ("from=-1h&from=-2h", "a parameter given twice"),
    ("from=%ff", "the query is not UTF-8"),
    ("at:", "time is missing"),
]


@rest_only
@pytest.mark.parametrize("query, why", BAD)
def test_a_bad_parameter_is_a_400_of_one_line(served, query, why):
    serve, port = served
    path = "history/at" if query == "at:" else "history/fixes?" + query
    status, body = get(port, path)
    assert (status, body.count("\n")) == (400, 1) and body.startswith(why), body


@rest_only
def test_without_a_store_there_is_no_history(tmp_path):
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--no-json"])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        assert get(port, "history/range") == (404, "this serve keeps no history (give it "
                                                    "--store)\n")
    finally:
        serve.close()


# -- a flood of requests

def sent(port, path):
    """A connection that has asked for path and waits for the answer."""
    s = socket.create_connection(("127.0.0.1", port), 20)
    s.sendall(("GET /api/v1/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
               % (path, port)).encode())
    return s


def answer_of(s):
    with s:
        data = b"".join(iter(lambda: s.recv(65536), b""))
    return parse_answer(data)


def reset(s):
    """Go without a word: the server sees the connection reset."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


@rest_only
def test_a_flood_of_history_requests_is_refused_beyond_those_that_wait(store, postgres):
    """Another session holds the store's tables, so the reader waits on the first request:
    the requests beyond MAX_WAITING are refused at once (503, Retry-After, counted), those
    whose client goes give up their place unread, the rest are answered in full when the
    lock goes, and no place stays taken."""
    url = postgres.new_database()
    fill_store(url)
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--no-json",
                   "--store", url])
    locker = postgres.connect(url)
    extra, gone = 5, 3
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")

        def counts():
            return json.loads(get(port, "stats")[1])["sinks"]["http"]
        path = "history/fixes?from=%r&to=%r&tag=0x2A01&limit=%%d" % (T0, T0 + 3600)
        with locker.transaction():
            locker.execute("LOCK TABLE tags, fixes, zone_events IN ACCESS EXCLUSIVE MODE")
            first = sent(port, path % 1)
            asked = {first: 1}
            wait_until(lambda: counts()["history_waiting"] == 1, 10, "the first read")
            flood = [sent(port, path % n)
                     for n in range(2, history_api.MAX_WAITING + extra + 1)]
            asked.update((s, n) for n, s in enumerate(flood, 2))
            wait_until(lambda: counts()["refused_history"] == extra, 10, "the refusals",
                       lambda: str(counts()))
            refused = select.select(flood, [], [], 0)[0]
            assert len(refused) == extra
            for s in refused:
                status, head, body = answer_of(s)
                assert (status, body) == (503, b"the history is busy: ask again\n")
                assert "Retry-After: 1" in head.split("\r\n"), head
            waiting = [s for s in flood if s not in refused]
            for s in waiting[:gone]:
                reset(s)
            wait_until(lambda: counts()["history_waiting"] == history_api.MAX_WAITING - gone,
                       10, "the places of the clients gone", lambda: str(counts()))
        ours = [r for r in store["records"] if r["tag"] == "0x2A01"]
        for s in [first] + waiting[gone:]:
            status, _, body = answer_of(s)
            assert status == 200 and json.loads(body.decode())["fixes"] == ours[:asked[s]]
        wait_until(lambda: counts()["history_waiting"] == 0, 10, "the reader done")
        assert get(port, "history/range")[0] == 200 and counts()["refused_history"] == extra
        assert serve.stop() == 0
        err = serve.stderr()
        assert err.count("refused a history request") == 1 and no_traceback(err), err
    finally:
        locker.close()
        serve.close()


# -- the time bar

def last_shown(records, t0, t):
    """{tag: [x, y] as the table writes them} of each tag's last fix at or before t (on
    the page's millisecond clock), since t0."""
    shown = {}
    for r in records:
        if t0 <= iso_seconds(r["time"]) <= t:
            shown[r["tag"]] = ["%.2f" % r["x_m"], "%.2f" % r["y_m"]]
    return shown


def iso_seconds(text):
    whole, _, ms = text.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(ms) / 1000.0


TABLE = """return Object.fromEntries([...document.querySelectorAll('#tags tbody tr')].map(tr =>
    [tr.children[0].textContent, [tr.children[1].textContent, tr.children[2].textContent]]));"""
PLAYED = "return [Number(document.getElementById('tb-time').dataset.t), replay.waiting];"


@rest_only
def test_the_time_bar_plays_seeks_and_pauses_on_the_stored_positions(store, served):
    from map_support import CANVAS_AT, start_browser
    serve, port = served
    browser = start_browser()
    try:
        browser.get("http://127.0.0.1:%d/" % port)
        browser.execute_script("sessionStorage.setItem('vk-rtls-token', arguments[0]);"
                               "location.reload();", READ)
        wait_until(lambda: browser.execute_script(
            "return !document.getElementById('timebar').hidden && "
            "document.getElementById('tb-from').value !== '';"), 10, "the time bar")
        records = store["records"]

        def shown_at_pause():
            t, waiting = browser.execute_script(PLAYED)
            want = last_shown(records, T0, t)
            wait_until(lambda: browser.execute_script(TABLE) == want, 5,
                       "the table at %r: %s" % (t, want),
                       lambda: str(browser.execute_script(TABLE)))
            return t

        browser.execute_script("document.getElementById('tb-speed').value = '60';")
        browser.find_element("id", "tb-play").click()
        wait_until(lambda: browser.execute_script(PLAYED)[0] > T0 + 25, 10, "the replay")
        browser.find_element("id", "tb-play").click()            # pause
        paused = shown_at_pause()
        assert T0 + 25 < paused < T0 + 60
        assert browser.execute_script(PLAYED)[0] == paused       # a pause holds the clock
        events = browser.execute_script(
            "return [...document.querySelectorAll('#events li')].map(li => li.dataset.event);")
        assert events == ["exit", "enter"]
        # the canvas is drawn at its own pace, after the table
        coloured = lambda drawn: all(max(rgb) - min(rgb) > 60 for rgb in drawn["tags"].values())
        wait_until(lambda: coloured(browser.execute_script(CANVAS_AT)), 5, "the tags drawn",
                   lambda: str(browser.execute_script(CANVAS_AT)))
        drawn = browser.execute_script(CANVAS_AT)
        assert sorted(drawn["tags"]) == ["0x2A01", "0x2A02", "0x2A03"]
        assert coloured(drawn), drawn
        # seek to a quarter: where every tag was then, from history/at
        browser.execute_script("const s = document.getElementById('tb-seek'); s.value = '250';"
                               "s.dispatchEvent(new Event('change'));")
        wait_until(lambda: browser.execute_script(PLAYED) == [T0 + 15, False], 10,
                   "the seek")
        assert shown_at_pause() == T0 + 15
        assert browser.execute_script("return state.anchors.length") == 4
        browser.find_element("id", "tb-live").click()
        wait_until(lambda: browser.execute_script(
            "return document.getElementById('status').className") == "live", 10, "live again")
        assert browser.execute_script(TABLE) == {}
    finally:
        browser.quit()
    assert no_traceback(serve.stderr())


# -- replay on MQTT

@pytest.fixture
def broker(tmp_path):
    mosquitto = Mosquitto(str(tmp_path)).start()
    yield mosquitto
    mosquitto.stop()


def test_replay_publishes_the_stored_range_as_serve_did(store, broker):
    subscriber = Subscriber(broker.port, "site/#")
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "vk_rtls", "history", store["path"], "replay",
             "--from", "2026-12-31T03:00:05Z", "--to", "2026-12-31T03:00:30Z",
             "--mqtt", "mqtt://127.0.0.1:%d/site" % broker.port, "--speed", "50"],
            cwd=REPO_DIR, env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, timeout=60)
        assert proc.returncode == 0 and no_traceback(proc.stderr), proc.stderr
        want = [r for r in store["records"]
                if "2026-12-31T03:00:05" <= r["time"] < "2026-12-31T03:00:30"]
        wait_until(lambda: len(subscriber.fixes()) == len(want), 10, "the replayed fixes")
        assert subscriber.fixes() == want
        topics = [m[0] for m in subscriber.checked()]
        assert topics[0] == "site/status" and topics[1] == "site/anchors"
        assert [t for t in topics if "/position" in t] == [
            "site/tags/%s/position" % r["tag"] for r in want]
        # the enter at 03:00:10 comes after the fixes of that instant, before the next
        enter = topics.index("site/zones/Dock/events")
        assert [json.loads(p)["time"] for t, p, _, _ in subscriber.checked()[enter - 1:enter + 2]
                if "/position" in t] == ["2026-12-31T03:00:10.000Z", "2026-12-31T03:00:10.500Z"]
        assert json.loads(subscriber.payloads("site/anchors")[0]) == LAYOUT
        assert "replay: %d fixes and 2 zone events" % len(want) in proc.stderr
    finally:
        subscriber.close()


@pytest.mark.parametrize("args, fault", [
    (["%(missing)s", "replay", "--from", "-1h", "--mqtt", "mqtt://127.0.0.1:1/site"],
     "store %(missing)s: no such file"),
    (["%(store)s", "replay", "--from", "-1h", "--mqtt", "mqtt://127.0.0.1:1/site",
      "--speed", "0"], "argument --speed: not a speed from 0.001 to 1000: '0'"),
    (["%(store)s", "replay", "--from", "-1h", "--mqtt", "http://127.0.0.1/site"],
     "expected mqtt://"),
])
def test_replay_faults_are_one_line(store, tmp_path, capsys, args, fault):
    names = {"missing": str(tmp_path / "none.db"), "store": store["path"]}
    status, _, err = run(["history"] + [a % names for a in args], capsys)
    assert status == 2 and err.count("\n") == 1 and fault % names in err, err
