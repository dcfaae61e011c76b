"""The position engine as the host sees it: construction, argument binding, numbers crossing
the boundary, partial updates, refused surplus input, the -O behaviour and traceback entries.
What it shares with vk_autopos (the class kinds, Position, pickling, destruction, failing
allocations) is tested over both in test_numeric_classes.py."""

import json
import math
import textwrap

import pytest

import vk_engine
from levmar_reference import solve
from support import module_entries, run_python

PositionEngine = vk_engine.PositionEngine
Position = vk_engine.Position
SOURCE_FILE = "sources/engine_levmar"

SQUARE = [(0.0, 0.0, 0.0), (7.0, 1.0, 0.0), (1.0, 5.0, 0.0), (6.0, 6.0, 0.0)]
DISTANCES = [2.5, 5.590169906616211, 3.041381359100342, 6.020797252655029]
FIX = (1.5426712036132812, 2.0090370178222656)


class Point:
    """Any object with x, y and z serves as a position."""

    def __init__(self, x, y, z):
        self.x, self.y, self.z = x, y, z


class Reads:
    """Records the order in which the engine reads attributes."""

    def __init__(self, log, name, **values):
        self._log, self._name, self._values = log, name, values

    def __getattr__(self, attr):
        self._log.append(self._name + "." + attr)
        if attr not in self._values:
            raise AttributeError(attr)
        return self._values[attr]


@pytest.fixture
def engine():
    e = PositionEngine(4)
    e.set_anchor_positions([Position(*a) for a in SQUARE])
    return e


def xyz(p):
    return (p.x, p.y, p.z)


def message(call, error=TypeError):
    with pytest.raises(error) as caught:
        call()
    return str(caught.value)


# --- construction and counts -------------------------------------------------------------

@pytest.mark.parametrize("count, anchors", [(4, 4), (0, 0), (2.9, 2), (True, 1)])
def test_count_goes_through_the_integer_conversion(count, anchors):
    assert len(PositionEngine(count).get_anchor_positions()) == anchors
    assert len(PositionEngine(nb_anchors=count).get_anchor_positions()) == anchors


@pytest.mark.parametrize("count, error, text", [
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2 ** 31, OverflowError, None),
    (-2 ** 31 - 1, OverflowError, None),
    (-1, ValueError, "nb_anchors must not be negative (got -1)"),
    (-2.5, ValueError, "nb_anchors must not be negative (got -2)"),
])
def test_bad_counts_are_refused(count, error, text):
    got = message(lambda: PositionEngine(count), error)
    if text is not None:
        assert got == text


def test_new_engine_holds_zeros():
    assert [xyz(p) for p in PositionEngine(3).get_anchor_positions()] == [(0.0, 0.0, 0.0)] * 3
    # No anchors set and no distance stored: nothing counts, the start comes back.
    assert xyz(PositionEngine(3).compute_tag_position([], Position(1, 2, 3))) == (1.0, 2.0, 3.0)


# --- argument binding --------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda e: PositionEngine(), "__cinit__() takes exactly 1 positional argument (0 given)"),
    (lambda e: PositionEngine(1, 2), "__cinit__() takes exactly 1 positional argument (2 given)"),
    (lambda e: PositionEngine(3, extra=1), "__cinit__() got an unexpected keyword argument 'extra'"),
    (lambda e: PositionEngine(3, nb_anchors=3),
     "__cinit__() got multiple values for keyword argument 'nb_anchors'"),
    (lambda e: e.set_anchor_positions(), "set_anchor_positions() takes exactly one argument (0 given)"),
    (lambda e: e.set_anchor_positions([], []),
     "set_anchor_positions() takes exactly one argument (2 given)"),
    (lambda e: e.set_anchor_positions(anchor_positions=[]),
     "set_anchor_positions() takes no keyword arguments"),
    (lambda e: e.get_anchor_positions(1), "get_anchor_positions() takes no arguments (1 given)"),
    (lambda e: e.get_anchor_positions(x=1), "get_anchor_positions() takes no keyword arguments"),
    (lambda e: e.compute_tag_position([]),
     "compute_tag_position() takes exactly 2 positional arguments (1 given)"),
    (lambda e: e.compute_tag_position(),
     "compute_tag_position() takes exactly 2 positional arguments (0 given)"),
    (lambda e: e.compute_tag_position(initial_position=Position(0, 0, 0)),
     "compute_tag_position() takes exactly 2 positional arguments (0 given)"),
    (lambda e: e.compute_tag_position([], Position(0, 0, 0), 3),
     "compute_tag_position() takes exactly 2 positional arguments (3 given)"),
    (lambda e: e.compute_tag_position([], Position(0, 0, 0), extra=1),
     "compute_tag_position() got an unexpected keyword argument 'extra'"),
    (lambda e: e.compute_tag_position([], Position(0, 0, 0), measurements=[]),
     "compute_tag_position() got multiple values for keyword argument 'measurements'"),
    (lambda e: e.__reduce__(1), "__reduce__() takes no arguments (1 given)"),
    (lambda e: e.__setstate__(), "__setstate__() takes exactly one argument (0 given)"),
])
def test_binding_messages(engine, call, text):
    assert message(lambda: call(engine)) == text


def test_compute_binds_by_keyword(engine):
    start = Position(4, 1, 0)
    by_keyword = engine.compute_tag_position(initial_position=start, measurements=DISTANCES)
    assert (by_keyword.x, by_keyword.y) == FIX


# --- numbers crossing the boundary ------------------------------------------------------

class Meters:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize("given, stored", [
    (0.1, 0.10000000149011612),
    (2, 2.0),
    (Meters(0.1), 0.10000000149011612),
    (1e39, math.inf),
    (-1e39, -math.inf),
    (3.4028235677973366e38, math.inf),        # half an ulp above the largest float
    (3.4028235677973362e38, 3.4028234663852886e38),
    (1e-46, 0.0),
    (float("nan"), None),
])
def test_coordinates_are_rounded_to_float32(given, stored):
    e = PositionEngine(1)
    e.set_anchor_positions([Point(given, 0, 0)])
    value = e.get_anchor_positions()[0].x
    assert type(value) is float
    assert math.isnan(value) if stored is None else value == stored


def test_results_are_new_positions_of_host_floats(engine):
    start = Position(4, 1, 0.1)
    first = engine.compute_tag_position(DISTANCES, start)
    second = engine.compute_tag_position(DISTANCES, start)
    assert first is not start and first is not second
    assert type(first) is Position and xyz(first) == xyz(second)
    assert [type(v) for v in xyz(first)] == [float] * 3
    assert first.z == 0.10000000149011612
    assert xyz(start) == (4, 1, 0.1)


@pytest.mark.parametrize("bad", ["1.0", None, [1.0]])
def test_a_distance_that_is_not_a_number_raises_type_error(engine, bad):
    with pytest.raises(TypeError):
        engine.compute_tag_position([1.0, bad], Position(0, 0, 0))


def test_any_iterable_serves_as_input():
    e = PositionEngine(4)
    e.set_anchor_positions(tuple(Point(*a) for a in SQUARE))
    fix = e.compute_tag_position(iter(DISTANCES), Point(4, 1, 0))
    assert (fix.x, fix.y) == FIX
    with pytest.raises(TypeError):
        e.compute_tag_position(5, Point(4, 1, 0))


# --- the order of reads and partial updates -------------------------------------------

def test_reads_happen_in_order_and_each_value_is_stored_at_once():
    log = []
    e = PositionEngine(2)
    e.set_anchor_positions([Reads(log, "a0", x=1, y=2, z=3), Reads(log, "a1", x=4, y=5, z=6)])
    e.compute_tag_position([], Reads(log, "start", x=0, y=0, z=0))
    assert log == ["a0.x", "a0.y", "a0.z", "a1.x", "a1.y", "a1.z", "start.x", "start.y", "start.z"]


def test_failing_anchor_keeps_what_was_stored_before_it():
    e = PositionEngine(3)
    e.set_anchor_positions([Point(1, 1, 1)] * 3)
    with pytest.raises(AttributeError):
        e.set_anchor_positions([Point(7, 7, 7), Reads([], "bad", x=8, y=9), Point(5, 5, 5)])
    assert [xyz(p) for p in e.get_anchor_positions()] == \
        [(7.0, 7.0, 7.0), (8.0, 9.0, 1.0), (1.0, 1.0, 1.0)]


def distances_in(engine, start=(4.0, 1.0)):
    """The fix from the distances the engine holds (an empty list keeps them all)."""
    fix = engine.compute_tag_position([], Position(start[0], start[1], 0))
    return fix.x, fix.y


def test_failing_start_stores_nothing_and_skips_the_solver(engine):
    engine.compute_tag_position(DISTANCES, Position(4, 1, 0))
    with pytest.raises(AttributeError):
        engine.compute_tag_position([9.0] * 4, Point2(4, 1))
    assert distances_in(engine) == FIX


class Point2:
    def __init__(self, x, y):
        self.x, self.y = x, y


def test_failing_distance_keeps_the_ones_before_it(engine):
    engine.compute_tag_position(DISTANCES, Position(4, 1, 0))
    with pytest.raises(TypeError):
        engine.compute_tag_position([0.0, "x"], Position(4, 1, 0))
    expected = solve((4.0, 1.0), [0.0] + DISTANCES[1:], [a[:2] for a in SQUARE])
    assert distances_in(engine) == expected[1:3]


def test_short_measurements_fill_only_their_own_slots(engine):
    engine.compute_tag_position([9.0, 9.0, 9.0, 9.0], Position(4, 1, 0))
    engine.compute_tag_position(DISTANCES[:2], Position(4, 1, 0))
    expected = solve((4.0, 1.0), DISTANCES[:2] + [9.0, 9.0], [a[:2] for a in SQUARE])
    assert distances_in(engine) == expected[1:3]


@pytest.mark.parametrize("surplus", [
    lambda: DISTANCES + [1.0],
    lambda: tuple(DISTANCES + [1.0]),
    lambda: iter(DISTANCES + [1.0]),
])
def test_surplus_measurements_are_refused(engine, surplus):
    engine.compute_tag_position(DISTANCES, Position(4, 1, 0))
    text = message(lambda: engine.compute_tag_position(surplus(), Position(4, 1, 0)), ValueError)
    assert text.startswith("compute_tag_position() takes at most 4 measurements (")
    assert distances_in(engine) == FIX


def test_anchor_count_is_asserted_with_checks_on(engine):
    before = [xyz(p) for p in engine.get_anchor_positions()]
    for wrong in ([Point(9, 9, 9)] * 3, [Point(9, 9, 9)] * 5):
        with pytest.raises(AssertionError) as caught:
            engine.set_anchor_positions(wrong)
        assert str(caught.value) == ""
    with pytest.raises(TypeError):
        engine.set_anchor_positions(iter([Point(9, 9, 9)] * 4))  # no length
    assert [xyz(p) for p in engine.get_anchor_positions()] == before


def test_anchor_positions_under_optimisation():
    # -O skips the length check: short and unsized inputs are taken, surplus still refused.
    code = textwrap.dedent("""
        import json, vk_engine
        class P:
            def __init__(self, v): self.x = self.y = self.z = v
        e = vk_engine.PositionEngine(3)
        out = []
        e.set_anchor_positions([P(1)])
        e.set_anchor_positions(iter([P(2), P(2)]))
        out.append([a.x for a in e.get_anchor_positions()])
        for surplus in ([P(5)] * 4, iter([P(6)] * 4)):
            try:
                e.set_anchor_positions(surplus)
            except ValueError as exc:
                out.append(str(exc))
            out.append([a.x for a in e.get_anchor_positions()])
        print(json.dumps(out))
    """)
    proc = run_python(["-O", "-c", code])
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        [2.0, 2.0, 0.0],
        "set_anchor_positions() takes at most 3 anchor positions (4 given)", [2.0, 2.0, 0.0],
        # An unsized input is stopped when the surplus element arrives, with nothing stored.
        "set_anchor_positions() takes at most 3 anchor positions (more given)", [2.0, 2.0, 0.0],
    ]


# --- class kinds, pickling, tracebacks, destruction ------------------------------------

def test_engine_shows_none_of_its_state(engine):
    for name in ("anchors", "nb_anchors", "estimate", "distances", "residual"):
        assert not hasattr(engine, name)
    with pytest.raises(AttributeError):
        engine.nb_anchors = 3
    assert [n for n in vars(vk_engine) if not n.startswith("__")] == ["PositionEngine", "Position"]


@pytest.mark.parametrize("call, name", [
    (lambda e: PositionEngine("3"), "vk_engine.PositionEngine.__cinit__"),
    (lambda e: e.set_anchor_positions([1, 2, 3, 4]), "vk_engine.PositionEngine.set_anchor_positions"),
    (lambda e: e.compute_tag_position(["x"], Position(0, 0, 0)),
     "vk_engine.PositionEngine.compute_tag_position"),
    (lambda e: e.get_anchor_positions(1), "vk_engine.PositionEngine.get_anchor_positions"),
    (lambda e: e.__reduce__(), "vk_engine.PositionEngine.__reduce__"),
    (lambda e: Position(1), "vk_engine.Position.__init__"),
])
def test_errors_carry_the_operation_entry(engine, call, name):
    with pytest.raises(Exception) as caught:
        call(engine)
    assert module_entries(caught.value)[-1] == (name, SOURCE_FILE)


