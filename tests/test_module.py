"""Loading each module: entry point, repeated imports, re-execution, sub-interpreters.

Each scenario runs in a fresh interpreter so that it cannot disturb the rest of the suite.
"""

import json
import textwrap

import pytest

from support import PUBLIC_NAMES, run_python

# Each module, its public names in the order it defines them, and an expression that
# shows the module `m` still works.
MODULES = [
    ("vk_packets", PUBLIC_NAMES, 'm.Header(b"@VK@DW\\x00\\x00\\x00").type', "DW"),
    ("vk_engine", ["PositionEngine", "Position"],
     "len(m.PositionEngine(2).get_anchor_positions())", 2),
    ("vk_autopos", ["AutoPos", "Position"],
     "len(m.AutoPos(3).get_position_estimates())", 3),
]
REINIT_MESSAGE = "Module '%s' has already been imported. Re-initialisation is not supported."
SUBINTERP_MESSAGE = ("Interpreter change detected - this module can only be loaded into one "
                     "interpreter per process.")


def run_scenario(code):
    proc = run_python(["-c", textwrap.dedent(code)])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


modules = pytest.mark.parametrize("name, names, works, working", MODULES,
                                  ids=[m[0] for m in MODULES])


def scenario(code, name, works):
    """The scenario's code, written for vk_packets, for module `name`; WORKS stands for the
    module's check expression."""
    return textwrap.dedent(code).replace("vk_packets", name).replace("WORKS", works)


@modules
def test_entry_point_gives_the_module_definition(name, names, works, working):
    # Multi-phase initialisation: the entry point hands back a definition, not a module.
    result = run_scenario(scenario("""
        import ctypes, json, vk_packets
        lib = ctypes.PyDLL(vk_packets.__file__)
        init = lib.PyInit_vk_packets
        init.restype = ctypes.py_object
        definition = init()
        # A function result is taken as a new reference; the entry point lends its definition.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(definition))
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.restype = ctypes.c_void_p
        get_def.argtypes = [ctypes.py_object]
        print(json.dumps([type(definition).__name__, id(definition) == get_def(vk_packets)]))
    """, name, works))
    assert result == ["moduledef", True]


@modules
def test_repeated_import_returns_the_same_module(name, names, works, working):
    result = run_scenario(scenario("""
        import importlib, json, sys
        import vk_packets
        first = vk_packets
        first_class = getattr(vk_packets, FIRST)
        del sys.modules["vk_packets"]
        again = importlib.import_module("vk_packets")
        names = [n for n in vars(again) if not n.startswith("__")]
        print(json.dumps([again is first, getattr(again, FIRST) is first_class,
                          sys.modules["vk_packets"] is first, names]))
    """, name, works).replace("FIRST", repr(names[-1])))
    assert result == [True, True, True, names]


@modules
def test_executing_into_another_module_object_is_refused(name, names, works, working):
    result = run_scenario(scenario("""
        import ctypes, json, types, vk_packets
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(vk_packets)
        other = types.ModuleType("vk_packets")
        try:
            api.PyModule_ExecDef(ctypes.py_object(other), ctypes.c_void_p(definition))
        except Exception as exc:
            outcome = [type(exc).__name__, str(exc)]
        else:
            outcome = ["no error", ""]
        m = vk_packets
        print(json.dumps(outcome + [bool(definition), FIRST in vars(other), WORKS]))
    """, name, works).replace("FIRST", repr(names[-1])))
    assert result == ["RuntimeError", REINIT_MESSAGE % name, True, False, working]


@modules
def test_second_interpreter_cannot_load_the_module(name, names, works, working):
    result = run_scenario(scenario("""
        import json, os
        try:
            import _testcapi
        except ImportError:
            _testcapi = None
        if _testcapi is None or not hasattr(_testcapi, "run_in_subinterp"):
            print(json.dumps(None))
            raise SystemExit(0)
        import vk_packets
        read_end, write_end = os.pipe()
        code = "\\n".join([
            "import os",
            "try:",
            "    import vk_packets",
            "except ImportError as exc:",
            "    os.write(%d, ('ImportError:' + str(exc)).encode())" % write_end,
            "else:",
            "    os.write(%d, b'imported')" % write_end,
        ])
        status = _testcapi.run_in_subinterp(code)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            written = pipe.read().decode()
        m = vk_packets
        print(json.dumps([status, written, WORKS]))
    """, name, works))
    if result is None:
        pytest.skip("this interpreter cannot run code in a sub-interpreter")
    assert result == [0, "ImportError:" + SUBINTERP_MESSAGE, working]
