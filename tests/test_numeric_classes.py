"""What the two numerical modules share as classes, one table over both: the native classes
AutoPos and PositionEngine (their kind, subclassing, refused pickling, destruction while an
exception is pending, failing allocations) and the Position class that each module defines
for itself (its kind, binding, representation, and the lookup that results are built from)."""

import builtins
import copy
import gc
import pickle

import pytest

import vk_autopos
import vk_engine
from support import destroyed_while_raising, module_entries, raised, run_child

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"

# (module, native class, constructor arguments, a method that takes no argument, what it
# gives on a complete instance of that construction)
NATIVE = [
    (vk_autopos, "AutoPos", (3,), "get_position_estimates",
     "[(0.0, 3.0, 0), (1.0, 4.0, 0), (2.0, 5.0, 0)]"),
    (vk_engine, "PositionEngine", (3,), "get_anchor_positions",
     "[(0.0, 0.0, 0.0), (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)]"),
]
NATIVE_IDS = [c[1] for c in NATIVE]

SOURCE_FILES = {vk_autopos: "sources/engine_autopos", vk_engine: "sources/engine_levmar"}


def entries_of(module, exc):
    return [name for name, filename in module_entries(exc) if filename == SOURCE_FILES[module]]


# ---------------------------------------------------------------------------
# Native classes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("module, name, args, reading, complete", NATIVE, ids=NATIVE_IDS)
def test_native_class_kind(module, name, args, reading, complete):
    cls = getattr(module, name)
    obj = cls(*args)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (module.__name__, name, None)
    assert not hasattr(obj, "__dict__")
    assert not gc.is_tracked(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert repr(getattr(obj, reading)()) == complete


@pytest.mark.parametrize("module, name, args, reading, complete", NATIVE, ids=NATIVE_IDS)
def test_native_classes_can_be_subclassed(module, name, args, reading, complete):
    cls = getattr(module, name)

    class Site(cls):
        def label(self):
            return "site"

    site = Site(*args)
    site.name = "hall"
    assert (site.label(), site.name) == ("site", "hall")
    assert isinstance(site, cls)
    assert repr(getattr(site, reading)()) == complete


REFUSALS = [
    ("pickle", pickle.dumps), ("copy", copy.copy), ("deepcopy", copy.deepcopy),
    ("__reduce__", lambda obj: obj.__reduce__()),
    ("__setstate__", lambda obj: obj.__setstate__({})),
    ("__reduce_ex__", lambda obj: obj.__reduce_ex__(2)),
]


@pytest.mark.parametrize("module, name, args, reading, complete", NATIVE, ids=NATIVE_IDS)
@pytest.mark.parametrize("how, operation", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_pickling_and_copying_are_refused(module, name, args, reading, complete, how, operation):
    error = raised(TypeError, lambda: operation(getattr(module, name)(*args)))
    assert str(error) == NO_REDUCE


@pytest.mark.parametrize("module, name, args, reading, complete", NATIVE, ids=NATIVE_IDS)
def test_destruction_keeps_a_pending_exception(module, name, args, reading, complete):
    outcome = destroyed_while_raising("import %s" % module.__name__,
                                      "%s.%s%r" % (module.__name__, name, args))
    assert outcome == ["KeyError", "kept"]


@pytest.mark.parametrize("module, name, args, reading, complete", NATIVE, ids=NATIVE_IDS)
def test_failing_allocations_give_memory_error_and_no_half_built_object(module, name, args,
                                                                        reading, complete):
    # For start = 0, 1, ... allocation number `start` fails, alone and then with every later
    # one, until a construction goes through; what goes through must be complete.
    outcomes = run_child("""
        import json, sys
        import %(module)s
        try:
            import _testcapi
            _testcapi.set_nomemory
        except (ImportError, AttributeError):
            print(json.dumps(None))
            raise SystemExit(0)
        outcomes = []
        for start in range(60):
            for stop in (start + 1, 0):
                _testcapi.set_nomemory(start, stop)
                try:
                    obj = %(module)s.%(name)s%(args)r
                except MemoryError:
                    outcome = "MemoryError"
                else:
                    outcome = "built"
                finally:
                    _testcapi.remove_mem_hooks()
                outcomes.append(repr(obj.%(reading)s()) if outcome == "built" else outcome)
            if outcomes[-1] != "MemoryError":
                break
        print(json.dumps(outcomes))
    """ % {"module": module.__name__, "name": name, "args": args, "reading": reading})
    if outcomes is None:
        pytest.skip("this interpreter cannot make its allocator fail")
    assert outcomes.count("MemoryError") >= 3
    assert set(outcomes) == {"MemoryError", complete}
    assert outcomes[-1] == complete


# ---------------------------------------------------------------------------
# Position
# ---------------------------------------------------------------------------

MODULES = [vk_autopos, vk_engine]
MODULE_IDS = [m.__name__ for m in MODULES]


@pytest.mark.parametrize("module", MODULES, ids=MODULE_IDS)
def test_position_is_an_ordinary_class(module):
    Position = module.Position
    assert (Position.__module__, Position.__qualname__, Position.__bases__) == \
        (module.__name__, "Position", (object,))
    assert Position.__doc__ is None
    assert (Position.__eq__, Position.__hash__) == (object.__eq__, object.__hash__)
    p = Position(1, "b", None)
    assert vars(p) == {"x": 1, "y": "b", "z": None}
    assert vars(Position(z=3, y=2, x=1)) == {"x": 1, "y": 2, "z": 3}
    assert vars(Position(1, z=3, y=2.5)) == {"x": 1, "y": 2.5, "z": 3}
    p.extra = 5
    assert p != Position(1, "b", None) and p == p and hash(p) == hash(p)


REPRS = [
    ((1.5, 2.25, 0.0), "(1.5, 2.25, 0.0)"),
    ((1.5, 2.25, 0), "(1.5, 2.25, 0)"),
    ((0.10000000149011612, -0.0, 0), "(0.10000000149011612, -0.0, 0)"),
    (("a", None, [1]), "(a, None, [1])"),
]


@pytest.mark.parametrize("module", MODULES, ids=MODULE_IDS)
@pytest.mark.parametrize("values, text", REPRS, ids=[t for _, t in REPRS])
def test_position_repr(module, values, text):
    p = module.Position(*values)
    assert repr(p) == str(p) == text


@pytest.mark.parametrize("module", MODULES, ids=MODULE_IDS)
def test_position_repr_follows_the_current_attributes(module):
    p = module.Position(1, 2, 3)
    p.x = 9
    assert repr(p) == "(9, 2, 3)"
    del p.z
    error = raised(AttributeError, lambda: repr(p))
    assert entries_of(module, error) == [module.__name__ + ".Position.__repr__"]


BINDING = [
    (lambda P: P(1, 2), "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda P: P(), "__init__() takes exactly 4 positional arguments (1 given)"),
    (lambda P: P(1, 2, 3, 4), "__init__() takes exactly 4 positional arguments (5 given)"),
    (lambda P: P(1, 2, 3, w=4), "__init__() got an unexpected keyword argument 'w'"),
    (lambda P: P(1, 2, 3, x=4), "__init__() got multiple values for keyword argument 'x'"),
]


@pytest.mark.parametrize("module", MODULES, ids=MODULE_IDS)
@pytest.mark.parametrize("call, text", BINDING, ids=[t for _, t in BINDING])
def test_position_binding_messages(module, call, text):
    error = raised(TypeError, lambda: call(module.Position))
    assert str(error) == text
    assert entries_of(module, error) == [module.__name__ + ".Position.__init__"]


# (id, module, an instance, the code that builds Position objects with it, the operation)
BUILDERS = [
    ("get_position_estimates", vk_autopos, vk_autopos.AutoPos(3),
     "result = obj.get_position_estimates()", "vk_autopos.AutoPos.get_position_estimates"),
    ("get_anchor_positions", vk_engine, vk_engine.PositionEngine(2),
     "result = obj.get_anchor_positions()", "vk_engine.PositionEngine.get_anchor_positions"),
    ("compute_tag_position", vk_engine, vk_engine.PositionEngine(0),
     "result = [obj.compute_tag_position([], start)]",
     "vk_engine.PositionEngine.compute_tag_position"),
]
BUILDER_IDS = [c[0] for c in BUILDERS]


class Stand_in:
    def __init__(self, x, y, z):
        self.xyz = (x, y, z)


class Start:
    x, y, z = 1.0, 2.0, 3.0


def build(obj, code, builtins_namespace=None):
    namespace = {"obj": obj, "start": Start()}
    if builtins_namespace is not None:
        namespace["__builtins__"] = builtins_namespace
    exec(code, namespace)
    return namespace["result"]


@pytest.mark.parametrize("name, module, obj, code, operation", BUILDERS, ids=BUILDER_IDS)
def test_results_use_whatever_position_names_at_the_call(name, module, obj, code, operation,
                                                          monkeypatch):
    monkeypatch.setattr(module, "Position", Stand_in)
    results = build(obj, code)
    assert results and {type(p) for p in results} == {Stand_in}
    assert all(type(v) is float for p in results for v in p.xyz[:2])

    monkeypatch.delattr(module, "Position")
    error = raised(NameError, lambda: build(obj, code))
    assert str(error) == "name 'Position' is not defined"
    assert entries_of(module, error) == [operation]


@pytest.mark.parametrize("name, module, obj, code, operation", BUILDERS, ids=BUILDER_IDS)
def test_without_its_global_the_module_takes_the_hosts_builtin(name, module, obj, code,
                                                               operation, monkeypatch):
    # The call is made from code that runs with builtins of its own, which do not change
    # where the module looks.
    monkeypatch.delattr(module, "Position")
    monkeypatch.setattr(builtins, "Position", Stand_in, raising=False)
    assert {type(p) for p in build(obj, code, {})} == {Stand_in}

    monkeypatch.delattr(builtins, "Position")
    with pytest.raises(NameError, match="name 'Position' is not defined"):
        build(obj, code, {"Position": Stand_in})


@pytest.mark.parametrize("name, module, obj, code, operation", BUILDERS, ids=BUILDER_IDS)
def test_a_failing_position_constructor_shows_both_levels(name, module, obj, code, operation,
                                                          monkeypatch):
    def refuse(x, y, z):
        raise ValueError("refused")

    original = module.Position
    monkeypatch.setattr(module, "Position", refuse)
    error = raised(ValueError, lambda: build(obj, code))
    assert [entry for entry, _ in module_entries(error)[-2:]] == [operation, "refuse"]

    # A result class that is the module's own Position called wrongly adds its own entry.
    monkeypatch.setattr(module, "Position", lambda x, y, z: original(x, y))
    error = raised(TypeError, lambda: build(obj, code))
    assert entries_of(module, error) == [operation, module.__name__ + ".Position.__init__"]
