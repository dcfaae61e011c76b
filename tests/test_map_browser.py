"""The live map in a real browser: a simulated gateway feeds serve --http --zones --mqtt,
and a headless Chromium shows the page.

The site fixture runs one walk for the first tests (a tag that walks through a zone
once, two that stay out of it); the restart test comes last, as it stops that serve.
Set VK_RTLS_SCREENSHOT=FILE.png to keep the screenshot of demo --live (docs/live.png
is made so).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from live_support import (Mosquitto, Serve, Subscriber, listening_port, no_traceback, push,
                          wait_until)
from map_support import CANVAS_AT, CANVAS_INK, READ_PAGE, FeedClient, start_browser
from support import REPO_DIR, run_python, subprocess_env
from test_serve import walk  # noqa: F401  (the capture fixture)
from vk_rtls import scene as scenes

pytest.importorskip("websockets")

WALKER = "0x1B01"
SCENE = dict(
    scenes.DEFAULT_SCENE, duration_s=8.0, outliers=0.0,
    tags=[{"addr": WALKER, "speed": 2.0, "path": [[4.0, 4.0], [26.0, 4.0]]},
          {"addr": "0x1B02", "speed": 0.5, "path": [[5.0, 15.0], [7.0, 15.0], [7.0, 17.0]]},
          {"addr": "0x1B03", "speed": 0.3, "path": [[25.0, 15.0], [27.0, 16.0]]}],
    # the scene carries its zones: the walker crosses Gate once, nobody goes to Store
    zones=[{"name": "Gate", "polygon": [[10.0, 2.0], [14.0, 2.0], [14.0, 6.0], [10.0, 6.0]]},
           {"name": "Store", "polygon": [[18.0, 12.0], [23.0, 12.0], [20.0, 18.0]]}])


def port_in_log(serve, words):
    serve.wait_for_log(words)
    return int(serve.stderr().split(words)[1].split()[0].split("/")[0])


def page(browser):
    return browser.execute_script(READ_PAGE)


@pytest.fixture(scope="module")
def browser():
    driver = start_browser()
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def site(tmp_path_factory, browser):
    folder = tmp_path_factory.mktemp("site")
    scene = str(folder / "scene.json")
    with open(scene, "w") as f:
        json.dump(SCENE, f)
    broker = Mosquitto(str(folder)).start()
    subscriber = Subscriber(broker.port, "site/#")
    gateway = subprocess.Popen(
        [sys.executable, "-m", "vk_rtls", "simulate", "--scene", scene, "--serve",
         "listen://127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, env=subprocess_env(), cwd=REPO_DIR)
    serve = None
    try:
        line = gateway.stdout.readline()
        assert line.startswith("gateway: listening on 127.0.0.1:"), line
        gateway_port = int(line.rsplit(":", 1)[1])
        # the map's server first, so the browser and the feed client see the whole walk
        serve = Serve(["tcp://127.0.0.1:%d" % gateway_port,
                       "--http", "127.0.0.1:0", "--zones", scene, "--mqtt",
                       "mqtt://127.0.0.1:%d/site" % broker.port, "--stats-interval", "1",
                       # the walk's tags stay active (in colour) while the tests look
                       "--tag-timeout", "3600"])
        http_port = port_in_log(serve, "live map at http://127.0.0.1:")
        feed = FeedClient(http_port)
        browser.get("http://127.0.0.1:%d/" % http_port)
        assert gateway.wait(30) == 0, gateway.stderr.read()
        # the whole walk is on the feed once its last tag packet's fix is
        wait_until(lambda: len(set(f["tag"] for f in feed.fixes())) == 3 and
                   "end" in feed_state(serve), 15, "the walk's fixes")
        wait_for_the_last_batch(feed, serve)
        yield {"serve": serve, "feed": feed, "port": http_port, "subscriber": subscriber,
               "folder": str(folder), "scene": scene}
        feed.close()
    finally:
        gateway.kill()
        gateway.wait()
        if serve is not None:
            serve.close()
        subscriber.close()
        broker.stop()


def wait_for_the_last_batch(feed, serve, quiet_s=0.6, timeout=10.0):
    """Until the feed has as many fixes as the JSON lines, and both stay so for quiet_s."""
    deadline = time.monotonic() + timeout
    since = None
    while time.monotonic() < deadline:
        lines = [r for r in serve.json_fixes() if "event" not in r]
        if lines and len(feed.fixes()) == len(lines):
            since = since or time.monotonic()
            if time.monotonic() - since >= quiet_s:
                return
        else:
            since = None
        time.sleep(0.05)
    raise AssertionError("the feed never had every fix of the JSON lines")


def feed_state(serve):
    """'end' once serve's log says the gateway went away (every packet was read)."""
    return "end" if "closed the connection" in serve.stderr() else ""


def latest_fixes(fixes):
    latest = {}
    for f in fixes:
        latest[f["tag"]] = f
    return latest


def test_table_shows_every_tag_at_its_latest_fix(site, browser):
    latest = latest_fixes(site["feed"].fixes())
    want = sorted([tag, "%.2f" % f["x_m"], "%.2f" % f["y_m"]] for tag, f in latest.items())
    wait_until(lambda: sorted(r[:3] for r in page(browser)["rows"]) == want, 5,
               "the table to show the latest fixes: %s" % want)
    rows = dict((r[0], r) for r in page(browser)["rows"])
    assert set(rows) == set(t["addr"] for t in SCENE["tags"])
    assert rows[WALKER][5] == "" and page(browser)["status"] == "live"


def test_a_walk_through_a_zone_is_one_enter_and_one_exit_everywhere(site, browser):
    wait_until(lambda: len(page(browser)["events"]) >= 2, 5, "the events on the page")
    assert page(browser)["events"] == [["exit", "Gate", WALKER], ["enter", "Gate", WALKER]]
    lines = [r for r in site["serve"].json_lines() if "event" in r]
    assert [(r["event"], r["zone"], r["tag"]) for r in lines] == \
        [("enter", "Gate", WALKER), ("exit", "Gate", WALKER)]
    subscriber = site["subscriber"]
    wait_until(lambda: len(subscriber.payloads("site/zones/")) >= 2, 5, "the MQTT events")
    assert set(t for t, _, _, _ in subscriber.messages if "/zones/" in t) == \
        {"site/zones/Gate/events"}
    assert [json.loads(p) for p in subscriber.payloads("site/zones/")] == lines
    # the walker enters past the border's band and leaves past it on the other side
    enter, leave = lines
    assert 10.3 <= enter["x_m"] < 11.0 and 14.3 <= leave["x_m"] < 15.0


def coloured(rgb):
    return max(rgb) - min(rgb) > 60          # a tag's hue, not the grey of the grid


def test_the_canvas_is_drawn(site, browser):
    ink = browser.execute_script(CANVAS_INK)
    # grid, anchors, two zones, three tags with trails: far from a blank canvas
    assert ink["ink"] > 0.02 and ink["colours"] > 20, ink
    # the walk is over: what is drawn stays where the last fixes are
    wait_until(lambda: all(coloured(rgb) for rgb in
                           browser.execute_script(CANVAS_AT)["tags"].values()), 5,
               "every tag drawn at its latest fix")
    drawn = browser.execute_script(CANVAS_AT)
    assert sorted(drawn["tags"]) == sorted(t["addr"] for t in SCENE["tags"])
    assert len(drawn["anchors"]) == 8 and all(max(rgb) < 120 for rgb in drawn["anchors"])
    assert all(rgb != [255, 255, 255] and rgb[2] > rgb[0] for rgb in drawn["zones"].values())


def test_each_anchor_is_labelled_with_its_estimated_range_bias(site, browser):
    """The labels follow the service's stats, as PREFIX/stats carries them."""
    subscriber = site["subscriber"]
    wait_until(lambda: subscriber.payloads("site/stats"), 5, "the stats")
    biases = json.loads(subscriber.payloads("site/stats")[-1])["anchors_bias"]
    assert sorted(biases) == sorted(a["addr"] for a in SCENE["anchors"])
    want = ["%s %+.1f cm" % (addr, 100 * biases[addr]) for addr in sorted(biases)]
    wait_until(lambda: sorted(browser.execute_script(
        "return state.anchors.map(anchorLabel);")) == want, 5, "the labels: %s" % want)


# A fix with a quality radius, handed to the page as the feed would, at an empty spot.
QUALITY_FIX = """handle({type: "fixes", fixes: [{time_s: 1.0, tag: "0x1BFF", x_m: 20.0, y_m: 7.0,
    z_m: 0.0, quality: %s, anchors: 8, source: "test"}]});"""
PIXEL_AT = """const [px, py] = toScreen(arguments[0], arguments[1]);
return Array.from(document.getElementById('map').getContext('2d')
    .getImageData(Math.round(px), Math.round(py), 1, 1).data.slice(0, 3));"""


def test_a_fix_with_a_quality_radius_gets_its_circle(site, browser):
    """The circle is drawn at the radius the fix gives, in metres; none without one."""
    browser.execute_script(QUALITY_FIX % "null")
    wait_until(lambda: coloured(browser.execute_script(PIXEL_AT, 20.0, 7.0)), 5, "the tag")
    assert browser.execute_script(PIXEL_AT, 21.2, 7.0) == [255, 255, 255]
    browser.execute_script(QUALITY_FIX % "1.5")
    wait_until(lambda: browser.execute_script(PIXEL_AT, 21.2, 7.0) != [255, 255, 255], 5,
               "the circle 1.2 m from the tag")
    assert browser.execute_script(PIXEL_AT, 21.8, 7.0) == [255, 255, 255]
    # a centimetre, a fraction of a pixel at this scale: a ring a few pixels out shows
    browser.execute_script(QUALITY_FIX % "0.01")
    wait_until(lambda: browser.execute_script(PIXEL_AT, 21.2, 7.0) == [255, 255, 255], 5,
               "the big circle gone")
    pixel_m = 1.0 / browser.execute_script("return view.scale")
    assert pixel_m > 0.02
    assert browser.execute_script(PIXEL_AT, 20.0 + 7 * pixel_m, 7.0) != [255, 255, 255]
    assert browser.execute_script(PIXEL_AT, 20.0 + 14 * pixel_m, 7.0) == [255, 255, 255]
    wait_until(lambda: "0.010" in [r[3] for r in page(browser)["rows"]], 5, "the radius")


def test_the_header_counts_the_fixes_as_they_come(site, browser):
    """The stats come every --stats-interval; the fixes since move the header's count on."""
    counts = browser.execute_script(
        'handle({type: "stats", stats: {fixes: 100, anchors: 8, uptime_s: 10.0}});' +
        QUALITY_FIX % "0.05" + QUALITY_FIX % "0.05" +
        "return document.getElementById('counts').textContent;")
    assert counts.startswith("102 fixes, 8 anchors"), counts


def test_the_stats_follow_the_fixes_they_count(site):
    """Every fix that a stats message counts came on the feed before it."""
    seen, counted = 0, []
    for m in site["feed"].messages:
        if m["type"] == "fixes":
            seen += len(m["fixes"])
        elif m["type"] == "stats":
            counted.append((m["stats"]["fixes"], seen))
    assert len(counted) >= 3 and all(fixes == seen for fixes, seen in counted), counted


ZONE_EVENT = """handle({type: "zone", event: "%s", zone: "Gate", tag: "0x1BFE", time_s: 2.0,
    x_m: 12.0, y_m: 4.0, source: "test"});"""


def test_the_table_leaves_a_zone_with_the_event_list(site, browser):
    """When the event list says a tag left a zone, its row says so too, at once."""
    browser.execute_script(QUALITY_FIX.replace("0x1BFF", "0x1BFE") % "0.05" +
                           ZONE_EVENT % "enter")
    wait_until(lambda: ["0x1BFE", "Gate"] in [[r[0], r[5]] for r in page(browser)["rows"]],
               5, "the tag in the zone")
    shown = browser.execute_script(ZONE_EVENT % "exit" + READ_PAGE)
    assert shown["events"][0] == ["exit", "Gate", "0x1BFE"]
    assert [r[5] for r in shown["rows"] if r[0] == "0x1BFE"] == [""], shown["rows"]


def test_the_page_survives_a_server_restart(site, browser, tmp_path):
    """serve stops: the page says the feed is gone; serve comes back on the same port
    with a capture of the scene: the page shows the feed again."""
    assert site["serve"].stop() == 0
    wait_until(lambda: page(browser)["status"] == "down", 10, "the page to see the feed gone")
    assert "reconnecting" in page(browser)["status_text"]
    capture = str(tmp_path / "again.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "--scene", site["scene"], "-o", capture,
                       "--truth", str(tmp_path / "truth.json"), "--duration", "2"])
    assert proc.returncode == 0, proc.stderr
    # played slowly, so that serve outlives the page's longest wait between two tries
    again = Serve(["file:" + capture, "--speed", "0.2", "--http", "127.0.0.1:%d" % site["port"],
                   "--zones", site["scene"], "--no-json"])
    try:
        again.wait_for_log("live map at")
        wait_until(lambda: page(browser)["status"] == "live", 15, "the page to reconnect")
        # the new feed's fixes, whose times start again near the scene's beginning
        wait_until(lambda: len(page(browser)["rows"]) == 3, 15, "the tags again")
        assert again.wait(30) == 0
        assert no_traceback(again.stderr()) and "map client" in again.stderr()
    finally:
        again.close()


LOST_ROWS = """return [...document.querySelectorAll('#tags tbody tr.lost')]
    .map(tr => tr.children[0].textContent);"""
LOST_GREY = [0x9e, 0x9e, 0x9e]


def test_a_silent_tag_is_greyed_until_its_next_fix(browser, walk):
    """A gateway sends half of the walk and falls silent past --tag-timeout: the tag's
    row and its mark on the map turn grey; the rest of the walk brings back its colour."""
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--no-json",
                   "--tag-timeout", "1"])
    try:
        gateway = listening_port(serve)
        browser.get("http://127.0.0.1:%d/" % port_in_log(serve, "live map at http://127.0.0.1:"))
        wait_until(lambda: page(browser)["status"] == "live", 10, "the page's feed")
        half = len(walk["packets"]) // 2
        push(gateway, b"".join(walk["packets"][:half]))
        wait_until(lambda: browser.execute_script(LOST_ROWS) == ["0x1A2B"], 10, "a grey row")
        wait_until(lambda: browser.execute_script(CANVAS_AT)["tags"] == {"0x1A2B": LOST_GREY},
                   5, "the tag drawn in grey")
        push(gateway, b"".join(walk["packets"][half:]))
        wait_until(lambda: browser.execute_script(LOST_ROWS) == [], 10, "the row in colour")
        wait_until(lambda: coloured(browser.execute_script(CANVAS_AT)["tags"]["0x1A2B"]), 5,
                   "the tag drawn in its colour")
        assert serve.stop() == 0
    finally:
        serve.close()


def test_demo_live_shows_the_map(browser, tmp_path):
    """demo --live prints the page's address; the page fills with the demo's tags, their
    trails and zones (the README's screenshot)."""
    demo = subprocess.Popen([sys.executable, "-m", "vk_rtls", "demo", "--live", "--http",
                             "127.0.0.1:0", "--quiet"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True,
                            env=subprocess_env(), cwd=REPO_DIR)
    try:
        line = demo.stdout.readline()
        assert "the live map is at http://127.0.0.1:" in line, line + demo.stderr.read()
        url = line.split(" is at ")[1].split()[0]
        browser.get(url)
        wait_until(lambda: len(page(browser)["rows"]) == 6, 15, "the demo's six tags")
        # some seconds of walk, for trails on the screenshot
        wait_until(lambda: len(page(browser)["events"]) >= 5, 30, "zone events")
        time.sleep(1.0)              # the table follows the events within half a second
        ink = browser.execute_script(CANVAS_INK)
        assert ink["ink"] > 0.02 and ink["colours"] > 20, ink
        shot = str(tmp_path / "live.png")
        assert browser.save_screenshot(shot)
        if os.environ.get("VK_RTLS_SCREENSHOT"):
            shutil.copyfile(shot, os.environ["VK_RTLS_SCREENSHOT"])
        demo.send_signal(signal.SIGINT)
        assert demo.wait(20) == 0
        err = demo.stderr.read()
        assert no_traceback(err) and "serve: " in err, err
    finally:
        demo.kill()
        demo.wait()
