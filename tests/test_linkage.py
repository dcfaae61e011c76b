"""The built modules link against the Python runtime, libc and libm only (and, in a sanitizer
build, the sanitizers' runtimes): no C++ runtime.  Each stands alone: it exports its PyInit_
function and nothing else, and shares no type object with another."""

import builtins
import itertools
import os
import re
import shutil
import subprocess

import pytest

import vk_autopos
import vk_engine
import vk_packets

ALLOWED = re.compile(r"^(libc|libm|libpython3\.\d+m?|libasan|libubsan)\.so(\.\d+)*$")


MODULES = [vk_packets, vk_engine, vk_autopos]


def readelf(*args):
    program = shutil.which("readelf")
    if program is None:
        if os.environ.get("CI"):
            pytest.fail("readelf (binutils) is needed to read the modules' dynamic sections")
        pytest.skip("needs readelf (binutils)")
    return subprocess.run([program] + list(args), stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout


def needed_libraries(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path))


def defined_exports(path):
    """The symbols of the module's dynamic symbol table that it defines and others can bind
    to: (binding, name) pairs, local symbols left out."""
    exports = []
    for line in readelf("--dyn-syms", "--wide", path).splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or fields[6] == "UND":
            continue
        if fields[4] != "LOCAL" and fields[5] in ("DEFAULT", "PROTECTED"):
            exports.append((fields[4], fields[7]))
    return exports


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_modules_need_no_library_beyond_the_runtime(module):
    needed = needed_libraries(module.__file__)
    assert [name for name in needed if not ALLOWED.match(name)] == []


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_each_module_exports_its_entry_point_alone(module):
    assert defined_exports(module.__file__) == [("GLOBAL", "PyInit_" + module.__name__)]


def interpreter_types():
    """The interpreter's own types: the builtins, and the types of what a builtin class's
    namespace holds (method and slot descriptors, which the types module names only from
    3.7 on)."""
    classes = {value for value in vars(builtins).values() if isinstance(value, type)}
    return (classes | {type(value) for cls in classes for value in vars(cls).values()} |
            {type(None), type(NotImplemented), type(Ellipsis)})


def own_types(module):
    """The module's classes, and the types of what their namespaces hold (the methods, the
    properties and their getters), leaving out the interpreter's own types."""
    classes = [value for value in vars(module).values() if isinstance(value, type)]
    found = set(classes) | {type(cls) for cls in classes}
    for cls in classes:
        for value in vars(cls).values():
            found.add(type(value))
            if isinstance(value, property):
                found.add(type(value.fget))
    return found - interpreter_types()


def test_no_two_modules_share_a_type():
    shared = {(a.__name__, b.__name__): own_types(a) & own_types(b)
              for a, b in itertools.combinations(MODULES, 2)}
    assert shared == {pair: set() for pair in shared}
