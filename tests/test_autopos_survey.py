"""Anchor surveys through AutoPos: the coordinates that come out, what a computation
keeps and what it changes, and the measurement inputs it accepts or refuses.

The last bits are checked against references/autopos_reference.py, which does the same
arithmetic in emulated single precision."""

import array
import math
import random

import pytest

import vk_autopos
from vk_autopos import AutoPos

import autopos_reference as ref


def distances(points):
    """The flat matrix of exact distances between the points (2-D or 3-D)."""
    return [math.sqrt(sum((a - b) ** 2 for a, b in zip(p, q))) for p in points for q in points]


def estimates(ap):
    return [(p.x, p.y, p.z) for p in ap.get_position_estimates()]


def same_bits(got, expected):
    """Positions equal to the last bit, NaN equal to NaN, -0.0 told from 0.0."""
    def key(value):
        if isinstance(value, float):
            return "nan" if math.isnan(value) else value.hex()
        return (type(value).__name__, value)
    return [tuple(map(key, p)) for p in got] == [tuple(map(key, p)) for p in expected]


def surveyed(points):
    ap = AutoPos(len(points))
    assert ap.compute(distances(points)) is None
    return ap


SQUARE = [(0, 0), (5, 0), (5, 5), (0, 5)]
MATRIX_A = distances([(0, 0), (7, 1), (3, 6), (-2, 4)])
MATRIX_B = distances([(0, 0), (4, 0), (4, 3), (1, 5)])


# ---------------------------------------------------------------------------
# Worked layouts
# ---------------------------------------------------------------------------

LAYOUTS = [
    # (id, anchors, expected (x, y) per anchor, tolerance)
    ("square", SQUARE, [(0, 0), (5, 0), (5, 5), (0, 5)], 2e-6),
    # same distances, so the same estimates: y comes out positive either way
    ("mirror image", [(0, 0), (5, 0), (5, -5), (0, -5)], [(0, 0), (5, 0), (5, 5), (0, 5)], 2e-6),
    ("collinear", [(0, 0), (1, 0), (2, 0), (3, 0)], [(0, 0), (1, 0), (2, 0), (3, 0)], 1e-6),
    # the plane is the best fit through anchor 0, not the plane of the first three
    ("non-planar", [(0, 0, 0), (4, 0, 0), (0, 3, 0), (4, 3, 1)],
     [(0, 0), (3.98632, 0), (-0.02786, 2.98100), (4.04057, 3.09337)], 1e-5),
    # with anchor 1 on anchor 0 the angle is 0 and the axes are taken unrotated
    ("anchor 1 on anchor 0", [(0, 0), (0, 0), (3, 0), (0, 4)], [(0, 0), (0, 0), (3, 0), (0, 4)], 1e-6),
    ("all distances zero", [(0, 0)] * 4, [(0, 0)] * 4, 0),
]


@pytest.mark.parametrize("name, points, expected, tolerance", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_worked_layouts(name, points, expected, tolerance):
    got = estimates(surveyed(points))
    model = ref.Survey(len(points))
    model.compute(distances(points))
    assert same_bits(got, model.positions())
    assert [(x, y) for x, y, _ in got] == [pytest.approx(p, abs=tolerance) for p in expected]
    assert got[0][:2] == (0.0, 0.0)


def test_anchor_one_lies_on_the_positive_x_axis():
    got = estimates(surveyed([(0, 0, 0), (4, 0, 0), (0, 3, 0), (4, 3, 1)]))
    assert got[1][0] > 0 and abs(got[1][1]) < 1e-6


def test_random_layouts_match_the_reference_to_the_last_bit():
    # Planar, collinear and 3-D layouts of 3 to 15 anchors, exact and noisy (the noise
    # makes the matrix unsymmetric and can make eigenvalues negative, hence NaN
    # coordinates), with repeated computations on one object per count.
    rng = random.Random(20240611)
    objects = {}
    for trial in range(300):
        n = rng.randint(3, 15)
        spread = rng.choice([1.0, 30.0, 400.0])
        dims = rng.choice([2, 3])
        points = [tuple(rng.uniform(-spread, spread) for _ in range(dims)) for _ in range(n)]
        if trial % 7 == 0:
            points[2] = points[1]
        if trial % 5 == 0:  # collinear: with noise the second axis can be negative
            points = [(rng.uniform(-spread, spread), 0.0) for _ in range(n)]
        measured = distances(points)
        if trial % 2:
            measured = [d * (1 + rng.gauss(0, 0.02)) + rng.gauss(0, 0.05) * (d > 0) for d in measured]
        if trial % 3 == 0:  # anchor 0 does not read 0 to itself: it is off the origin
            measured[0] = rng.uniform(0.01, 0.5)
        if trial % 13 == 0:  # self-distances far from 0: the two main axes can be negative
            for i in range(1, n):
                measured[i * n + i] = rng.uniform(2, 5) * spread * n
        if n not in objects:
            objects[n] = (AutoPos(n), ref.Survey(n))
        ap, model = objects[n]
        ap.compute(measured)
        model.compute(measured)
        assert same_bits(estimates(ap), model.positions()), (trial, n, points)


# ---------------------------------------------------------------------------
# What the estimates hold before, between and after computations
# ---------------------------------------------------------------------------

def test_initial_estimates_read_i_and_n_plus_i():
    assert [repr(p) for p in AutoPos(4).get_position_estimates()] == [
        "(0.0, 4.0, 0)", "(1.0, 5.0, 0)", "(2.0, 6.0, 0)", "(3.0, 7.0, 0)"]


def test_third_value_is_the_integer_zero():
    for ap in [AutoPos(3), surveyed(SQUARE)]:
        for position in ap.get_position_estimates():
            assert type(position.z) is int and position.z == 0
            assert repr(position).endswith(", 0)")
            assert type(position.x) is float and type(position.y) is float


@pytest.mark.parametrize("n", [1, 2, 16])
def test_counts_the_solver_declines_keep_the_initial_estimates(n):
    ap = AutoPos(n)
    assert ap.compute([float(k % 5) for k in range(n * n)]) is None
    assert estimates(ap) == [(float(i), float(n + i), 0) for i in range(n)]


@pytest.mark.parametrize("n", [0, -2])
def test_no_anchors_no_estimates(n):
    ap = AutoPos(n)
    assert ap.get_position_estimates() == []
    assert ap.compute([]) is None
    assert ap.compute([1.0] * (n * n)) is None
    assert ap.get_position_estimates() == []


def test_each_computation_replaces_the_estimates():
    ap = AutoPos(4)
    ap.compute(MATRIX_A)
    first = estimates(ap)
    ap.compute(MATRIX_B)
    model = ref.Survey(4)
    model.compute(MATRIX_B)
    assert same_bits(estimates(ap), model.positions()) and estimates(ap) != first
    assert ap.get_position_estimates() is not ap.get_position_estimates()


def test_fewer_measurements_overwrite_only_the_leading_elements():
    ap, model = AutoPos(4), ref.Survey(4)
    for matrix in [MATRIX_A[:5], MATRIX_A, MATRIX_B[:9], []]:
        ap.compute(matrix)
        model.compute(matrix)
        assert same_bits(estimates(ap), model.positions())


def test_entries_below_the_diagonal_outside_column_zero_are_not_read():
    changed = list(MATRIX_A)
    changed[2 * 4 + 1] = 1234.5   # D(2, 1)
    changed[3 * 4 + 2] = math.nan  # D(3, 2)
    assert estimates(surveyed_matrix(changed)) == estimates(surveyed_matrix(MATRIX_A))
    column_zero = list(MATRIX_A)
    column_zero[2 * 4] += 0.5      # D(2, 0) is read
    assert estimates(surveyed_matrix(column_zero)) != estimates(surveyed_matrix(MATRIX_A))


def surveyed_matrix(matrix):
    ap = AutoPos(4)
    ap.compute(matrix)
    return ap


@pytest.mark.parametrize("bad", [
    ("nan", 1, math.nan),
    ("infinity", 6, math.inf),
    ("beyond the float range", 3, 1e39),
    ("squares near the limit", None, 1.5e19),
], ids=lambda b: b[0])
def test_unusable_distances_keep_the_previous_estimates(bad):
    _, where, value = bad
    ap = surveyed_matrix(MATRIX_A)
    before = estimates(ap)
    matrix = list(MATRIX_B)
    if where is None:
        matrix = [value if d else 0.0 for d in matrix]
    else:
        matrix[where] = value
    assert ap.compute(matrix) is None
    assert estimates(ap) == before
    ap.compute(MATRIX_B)
    assert estimates(ap) == estimates(surveyed_matrix(MATRIX_B))


# ---------------------------------------------------------------------------
# Measurement inputs
# ---------------------------------------------------------------------------

class Meters:
    """A number the host converts through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class SizedIterable:
    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)


INPUTS = [
    ("tuple", tuple),
    ("generator", lambda m: (d for d in m)),
    ("array of float32", lambda m: array.array("f", m)),
    ("sized iterable", lambda m: SizedIterable(m)),
    ("objects with __float__", lambda m: [Meters(d) for d in m]),
    ("ints and floats", lambda m: [int(d) if float(d).is_integer() else d for d in m]),
]


@pytest.mark.parametrize("name, convert", INPUTS, ids=[c[0] for c in INPUTS])
def test_any_iterable_of_numbers_is_a_measurement_matrix(name, convert):
    matrix = [ref.f32(d) for d in MATRIX_A]
    assert estimates(surveyed_matrix(convert(matrix))) == estimates(surveyed_matrix(matrix))


def test_numpy_arrays_are_measurement_matrices():
    numpy = pytest.importorskip("numpy")
    expected = estimates(surveyed_matrix(MATRIX_A))
    assert estimates(surveyed_matrix(numpy.array(MATRIX_A))) == expected
    with pytest.raises(TypeError):
        AutoPos(4).compute(numpy.array(MATRIX_A).reshape(4, 4))


def failing_then(ap, matrix):
    """Runs compute(matrix), which must fail, and returns the estimates just after."""
    before = estimates(ap)
    with pytest.raises((TypeError, ValueError)) as info:
        ap.compute(matrix)
    assert estimates(ap) == before  # the solver did not run
    return info.value


def test_a_list_of_rows_is_refused_on_the_first_row_and_stores_nothing():
    ap = surveyed_matrix(MATRIX_A)
    rows = [MATRIX_B[i * 4:(i + 1) * 4] for i in range(4)]
    assert isinstance(failing_then(ap, rows), TypeError)
    ap.compute([])
    assert estimates(ap) == estimates(surveyed_matrix(MATRIX_A))


def test_a_failing_element_keeps_the_elements_before_it():
    ap, model = surveyed_matrix(MATRIX_A), ref.Survey(4)
    model.compute(MATRIX_A)
    error = failing_then(ap, MATRIX_B[:6] + ["7.5"] + MATRIX_B[7:])
    assert isinstance(error, TypeError)
    ap.compute([])
    model.compute(MATRIX_B[:6])
    assert same_bits(estimates(ap), model.positions())


@pytest.mark.parametrize("name, convert, given", [
    ("list", list, "17 given"),
    ("tuple", tuple, "17 given"),
    ("sized iterable", SizedIterable, "more given"),
    ("iterator", iter, "more given"),
], ids=["list", "tuple", "sized iterable", "iterator"])
def test_too_many_measurements_are_refused_before_anything_is_stored(name, convert, given):
    ap = surveyed_matrix(MATRIX_A)
    error = failing_then(ap, convert(MATRIX_B + [1.0]))
    assert str(error) == "compute() takes at most 16 measurements (%s)" % given
    ap.compute([])
    assert estimates(ap) == estimates(surveyed_matrix(MATRIX_A))
    with pytest.raises(ValueError):
        AutoPos(0).compute(convert([0.0]))


def test_a_list_that_grows_while_it_is_read_is_refused_at_the_surplus():
    matrix = list(MATRIX_B)

    class Growing:
        def __float__(self):
            matrix.extend([1.0] * 10)
            return 0.0

    matrix[3] = Growing()
    ap = surveyed_matrix(MATRIX_A)
    assert "(more given)" in str(failing_then(ap, matrix))


def test_a_list_that_shrinks_while_it_is_read_stops_at_its_end():
    matrix = list(MATRIX_B)

    class Shrinking:
        def __float__(self):
            del matrix[5:]
            return 0.0

    matrix[4] = Shrinking()
    ap, model = AutoPos(4), ref.Survey(4)
    ap.compute(matrix)
    model.compute(MATRIX_B[:4] + [0.0])
    assert same_bits(estimates(ap), model.positions())


@pytest.mark.parametrize("measurements", [None, 5, 2.5])
def test_a_non_iterable_is_a_type_error(measurements):
    with pytest.raises(TypeError, match="not iterable"):
        AutoPos(4).compute(measurements)


# ---------------------------------------------------------------------------
# Handing the estimates on
# ---------------------------------------------------------------------------

class PlanarEngine:
    """Stands for a consumer that reads anchor positions through x, y and z."""

    def set_anchor_positions(self, positions):
        self.anchors = [(float(p.x), float(p.y), float(p.z)) for p in positions]


def test_estimates_can_be_handed_to_anything_reading_x_y_z():
    engine = PlanarEngine()
    engine.set_anchor_positions(surveyed(SQUARE).get_position_estimates())
    assert engine.anchors == [pytest.approx((x, y, 0.0), abs=2e-6) for x, y in SQUARE]
    assert all(isinstance(p, vk_autopos.Position) for p in surveyed(SQUARE).get_position_estimates())
