"""The anchor survey of a big site (anchors that do not all range each other) and known
anchor heights: the layout against the truth, the sites it refuses, and the full-pairs
survey left as vk_autopos and the refinement make it."""

import math
import random
import statistics

import pytest
import vk_autopos

from vk_rtls import cli, evaluate, layout, pipeline, scene as scenes, simulate, wire
from vk_rtls.errors import InputError

TAG = 0x1A2B


def big_hall_scene(reach=45.0, **settings):
    """A 60 x 40 m hall: 12 anchors on a 20 m grid at 4 to 8 m, one tag at 1 m walking its
    length; anchors further apart than `reach` never range each other."""
    anchors = []
    for k in range(12):
        row, col = divmod(k, 4)
        anchors.append({"addr": "0x%04X" % (0x0D00 + k), "x": 20.0 * col + (0.5 if row == 1
                                                                             else 0.0),
                        "y": 20.0 * row, "z": 4.0 + (k * 7) % 5})
    obj = dict(scenes.DEFAULT_SCENE, anchors=anchors, anchor_range_m=reach, duration_s=20.0,
               tags=[{"addr": "0x%04X" % TAG, "speed": 1.4, "height": 1.0,
                      "path": [[5.0, 5.0], [55.0, 5.0], [55.0, 35.0], [5.0, 35.0]]}])
    obj.update(settings)
    return scenes.Scene(obj)


def heights_of(scene):
    return dict((a[0], a[3]) for a in scene.anchors)


def survey_of(packets):
    """The Survey of the anchor frames among the packets."""
    tracker = pipeline.Tracker(survey_at_first_tag=False)
    for packet in packets:
        tracker.feed(packet)
    return tracker.survey


def mean_error(scene, anchors):
    errors = evaluate.Evaluation(scene, anchors, []).anchor_errors
    return sum(errors) / len(errors), max(errors)


@pytest.fixture(scope="module")
def big_hall():
    scene = big_hall_scene()
    return scene, list(simulate.packets(scene))


# -- the big hall ------------------------------------------------------------------------

def test_big_hall_surveys_and_tracks_with_the_anchors_heights(big_hall):
    scene, packets = big_hall
    options = pipeline.TrackingOptions(tag_height=1.0, anchor_heights=heights_of(scene))
    anchors, fixes, counts = pipeline.track([packets], options=options)
    assert len(survey_of(packets).pair_ranges()) <= 12 * 11 // 2 - 10   # a big site indeed
    assert anchors.addrs == sorted(heights_of(scene)) and anchors.weak == []
    assert anchors.z == [heights_of(scene)[a] for a in anchors.addrs]
    assert anchors.xy[0] == (0.0, 0.0) and abs(anchors.xy[1][1]) < 1e-6   # the survey's frame
    evaluation = evaluate.Evaluation(scene, anchors, fixes)
    assert statistics.mean(evaluation.anchor_errors) < 0.015
    assert max(evaluation.anchor_errors) < 0.04
    assert len(fixes) == counts.ranging == 200
    errors = evaluation.fix_errors
    assert evaluate.percentile(errors, 0.5) < 0.05 and evaluate.percentile(errors, 0.95) < 0.1


def test_big_hall_without_its_heights_is_worse(big_hall):
    scene, packets = big_hall
    survey = survey_of(packets)
    known = mean_error(scene, survey.solve(heights=heights_of(scene)))
    flat = mean_error(scene, survey.solve())
    bare = mean_error(scene, survey.solve(refine=False, heights=heights_of(scene)))
    assert known[0] < 0.015 and flat[0] > 3 * known[0]
    assert bare[0] < 0.05                        # trilateration alone is already close


def wide_hall(cols, rows, reach, seed):
    """A 100 x 60 m hall: cols x rows anchors on a grid jittered by up to a metre, at 4 to
    10 m; a forklift at 3.5 m/s along its aisles and a walker across it."""
    rng = random.Random(seed)
    anchors = [{"addr": "0x%04X" % (0x0E00 + k),
                "x": 100.0 * (k % cols) / (cols - 1) + rng.uniform(-1.0, 1.0),
                "y": 60.0 * (k // cols) / (rows - 1) + rng.uniform(-1.0, 1.0),
                "z": rng.uniform(4.0, 10.0)} for k in range(cols * rows)]
    tags = [{"addr": "0x1A2B", "speed": 3.5, "height": 2.2,
             "path": [[5, 5], [95, 5], [95, 20], [5, 20], [5, 40], [95, 40], [95, 55], [5, 55]]},
            {"addr": "0x1A2C", "speed": 1.4, "height": 1.2,
             "path": [[50, 10], [50, 50], [70, 50], [70, 10]]}]
    return scenes.Scene(dict(scenes.DEFAULT_SCENE, anchors=anchors, tags=tags, seed=seed,
                             anchor_range_m=reach, duration_s=10.0, dropout=0.1,
                             survey_outliers=0.05))


@pytest.mark.parametrize("cols, rows, reach, corners", [
    (6, 4, 30.0, (0x0E00, 0x0E05, 0x0E12, 0x0E17)),    # 20 m grid: 68 of 276 pairs
    (8, 5, 25.0, (0x0E00, 0x0E07, 0x0E20, 0x0E27)),    # 14 x 15 m grid: 123 of 780 pairs
])
def test_hall_of_100_by_60_m_surveys_itself_and_tracks_as_with_its_true_anchors(
        cols, rows, reach, corners):
    scene = wide_hall(cols, rows, reach, seed=cols)
    packets = list(simulate.packets(scene))
    # the motion filter on the fixes, the same both ways: the range filter's fixes are so
    # much closer (2.6 cm at the 95th percentile against 3.0) that the surveyed anchors'
    # centimetre shows as 13% of them
    options = pipeline.TrackingOptions(filter="kalman",
                                       tag_heights=dict((t.addr, t.height) for t in scene.tags),
                                       anchor_heights=heights_of(scene))
    anchors, fixes, _ = pipeline.track([packets], options=options)
    evaluation = evaluate.Evaluation(scene, anchors, fixes)
    assert statistics.mean(evaluation.anchor_errors) < 0.015
    assert max(evaluation.anchor_errors) < 0.04
    # only the corners, which range 3 anchors each, are weak: not the anchors whose side
    # was chosen by the ranges they lack before their later partners held them
    assert anchors.weak == list(corners)
    true = pipeline.Anchors(scene.anchors, surveyed=False)
    _, true_fixes, _ = pipeline.track([packets], true, options)
    assert len(fixes) == len(true_fixes) == 200
    for p in (0.5, 0.95):
        assert evaluate.percentile(evaluation.fix_errors, p) < 1.1 * evaluate.percentile(
            evaluate.Evaluation(scene, true, true_fixes).fix_errors, p)


@pytest.mark.parametrize("reach, message", [
    # each anchor hears its next three on either side: a chain of rigid quadrilaterals
    (20.0, None),
    # its next two only: a strip of triangles, each of which may fold onto its mirror
    (12.0, r"^the survey cannot place 0x0B03 \(ranges 2 placed\), 0x0B04 \(ranges 1 placed\), "
           r"0x0B05 \(ranges 0 placed\) and 15 more: .* along a corridor"),
])
def test_a_corridor_is_laid_out_or_refused_in_one_line(reach, message):
    points = dict((0x0B00 + i, (5.0 * i, 3.0 * (i % 2))) for i in range(21))
    missing = [(a, b) for a in points for b in points if a < b and
               math.hypot(points[a][0] - points[b][0], points[a][1] - points[b][1]) > reach]
    if message:
        with pytest.raises(InputError, match=message) as caught:
            surveyed(points, missing)
        assert "\n" not in str(caught.value)
        return
    anchors = surveyed(points, missing)
    scene = scenes.Scene(dict(scenes.DEFAULT_SCENE, anchors=[
        {"addr": a, "x": x, "y": y} for a, (x, y) in sorted(points.items())]))
    assert mean_error(scene, anchors)[1] < 0.002
    assert anchors.weak == [0x0B00, 0x0B14]     # the ends: their 4 partners lie one way


NEAR_LINE = {1: (0.0, 0.0), 2: (4.0, 0.0), 3: (40.0, 3.0)}


def with_places(changed):
    out = dict(NEAR_LINE)
    out.update(changed)
    return out


@pytest.mark.parametrize("placed, unranged, wrong, place", [
    # three partners nearly in a line (two of them 4 m apart): the mirror place misfits
    # their ranges by 18 cm, clearly worse, so the anchor is placed
    (NEAR_LINE, (), 0.0, (20.0, 20.0)),
    # by 2 cm only: refused
    (with_places({3: (40.0, 0.3)}), (), 0.0, None),
    # unless an anchor it does not range lies at its mirror place
    (with_places({3: (40.0, 0.3), 4: (20.0, -20.0)}), (4,), 0.0, (20.0, 20.0)),
    # ranges 20 cm off either way fit neither place: the mirror's misfit is 18 cm worse
    # but only twice as large, which does not decide
    (with_places({4: (20.0, 1.0), 5: (30.0, 2.6)}), (), 0.2, None),
])
def test_an_anchor_whose_partners_are_nearly_in_a_line_is_placed_only_beyond_doubt(
        placed, unranged, wrong, place):
    addrs = list(placed) + [9]
    truth = dict(placed)
    truth[9] = (20.0, 20.0)
    near = layout.neighbours(addrs, [(9, b) for b in placed if b not in unranged] +
                             [(a, b) for a in placed for b in placed if a < b])

    def median(a, b):
        d = math.hypot(truth[a][0] - truth[b][0], truth[a][1] - truth[b][1])
        return d + (-wrong if (a + b) % 2 else wrong) if 9 in (a, b) else d

    xy = dict(placed)
    if place is None:
        with pytest.raises(InputError, match=r"cannot place 0x0009 \(ranges \d placed\):"):
            layout.place_rest(addrs, near, xy, median)
        return
    layout.place_rest(addrs, near, xy, median)
    assert math.hypot(xy[9][0] - place[0], xy[9][1] - place[1]) < 1e-6


@pytest.mark.parametrize("partners, weak", [
    ([(10, 0), (0, 10), (-10, 0)], True),                  # three: a wrong range hides
    ([(10, 0), (0, 10), (-10, 0), (0, -10)], False),
    ([(-10, 5), (0, 5), (10, 5), (20, 5)], True),          # in a line: its side a guess
    ([(10, 1), (20, -1), (30, 1), (40, -1)], True),        # all one way: its y poorly held
    ([(10, 5), (20, -5), (-10, 5), (-20, -5)], False),     # a corridor's middle
])
def test_an_anchor_is_weak_by_its_partners_in_the_finished_layout(partners, weak):
    xy = dict(enumerate([(0.0, 0.0)] + [(float(x), float(y)) for x, y in partners]))
    near = layout.neighbours(xy, [(0, b) for b in xy if b])
    exact = lambda a, b: math.hypot(xy[a][0] - xy[b][0], xy[a][1] - xy[b][1])   # noqa: E731
    assert (0 in layout.weakly_fixed(list(xy), near, xy, exact)) == weak


# -- sites that cannot be laid out, and weak anchors -------------------------------------

def ranged(points, missing=()):
    """Exact survey packets for anchors {addr: (x, y)}; pairs in missing never range."""
    missing = set(frozenset(p) for p in missing)
    packets = []
    for a, (x, y) in sorted(points.items()):
        reports = [(b, int(round(math.hypot(bx - x, by - y) * 1000)))
                   for b, (bx, by) in sorted(points.items())
                   if b != a and frozenset((a, b)) not in missing]
        packets.append(wire.ranging_packet(a, reports, anchor=True))
    return packets


def surveyed(points, missing=(), **solve):
    tracker = pipeline.Tracker(survey_at_first_tag=False)
    for p in ranged(points, missing):
        tracker.feed(p)
    return tracker.survey.solve(**solve)


GRID = dict((0x0A00 + k, (10.0 * (k % 3), 8.0 * (k // 3))) for k in range(6))


def test_two_groups_that_never_range_each_other_are_refused_in_one_line():
    scene = big_hall_scene(reach=30.0, anchors=[
        {"addr": "0x%04X" % (base + k), "x": x0 + 10.0 * (k % 2), "y": 8.0 * (k // 2)}
        for base, x0 in ((0x0A00, 0.0), (0x0B00, 100.0)) for k in range(4)])
    with pytest.raises(InputError) as caught:
        pipeline.track([list(simulate.packets(scene))])
    message = str(caught.value)
    assert "\n" not in message
    assert message.endswith("2 groups that never range each other: "
                            "0x0A00 0x0A01 0x0A02 0x0A03; 0x0B00 0x0B01 0x0B02 0x0B03")


@pytest.mark.parametrize("missing, message", [
    # 0x0A05 ranges 0x0A01 and 0x0A02 only: two mirror places, and neither comes nearer to
    # an anchor it does not range than the 8 m to 0x0A02
    ([(0x0A05, b) for b in (0x0A00, 0x0A03, 0x0A04)], r"cannot place 0x0A05 \(ranges 2 placed\)"),
    # 0x0A05 ranges 0x0A00, 0x0A01 and 0x0A02, which lie in a line
    ([(0x0A05, b) for b in (0x0A03, 0x0A04)], r"cannot place 0x0A05 \(ranges 3 placed\)"),
    # no three anchors all range each other
    ([(a, b) for a in GRID for b in GRID if a < b and (a + b) % 2 == 0], "no three anchors"),
])
def test_an_anchor_without_three_placed_partners_off_a_line_is_refused(missing, message):
    with pytest.raises(InputError, match=message):
        surveyed(GRID, missing)


def test_anchors_placed_from_three_partners_are_weak_and_still_right():
    # 0x0A05 keeps 3 partners, 0x0A00 and 0x0A03 keep 4: enough to trust
    anchors = surveyed(GRID, [(0x0A05, 0x0A00), (0x0A05, 0x0A03)])
    assert anchors.weak == [0x0A05]
    marked = [line for line in cli.anchor_lines(anchors, "surveyed") if "too few" in line]
    assert len(marked) == 1 and "0x0A05" in marked[0]
    scene = scenes.Scene(dict(scenes.DEFAULT_SCENE, anchors=[
        {"addr": a, "x": x, "y": y} for a, (x, y) in sorted(GRID.items())]))
    assert mean_error(scene, anchors)[1] < 0.002
    assert surveyed(GRID).weak == []                 # a full survey has none


def test_the_anchors_not_ranged_choose_between_mirror_places():
    # 0x0A05 ranges 0x0A02 and 0x0A04 only: its mirror image lies 2.8 m from 0x0A01, which
    # it does not range though it ranges 0x0A02 8 m away
    anchors = surveyed(GRID, [(0x0A05, b) for b in (0x0A00, 0x0A01, 0x0A03)])
    scene = scenes.Scene(dict(scenes.DEFAULT_SCENE, anchors=[
        {"addr": a, "x": x, "y": y} for a, (x, y) in sorted(GRID.items())]))
    assert mean_error(scene, anchors)[1] < 0.002
    assert anchors.weak == [0x0A05]                  # placed by a range it lacks


# -- known anchor heights ----------------------------------------------------------------

SLOPE = dict((0x0A00 + k, (x, y, z)) for k, (x, y, z) in enumerate(
    [(0.0, 0.0, 2.0), (12.0, 0.0, 6.0), (12.0, 9.0, 3.0), (0.0, 9.0, 7.5), (6.0, 4.0, 4.0)]))


def slant_packets(anchors):
    packets = []
    for a, (x, y, z) in sorted(anchors.items()):
        reports = [(b, int(round(math.sqrt((bx - x) ** 2 + (by - y) ** 2 + (bz - z) ** 2)
                                 * 1000)))
                   for b, (bx, by, bz) in sorted(anchors.items()) if b != a]
        packets.append(wire.ranging_packet(a, reports, anchor=True))
    return packets


@pytest.mark.parametrize("height, heights, z, planar_error", [
    # none given: every anchor at 0, the slant ranges taken as planar
    (0.0, {}, [0.0] * 5, "large"),
    # one for all, as --anchor-height METRES: still no projection between them
    (4.0, {}, [4.0] * 5, "large"),
    # every anchor its own: the slant ranges projected, the plane right
    (0.0, dict((a, p[2]) for a, p in SLOPE.items()), [2.0, 6.0, 3.0, 7.5, 4.0], "small"),
    # some their own, the rest the common height; an address not surveyed is ignored
    (3.0, {0x0A01: 6.0, 0x0A03: 7.5, 0x0BAD: 1.0}, [3.0, 6.0, 3.0, 7.5, 3.0], "medium"),
])
def test_per_anchor_heights_set_z_and_project_the_survey(height, heights, z, planar_error):
    tracker = pipeline.Tracker(survey_at_first_tag=False)
    for p in slant_packets(SLOPE):
        tracker.feed(p)
    anchors = tracker.survey.solve(height=height, heights=heights)
    assert anchors.z == z
    scene = scenes.Scene(dict(scenes.DEFAULT_SCENE, anchors=[
        {"addr": a, "x": x, "y": y} for a, (x, y, _) in sorted(SLOPE.items())]))
    worst = mean_error(scene, anchors)[1]
    assert {"small": worst < 0.002, "medium": 0.002 < worst < 0.5,
            "large": worst > 0.5}[planar_error], worst


@pytest.mark.parametrize("argv, height, heights", [
    ([], 0.0, {}),
    (["--anchor-height", "2.5"], 2.5, {}),
    (["--anchor-height", "0x0A02=6.5"], 0.0, {0x0A02: 6.5}),
    (["--anchor-height", "0x0A02=6.5", "--anchor-height", "3", "--anchor-height",
      "2563=4"], 3.0, {0x0A02: 6.5, 0x0A03: 4.0}),
])
def test_anchor_height_option_takes_one_for_all_and_one_per_anchor(argv, height, heights):
    options = cli.tracking_options(cli.build_parser().parse_args(["demo"] + argv))
    assert (options.anchor_height, options.anchor_heights) == (height, heights)


@pytest.mark.parametrize("content, argv, height, heights", [
    ("# measured 2026-12-30\n0x0A02=6.5\n2563 = 4   # the door\n\n", [], 0.0,
     {0x0A02: 6.5, 0x0A03: 4.0}),
    # the anchors of a scene or anchors file, in its unit; x and y not needed
    ('{"unit": "cm", "anchors": [{"addr": "0x0A02", "z": 650}, {"addr": 2563, "x": 1}]}', [],
     0.0, {0x0A02: 6.5, 0x0A03: 0.0}),
    # --anchor-height ADDR=METRES overrides the file's, METRES is for the anchors left out
    ("0x0A02=6.5\n0x0A03=4\n", ["--anchor-height", "0x0A03=5", "--anchor-height", "3"], 3.0,
     {0x0A02: 6.5, 0x0A03: 5.0}),
])
def test_anchor_heights_file_gives_each_anchors_height(tmp_path, content, argv, height,
                                                       heights):
    path = tmp_path / "heights"
    path.write_text(content)
    args = cli.build_parser().parse_args(["demo", "--anchor-heights", str(path)] + argv)
    options = cli.tracking_options(args)
    assert (options.anchor_height, options.anchor_heights) == (height, heights)


@pytest.mark.parametrize("content, message", [
    ("0x0A02=6.5\n0x0A03 4\n", "heights, line 2: not a height in metres: '0x0A03 4'"),
    ("0x0A02=6.5\n4\n", "heights, line 2: not ADDR=METRES: '4'"),
    ("0xZZ=4\n", "heights, line 1: --anchor-heights: address '0xZZ' is not a number"),
    ("# nothing yet\n", "gives no heights"),
    ('{"anchors": [{"addr": "0x0A02", "x": 1, "y": 2}]}', "no anchor has a height 'z'"),
    ('{"anchors": [{"addr": 1, "z": 2}, {"addr": 1, "z": 3}]}', "two anchors share one address"),
    ('{"anchors": ', "is not valid JSON"),
    (b"\xff\xfe", "is not text"),
])
def test_anchor_heights_file_that_cannot_be_read_is_one_line(tmp_path, content, message):
    path = tmp_path / "heights"
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    args = cli.build_parser().parse_args(["demo", "--anchor-heights", str(path)])
    with pytest.raises(InputError) as caught:
        cli.tracking_options(args)
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_tracker_uses_each_anchors_height(big_hall):
    """The anchors' z from the survey reach the fix: the tag's ranges are projected."""
    scene, packets = big_hall
    tall = pipeline.TrackingOptions(tag_height=1.0, anchor_heights=heights_of(scene))
    low = pipeline.TrackingOptions(tag_height=1.0, anchor_height=6.0)
    errors = []
    for options in (tall, low):
        anchors, fixes, _ = pipeline.track([packets], options=options)
        errors.append(evaluate.percentile(evaluate.Evaluation(scene, anchors, fixes).fix_errors,
                                          0.95))
    assert errors[0] < 0.1 < errors[1]


# -- the full-pairs survey ---------------------------------------------------------------

def test_a_full_survey_is_vk_autopos_on_the_medians_whatever_the_common_height():
    scene = scenes.default_scene(duration_s=0.5)
    survey = survey_of(simulate.packets(scene))
    addrs = sorted(a[0] for a in scene.anchors)
    flat = []
    for a in addrs:
        for b in addrs:
            measured = survey.ranges.get((a, b)) or survey.ranges.get((b, a)) or [0.0]
            flat.append(0.0 if a == b else statistics.median(measured))
    auto = vk_autopos.AutoPos(len(addrs))
    auto.compute(flat)
    bare = survey.solve(refine=False)
    assert bare.xy == [(p.x, p.y) for p in auto.get_position_estimates()]
    assert bare.weak == []
    refined = survey.solve()
    same = survey.solve(heights=dict((a, 2.0) for a in addrs), height=5.0)
    assert (same.xy, same.residuals, same.z) == (refined.xy, refined.residuals, [2.0] * 8)


def test_anchor_range_limits_the_survey_alone_and_no_key_changes_nothing():
    plain = scenes.default_scene(duration_s=1.0)
    far = scenes.default_scene(duration_s=1.0, anchor_range_m=100.0)
    assert b"".join(simulate.packets(plain)) == b"".join(simulate.packets(far))
    near = scenes.default_scene(duration_s=1.0, anchor_range_m=30.2)
    truth = dict((a[0], (a[1], a[2])) for a in near.anchors)
    within = set((a, b) for a in truth for b in truth if a < b and
                 math.hypot(truth[a][0] - truth[b][0], truth[a][1] - truth[b][1]) <= 30.2)
    assert set(survey_of(simulate.packets(near)).pair_ranges()) == within
    assert len(within) == 28 - 7                 # the corners and mid-walls furthest apart
    _, fixes, _ = pipeline.track([list(simulate.packets(near))])
    assert len(fixes) == 10                     # the tags still range every anchor
    again = scenes.Scene(near.to_json())
    assert again.anchor_range_m == 30.2
