"""The fitted tag position: worked figures, the usable-distance rules, the outcomes of the
iteration, and the last bits against a single-precision reference of the solver."""

import math
import random
import struct

import pytest
from hypothesis import given, strategies as st

import vk_engine
from levmar_reference import solve
from single_precision import f32, root
import levmar_reference

Position = vk_engine.Position

SQUARE = [(0.0, 0.0), (7.0, 1.0), (1.0, 5.0), (6.0, 6.0)]
LOW = f32(0.175)                   # 0.17499999701976776, just below the threshold
ABOVE_LOW = 0.17500001192092896    # the next float, which counts


def exact_distances(anchors, tag):
    return [root(f32(f32((ax - tag[0]) ** 2) + f32((ay - tag[1]) ** 2))) for ax, ay in anchors]


def engine_with(anchors, zs=None):
    engine = vk_engine.PositionEngine(len(anchors))
    zs = zs or [0.0] * len(anchors)
    engine.set_anchor_positions([Position(a[0], a[1], z) for a, z in zip(anchors, zs)])
    return engine


def fit(anchors, distances, start, z=0.0):
    result = engine_with(anchors).compute_tag_position(distances, Position(start[0], start[1], z))
    return result.x, result.y, result.z


def bits(value):
    return struct.pack("<f", value) if not math.isnan(value) else b"nan"


def same_bits(a, b):
    return [bits(v) for v in a] == [bits(v) for v in b]


def test_reference_reproduces_the_worked_example():
    distances = exact_distances(SQUARE, (1.5, 2.0))
    assert distances == [2.5, f32(5.5901699), f32(3.0413814), f32(6.0207973)]
    trace = {}
    result, x, y, residual = solve((4.0, 1.0), distances, SQUARE, trace)
    assert trace["diag"] == (f32(2.4403329), f32(1.5598905))
    assert trace["mu"] == f32(0.24403329)
    assert result == 2
    assert (round(x, 6), round(y, 6)) == (1.542671, 2.009037)
    assert residual == pytest.approx(0.0041518, abs=5e-8)


@pytest.mark.parametrize("left_out, expected", [
    (None, (1.542671, 2.009037)),
    (1, (1.665236, 1.939507)),     # anchor 1's distance at 0 leaves it out
])
def test_worked_example_through_the_engine(left_out, expected):
    distances = exact_distances(SQUARE, (1.5, 2.0))
    if left_out is not None:
        distances[left_out] = 0.0
    x, y, z = fit(SQUARE, distances, (4.0, 1.0))
    assert (round(x, 6), round(y, 6), z) == expected + (0.0,)
    assert same_bits((x, y), solve((4.0, 1.0), distances, SQUARE)[1:3])


def test_left_out_anchor_keeps_the_pairing_of_the_others():
    # Leaving out slot 1 must not shift anchors 2 and 3 onto slots 1 and 2.
    distances = exact_distances(SQUARE, (1.5, 2.0))
    distances[1] = -3.0
    three = [SQUARE[0], SQUARE[2], SQUARE[3]]
    three_distances = [distances[0], distances[2], distances[3]]
    assert same_bits(fit(SQUARE, distances, (4.0, 1.0))[:2],
                     fit(three, three_distances, (4.0, 1.0))[:2])


@pytest.mark.parametrize("distances", [
    [],
    [0.0, -1.0, float("nan"), -0.0],
    [LOW] * 4,                         # below 0.175: in J, but no cost
])
def test_nothing_to_fit_returns_the_start(distances):
    anchors = SQUARE[:len(distances)] or []
    assert fit(anchors, distances, (4.0, 1.0)) == (4.0, 1.0, 0.0)


def test_distances_just_above_the_threshold_count():
    x, y, _ = fit(SQUARE, [ABOVE_LOW] * 4, (4.0, 1.0))
    assert (x, y) != (4.0, 1.0)
    assert same_bits((x, y), solve((4.0, 1.0), [ABOVE_LOW] * 4, SQUARE)[1:3])


def test_a_start_with_zero_residuals_stays():
    distances = exact_distances(SQUARE, (4.0, 1.0))
    assert solve((4.0, 1.0), distances, SQUARE)[0] == 0
    assert fit(SQUARE, distances, (4.0, 1.0))[:2] == (4.0, 1.0)


@pytest.mark.parametrize("z", [0.1, -7.0, float("inf"), float("nan")])
def test_z_of_the_start_comes_back_as_a_float32(z):
    result_z = fit(SQUARE, exact_distances(SQUARE, (1.5, 2.0)), (4.0, 1.0), z)[2]
    assert same_bits([result_z], [f32(z)])


def test_anchor_z_is_not_read():
    distances = exact_distances(SQUARE, (1.5, 2.0))
    start = Position(4.0, 1.0, 0.0)
    plain = engine_with(SQUARE).compute_tag_position(distances, start)
    odd = engine_with(SQUARE, zs=[float("nan"), 1e30, -5.0, float("inf")])
    other = odd.compute_tag_position(distances, start)
    assert (plain.x, plain.y) == (other.x, other.y)


def test_non_finite_anchor_that_counts_leaves_the_start():
    anchors = [(float("nan"), 0.0)] + SQUARE[1:]
    distances = exact_distances(SQUARE, (1.5, 2.0))
    assert solve((4.0, 1.0), distances, anchors)[0] == -1
    assert fit(anchors, distances, (4.0, 1.0))[:2] == (4.0, 1.0)
    # With its distance at 0 the anchor is left out and the others fit.
    distances[0] = 0.0
    x, y, _ = fit(anchors, distances, (4.0, 1.0))
    assert (x, y) != (4.0, 1.0)
    assert same_bits((x, y), solve((4.0, 1.0), distances, anchors)[1:3])


def test_overflowing_start_leaves_the_start():
    distances = exact_distances(SQUARE, (1.5, 2.0))
    result, _, _, residual = solve((f32(1e30), 1.0), distances, SQUARE)
    assert (result, residual) == (-1, math.inf)
    assert fit(SQUARE, distances, (1e30, 1.0))[:2] == (f32(1e30), 1.0)


# Scenes found by searching, each ending in an outcome that is rare with metre-sized
# coordinates: (start, distances, anchors, expected result code of the solver).
RARE_SCENES = {
    # Collinear anchors in millimetres: a damped pivot rounds to exactly zero, which counts
    # as a rejected step.
    "failed damped solve": ((8389.0947265625, 9075.830078125),
                            [8770.962890625, 11991.388671875, 8595.140625],
                            [(14793.3583984375, 0.0), (10564.7978515625, 0.0),
                             (25575.69140625, 0.0)], 2),
}


@pytest.fixture
def failed_solves(monkeypatch):
    count = [0]
    original = levmar_reference.damped_solve

    def counting(M, b):
        delta = original(M, b)
        count[0] += delta is None
        return delta

    monkeypatch.setattr(levmar_reference, "damped_solve", counting)
    return count


def test_failed_damped_solve_counts_as_a_rejected_step(failed_solves):
    start, distances, anchors, expected = RARE_SCENES["failed damped solve"]
    outcome = solve(start, distances, anchors)
    assert failed_solves[0] >= 1 and outcome[0] == expected
    assert same_bits(fit(anchors, distances, start)[:2], outcome[1:3])


def test_more_than_twenty_usable_pairs_fit_on_the_first_twenty():
    rng = random.Random(7)
    anchors = [(f32(rng.uniform(0, 30)), f32(rng.uniform(0, 20))) for _ in range(26)]
    distances = exact_distances(anchors, (12.0, 9.0))
    distances[3] = 0.0  # left out: the first twenty usable slots are 0-2 and 4-20
    tail_changed = distances[:21] + [1000.0] * 5
    start = (f32(14.0), f32(7.0))
    first = fit(anchors, distances, start)
    assert same_bits(first[:2], solve(start, distances, anchors)[1:3])
    assert same_bits(first[:2], fit(anchors, tail_changed, start)[:2])
    usable = [i for i in range(26) if i != 3][:20]
    assert same_bits(first[:2], fit([anchors[i] for i in usable],
                                    [distances[i] for i in usable], start)[:2])


def random_scene(rng):
    """A tag among anchors, in metres or millimetres, with noise, outliers, dropped and low
    distances, now and then an anchor that is not finite, and a start near or far from the
    truth."""
    scale = rng.choice([1.0, 1.0, 1.0, 1000.0])
    n = rng.choice([0, 1, 2, 3, 4, 4, 5, 6, 8, 12, 16, 20, 23])
    collinear = rng.random() < 0.1
    anchors = [(f32(rng.uniform(0, 30) * scale),
                f32(0.0 if collinear else rng.uniform(0, 20) * scale)) for _ in range(n)]
    if anchors and rng.random() < 0.05:
        anchors[rng.randrange(n)] = (rng.choice([float("nan"), float("inf"), 3e38]), 1.0)
    tag = (rng.uniform(-5, 35) * scale, rng.uniform(-5, 25) * scale)
    distances = []
    for ax, ay in anchors:
        d = math.hypot(ax - tag[0], ay - tag[1]) + rng.gauss(0, 0.05 * scale)
        roll = rng.random()
        if roll < 0.05:
            d = rng.choice([0.0, -1.0, float("nan")])
        elif roll < 0.08:
            d = rng.choice([LOW, ABOVE_LOW, 0.1])
        elif roll < 0.12:
            d *= rng.uniform(1.5, 3.0)  # an outlier
        distances.append(f32(d))
    spread = rng.choice([0.0, 0.5, 3.0, 20.0]) * scale
    start = (f32(tag[0] + rng.uniform(-spread, spread)), f32(tag[1] + rng.uniform(-spread, spread)))
    return start, distances, anchors


def test_random_scenes_match_the_reference_to_the_last_bit(failed_solves):
    rng = random.Random(2024)
    engines = {}
    outcomes = set()
    for _ in range(600):
        start, distances, anchors = random_scene(rng)
        expected = solve(start, distances, anchors)
        outcomes.add(expected[0])
        engine = engines.get(len(anchors)) or engines.setdefault(
            len(anchors), vk_engine.PositionEngine(len(anchors)))
        engine.set_anchor_positions([Position(ax, ay, 0.0) for ax, ay in anchors])
        got = engine.compute_tag_position(distances, Position(start[0], start[1], 0.0))
        assert same_bits((got.x, got.y), expected[1:3]), (start, distances, anchors)
    # The scenes reach every kind of ending, including the iteration limit.
    assert {-1, 0, 1, 2, 3, 8} <= outcomes
    assert failed_solves[0] > 0


floats = st.floats(width=32, allow_nan=True, allow_infinity=True)


@given(st.lists(st.tuples(floats, floats, floats), min_size=0, max_size=22),
       st.tuples(floats, floats))
def test_any_numbers_match_the_reference(rows, start):
    anchors = [(ax, ay) for ax, ay, _ in rows]
    distances = [d for _, _, d in rows]
    expected = solve(start, distances, anchors)
    assert same_bits(fit(anchors, distances, start)[:2], expected[1:3])
