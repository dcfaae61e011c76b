"""The range filter (--filter range, vk_rtls/range_filter.py) against the motion filter on
a fast tag among blocked paths; its speed rule and quality at a low rate are in
test_toolkit_quality.py, its command-line option in test_toolkit_cli.py."""

import math

import pytest

from vk_rtls import evaluate, pipeline, scene as scenes, simulate

# A 3.5 m/s tag (a forklift's pace) with right-angle turns and a hairpin, 15% of its ranges
# non-line-of-sight and a fifth of its paths blocked for 3 s spells, up to 3 m longer.
FAST_TAG = {"addr": "0x1A2D", "speed": 3.5,
            "path": [[3.0, 3.0], [27.0, 3.0], [27.0, 10.0], [12.0, 10.0], [12.0, 17.0],
                     [27.0, 17.0], [27.0, 19.0], [3.0, 19.0]]}


def errors_and_within(packets, anchors, tag, filter):
    _, fixes, _ = pipeline.track([packets], anchors, pipeline.TrackingOptions(filter=filter))
    errors = [math.hypot(f.x - tag.position(f.time_s)[0], f.y - tag.position(f.time_s)[1])
              for f in fixes]
    within = sum(e <= f.quality for e, f in zip(errors, fixes)) / len(fixes)
    return sorted(errors), within


@pytest.mark.parametrize("seed", [1, 4])
def test_range_filter_beats_the_motion_filter_on_a_fast_tag_among_blocked_paths(seed):
    obj = dict(scenes.DEFAULT_SCENE, tags=[FAST_TAG], outliers=0.15, blockage=0.2,
               blockage_s=3.0, blockage_max=3.0, duration_s=60.0, seed=seed)
    scene = scenes.Scene(obj)
    packets = list(simulate.packets(scene))
    anchors = pipeline.Anchors(scene.anchors, surveyed=False)
    kalman, _ = errors_and_within(packets, anchors, scene.tags[0], "kalman")
    ranged, within = errors_and_within(packets, anchors, scene.tags[0], "range")
    assert len(ranged) == len(kalman)
    assert evaluate.percentile(ranged, 0.95) < evaluate.percentile(kalman, 0.95)
    assert 0.9 <= within <= 0.99
