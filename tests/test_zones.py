"""Zones: the polygons, the hysteresis of their borders, the enter and exit events, and
the zones file's errors."""

import json
import math
from types import SimpleNamespace

import pytest

from support import run_coroutine
from vk_rtls import zones as zoning
from vk_rtls.live import sinks, zone_events
from vk_rtls.pipeline import Fix
from vk_rtls.errors import InputError

SQUARE = [[10.0, 10.0], [20.0, 10.0], [20.0, 20.0], [10.0, 20.0]]
# An L: the notch at the top right (x > 15 and y > 15) is outside.
ELL = [[0.0, 0.0], [20.0, 0.0], [20.0, 15.0], [15.0, 15.0], [15.0, 20.0], [0.0, 20.0]]


def make(polygons, hysteresis=0.3):
    obj = {"hysteresis_m": hysteresis,
           "zones": [{"name": name, "polygon": points} for name, points in polygons]}
    return zoning.parse_zones(obj, "test")


@pytest.mark.parametrize("points, x, y, inside", [
    (SQUARE, 15.0, 15.0, True),
    (SQUARE, 9.9, 15.0, False),
    (SQUARE, 15.0, 20.1, False),
    (ELL, 5.0, 5.0, True),
    (ELL, 18.0, 18.0, False),          # in the notch: inside the box, outside the L
    (ELL, 17.0, 12.0, True),
    (ELL, 12.0, 18.0, True),
])
def test_even_odd_inside(points, x, y, inside):
    assert make([("z", points)]).zones[0].contains(x, y) is inside


@pytest.mark.parametrize("points, x, y, distance", [
    (SQUARE, 15.0, 15.0, 5.0),
    (SQUARE, 9.0, 15.0, 1.0),
    (SQUARE, 23.0, 24.0, 5.0),         # nearest to a corner
    (ELL, 16.0, 16.0, 1.0),            # in the notch, one metre from the inner corner
])
def test_border_distance(points, x, y, distance):
    assert make([("z", points)]).zones[0].border_distance(x, y) == pytest.approx(distance)


def walk(tracker, path, tag=0x1A2B):
    """(kind, zone) of every event along a path of (x, y), one fix a second."""
    events = []
    for t, (x, y) in enumerate(path):
        events += [(e.kind, e.zone) for e in tracker.update(tag, x, y, float(t))]
    return events


@pytest.mark.parametrize("xs, events", [
    # straight through: one enter, one exit
    ([5, 12, 15, 18, 25], [("enter", "a"), ("exit", "a")]),
    # scattered across the left border (x = 10) within the band: nothing
    ([9.8, 10.2, 9.9, 10.25, 9.75, 10.1], []),
    # in, then scattered across the border: stays in until clearly out
    ([15, 10.2, 9.8, 10.1, 9.75, 10.2, 9.0], [("enter", "a"), ("exit", "a")]),
    # first fix deep inside enters at once
    ([15], [("enter", "a")]),
    # just past the band counts, exactly on its edge too
    ([9.0, 10.3], [("enter", "a")]),
])
def test_hysteresis_along_a_line(xs, events):
    tracker = zoning.ZoneTracker(make([("a", SQUARE)]))
    assert walk(tracker, [(x, 15.0) for x in xs]) == events


def test_no_hysteresis_follows_every_crossing():
    tracker = zoning.ZoneTracker(make([("a", SQUARE)], hysteresis=0.0))
    assert walk(tracker, [(9.9, 15), (10.1, 15), (9.9, 15)]) == [("enter", "a"), ("exit", "a")]


def test_walking_from_one_zone_into_the_next_leaves_first():
    left = [[0, 0], [10, 0], [10, 10], [0, 10]]
    right = [[10, 0], [20, 0], [20, 10], [10, 10]]
    tracker = zoning.ZoneTracker(make([("right", right), ("left", left)], hysteresis=0.0))
    assert walk(tracker, [(5, 5), (15, 5)]) == [("enter", "left"), ("exit", "left"),
                                                ("enter", "right")]


def test_overlapping_zones_each_on_its_own():
    tracker = zoning.ZoneTracker(make([("big", [[0, 0], [30, 0], [30, 30], [0, 30]]),
                                       ("small", SQUARE)]))
    assert walk(tracker, [(5, 15), (15, 15), (25, 15)]) == \
        [("enter", "big"), ("enter", "small"), ("exit", "small")]
    assert tracker.zones_of(0x1A2B) == ["big"]


def test_tags_are_tracked_apart_and_a_lost_fix_changes_nothing():
    tracker = zoning.ZoneTracker(make([("a", SQUARE)]))
    assert [e.kind for e in tracker.update(1, 15.0, 15.0, 0.0)] == ["enter"]
    assert tracker.update(2, 5.0, 5.0, 0.0) == []
    assert tracker.update(1, math.nan, 15.0, 1.0) == []
    assert tracker.zones_of(1) == ["a"] and tracker.zones_of(2) == []
    event = tracker.update(1, 30.0004, 15.0, 2.5, 1798758449123999)[0]
    assert sinks.event_record(event) == {"event": "exit", "zone": "a", "tag": "0x0001",
                                         "name": None, "kind": None,
                                         "time": "2026-12-31T23:07:29.123Z", "time_s": 2.5,
                                         "x_m": 30.0, "y_m": 15.0}


def test_units_scale_polygons_and_hysteresis(tmp_path):
    path = tmp_path / "zones.json"
    path.write_text(json.dumps({"unit": "cm", "hysteresis_m": 50,
                                "zones": [{"name": "Dock", "polygon": [[0, 0], [100, 0],
                                                                       [0, 100]]}]}))
    loaded = zoning.load_zones(str(path))
    assert loaded.zones[0].points == [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    assert loaded.hysteresis_m == 0.5


@pytest.mark.parametrize("obj, words", [
    ({}, "has no 'zones'"),
    ({"zones": {}}, "list of at most"),
    ({"zones": [{"name": "a"}]}, "needs a 'name' and a 'polygon'"),
    ({"zones": [{"name": "a", "polygon": [[0, 0], [1, 1]]}]}, "3 to"),
    ({"zones": [{"name": "a", "polygon": [[0, 0], [1, 1], [2, "x"]]}]}, "not a finite number"),
    ({"zones": [{"name": "a", "polygon": [[0, 0], [1, 1], [2, 2]]}]}, "no area"),
    ({"zones": [{"name": "a/b", "polygon": SQUARE}]}, "MQTT topic"),
    # what a broker refuses in a topic: it would drop the connection at the first event
    ({"zones": [{"name": "a\x85", "polygon": SQUARE}]}, "the control character U+0085"),
    ({"zones": [{"name": "a\x1f", "polygon": SQUARE}]}, "the control character U+001F"),
    ({"zones": [{"name": "a\ufffe", "polygon": SQUARE}]}, "the noncharacter U+FFFE"),
    ({"zones": [{"name": "a\ufdd0", "polygon": SQUARE}]}, "the noncharacter U+FDD0"),
    ({"zones": [{"name": "a\U0010FFFF", "polygon": SQUARE}]}, "the noncharacter U+10FFFF"),
    ({"zones": [{"name": "a\udc80", "polygon": SQUARE}]}, "U+DC80, which is not UTF-8"),
    ({"zones": [{"name": "a+", "polygon": SQUARE}]}, "a wildcard"),
    ({"zones": [{"name": "", "polygon": SQUARE}]}, "1 to 64 characters"),
    ({"zones": [{"name": "a", "polygon": SQUARE}, {"name": "a", "polygon": ELL}]},
     "share one name"),
    ({"hysteresis_m": -1, "zones": [{"name": "a", "polygon": SQUARE}]}, "not be negative"),
    ({"unit": "ft", "zones": [{"name": "a", "polygon": SQUARE}]}, "unit"),
])
def test_bad_zones_say_what_is_wrong(obj, words):
    with pytest.raises(InputError) as info:
        zoning.parse_zones(obj, "zones file z.json")
    assert words in str(info.value) and "z.json" in str(info.value)


@pytest.mark.parametrize("name", ["Lager S\u00fcd", "\u5009\u5eab", "\U0001F69A dock",
                                  "a\u00a0b", "\ufffd"])
def test_names_beyond_ascii_that_a_broker_takes(name):
    assert make([(name, SQUARE)]).zones[0].name == name


def test_a_scene_file_carries_zones(tmp_path):
    from vk_rtls import scene as scenes
    obj = dict(scenes.DEFAULT_SCENE, zones=[{"name": "Dock", "polygon": SQUARE}])
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(obj))
    scene = scenes.Scene.load(str(path))         # the scene reads as before
    assert [z.name for z in zoning.load_zones(str(path)).zones] == ["Dock"]
    # written back (as next to a capture), in metres whatever the file's unit
    obj = dict(obj, unit="cm", hysteresis_m=50, zones=[{"name": "Dock", "polygon": SQUARE}])
    path.write_text(json.dumps(dict(obj, anchors=[dict(a, x=a["x"] * 100, y=a["y"] * 100)
                                                  for a in obj["anchors"]])))
    scene = scenes.Scene.load(str(path))
    again = tmp_path / "again.json"
    scene.save(str(again))
    zones = zoning.load_zones(str(again))
    assert zones.hysteresis_m == 0.5
    assert zones.zones[0].points == [(x * 0.01, y * 0.01) for x, y in SQUARE]


@pytest.mark.parametrize("points, crossing", [
    (SQUARE, None),
    (ELL, None),
    ([[0, 0], [4, 0], [0, 4], [2, 6]], (1, 3)),           # a bow: the last edge crosses
    ([[0, 0], [4, 0], [4, 4], [2, 0], [0, 4]], (0, 2)),   # a corner on another edge
])
def test_a_polygon_that_crosses_itself_is_found(points, crossing):
    assert zoning.crossing(zoning.Zone("z", points)) == crossing


class Collected(sinks.Sink):
    name = "collected"

    def __init__(self):
        self.events = []

    def zone_event(self, event):
        self.events.append((event.kind, event.zone, event.x))


def test_replaced_zones_keep_a_tag_in_those_that_stay_and_let_it_leave_the_others():
    watcher = zone_events.ZoneEvents(make([("A", SQUARE), ("B", SQUARE)]))
    seen = Collected()
    run_coroutine(watcher.start(SimpleNamespace(sinks=[seen, watcher])))
    watcher.fix(Fix(1.0, 7, 15.0, 15.0, 4, 0.0, 0.1, None, 1000000, None), "s")
    watcher.replace(make([("B", SQUARE), ("C", SQUARE)]))
    watcher.fix(Fix(2.0, 7, 15.5, 15.0, 4, 0.0, 0.1, None, 2000000, None), "s")
    assert seen.events == [("enter", "A", 15.0), ("enter", "B", 15.0), ("exit", "A", 15.0),
                           ("enter", "C", 15.5)]
