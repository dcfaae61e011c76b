"""The numerical cores of vk_autopos, tested directly: the eigen-decomposition, the
score rule and the solver's refusals.  These are not reachable through the module's
namespace, so the cores' small C++ drivers (tests/native/symmetric_eigen_driver.cpp and
tests/native/anchor_geometry_driver.cpp) are built with the modules' flags and fed
requests."""

import math
import os
import random
import subprocess

import pytest

import autopos_reference as ref
import native_programs

NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native")
# The driver of each core, and the requests it serves.
DRIVERS = {"symmetric_eigen": ("hypot", "eigen"), "anchor_geometry": ("score", "solve")}
GUARD = 8  # floats after the 3n the driver gives the solver
NAN = math.nan
INF = math.inf
INT32_MIN, INT32_MAX = ref.INT32_MIN, ref.INT32_MAX


class Driver:
    def __init__(self, paths):
        self.paths = paths  # {request name: driver program}

    def run(self, requests, timeout=60):
        """One reply (a list of tokens) per request line (all of one name)."""
        proc = subprocess.run([self.paths[requests[0].split()[0]]], input="\n".join(requests) + "\n", timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        assert proc.returncode == 0, proc.stderr
        replies = [line.split() for line in proc.stdout.splitlines()]
        assert len(replies) == len(requests)
        return replies

    def eigen_many(self, matrices, fill=0.0):
        """[(status, d, Z)] for [(n, A)]; Z is prefilled with `fill`."""
        replies = self.run(["eigen %d %s %s" % (n, fill.hex(), hexes(A)) for n, A in matrices])
        return [(int(r[0]), floats(r[1:1 + n]), floats(r[1 + n:]))
                for (n, _), r in zip(matrices, replies)]

    def eigen(self, n, A, fill=0.0):
        return self.eigen_many([(n, A)], fill)[0]

    def solve(self, n, distances, score=0, fill=-7.0):
        """(result, score, estimates + guard) with estimates prefilled with `fill`."""
        r = self.run(["solve %d %d %s %s" % (n, score, fill.hex(), hexes(distances))])[0]
        return int(r[0]), int(r[1]), floats(r[2:])

    def score(self, eigenvalues, score):
        r = self.run(["score %d %d %s" % (len(eigenvalues), score, hexes(eigenvalues))])[0]
        return int(r[0]), int(r[1])

    def hypot(self, a, b):
        return float.fromhex(self.run(["hypot %s %s" % (float(a).hex(), float(b).hex())])[0][0])


def hexes(values):
    return " ".join(float(v).hex() for v in values)


def floats(tokens):
    return [float.fromhex(t) for t in tokens]


def same_bits(a, b):
    """Equal lists of floats, NaN equal to NaN and -0.0 told from 0.0."""
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))
        for x, y in zip(a, b))


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("cores")
    paths = {}
    for name, requests in DRIVERS.items():
        target = str(scratch / (name + "_driver"))
        built = native_programs.build_program(os.path.join(NATIVE, name + "_driver.cpp"), target)
        assert built.returncode == 0, built.stdout
        paths.update(dict.fromkeys(requests, target))
    return Driver(paths)


def rows(Z, n):
    return [Z[k * n:(k + 1) * n] for k in range(n)]


# ---------------------------------------------------------------------------
# Eigen-decomposition
# ---------------------------------------------------------------------------

R2 = 1 / math.sqrt(2)

EIGEN_CASES = [
    # (id, n, A, eigenvalues, eigenvector rows), compared exactly
    ("order 1", 1, [7.5], [7.5], [[1.0]]),
    ("diagonal 3 1 2", 3, [3, 0, 0, 0, 1, 0, 0, 0, 2],
     [1.0, 2.0, 3.0], [[0, 1, 0], [0, 0, 1], [1, 0, 0]]),
    # equal eigenvalues change places under the selection sort
    ("diagonal 2 2 1", 3, [2, 0, 0, 0, 2, 0, 0, 0, 1],
     [1.0, 2.0, 2.0], [[0, 0, 1], [0, 1, 0], [1, 0, 0]]),
]


@pytest.mark.parametrize("name, n, A, values, vectors", EIGEN_CASES, ids=[c[0] for c in EIGEN_CASES])
def test_eigen_worked_cases(core, name, n, A, values, vectors):
    status, d, Z = core.eigen(n, [float(a) for a in A])
    assert status == 0
    assert d == values
    assert rows(Z, n) == [[float(v) for v in row] for row in vectors]


def test_eigen_two_by_two_has_these_signs(core):
    status, d, Z = core.eigen(2, [2.0, 1.0, 1.0, 2.0])
    assert status == 0
    assert d == pytest.approx([1.0, 3.0], abs=1e-6) and d[0] < d[1]
    expected = [R2, -R2, R2, R2]
    assert Z == pytest.approx(expected, abs=1e-6)
    assert [math.copysign(1, z) for z in Z] == [math.copysign(1, z) for z in expected]


def random_symmetric(rng, n, scale=100.0):
    A = [0.0] * (n * n)
    for r in range(n):
        for c in range(r, n):
            A[r * n + c] = A[c * n + r] = ref.f32(rng.uniform(-scale, scale))
    return A


def test_eigen_reads_only_the_upper_triangle_and_no_input_of_z(core):
    rng = random.Random(7)
    n = 6
    A = random_symmetric(rng, n)
    scrambled = list(A)
    for r in range(n):
        for c in range(r):
            scrambled[r * n + c] = rng.choice([NAN, INF, 1e30, -3.0])
    expected = core.eigen(n, A)
    for fill in [NAN, -INF, 1e30, 0.0]:
        status, d, Z = core.eigen(n, scrambled, fill)
        assert status == 0 and same_bits(d + Z, expected[1] + expected[2])


def test_eigen_matches_the_single_precision_reference(core):
    # Eigenvector signs and order decide the solver's results: compared bit for bit,
    # on dense random matrices, matrices with zero rows (the scale-0 branch), and
    # repeated eigenvalues.
    rng = random.Random(2024)
    matrices = []
    for _ in range(60):
        n = rng.randint(1, 15)
        A = random_symmetric(rng, n, scale=rng.choice([1e-3, 1.0, 100.0, 1e6]))
        if rng.random() < 0.3:
            zero = rng.randrange(n)
            for k in range(n):
                A[zero * n + k] = A[k * n + zero] = 0.0
        matrices.append((n, A))
    for n in (4, 9):
        matrices.append((n, [2.0 if r == c else 1.0 for r in range(n) for c in range(n)]))
        matrices.append((n, [0.0] * (n * n)))
    for (n, A), (status, d, Z) in zip(matrices, core.eigen_many(matrices)):
        expected = ref.symmetric_eigen(A, n)
        assert status == expected[0] == 0
        assert same_bits(d, expected[1]) and same_bits(Z, expected[2]), (n, A)


@pytest.mark.parametrize("value", [NAN, INF, -INF])
@pytest.mark.parametrize("where", ["diagonal", "last column", "inside"])
def test_eigen_refuses_non_finite_entries(core, value, where):
    n = 5
    A = random_symmetric(random.Random(3), n)
    r, c = {"diagonal": (2, 2), "last column": (0, n - 1), "inside": (1, 3)}[where]
    A[r * n + c] = value
    status = core.eigen(n, A)[0]
    assert status != 0


def test_eigen_fails_when_a_finite_matrix_overflows(core):
    # Entries near the float limit overflow in the reduction; the call still returns,
    # and reports the failure.
    n = 15
    A = [ref.f32(3e38 if r == c else 1e38) for r in range(n) for c in range(n)]
    assert core.eigen(n, A)[0] != 0


@pytest.mark.parametrize("a, b, expected", [
    (3.0, 4.0, 5.0),
    (-4.0, 3.0, 5.0),
    (0.0, 0.0, 0.0),
    (0.0, -2.5, 2.5),
    (1e-30, 1e-30, 1.4142135e-30),  # no underflow
    (3e38, 3e38, INF),  # the true value is beyond the float range
    (INF, 1.0, INF),
])
def test_safe_hypot(core, a, b, expected):
    # The iteration is not correctly rounded (3, 4 gives 5.0000005): its own last bits.
    got = core.hypot(a, b)
    assert got == pytest.approx(expected, rel=3e-7)
    assert got == ref.safe_hypot(ref.f32(a), ref.f32(b))


@pytest.mark.parametrize("a, b", [(NAN, 1.0), (1.0, NAN), (INF, INF)])
def test_safe_hypot_returns_for_non_numbers(core, a, b):
    assert math.isnan(core.hypot(a, b))


# ---------------------------------------------------------------------------
# Score and count
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("eigenvalue, change", [
    (100001.0, 49),
    (3e38, 49),  # whatever its size
    (100000.0, 50),
    (99999.0, 49),
    (3999.0, 1),
    (1999.0, 0),
    (0.0, 0),
    (-1999.0, 0),
    (-2500.0, -1),
    (-5e12, -INT32_MAX),  # the quotient 2.5e9 is held at the int range
])
def test_score_rule(core, eigenvalue, change):
    assert core.score([eigenvalue], 0)[1] == change


@pytest.mark.parametrize("eigenvalues, start, expected", [
    ([1e6, 1e6], INT32_MAX - 60, INT32_MAX),
    ([-5e12], INT32_MIN + 5, INT32_MIN),
    ([-5e12, 1e6], INT32_MIN + 5, INT32_MIN + 49),  # held at each step
])
def test_score_is_held_at_the_int32_limits(core, eigenvalues, start, expected):
    assert core.score(eigenvalues, start)[1] == expected


def test_count_is_of_eigenvalues_above_one_hundredth(core):
    values = [-1.0, 0.0, ref.f32(0.01), ref.f32(0.0100001), 5.0]
    assert core.score(values, 0)[0] == 2


# ---------------------------------------------------------------------------
# The solver's refusals
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("n, result", [(16, -1), (2, -1), (1, -1), (0, 0), (-3, 0)])
def test_solver_declines_and_writes_nothing(core, n, result):
    cells = max(n, 0) ** 2
    got, score, estimates = core.solve(n, [1.0] * cells, score=5)
    assert (got, score) == (result, 5)
    assert estimates == [-7.0] * (max(3 * n, 0) + GUARD)


@pytest.mark.parametrize("value", [NAN, INF])
def test_solver_fails_on_a_non_finite_distance_and_writes_nothing(core, value):
    n = 4
    D = [0.0, 1.0, 1.0, 1.4, 1.0, 0.0, 1.4, 1.0, 1.0, 1.4, 0.0, 1.0, 1.4, 1.0, 1.0, 0.0]
    D[1 * n + 2] = value
    assert core.solve(n, D, score=3) == (-1, 3, [-7.0] * (3 * n + GUARD))


def test_solver_fails_when_the_scalar_products_overflow(core):
    # Squares near the float limit: finite scalar products that overflow on the way.
    n = 15
    D = [0.0 if i == j else 1e19 for i in range(n) for j in range(n)]
    assert core.solve(n, D, score=3) == (-1, 3, [-7.0] * (3 * n + GUARD))


def test_solver_writes_three_rows_and_no_further(core):
    n = 3
    D = [0.0, 3.0, 4.0, 3.0, 0.0, 5.0, 4.0, 5.0, 0.0]
    result, score, estimates = core.solve(n, D)
    assert result == 2
    assert not any(v == -7.0 for v in estimates[:3 * n])
    assert estimates[3 * n:] == [-7.0] * GUARD


def exact_distances(points):
    return [ref.f32(math.sqrt(sum((a - b) ** 2 for a, b in zip(p, q)))) for p in points for q in points]


SOLVES = [
    # (id, anchors, result: eigenvalues above 0.01, score added)
    ("square", [(0, 0), (5, 0), (5, 5), (0, 5)], 2, 0),
    ("collinear", [(0, 0), (1, 0), (2, 0), (3, 0)], 1, 0),
    ("non-planar", [(0, 0, 0), (4, 0, 0), (0, 3, 0), (4, 3, 1)], 3, 0),
    ("all distances zero", [(0, 0)] * 4, 0, 0),
    # eigenvalues 1e6 and 3e6, each above 100000; at this scale the rounding leaves one
    # of the zero eigenvalues above 0.01
    ("square of side 1000", [(0, 0), (1000, 0), (1000, 1000), (0, 1000)], 3, 98),
]


@pytest.mark.parametrize("name, points, result, added", SOLVES, ids=[c[0] for c in SOLVES])
def test_solver_result_and_score(core, name, points, result, added):
    n = len(points)
    D = exact_distances(points)
    got = core.solve(n, D, score=-10)
    expected = ref.solve_anchor_positions(D, n, [-7.0] * (3 * n + GUARD), -10)
    assert got[:2] == (result, -10 + added) == (expected[0], expected[2])
    assert same_bits(got[2], expected[1])
    if name == "all distances zero":
        assert got[2][:3 * n] == [0.0] * (3 * n)
