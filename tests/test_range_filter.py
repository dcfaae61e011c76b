"""The range filter (the default, vk_rtls/range_filter.py) against the motion filter on a
fast tag among blocked paths, and its quality at a manoeuvre; its speed rule and quality
after gaps and turns at a low rate are in test_toolkit_quality.py, its command-line option
in test_toolkit_cli.py."""

import math

import pytest

from vk_rtls import evaluate, pipeline, range_filter, scene as scenes, simulate, solve

from support import corners_passed

# A 3.5 m/s tag (a forklift's pace) with right-angle turns and a hairpin, 15% of its ranges
# non-line-of-sight and a fifth of its paths blocked for 3 s spells, up to 3 m longer.
FAST_TAG = {"addr": "0x1A2D", "speed": 3.5,
            "path": [[3.0, 3.0], [27.0, 3.0], [27.0, 10.0], [12.0, 10.0], [12.0, 17.0],
                     [27.0, 17.0], [27.0, 19.0], [3.0, 19.0]]}


def errors_and_fixes(packets, anchors, tag, filter):
    _, fixes, _ = pipeline.track([packets], anchors, pipeline.TrackingOptions(filter=filter))
    errors = [math.hypot(f.x - tag.position(f.time_s)[0], f.y - tag.position(f.time_s)[1])
              for f in fixes]
    return errors, fixes


def share_within(errors, fixes):
    return sum(e <= f.quality for e, f in zip(errors, fixes)) / len(fixes)


@pytest.mark.parametrize("seed", [1, 4])
def test_range_filter_beats_the_motion_filter_on_a_fast_tag_among_blocked_paths(seed):
    obj = dict(scenes.DEFAULT_SCENE, tags=[FAST_TAG], outliers=0.15, blockage=0.2,
               blockage_s=3.0, blockage_max=3.0, duration_s=60.0, seed=seed)
    scene = scenes.Scene(obj)
    packets = list(simulate.packets(scene))
    anchors = pipeline.Anchors(scene.anchors, surveyed=False)
    tag = scene.tags[0]
    kalman, _ = errors_and_fixes(packets, anchors, tag, "kalman")
    ranged, fixes = errors_and_fixes(packets, anchors, tag, "range")
    assert len(ranged) == len(kalman)
    assert evaluate.percentile(sorted(ranged), 0.95) < evaluate.percentile(sorted(kalman), 0.95)
    assert 0.9 <= share_within(ranged, fixes) <= 0.99


# A walker and a runner turning at right angles, ranged ten times a second.
TURNING_TAGS = [dict(scenes.DEFAULT_SCENE["tags"][0]),
                dict(FAST_TAG, speed=3.0, addr="0x1A2C")]


@pytest.mark.parametrize("seed", [5, 10])
def test_a_turns_first_fixes_lie_within_their_quality(seed):
    # a turn's first packets pass the gate while the prediction is already off
    obj = dict(scenes.DEFAULT_SCENE, tags=TURNING_TAGS, duration_s=120.0, seed=seed)
    scene = scenes.Scene(obj)
    packets = list(simulate.packets(scene))
    anchors = pipeline.Anchors(scene.anchors, surveyed=False)
    _, fixes, _ = pipeline.track([packets], anchors, pipeline.TrackingOptions())
    tags = dict((t.addr, t) for t in scene.tags)
    corners = dict((t.addr, corners_passed(t, obj["duration_s"])) for t in scene.tags)
    turning, held = [], []
    for f in fixes:
        tx, ty = tags[f.tag].position(f.time_s)
        within = math.hypot(f.x - tx, f.y - ty) <= f.quality
        held.append(within)
        if any(0.0 <= f.time_s - c < 0.3 for c in corners[f.tag]):
            turning.append(within)
    assert len(turning) > 100
    assert sum(turning) / len(turning) >= 0.9
    assert 0.9 <= sum(held) / len(held) <= 0.99


ROOM = [(0.0, 0.0), (10.0, 0.0), (10.0, 10.0), (0.0, 10.0), (5.0, 12.0)]


def ranges_from(x, y):
    return [math.hypot(x - ax, y - ay) for ax, ay in ROOM]


def test_a_manoeuvres_estimate_is_no_surer_than_the_packets_own_fix():
    f = range_filter.RangeFilter()
    f.set_anchors(ROOM, 1.0)
    fix_cov = (0.01, 0.0, 0.01)           # a fix whose ranges disagree more than their noise
    still = ranges_from(5.0, 5.0)
    assert f.track(0x1A2B, 0.0, still) is None          # no track yet: a fix starts it
    f.update(0x1A2B, 0.0, still, 5.0, 5.0, *fix_cov)
    for k in range(1, 20):               # at rest: the filter grows surer than one fix
        assert f.track(0x1A2B, 0.1 * k, still) is not None
    # a jump of 40 cm in 0.1 s: the ranges contradict the track, the engine's fix is asked
    t, x, y = 2.0, 5.4, 5.0
    assert f.track(0x1A2B, t, ranges_from(x, y)) is None
    got = f.update(0x1A2B, t, ranges_from(x, y), x, y, *fix_cov)
    assert f.manoeuvres == 1
    assert math.hypot(got[0] - x, got[1] - y) < 0.05
    assert solve.quality_95(*got[2:]) >= solve.quality_95(*fix_cov)


@pytest.mark.parametrize("start_var, packets, extra", [
    (0.01, 20, 0.17),   # a settled track: its gate lets 17 cm through, one short step
    (0.25, 0, 0.6),     # a loose start: 60 cm gets through, the update moves far
])
def test_a_long_range_that_passes_the_gate_is_left_out_of_the_update(start_var, packets, extra):
    f = range_filter.RangeFilter()
    f.set_anchors(ROOM, 1.0)
    still = ranges_from(5.0, 5.0)
    f.track(0x1A2B, 0.0, still)
    f.update(0x1A2B, 0.0, still, 5.0, 5.0, start_var, 0.0, start_var)
    for k in range(1, packets + 1):
        assert f.track(0x1A2B, 0.1 * k, still) is not None
    blocked = still[:4] + [still[4] + extra]
    got = f.track(0x1A2B, 0.1 * (packets + 1), blocked)
    assert got[5] == 4                              # the long one left out
    assert math.hypot(got[0] - 5.0, got[1] - 5.0) < 0.01
