"""The quality of the fixes: the simulator's range errors, height projection, rejection of
ranges that do not fit, the engine's early stop, the motion filter, the quality figure and
the survey's refinement, on small scenes with known answers."""

import hashlib
import json
import math
import random

import pytest

from vk_rtls import bias, evaluate, motion, pipeline, scene as scenes, simulate, solve, wire

from support import corners_passed

HALL = [(0x0A00 + i, x, y) for i, (x, y) in enumerate(
    [(0.0, 0.0), (30.0, 0.0), (30.0, 20.0), (0.0, 20.0), (15.0, -0.5), (15.5, 20.5),
     (-0.5, 10.0), (30.5, 9.5)])]
TAG = 0x1A2B


def slant_mm(anchor, point, height=0.0):
    z = anchor[3] if len(anchor) > 3 else 0.0
    return int(round(math.sqrt((anchor[1] - point[0]) ** 2 + (anchor[2] - point[1]) ** 2 +
                               (z - height) ** 2) * 1000))


def tag_packet(anchors, point, time_s=0.0, height=0.0, extra_mm=None, rng=None, noise_mm=0):
    """A tag's ranging packet with a report per anchor; extra_mm lengthens single ranges."""
    reports = []
    for i, a in enumerate(anchors):
        mm = slant_mm(a, point, height) + (extra_mm or {}).get(i, 0)
        if rng is not None:
            mm += int(round(rng.gauss(0.0, noise_mm)))
        reports.append((a[0], max(1, mm)))
    return wire.ranging_packet(TAG, reports, time_us=int(round(time_s * 1e6)))


def tracker(anchors, **options):
    return pipeline.Tracker(pipeline.Anchors(anchors, surveyed=False),
                            options=pipeline.TrackingOptions(**options))


# -- the simulator ----------------------------------------------------------------------

# A scene file as the first release wrote it (no heights, biases or blocked paths), and
# the digest of the capture that release simulated from it.
OLD_SCENE = dict(scenes.DEFAULT_SCENE, duration_s=3.0)
for key in ("outlier_min", "blockage", "blockage_s", "blockage_max", "survey_outliers"):
    del OLD_SCENE[key]
OLD_CAPTURE_SHA256 = "669e14a518e2436ed9b0d95c2bb1554594df0c3b58f9662188f416b67df9e977"


def test_a_scene_file_of_the_first_release_simulates_the_same_bytes(tmp_path):
    path = tmp_path / "old.json"
    path.write_text(json.dumps(OLD_SCENE))
    scene = scenes.Scene.load(str(path))
    assert hashlib.sha256(b"".join(simulate.packets(scene))).hexdigest() == OLD_CAPTURE_SHA256
    assert [a[3] for a in scene.anchors] == [0.0] * 8 and scene.anchor_bias == [0.0] * 8
    assert [t.height for t in scene.tags] == [0.0]
    # written back, it loads as the same scene
    again = scenes.Scene(json.loads(json.dumps(scene.to_json())))
    assert hashlib.sha256(b"".join(simulate.packets(again))).hexdigest() == OLD_CAPTURE_SHA256


def test_a_scene_with_every_feature_survives_its_own_file(tmp_path):
    obj = dict(scenes.DEFAULT_SCENE, duration_s=3.0, blockage=0.1, survey_outliers=0.05,
               outlier_min=0.1)
    obj["anchors"] = [dict(a, z=2.5, bias=0.01 * i) for i, a in
                      enumerate(scenes.DEFAULT_SCENE["anchors"])]
    obj["tags"] = [dict(t, height=1.1) for t in scenes.DEFAULT_SCENE["tags"]]
    scene = scenes.Scene(obj)
    path = str(tmp_path / "scene.json")
    scene.save(path)
    again = scenes.Scene.load(path)
    assert b"".join(simulate.packets(again)) == b"".join(simulate.packets(scene))
    assert again.anchor_bias[3] == 0.03 and again.tags[0].height == 1.1


def simulated_ranges(**settings):
    """[(anchor index, true slant range, simulated range)] of every tag report of a scene
    with one standing tag."""
    obj = dict(scenes.DEFAULT_SCENE, duration_s=120.0, noise=0.0, dropout=0.0, outliers=0.0)
    obj["tags"] = [{"addr": "0x1A2B", "speed": 0.0, "path": [[10.0, 7.0]],
                    "height": settings.pop("height", 0.0)}]
    obj.update(settings)
    scene = scenes.Scene(obj)
    tag = scene.tags[0]
    index = dict((a[0], i) for i, a in enumerate(scene.anchors))
    out = []
    for p in simulate.packets(scene):
        if p[5] != ord("W") or p[wire.PAYLOAD_OFFSET] & wire.FLAG_ANCHOR:
            continue
        n = p[wire.PAYLOAD_OFFSET + wire.RANGING_HEADER_LENGTH - 1]
        for k in range(n):
            at = wire.PAYLOAD_OFFSET + wire.RANGING_HEADER_LENGTH + k * wire.REPORT_LENGTH
            addr = int.from_bytes(p[at + 1:at + 3], "little")
            mm = int.from_bytes(p[at + 8:at + 10], "little")
            a = scene.anchors[index[addr]]
            true = math.sqrt((a[1] - 10.0) ** 2 + (a[2] - 7.0) ** 2 + (a[3] - tag.height) ** 2)
            out.append((index[addr], true, mm * 0.001))
    return out


def test_ranges_are_slant_distances_with_the_antenna_delay():
    anchors = [dict(a, z=3.0) for a in scenes.DEFAULT_SCENE["anchors"]]
    anchors[2]["bias"] = 0.25
    for i, true, got in simulated_ranges(anchors=anchors, height=1.2):
        assert got == pytest.approx(true + (0.25 if i == 2 else 0.0), abs=0.0006)


@pytest.mark.parametrize("settings, share", [
    ({"outliers": 0.2, "outlier_min": 0.3, "outlier_max": 1.0}, 0.2),
    ({"blockage": 0.3, "blockage_s": 1.0, "outlier_min": 0.3, "blockage_max": 1.0}, 0.3),
])
def test_outliers_and_blocked_paths_only_lengthen_ranges(settings, share):
    ranges = simulated_ranges(**settings)
    errors = [got - true for _, true, got in ranges]
    assert min(errors) > -0.0006                       # one-sided: never shorter
    longer = [e for e in errors if e > 0.001]
    assert all(0.2995 <= e <= 1.0005 for e in longer)
    assert abs(len(longer) / len(errors) - share) < 0.06


def test_a_blocked_path_stays_blocked_for_a_while():
    ranges = simulated_ranges(blockage=0.2, blockage_s=2.0, outlier_min=0.3)
    by_anchor = {}
    for i, true, got in ranges:
        by_anchor.setdefault(i, []).append(got - true > 0.001)
    spells = []                        # lengths of the runs of blocked exchanges
    for seq in by_anchor.values():
        run = 0
        for blocked in seq + [False]:
            if blocked:
                run += 1
            elif run:
                spells.append(run)
                run = 0
    # 2 s at 10 exchanges a second
    assert 12 < sum(spells) / len(spells) < 30


def test_lost_packets_leave_gaps_in_each_tags_sequence_and_nothing_else():
    tags = scenes.DEFAULT_SCENE["tags"] + [
        {"addr": "0x1A2C", "speed": 3.0, "path": [[4.0, 4.0], [26.0, 4.0], [26.0, 16.0]]}]
    scene = scenes.Scene(dict(scenes.DEFAULT_SCENE, duration_s=60.0, rate_hz=2.0,
                              packet_loss=0.2, blockage=0.1, tags=tags))
    period = 1.0 / scene.rate_hz
    slots = {}                              # tag -> [schedule slot of every packet sent]
    heartbeats = 0
    for p in simulate.packets(scene):
        if p[5] != ord("W"):
            heartbeats += 1
            continue
        if p[wire.PAYLOAD_OFFSET] & wire.FLAG_ANCHOR:
            continue
        addr = int.from_bytes(p[wire.MAC_OFFSET + 7:wire.MAC_OFFSET + 9], "little")
        n = [t.addr for t in scene.tags].index(addr)
        k = (wire.receive_time_us(p) * 1e-6 - simulate.walk_start_s(scene) -
             n * period / len(tags)) / period
        assert k == pytest.approx(round(k), abs=1e-6)          # on the tag's schedule
        assert p[wire.MAC_OFFSET + 2] == round(k) % 256        # a lost one used its number
        slots.setdefault(addr, []).append(int(round(k)))
    scheduled = int(scene.duration_s * scene.rate_hz)
    for sent in slots.values():
        assert sent == sorted(set(sent))
        assert abs(len(sent) / scheduled - 0.8) < 0.06
    scene.packet_loss = 0.0
    assert heartbeats == sum(p[5] != ord("W") for p in simulate.packets(scene))


# -- height -------------------------------------------------------------------------------

@pytest.mark.parametrize("anchor_z, tag_height, slant, planar", [
    (1.5, 0.0, 2.5, 2.0),           # 1.5 m above the tag: 2.5 m slant is 2.0 m in the plane
    (2.7, 1.2, 2.5, 2.0),
    (0.0, 1.5, 2.5, 2.0),           # below the tag works alike
    (3.0, 1.2, 1.7, solve.PLANAR_FLOOR_M),   # shorter than the height difference
    (3.0, 1.2, 0.0, 0.0),           # not heard stays not heard
    (0.0, 0.0, 2.5, 2.5),
])
def test_slant_ranges_project_onto_the_tags_plane(anchor_z, tag_height, slant, planar):
    anchors = pipeline.Anchors([(1, 0.0, 0.0, anchor_z), (2, 5.0, 0.0, anchor_z),
                                (3, 0.0, 5.0, anchor_z)], surveyed=False)
    solver = solve.FixSolver(anchors)
    u = solver.unit
    got = solver.project([slant * u, 0.0, 0.0], tag_height)
    assert got[0] / u == pytest.approx(planar, abs=1e-9)


@pytest.mark.parametrize("reports", [
    [(1, 2500), (2, 4000), (3, 5200)],
    [(1, 2500), (1, 2600), (3, 5200)],     # a later report of an anchor replaces the first
    [(1, 2500), (2, 4000), (2, 0)],        # ... also with no range at all
    [(1, 2500), (9, 3000), (3, 1400)],     # an address that is no anchor; 1.4 m is below 1.8
    [(2, 1), (3, 150), (1, 0)],            # at and below the floor once corrected
])
@pytest.mark.parametrize("corrections, height", [
    (None, None), (None, 3.0), (None, 1.2), ([0.1, -0.2, 1.0], 3.0), ([0.1, -0.2, 1.0], 1.2)])
def test_a_packets_reports_are_read_corrected_and_projected_in_one_pass(reports, corrections,
                                                                         height):
    anchors = pipeline.Anchors([(1, 0.0, 0.0, 3.0), (2, 5.0, 0.0, 3.0), (3, 0.0, 5.0, 3.0)],
                               surveyed=False)
    solver = solve.FixSolver(anchors)
    slot_of = [3] * 16
    for addr, i in anchors.index.items():
        slot_of[addr] = i
    per_mm = 0.001 * solver.unit
    measured = [0.0] * 4
    for addr, mm in reports:
        measured[slot_of[addr]] = mm * per_mm
    spare = measured.pop()
    if corrections is not None:
        expected = solver.project_corrected(measured, corrections, height)
    elif height is not None:
        expected = solver.project(measured[:], height)
    else:
        expected = measured
    got = solver.planar_ranges(iter(reports), slot_of, per_mm, corrections, height)
    assert bool(got.pop()) == bool(spare)
    assert got == expected


def test_tag_height_puts_the_fix_where_the_tag_is():
    ceiling = [a + (3.0,) for a in HALL]
    truth = (4.0, 3.0)
    packet = tag_packet(ceiling, truth, height=1.2)
    fixes = {}
    for height in (0.0, 1.2):
        fix = tracker(ceiling, filter="none", tag_height=height).feed(packet)
        fixes[height] = math.hypot(fix.x - truth[0], fix.y - truth[1])
        assert fix.z == height
    assert fixes[1.2] < 0.005 and fixes[0.0] > 0.05


def test_anchors_file_heights_and_one_tag_height(tmp_path):
    obj = {"anchors": [{"addr": a, "x": x, "y": y, "z": 3.0} for a, x, y in HALL]}
    anchors = pipeline.Anchors(scenes.parse_anchors(obj, "anchors"), surveyed=False)
    assert anchors.z == [3.0] * 8
    options = pipeline.TrackingOptions(filter="none", tag_heights={TAG: 1.2}, tag_height=0.5)
    fix = pipeline.Tracker(anchors, options=options).feed(
        tag_packet([a + (3.0,) for a in HALL], (20.0, 12.0), height=1.2))
    assert fix.z == 1.2 and math.hypot(fix.x - 20.0, fix.y - 12.0) < 0.005


# -- rejection of ranges that do not fit --------------------------------------------------

@pytest.mark.parametrize("bad", range(8))
@pytest.mark.parametrize("extra_mm", [500, 1000, 3000])
def test_one_long_range_among_eight_is_left_out(bad, extra_mm):
    truth = (9.0, 13.0)
    rng = random.Random(bad * 7 + extra_mm)
    packet = tag_packet(HALL, truth, extra_mm={bad: extra_mm}, rng=rng, noise_mm=20)
    kept = tracker(HALL, filter="none", bias_estimate=True)
    fix = kept.feed(packet)
    assert (fix.anchors, fix.used, kept.counts.rejected_ranges) == (8, 7, 1)
    assert math.hypot(fix.x - truth[0], fix.y - truth[1]) < 0.04
    plain = tracker(HALL, filter="none", reject=False).feed(packet)
    assert plain.used == 8                # without rejection the range pulls the fix away
    assert math.hypot(plain.x - truth[0], plain.y - truth[1]) > 0.04 + 0.05 * (extra_mm > 500)


def test_consistent_ranges_are_all_kept():
    rng = random.Random(3)
    t = tracker(HALL, filter="none", bias_estimate=True)
    for k in range(500):
        point = (rng.uniform(2.0, 28.0), rng.uniform(2.0, 18.0))
        t.feed(tag_packet(HALL, point, time_s=k * 0.1, rng=rng, noise_mm=50))
    # the test fails a consistent fix with a chance of 0.1%, and a fix that fails
    # loses a range only when one stands out by three sigmas
    assert t.counts.rejected_ranges <= 3 and t.fixes == 500


def test_three_ranges_are_never_thinned():
    packet = tag_packet(HALL[:3], (9.0, 7.0), extra_mm={0: 2000})
    fix = tracker(HALL[:3], filter="none").feed(packet)
    assert (fix.anchors, fix.used) == (3, 3)


# -- the engine's early stop ----------------------------------------------------------------

def test_a_slow_tag_never_gets_its_previous_fix_back():
    t = tracker(HALL, filter="none", bias_estimate=True)
    # 1 cm per packet, below the engine's gradient rule, and far from the anchors'
    # origin, where its step rule would stop it in the anchors' frame
    fixes = [t.feed(tag_packet(HALL, (24.0 + 0.01 * k, 14.0), time_s=0.1 * k))
             for k in range(50)]
    for previous, fix in zip(fixes, fixes[1:]):
        assert (fix.x, fix.y) != (previous.x, previous.y)
    for k, fix in enumerate(fixes):
        assert math.hypot(fix.x - (24.0 + 0.01 * k), fix.y - 14.0) < 0.005


# -- the motion filter -----------------------------------------------------------------------

def straight_walk(rng, steps=100, speed=1.2, noise=0.05, dt=0.1):
    """[(t, truth x, truth y, measured x, measured y)] of a straight walk."""
    out = []
    for k in range(steps):
        x, y = 2.0 + speed * dt * k * 0.8, 3.0 + speed * dt * k * 0.6
        out.append((k * dt, x, y, x + rng.gauss(0.0, noise), y + rng.gauss(0.0, noise)))
    return out


def test_filter_on_a_straight_walk_converges():
    rng = random.Random(1)
    f = motion.MotionFilter()
    raw, filtered = [], []
    for k, (t, x, y, mx, my) in enumerate(straight_walk(rng, steps=200)):
        fx, fy, cxx, _, cyy = f.update(TAG, t, mx, my, 0.0025, 0.0025)
        if k >= 30:
            raw.append(math.hypot(mx - x, my - y))
            filtered.append(math.hypot(fx - x, fy - y))
    state = f.states[TAG]
    assert math.hypot(state[2] - 0.96, state[7] - 0.72) < 0.15     # the walk's velocity
    assert sum(filtered) < 0.7 * sum(raw)
    assert cxx < 0.0025 and f.gated == 0


def test_filter_gates_a_jump_and_follows_a_real_one():
    rng = random.Random(2)
    f = motion.MotionFilter()
    walk = straight_walk(rng, steps=60, noise=0.02)
    for t, x, y, mx, my in walk[:40]:
        f.update(TAG, t, mx, my, 0.0004, 0.0004)
    t, x, y, _, _ = walk[40]
    fx, fy, _, _, _ = f.update(TAG, t, x + 2.0, y, 0.0004, 0.0004)   # one wild fix
    assert f.gated == 1 and math.hypot(fx - x, fy - y) < 0.05
    # the tag truly moved 2 m: after MAX_GATED fixes the filter is there, and what it
    # gives out follows at the top speed
    for t, x, y, mx, my in walk[41:41 + motion.MAX_GATED]:
        f.update(TAG, t, mx + 2.0, my, 0.0004, 0.0004)
    state = f.states[TAG]
    assert math.hypot(state[1] - (x + 2.0), state[6] - y) < 0.1
    for t, x, y, mx, my in walk[41 + motion.MAX_GATED:]:
        fx, fy, _, _, _ = f.update(TAG, t, mx + 2.0, my, 0.0004, 0.0004)
    assert math.hypot(fx - (x + 2.0), fy - y) < 0.1


def test_filter_restarts_after_a_gap_and_on_time_going_back():
    f = motion.MotionFilter()
    f.update(TAG, 0.0, 1.0, 1.0, 0.01, 0.01)
    f.update(TAG, 0.1, 1.1, 1.0, 0.01, 0.01)
    # 8.4 m in 2.1 s: as far as the tag may have gone at 5 m/s
    far = f.update(TAG, 0.1 + motion.MAX_GAP_S + 0.1, 7.0, 7.0, 0.01, 0.01)
    assert far[:2] == (7.0, 7.0) and f.gated == 0
    back = f.update(TAG, 0.5, 5.0, 5.0, 0.01, 0.01)
    assert back[:2] == (5.0, 5.0)


def test_filter_holds_the_speed_to_its_limit():
    f = motion.MotionFilter(max_speed=2.0)
    x = 0.0
    for k in range(60):               # speeding up from 1.5 m/s to 3 m/s
        x += 0.1 * (1.5 + 1.5 * k / 59.0)
        f.update(TAG, 0.1 * k, x, 0.0, 0.0001, 0.0001)
    assert math.hypot(f.states[TAG][2], f.states[TAG][7]) == pytest.approx(2.0)


def test_fix_without_a_finite_variance_leaves_the_filter_alone():
    f = motion.MotionFilter()
    f.update(TAG, 0.0, 1.0, 1.0, 0.01, 0.01)
    got = f.update(TAG, 0.1, 7.0, 7.0, math.inf, math.inf)
    assert got[:2] == (1.0, 1.0) and f.gated == 0 and f.states[TAG][1] == 1.0


# A tag at 3 m/s ranged twice a second, with right-angle turns and hairpins, a fifth of
# its packets lost on the way (dropped here with a seeded random) besides the anchors'
# dropouts.
LOW_RATE_PATH = [[3.0, 3.0], [27.0, 3.0], [27.0, 7.0], [5.0, 7.0], [5.0, 9.0], [27.0, 9.0],
                 [27.0, 17.0], [20.0, 17.0], [20.0, 11.0], [19.0, 17.0], [10.0, 17.0],
                 [10.0, 12.0], [9.0, 17.0], [3.0, 17.0]]
LOW_RATE_LOST = 0.2


def low_rate_fixes(seed, max_speed=motion.DEFAULT_MAX_SPEED, filter="kalman"):
    obj = dict(scenes.DEFAULT_SCENE, rate_hz=2.0, duration_s=300.0, seed=seed)
    obj["tags"] = [{"addr": "0x1A2B", "speed": 3.0, "path": LOW_RATE_PATH}]
    scene = scenes.Scene(obj)
    rng = random.Random(seed)
    packets = [p for p in simulate.packets(scene)
               if p[5] != ord("W") or p[wire.PAYLOAD_OFFSET] & wire.FLAG_ANCHOR or
               rng.random() >= LOW_RATE_LOST]
    _, fixes, _ = pipeline.track([packets], pipeline.Anchors(scene.anchors, surveyed=False),
                                 pipeline.TrackingOptions(filter=filter, max_speed=max_speed))
    return scene.tags[0], fixes


@pytest.mark.parametrize("filter", ["kalman", "range"])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("max_speed", [motion.DEFAULT_MAX_SPEED, 3.05])   # 3.05: it binds
def test_no_fix_outruns_the_top_speed_at_a_low_rate(seed, max_speed, filter):
    _, fixes = low_rate_fixes(seed, max_speed, filter)
    slack = motion.SPEED_SLACK_SIGMAS * solve.DEFAULT_RANGE_NOISE_M
    gaps = [b.time_s - a.time_s for a, b in zip(fixes, fixes[1:])]
    assert max(gaps) >= 2.0                          # lost packets make gaps
    for a, b in zip(fixes, fixes[1:]):
        step = math.hypot(b.x - a.x, b.y - a.y)
        assert step <= max_speed * (b.time_s - a.time_s) + slack + 1e-9, (a, b)


@pytest.mark.parametrize("seed", [1, 2])
def test_range_filters_worst_error_at_a_low_rate_is_no_worse_than_the_motion_filters(seed):
    # after a gap the prediction is loose enough to let a long range through its gate: the
    # range filter looks at the residuals again after its update
    worst = {}
    for filter in ("kalman", "range"):
        tag, fixes = low_rate_fixes(seed, filter=filter)
        worst[filter] = max(math.hypot(f.x - tag.position(f.time_s)[0],
                                       f.y - tag.position(f.time_s)[1]) for f in fixes)
    assert worst["range"] <= worst["kalman"]


@pytest.mark.parametrize("filter", ["kalman", "range"])
@pytest.mark.parametrize("seed", [1, 2])
def test_quality_holds_after_gaps_and_turns_at_a_low_rate(seed, filter):
    tag, fixes = low_rate_fixes(seed, filter=filter)
    corners = corners_passed(tag, fixes[-1].time_s)
    period = 0.5
    shares = {"all": [], "after a gap": [], "after a turn": []}
    previous = None
    for f in fixes:
        tx, ty = tag.position(f.time_s)
        within = math.hypot(f.x - tx, f.y - ty) <= f.quality
        shares["all"].append(within)
        if previous is not None and f.time_s - previous > 1.5 * period:
            shares["after a gap"].append(within)
        if any(0.0 <= f.time_s - c <= 3 * period for c in corners):
            shares["after a turn"].append(within)
        previous = f.time_s
    for what, held in shares.items():
        assert len(held) > 50, what
        assert 0.9 <= sum(held) / len(held) <= 0.99, what


@pytest.mark.parametrize("steps", [
    # a gap: a restart at a fix further than the top speed allows
    [(0.0, 0.0, 0.01), (3.0, 30.0, 0.01)],
    # fixes out of reach, held back until the filter restarts at them
    [(0.0, 0.0, 0.01), (0.1, 0.0, 0.01)] +
    [(0.1 + 0.1 * k, 9.0, 0.01) for k in range(1, motion.MAX_GATED + 1)],
    # a fix without a finite variance and no state to predict from
    [(0.0, 0.0, 0.01), (0.1, "lost"), (0.2, 5.0, math.inf)],
    # the first fix of a state started afresh (the tracker lost the tag in between)
    [(0.0, 0.0, 0.01), (0.1, "lost"), (0.2, 5.0, 0.01)],
])
def test_every_estimate_stays_within_the_top_speed_of_the_last(steps):
    f = motion.MotionFilter()
    slack = motion.SPEED_SLACK_SIGMAS * solve.DEFAULT_RANGE_NOISE_M
    last = None
    for step in steps:
        if step[1] == "lost":
            f.states.pop(TAG)                   # as the tracker does with a lost tag
            continue
        t, x, variance = step
        before = last
        got = f.update(TAG, t, x, 0.0, variance, variance)
        reach = motion.DEFAULT_MAX_SPEED * (t - before[0]) + slack if before else math.inf
        assert abs(got[0] - (before[1] if before else x)) <= reach + 1e-9
        last = (t, got[0])
    # the last estimate moved as far as it may, and its radius (when it has one) covers
    # the fix it was held from
    assert got[0] == pytest.approx(before[1] + reach) and got[1] == 0.0
    quality = solve.quality_95(*got[2:])
    assert quality >= x - got[0] if variance < math.inf else quality != quality


def test_filter_none_gives_every_packets_own_fix():
    rng = random.Random(4)
    packets = [tag_packet(HALL, (5.0 + 0.1 * k, 6.0), time_s=0.1 * k, rng=rng, noise_mm=50)
               for k in range(20)]
    each = [tracker(HALL, filter="none").feed(p) for p in packets]   # fresh every time
    # warm starts change nothing but the start: the same fixes within the engine's rules
    along = tracker(HALL, filter="none")
    for p, alone in zip(packets, each):
        fix = along.feed(p)
        assert math.hypot(fix.x - alone.x, fix.y - alone.y) < 0.01
    filtered = tracker(HALL)
    smoothed = [filtered.feed(p) for p in packets]
    assert any(math.hypot(a.x - b.x, a.y - b.y) > 0.003 for a, b in zip(each, smoothed))


# -- quality -------------------------------------------------------------------------------

@pytest.mark.parametrize("cov, radius", [
    ((1.0, 0.0, 1.0), 2.4477),              # circular: sqrt(chi2(2, 95%))
    ((1.0, 0.0, 0.0), 1.96),                # along a line: the normal law's 95%
    ((0.0, 0.0, 4.0), 3.92),
    ((0.5, 0.5, 0.5), 1.96),                # a line at 45 degrees
])
def test_quality_95_of_a_covariance(cov, radius):
    assert solve.quality_95(*cov) == pytest.approx(radius, rel=1e-4)


@pytest.mark.parametrize("filter", pipeline.FILTERS)
def test_quality_holds_about_95_percent_of_the_errors(filter):
    scene = scenes.default_scene(duration_s=60.0, seed=2)
    anchors = pipeline.Anchors(scene.anchors, surveyed=False)
    _, fixes, _ = pipeline.track([simulate.packets(scene)], anchors,
                                 pipeline.TrackingOptions(filter=filter))
    tag = scene.tags[0]
    within = [math.hypot(f.x - tag.position(f.time_s)[0], f.y - tag.position(f.time_s)[1])
              <= f.quality for f in fixes]
    assert 0.9 <= sum(within) / len(within) <= 0.995


def test_fix_record_keeps_its_fields_in_order():
    assert pipeline.Fix._fields[:7] == ("time_s", "tag", "x", "y", "anchors", "z", "quality")


# -- the survey's refinement -----------------------------------------------------------------

def surveyed(**settings):
    obj = dict(scenes.DEFAULT_SCENE, duration_s=0.5, survey_rounds=5, **settings)
    scene = scenes.Scene(obj)
    t = pipeline.Tracker(survey_at_first_tag=False)
    for p in simulate.packets(scene):
        t.feed(p)
    return scene, t.survey


def anchor_errors(scene, anchors):
    errors = evaluate.Evaluation(scene, anchors, []).anchor_errors
    return sum(errors) / len(errors)


def test_refined_survey_halves_the_error_of_the_bare_one_among_outliers():
    scene, survey = surveyed(survey_outliers=0.1, outlier_max=3.0, seed=7)
    bare = survey.solve(refine=False)
    refined = survey.solve()
    assert bare.residuals is None and len(refined.residuals) == 8
    assert anchor_errors(scene, refined) <= 0.5 * anchor_errors(scene, bare)
    assert refined.xy[0] == (0.0, 0.0) and abs(refined.xy[1][1]) < 1e-5   # the survey's frame


def test_a_biased_anchor_shows_in_the_residuals():
    anchors = [dict(a) for a in scenes.DEFAULT_SCENE["anchors"]]
    anchors[5]["bias"] = 0.3
    _, survey = surveyed(anchors=anchors, seed=3)
    residuals = survey.solve().residuals
    worst = max(range(8), key=lambda i: residuals[i])
    assert worst == 5 and residuals[5] > 2 * sorted(residuals)[-2]


def test_surveyed_anchors_take_the_anchor_height():
    scene, survey = surveyed(seed=4)
    assert survey.solve(height=2.5).z == [2.5] * 8


# -- the anchors' range bias -------------------------------------------------------------------

DELAYS_M = [0.05, 0.30, 0.12, 0.22, 0.08, 0.27, 0.17, 0.10]


def delayed_walk(duration_s, **settings):
    """(scene, packets) of the demo hall's walk with every anchor's ranges longer by its own
    delay (DELAYS_M)."""
    obj = dict(scenes.DEFAULT_SCENE, duration_s=duration_s, **settings)
    obj["anchors"] = [dict(a, bias=b) for a, b in zip(scenes.DEFAULT_SCENE["anchors"], DELAYS_M)]
    scene = scenes.Scene(obj)
    return scene, list(simulate.packets(scene))


def errors_and_left_out(scene, packets, after_s=0.0, **options):
    t = tracker(scene.anchors, **options)
    tag = scene.tags[0]
    errors = []
    for p in packets:
        fix = t.feed(p)
        if fix is not None and fix.time_s >= after_s:
            truth = tag.position(fix.time_s)
            errors.append(math.hypot(fix.x - truth[0], fix.y - truth[1]))
    return sorted(errors), t


def tag_frames(packets):
    """The packets less the anchors' own ranging frames."""
    return [p for p in packets if wire.packet_kind(p) is not wire.ANCHOR_ROUND]


# With the anchors' own ranging in the capture the delays are known before the first fix,
# each on its own; from the tags' fixes alone they are learnt relative to their mean (the
# mean goes to the tag's offset), and it takes minutes.
@pytest.mark.parametrize("anchor_frames, after_s", [(True, 0.0), (False, 240.0)])
def test_anchor_delays_are_learnt_and_cost_no_accuracy(anchor_frames, after_s):
    scene, packets = delayed_walk(360.0)
    undelayed = scenes.Scene(dict(scenes.DEFAULT_SCENE, duration_s=360.0))  # the same noise
    if not anchor_frames:
        packets = tag_frames(packets)
    # once learnt, against the same walk without the estimate and against the walk
    # without delays
    on, learnt = errors_and_left_out(scene, packets, after_s=after_s, bias_estimate=True)
    off, plain = errors_and_left_out(scene, packets, after_s=after_s, bias_estimate=False)
    none, _ = errors_and_left_out(undelayed, list(simulate.packets(undelayed)), after_s=after_s,
                                  bias_estimate=False)
    mean = sum(DELAYS_M) / len(DELAYS_M) if not anchor_frames else 0.0
    got = learnt.anchor_biases()
    assert sorted(got) == [a[0] for a in scene.anchors] and plain.anchor_biases() == {}
    for (addr, _, _, _), delay in zip(scene.anchors, DELAYS_M):
        assert got[addr] == pytest.approx(delay - mean, abs=0.02)
        assert got[addr] == round(got[addr], 3)
    assert learnt.tag_offset_m(TAG) == pytest.approx(mean, abs=0.02)
    for share in (0.5, 0.95):
        assert evaluate.percentile(on, share) < 1.15 * evaluate.percentile(none, share)
        assert evaluate.percentile(on, share) < 0.3 * evaluate.percentile(off, share)
    assert learnt.counts.rejected_ranges < 0.2 * plain.counts.rejected_ranges


def jumping_tag(rng, count, extra_mm=None, outliers=None, start_s=0.0):
    """Packets of a tag at random places in HALL (a fix of its own each, filter none), with
    5 cm noise; extra_mm lengthens an anchor's ranges, outliers(rng, i) adds mm."""
    packets = []
    for k in range(count):
        point = (rng.uniform(2.0, 28.0), rng.uniform(2.0, 18.0))
        extra = dict(extra_mm or {})
        if outliers is not None:
            for i in range(len(HALL)):
                extra[i] = extra.get(i, 0) + outliers(rng, i)
        packets.append(tag_packet(HALL, point, time_s=start_s + 0.1 * k, extra_mm=extra,
                                  rng=rng, noise_mm=50))
    return packets


def relative_biases(t):
    got = t.anchor_biases()
    return [got[a[0]] for a in HALL]


@pytest.mark.parametrize("anchor, change_mm", [(2, 250), (5, -100), (0, 60)])
def test_a_changed_delay_is_followed(anchor, change_mm):
    rng = random.Random(anchor)
    t = tracker(HALL, filter="none", bias_estimate=True)
    for p in jumping_tag(rng, 300):
        t.feed(p)
    assert max(abs(b) for b in relative_biases(t)) < 0.01
    left_out = t.counts.rejected_ranges
    changed = jumping_tag(rng, 600, extra_mm={anchor: change_mm}, start_s=30.0)
    for p in changed[:400]:
        t.feed(p)
    # followed: the ranges of the last 200 packets are kept as before the change
    before = t.counts.rejected_ranges
    for p in changed[400:]:
        t.feed(p)
    assert t.counts.rejected_ranges - before <= left_out + 2
    share = change_mm * 0.001 / len(HALL)        # the change less the anchors' mean
    for i, b in enumerate(relative_biases(t)):
        assert b == pytest.approx((change_mm * 0.001 if i == anchor else 0.0) - share,
                                  abs=0.025)


@pytest.mark.parametrize("outliers, spoilt", [
    (lambda rng, i: int(rng.uniform(200, 2000)) if rng.random() < 0.3 else 0, ()),
    (lambda rng, i: 3000 if i == 4 else 0, (4,)),              # always 3 m long
    (lambda rng, i: int(rng.uniform(0, 1500)) if i < 3 and rng.random() < 0.6 else 0,
     (0, 1, 2)),
])
def test_biases_stay_bounded_under_heavy_outliers(outliers, spoilt):
    rng = random.Random(11)
    t = tracker(HALL, filter="none", bias_estimate=True)
    for p in jumping_tag(rng, 1500, outliers=outliers):
        t.feed(p)
    biases = relative_biases(t)
    assert max(abs(b) for b in biases) <= bias.MAX_BIAS_M
    assert abs(t.tag_offset_m(TAG)) <= bias.MAX_BIAS_M
    # the anchors whose ranges are only now and then long keep their differences near 0
    clean = [b for i, b in enumerate(biases) if i not in spoilt]
    assert max(clean) - min(clean) < 0.04


def anchor_frames(anchors, delays_mm, rounds=3):
    """The anchors ranging each other, every range longer by both ends' delays."""
    packets = []
    for _ in range(rounds):
        for i, (addr, x, y) in enumerate(anchors):
            reports = [(a, int(round(math.hypot(ax - x, ay - y) * 1000)) + delays_mm[i] +
                        delays_mm[j]) for j, (a, ax, ay) in enumerate(anchors) if a != addr]
            packets.append(wire.ranging_packet(addr, reports, anchor=True))
    return packets


# The anchors' ranging fixes their delays; a tag's path blocked for seconds (one anchor's
# ranges longer by as much as a delay) teaches nothing, a change that lasts is followed.
@pytest.mark.parametrize("anchor, extra_mm, spell_s, followed", [
    (2, 300, 8.0, False),       # a blocked path
    (5, -150, 8.0, True),       # shorter: no blocked path does that
    (2, 250, 60.0, True),       # longer, for good: an anchor replaced
])
def test_a_known_delay_follows_a_change_that_lasts(anchor, extra_mm, spell_s, followed):
    rng = random.Random(anchor)
    delays = [int(1000 * d) for d in DELAYS_M]
    t = tracker(HALL, filter="none")
    for p in anchor_frames(HALL, delays):
        t.feed(p)
    for p in jumping_tag(rng, 300, extra_mm=dict(enumerate(delays))):
        t.feed(p)
    assert max(abs(b - d) for b, d in zip(relative_biases(t), DELAYS_M)) < 0.005
    spell = dict((i, d + (extra_mm if i == anchor else 0)) for i, d in enumerate(delays))
    changed = jumping_tag(rng, int(10 * spell_s), extra_mm=spell, start_s=30.0)
    after = jumping_tag(rng, 300, extra_mm=spell if followed else dict(enumerate(delays)),
                        start_s=30.0 + spell_s)
    for p in changed + after[:200]:
        t.feed(p)
    before = t.counts.rejected_ranges
    for p in after[200:]:
        t.feed(p)
    got = relative_biases(t)
    want = [d + (extra_mm if i == anchor and followed else 0) for i, d in enumerate(delays)]
    assert max(abs(b - 0.001 * w) for b, w in zip(got, want)) < 0.03
    # the last 100 fixes keep their ranges, as before the change
    assert t.counts.rejected_ranges - before <= 3


def test_while_a_replaced_anchor_is_followed_the_range_filter_takes_the_other_ranges():
    """An anchor replaced 5 s into the walk (its delay 30 cm, then 5 cm): the change is
    followed with that anchor's ranges left out, and the range filter, not the engine,
    tracks the packets that agree with the track meanwhile."""
    obj = dict(scenes.DEFAULT_SCENE, duration_s=30.0)
    obj["anchors"] = [dict(a, bias=b, **({"bias_change": [5.0, 0.05]} if i == 1 else {}))
                      for i, (a, b) in enumerate(zip(obj["anchors"], DELAYS_M))]
    scene = scenes.Scene(obj)
    t = tracker(scene.anchors)
    packets = simulate.packets(scene)
    fixes = [f for f in map(t.feed, packets) if f is not None]
    assert len(fixes) == 300 and t.anchor_biases()[scene.anchors[1][0]] == \
        pytest.approx(0.05, abs=0.01)
    assert t.fitted < 0.3 * len(fixes)


def test_a_tags_fixes_do_not_depend_on_the_other_tags():
    """What one process gives a tag is what a shard that sees only that tag's packets and
    the anchors' frames gives it."""
    scene, packets = delayed_walk(30.0, tags=scenes.DEFAULT_SCENE["tags"] + [
        {"addr": "0x1A2C", "speed": 1.1, "path": [[27.0, 18.0], [16.0, 12.0], [4.0, 13.0]]}])
    alone = [p for p in packets if not (wire.packet_kind(p) is wire.TAG_FRAME and
                                        wire.source_addr(p) == 0x1A2C)]
    both = [f for f in map(tracker(scene.anchors).feed, packets) if f is not None]
    one = [f for f in map(tracker(scene.anchors).feed, alone) if f is not None]
    assert one == [f for f in both if f.tag == TAG] and len(one) > 250


@pytest.mark.parametrize("delays", [DELAYS_M, [0.0] * 8])
def test_a_surveys_residuals_are_the_first_estimate(delays):
    obj = dict(scenes.DEFAULT_SCENE, duration_s=20.0)
    obj["anchors"] = [dict(a, bias=b) for a, b in zip(scenes.DEFAULT_SCENE["anchors"], delays)]
    scene = scenes.Scene(obj)
    packets = list(simulate.packets(scene))
    t = pipeline.Tracker()
    fixes = [f for f in map(t.feed, packets) if f is not None]
    ev = evaluate.Evaluation(scene, t.anchors, fixes)
    plain = pipeline.track([packets], options=pipeline.TrackingOptions(bias_estimate=False))[0]
    # from the first fix on: the anchors in place, their delays known
    assert max(ev.anchor_errors) < 0.04
    assert max(abs(b - d) for b, d in zip([t.anchor_biases()[a[0]] for a in scene.anchors],
                                          delays)) < 0.04
    assert evaluate.percentile(ev.fix_errors, 0.95) < 0.06
    # without delays the survey's layout is the plain survey's
    assert (t.anchors.xy == plain.xy) == (not any(delays))


# The fixes of the delayed walk as the tracker gave them before it estimated biases
# ("%.4f" of x and y, per filter; the motion filter of its speed rule).
UNCORRECTED_SHA256 = {
    "kalman": "8d70936d8d9311fcf67b7e358a94659eff9f4dc53c529c771e567de67ed64aac",
    "none": "eb2a39ee57cefe4a61a7c9e3bd5708717d15274f4c038ea3807de17e19d7d7ef",
}


@pytest.mark.parametrize("filter", sorted(UNCORRECTED_SHA256))
def test_without_the_estimate_the_fixes_are_those_of_the_ranges_as_measured(filter):
    scene, packets = delayed_walk(30.0)
    t = tracker(scene.anchors, filter=filter, bias_estimate=False)
    text = "".join("%.4f %.4f\n" % (f.x, f.y) for f in map(t.feed, packets) if f is not None)
    assert hashlib.sha256(text.encode()).hexdigest() == UNCORRECTED_SHA256[filter]
