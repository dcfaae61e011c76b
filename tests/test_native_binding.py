"""The binding forms of native classes, on a test-only native class built from
the same glue as the shipped modules: counts without the instance,
"__cinit__" as the constructor's name, the one-argument and no-argument forms,
and the refusal to pickle."""

import copy
import importlib.util
import os
import pickle
import sysconfig
import traceback

import pytest

import native_programs
from support import destroyed_while_raising, raised

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "tests", "native", "binding_probe.cpp")


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """Compiles and imports the probe module with the interpreter's own compiler."""
    target = str(tmp_path_factory.mktemp("probe") / ("_vk_binding_probe" + sysconfig.get_config_var("EXT_SUFFIX")))
    built = native_programs.build_extension(SOURCE, target)
    assert built.returncode == 0, built.stdout
    spec = importlib.util.spec_from_file_location("_vk_binding_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("call, message", [
    (lambda P: P(), "__cinit__() takes exactly 1 positional argument (0 given)"),
    (lambda P: P(1, 2), "__cinit__() takes exactly 1 positional argument (2 given)"),
    (lambda P: P(1, extra=1), "__cinit__() got an unexpected keyword argument 'extra'"),
    (lambda P: P(1, count=1), "__cinit__() got multiple values for keyword argument 'count'"),
    (lambda P: P(1).one(), "one() takes exactly one argument (0 given)"),
    (lambda P: P(1).one(1, 2), "one() takes exactly one argument (2 given)"),
    (lambda P: P(1).one(value=1), "one() takes no keyword arguments"),
    (lambda P: P(1).none(1), "none() takes no arguments (1 given)"),
    (lambda P: P(1).none(x=1), "none() takes no keyword arguments"),
    (lambda P: P(1).two(1), "two() takes exactly 2 positional arguments (1 given)"),
    (lambda P: P(1).two(second=2), "two() takes exactly 2 positional arguments (0 given)"),
    (lambda P: P(1).two(first=1), "two() takes exactly 2 positional arguments (1 given)"),
    (lambda P: P(1).two(1, 2, 3), "two() takes exactly 2 positional arguments (3 given)"),
    (lambda P: P(1).two(1, 2, extra=1), "two() got an unexpected keyword argument 'extra'"),
    (lambda P: P(1).two(1, 2, first=1), "two() got multiple values for keyword argument 'first'"),
    (lambda P: P(1).opt(), "opt() takes at least 1 positional argument (0 given)"),
    (lambda P: P(1).opt(1, 2, 3), "opt() takes at most 2 positional arguments (3 given)"),
    (lambda P: P(1).__reduce__(), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda P: P(1).__setstate__({}), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda P: P(1).__reduce__(1), "__reduce__() takes no arguments (1 given)"),
])
def test_native_binding_messages(probe, call, message):
    assert str(raised(TypeError, lambda: call(probe.Probe))) == message


def test_native_errors_carry_the_operation_entry(probe):
    error = raised(TypeError, lambda: probe.Probe(1).two(1))
    entries = [(frame.f_code.co_name, frame.f_code.co_filename)
               for frame, _ in traceback.walk_tb(error.__traceback__)]
    assert entries[-1] == ("_vk_binding_probe.Probe.two", "tests/native/binding_probe")


@pytest.mark.parametrize("call, result", [
    (lambda p: p.one(5), 5),
    (lambda p: p.none(), None),
    (lambda p: p.two(1, 2), (1, 2)),
    (lambda p: p.two(1, second=2), (1, 2)),
    (lambda p: p.two(second=2, first=1), (1, 2)),
    (lambda p: p.opt(1), (1, None)),
    (lambda p: p.opt(first=1, second=2), (1, 2)),
])
def test_native_arguments_bind_by_position_and_keyword(probe, call, result):
    assert call(probe.Probe(count=3)) == result


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
def test_native_instances_refuse_pickling_and_copying(probe, operation):
    assert str(raised(TypeError, lambda: operation(probe.Probe(1)))) == \
        "no default __reduce__ due to non-trivial __cinit__"


def test_destruction_keeps_a_pending_exception(probe):
    setup = """
        import importlib.util
        spec = importlib.util.spec_from_file_location("_vk_binding_probe", %r)
        probe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(probe)
    """ % probe.__file__
    assert destroyed_while_raising(setup, "probe.Probe(1)") == ["KeyError", "kept"]


def test_subclasses_of_native_classes_work(probe):
    class Sub(probe.Probe):
        pass

    assert Sub(2).two(1, 2) == (1, 2)
    assert not hasattr(probe.Probe(1), "__dict__")
