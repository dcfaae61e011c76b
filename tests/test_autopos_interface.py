"""The host-facing side of vk_autopos: argument binding, construction, the kinds of
its two classes, the Position lookup, pickling, destruction, traceback entries and
the module's namespace and lifecycle."""

import builtins
import copy
import decimal
import gc
import json
import pickle
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

import vk_autopos
from vk_autopos import AutoPos, Position

try:
    import _testcapi
except ImportError:
    _testcapi = None

SOURCE_FILE = "sources/engine_autopos"
NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"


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


def raised(exc_type, call):
    with pytest.raises(exc_type) as info:
        call()
    return info.value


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
    ("Position(1, 2)", lambda: Position(1, 2),
     "__init__() takes exactly 4 positional arguments (3 given)", "Position.__init__"),
    ("Position(1, 2, 3, 4)", lambda: Position(1, 2, 3, 4),
     "__init__() takes exactly 4 positional arguments (5 given)", "Position.__init__"),
    ("Position keyword", lambda: Position(1, 2, 3, w=4),
     "__init__() got an unexpected keyword argument 'w'", "Position.__init__"),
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


def test_position_binds_by_position_and_keyword():
    p = Position(1, z=3, y=2.5)
    assert (p.x, p.y, p.z) == (1, 2.5, 3)
    assert repr(Position("a", None, [1])) == "(a, None, [1])"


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


@pytest.mark.skipif(not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory")
def test_each_failing_allocation_gives_memory_error_and_no_half_built_object():
    # In a child, every allocation after the first `start` ones fails, for start = 0, 1,
    # ... until a construction goes through (the instance, distances and estimates
    # each fail once on the way); the one that goes through must be complete.
    result = run_child("""
        import json, _testcapi, vk_autopos
        outcomes = []
        for start in range(50):
            _testcapi.set_nomemory(start, 0)
            try:
                ap = vk_autopos.AutoPos(4)
            except MemoryError:
                _testcapi.remove_mem_hooks()
                outcomes.append("MemoryError")
                continue
            _testcapi.remove_mem_hooks()
            outcomes.append(repr(ap.get_position_estimates()))
            break
        print(json.dumps(outcomes))
    """)
    assert set(result[:-1]) == {"MemoryError"} and len(result) >= 4
    assert result[-1] == "[(0.0, 4.0, 0), (1.0, 5.0, 0), (2.0, 6.0, 0), (3.0, 7.0, 0)]"


# ---------------------------------------------------------------------------
# Class kinds, namespace, documentation
# ---------------------------------------------------------------------------

def test_autopos_is_a_native_class_without_attributes():
    ap = AutoPos(3)
    assert AutoPos.__module__ == "vk_autopos" and AutoPos.__qualname__ == "AutoPos"
    assert not hasattr(ap, "__dict__")
    with pytest.raises(AttributeError):
        ap.anchor_cnt = 4
    with pytest.raises(AttributeError):
        ap.distances
    assert not gc.is_tracked(ap)


def test_autopos_can_be_subclassed():
    class Site(AutoPos):
        def label(self):
            return "site"

    site = Site(anchor_cnt=2)
    site.name = "hall"
    assert site.label() == "site" and site.name == "hall"
    assert len(site.get_position_estimates()) == 2
    assert isinstance(site, AutoPos)


def test_position_is_an_ordinary_class():
    assert Position.__module__ == "vk_autopos" and Position.__qualname__ == "Position"
    assert Position.__bases__ == (object,)
    p = Position(1.5, 2.25, 0)
    assert vars(p) == {"x": 1.5, "y": 2.25, "z": 0}
    p.x, p.w = 7, "extra"
    assert repr(p) == str(p) == "(7, 2.25, 0)"
    assert p != Position(7, 2.25, 0) and p == p and hash(p) == hash(p)
    del p.z
    assert module_entries(raised(AttributeError, lambda: repr(p))) == ["vk_autopos.Position.__repr__"]


def test_namespace_and_no_documentation():
    assert [n for n in vars(vk_autopos) if not n.startswith("__")] == ["AutoPos", "Position"]
    documented = [vk_autopos, AutoPos, Position, AutoPos.compute, AutoPos.get_position_estimates,
                  Position.__init__, Position.__repr__]
    assert [obj.__doc__ for obj in documented] == [None] * len(documented)


# ---------------------------------------------------------------------------
# The Position that results are built from
# ---------------------------------------------------------------------------

def test_results_use_whatever_position_names_at_the_call(monkeypatch):
    built = []

    class Recorder:
        def __init__(self, x, y, z):
            built.append((x, y, z))

    ap = AutoPos(2)
    monkeypatch.setattr(vk_autopos, "Position", Recorder)
    assert [type(p) for p in ap.get_position_estimates()] == [Recorder, Recorder]
    assert built == [(0.0, 2.0, 0), (1.0, 3.0, 0)]

    monkeypatch.delattr(vk_autopos, "Position")
    monkeypatch.setattr(builtins, "Position", Recorder, raising=False)
    assert len(ap.get_position_estimates()) == 2

    monkeypatch.delattr(builtins, "Position")
    error = raised(NameError, ap.get_position_estimates)
    assert str(error) == "name 'Position' is not defined"
    assert module_entries(error) == ["vk_autopos.AutoPos.get_position_estimates"]
    assert AutoPos(0).get_position_estimates() == []  # nothing to build, nothing looked up


def test_a_failing_position_constructor_reaches_the_caller(monkeypatch):
    def refuse(x, y, z):
        raise ValueError("refused")

    monkeypatch.setattr(vk_autopos, "Position", refuse)
    error = raised(ValueError, AutoPos(3).get_position_estimates)
    assert [name for name, _ in traceback_entries(error)[-2:]] == [
        "vk_autopos.AutoPos.get_position_estimates", "refuse"]


def test_compute_errors_carry_its_entry():
    assert module_entries(raised(TypeError, lambda: AutoPos(2).compute([1.0, "x"]))) == \
        ["vk_autopos.AutoPos.compute"]
    assert module_entries(raised(ValueError, lambda: AutoPos(1).compute([1.0, 2.0]))) == \
        ["vk_autopos.AutoPos.compute"]


# ---------------------------------------------------------------------------
# Pickling, copying, destruction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("operation", [
    pickle.dumps, copy.copy, copy.deepcopy,
    lambda ap: ap.__reduce__(), lambda ap: ap.__setstate__({}), lambda ap: ap.__reduce_ex__(2),
], ids=["pickle", "copy", "deepcopy", "__reduce__", "__setstate__", "__reduce_ex__"])
def test_pickling_and_copying_are_refused(operation):
    assert str(raised(TypeError, lambda: operation(AutoPos(3)))) == NO_REDUCE


def test_destruction_keeps_a_pending_exception():
    def fail():
        doomed = AutoPos(4)  # noqa: F841  (released while the error leaves the frame)
        raise KeyError("kept")

    with pytest.raises(KeyError, match="kept"):
        fail()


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


# ---------------------------------------------------------------------------
# Module lifecycle
# ---------------------------------------------------------------------------

def run_child(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])
