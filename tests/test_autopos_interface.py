"""The host-facing side of vk_autopos: argument binding, construction, traceback entries,
the release of what it allocates, and the module's namespace and lifecycle.  What it shares
with vk_engine (the class kinds, Position, pickling, destruction, failing allocations) is
tested over both in test_numeric_classes.py."""

import decimal
import tracemalloc

import pytest

import vk_autopos
from support import raised
from vk_autopos import AutoPos, Position

SOURCE_FILE = "sources/engine_autopos"


def traceback_entries(exc):
    """(name, file) of each traceback entry, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
        tb = tb.tb_next
    return entries


def module_entries(exc):
    """Names of the traceback entries with this module's file name, outermost first;
    they must be the innermost entries."""
    entries = traceback_entries(exc)
    names = [name for name, filename in entries if filename == SOURCE_FILE]
    assert [name for name, _ in entries[len(entries) - len(names):]] == names, entries
    return names


# ---------------------------------------------------------------------------
# Argument binding
# ---------------------------------------------------------------------------

BINDING = [
    # (id, call, message, operation)
    ("AutoPos()", lambda: AutoPos(),
     "__cinit__() takes exactly 1 positional argument (0 given)", "AutoPos.__cinit__"),
    ("AutoPos(4, 5)", lambda: AutoPos(4, 5),
     "__cinit__() takes exactly 1 positional argument (2 given)", "AutoPos.__cinit__"),
    ("unknown keyword", lambda: AutoPos(4, extra=1),
     "__cinit__() got an unexpected keyword argument 'extra'", "AutoPos.__cinit__"),
    ("anchor_cnt twice", lambda: AutoPos(4, anchor_cnt=4),
     "__cinit__() got multiple values for keyword argument 'anchor_cnt'", "AutoPos.__cinit__"),
    ("compute()", lambda: AutoPos(4).compute(),
     "compute() takes exactly one argument (0 given)", "AutoPos.compute"),
    ("compute(m, m)", lambda: AutoPos(4).compute([], []),
     "compute() takes exactly one argument (2 given)", "AutoPos.compute"),
    ("compute keyword", lambda: AutoPos(4).compute(measurements=[]),
     "compute() takes no keyword arguments", "AutoPos.compute"),
    ("get_position_estimates(1)", lambda: AutoPos(4).get_position_estimates(1),
     "get_position_estimates() takes no arguments (1 given)", "AutoPos.get_position_estimates"),
    ("get_position_estimates keyword", lambda: AutoPos(4).get_position_estimates(x=1),
     "get_position_estimates() takes no keyword arguments", "AutoPos.get_position_estimates"),
    ("__reduce__(1)", lambda: AutoPos(4).__reduce__(1),
     "__reduce__() takes no arguments (1 given)", "AutoPos.__reduce__"),
    ("__setstate__()", lambda: AutoPos(4).__setstate__(),
     "__setstate__() takes exactly one argument (0 given)", "AutoPos.__setstate__"),
]


@pytest.mark.parametrize("name, call, message, operation", BINDING, ids=[c[0] for c in BINDING])
def test_binding_errors(name, call, message, operation):
    error = raised(TypeError, call)
    assert str(error) == message
    assert module_entries(error) == ["vk_autopos." + operation]


@pytest.mark.parametrize("make", [lambda: AutoPos(3), lambda: AutoPos(anchor_cnt=3)],
                         ids=["by position", "by keyword"])
def test_anchor_cnt_by_position_or_keyword(make):
    assert repr(make().get_position_estimates()) == "[(0.0, 3.0, 0), (1.0, 4.0, 0), (2.0, 5.0, 0)]"


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

class Negative:
    """An object whose square is negative."""

    def __mul__(self, other):
        return -1

    def __int__(self):
        return 3


class Wrapping(int):
    """An int whose product wraps at 8 bits, as a fixed-width integer's may."""

    def __mul__(self, other):
        return (int(self) * int(other)) % 256


class Larger(int):
    """An int whose product is larger than its value gives."""

    def __mul__(self, other):
        return int(self) * int(other) + 1


CONSTRUCTION_ERRORS = [
    # (id, anchor_cnt, exception, message or None for the host's own)
    ("float", 3.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("Decimal", decimal.Decimal(3), TypeError, None),
    ("str", "3", TypeError, "can't multiply sequence by non-int of type 'str'"),
    ("None", None, TypeError, None),
    ("negative byte size", Negative(), OverflowError, "can't convert negative value to size_t"),
    ("byte size beyond size_t", 2 ** 31, OverflowError, None),
    ("allocation fails", 2 ** 31 - 1, MemoryError, None),
    ("float with a fraction", 2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("byte size smaller than the count needs", Wrapping(20), ValueError,
     "(anchor_cnt * anchor_cnt) * 4 = 576 does not match int(anchor_cnt) = 20"),
]


@pytest.mark.parametrize("name, anchor_cnt, exc_type, message", CONSTRUCTION_ERRORS,
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors(name, anchor_cnt, exc_type, message):
    error = raised(exc_type, lambda: AutoPos(anchor_cnt))
    if message is not None:
        assert str(error) == message
    assert module_entries(error) == ["vk_autopos.AutoPos.__cinit__"]


def test_construction_runs_its_steps_on_the_argument_object():
    # byte size, int conversion, byte size again, then the range
    log = []

    class Count:
        def __init__(self, value):
            self.value = value

        def __mul__(self, other):
            log.append("mul")
            return self.value * self.value

        def __int__(self):
            log.append("int")
            return self.value

    assert len(AutoPos(Count(3)).get_position_estimates()) == 3
    assert log == ["mul", "int", "mul", "mul"]


def test_a_float_count_is_refused_by_the_range_only():
    log = []

    class Logged(float):
        def __mul__(self, other):
            log.append("mul")
            return float(self) * float(other)

        def __int__(self):
            log.append("int")
            return int(float(self))

    error = raised(TypeError, lambda: AutoPos(Logged(2.5)))
    assert str(error) == "'float' object cannot be interpreted as an integer"
    assert log == ["mul", "int", "mul", "mul"]


def test_arrays_larger_than_the_count_needs_are_taken():
    ap = AutoPos(Larger(3))
    assert [repr(p) for p in ap.get_position_estimates()] == \
        ["(0.0, 3.0, 0)", "(1.0, 4.0, 0)", "(2.0, 5.0, 0)"]
    ap.compute([0.0, 5.0, 4.0, 5.0, 0.0, 3.0, 4.0, 3.0, 0.0])
    assert [repr(p) for p in ap.get_position_estimates()][0] == "(0.0, 0.0, 0)"


def test_a_range_longer_than_the_arrays_is_refused():
    class Growing:
        """Its square is 9 for the two byte sizes, then 100 for the range."""

        def __init__(self):
            self.products = iter([9, 9, 100])

        def __mul__(self, other):
            return next(self.products)

        def __int__(self):
            return 3

    error = raised(ValueError, lambda: AutoPos(Growing()))
    assert str(error) == "anchor_cnt * anchor_cnt = 100 does not match int(anchor_cnt) = 3"


# ---------------------------------------------------------------------------
# Class kinds, namespace, documentation
# ---------------------------------------------------------------------------

def test_autopos_shows_none_of_its_state():
    ap = AutoPos(3)
    for name in ("anchor_cnt", "distances", "estimates", "score"):
        assert not hasattr(ap, name)
    with pytest.raises(AttributeError):
        ap.anchor_cnt = 4


def test_namespace_and_no_documentation():
    assert [n for n in vars(vk_autopos) if not n.startswith("__")] == ["AutoPos", "Position"]
    documented = [vk_autopos, AutoPos, Position, AutoPos.compute, AutoPos.get_position_estimates,
                  Position.__init__, Position.__repr__]
    assert [obj.__doc__ for obj in documented] == [None] * len(documented)


def test_compute_errors_carry_its_entry():
    assert module_entries(raised(TypeError, lambda: AutoPos(2).compute([1.0, "x"]))) == \
        ["vk_autopos.AutoPos.compute"]
    assert module_entries(raised(ValueError, lambda: AutoPos(1).compute([1.0, 2.0]))) == \
        ["vk_autopos.AutoPos.compute"]


def test_objects_release_everything_they_allocate():
    # A lost array of 40 x 40 floats, a lost Position or a failed construction that
    # keeps its first array would each add up over the rounds.
    def round_of_surveys():
        for n in [0, 1, 3, 15, 40, -5]:
            ap = AutoPos(n)
            ap.compute([1.0] * (n * n))
            ap.get_position_estimates()
        for anchor_cnt in [Wrapping(40), 2.5, 2 ** 31 - 1]:
            with pytest.raises((ValueError, TypeError, MemoryError)):
                AutoPos(anchor_cnt)

    tracemalloc.start()
    try:
        round_of_surveys()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(100):
            round_of_surveys()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 20000
