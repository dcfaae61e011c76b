"""The Levenberg-Marquardt core of vk_engine (sources/cores/levmar.hpp), tested directly
through its C++ driver (tests/native/levmar_driver.cpp, built with the modules' flags):
the worked fits, the result codes, the usable pairs, and agreement to the last bit with the
single-precision emulation over random fixes."""

import math
import os
import random
import subprocess

import pytest

import native_programs
from levmar_reference import solve
from single_precision import f32

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native", "levmar_driver.cpp")
SQUARE = [(0.0, 0.0, 0.0), (7.0, 1.0, 0.0), (1.0, 5.0, 0.0), (6.0, 6.0, 0.0)]
DISTANCES = [2.5, 5.590169906616211, 3.041381359100342, 6.020797252655029]


def hexes(values):
    return " ".join(float(v).hex() for v in values)


@pytest.fixture(scope="module")
def fit(tmp_path_factory):
    target = str(tmp_path_factory.mktemp("levmar") / "levmar_driver")
    built = native_programs.build_program(SOURCE, target)
    assert built.returncode == 0, built.stdout

    def run(requests):
        proc = subprocess.run([target], input="\n".join(requests) + "\n", timeout=120,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        assert proc.returncode == 0, proc.stderr
        return [line.split() for line in proc.stdout.splitlines()]

    def fits(problems):
        """[(result, residual, x, y, z)] for [(start xyz, distances, anchors xyz)]."""
        requests = ["fit %d %s %s %s" % (len(d), hexes(start), hexes(d),
                                         hexes(c for a in anchors for c in a))
                    for start, d, anchors in problems]
        return [(int(r[0]),) + tuple(float.fromhex(t) for t in r[1:]) for r in run(requests)]

    fits.run = run
    return fits


def test_the_worked_fit(fit):
    result, residual, x, y, z = fit([((4.0, 1.0, 0.0), DISTANCES, SQUARE)])[0]
    assert (result, x, y) == (2, 1.5426712036132812, 2.0090370178222656)
    assert residual == pytest.approx(0.0041518, abs=1e-6)


def test_an_anchor_left_out(fit):
    distances = [DISTANCES[0], 0.0] + DISTANCES[2:]
    result, residual, x, y, _ = fit([((4.0, 1.0, 0.0), distances, SQUARE)])[0]
    assert result == 2
    assert (x, y) == pytest.approx((1.665236, 1.939507), abs=1e-6)
    assert residual == pytest.approx(0.017982, abs=1e-6)


NAN = math.nan

OUTCOMES = [
    # (id, start, distances, anchors, result, residual, moves)
    ("no anchors", (4.0, 1.0, 0.0), [], [], 0, 0.0, False),
    ("no usable distance", (4.0, 1.0, 0.0), [0.0, -1.0, NAN, 0.0], SQUARE, 0, 0.0, False),
    ("every distance below the counting threshold", (4.0, 1.0, 0.0),
     [0.17499999701976776] * 4, SQUARE, 0, 0.0, False),
    ("a NaN anchor whose distance counts", (4.0, 1.0, 0.0), DISTANCES,
     [(NAN, 0.0, 0.0)] + SQUARE[1:], -1, NAN, False),
    ("a start whose squares overflow", (1e30, 1.0, 0.0), DISTANCES, SQUARE, -1, math.inf, False),
]


@pytest.mark.parametrize("name, start, distances, anchors, result, residual, moves", OUTCOMES,
                         ids=[c[0] for c in OUTCOMES])
def test_outcomes(fit, name, start, distances, anchors, result, residual, moves):
    got = fit([(start, distances, anchors)])[0]
    assert got[0] == result
    assert (math.isnan(got[1]) and math.isnan(residual)) or got[1] == residual
    assert (got[2:4] != (f32(start[0]), f32(start[1]))) == moves


def test_z_is_neither_read_nor_written(fit):
    for z in (0.0, -7.5, NAN):
        got = fit([((4.0, 1.0, z), DISTANCES, [(a[0], a[1], NAN) for a in SQUARE])])[0]
        assert got[2:4] == (1.5426712036132812, 2.0090370178222656)
        assert math.isnan(got[4]) if math.isnan(z) else got[4] == z


def test_the_first_twenty_usable_slots_are_fitted(fit):
    anchors = [(float(k), float(k % 5), 0.0) for k in range(30)]
    distances = [0.0 if k % 3 == 0 else 1.0 + k for k in range(30)]
    reply = fit.run(["pairs 30 %s %s" % (hexes(distances), hexes(c for a in anchors for c in a))])[0]
    count = int(reply[0])
    used = [k for k in range(30) if distances[k] > 0][:20]
    assert count == 20
    assert [float.fromhex(t) for t in reply[1:21]] == [distances[k] for k in used]
    assert [float.fromhex(t) for t in reply[21:41]] == [anchors[k][0] for k in used]


def random_fix(rng):
    n = rng.randint(0, 24)
    anchors = [(f32(rng.uniform(-30, 30)), f32(rng.uniform(-20, 20)), 0.0) for _ in range(n)]
    tag = (rng.uniform(-30, 30), rng.uniform(-20, 20))
    distances = []
    for ax, ay, _ in anchors:
        d = math.hypot(ax - tag[0], ay - tag[1]) + rng.gauss(0, 0.1)
        distances.append(f32(d) if rng.random() > 0.1 else rng.choice([0.0, -1.0, 0.1]))
    start = (f32(rng.uniform(-30, 30)), f32(rng.uniform(-20, 20)), 0.0)
    return start, distances, anchors


def test_agrees_to_the_last_bit_with_the_emulation(fit):
    rng = random.Random(12)
    problems = [random_fix(rng) for _ in range(2000)]
    for (start, distances, anchors), got in zip(problems, fit(problems)):
        result, x, y, residual = solve(start[:2], distances, [a[:2] for a in anchors])
        assert got[:4] == (result, residual, x, y) or (
            got[0] == result and got[2:4] == (x, y) and math.isnan(got[1]) and math.isnan(residual))
