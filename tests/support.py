"""Helpers shared by the test modules: subprocess runs, half-built instances, tracebacks."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

import vk_packets

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TESTS_DIR)
BENCHMARKS_DIR = os.path.join(REPO_DIR, "benchmarks")
REFERENCES_DIR = os.path.join(REPO_DIR, "references")
PURE_PATH = os.path.join(REFERENCES_DIR, "pure_vk_packets.py")
PROBE = os.path.join(REFERENCES_DIR, "probe.py")

SOURCE_FILE = "sources/vk_packets"

# The module's own names, in the order the module defines them.
PUBLIC_NAMES = ["TYPE_DW", "TYPE_HB", "BasePacket", "Header", "SubHeader", "UWBHeader",
                "UWBParams", "UWBRawMessage", "UWBRangingReport", "UWBRangingMessage",
                "UWBFooter", "VKDWPacket"]


def subprocess_env():
    """Environment in which a child interpreter (and its sub-interpreters) finds this build
    and the references."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(vk_packets.__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir, REFERENCES_DIR] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    return env


def run_python(args, stdin_text=None, timeout=120):
    proc = subprocess.run(
        [sys.executable] + list(args),
        input=stdin_text,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=subprocess_env(),
        cwd=REPO_DIR,
        timeout=timeout,
    )
    return proc


def run_child(code, args=(), timeout=120):
    """Runs `code` (dedented) in a child interpreter that must exit cleanly, and returns the
    JSON value of the last line it printed."""
    proc = run_python(["-c", textwrap.dedent(code)] + list(args), timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def raised(exc_type, call):
    """The exception of type `exc_type` that call() raises."""
    with pytest.raises(exc_type) as info:
        call()
    return info.value


# A child in which an instance dies while an exception is being raised: the instance is on
# the interpreter's value stack when fail() raises, so the unwinding drops it with the
# KeyError pending.  A destructor that loses the pending exception shows as a child that
# crashes or prints something else.
DESTRUCTION_CHILD = """
import json
{setup}

def consume(*args):
    raise AssertionError("the call ran")

def fail():
    raise KeyError("kept")

try:
    consume({make}, fail())
except KeyError as exc:
    print(json.dumps(["KeyError", exc.args[0]]))
"""


def destroyed_while_raising(setup, make):
    """What a child reports after `make` (an expression, after the `setup` statements)
    was destroyed while a KeyError was pending: ["KeyError", "kept"] when it survived."""
    code = DESTRUCTION_CHILD.format(setup=textwrap.dedent(setup), make=make)
    proc = run_python(["-c", code])
    if proc.returncode != 0:
        return "exit status %d: %s" % (proc.returncode, proc.stderr.strip()[-500:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_optimized(cases, module="native"):
    """Decode every case in one ``python -O`` child and return its reply."""
    request = {"module": module, "path": [REFERENCES_DIR], "cases": cases}
    proc = run_python(["-O", "-B", PROBE], stdin_text=json.dumps(request), timeout=300)
    if proc.returncode != 0:
        raise RuntimeError("probe exited with %d:\n%s" % (proc.returncode, proc.stderr))
    return json.loads(proc.stdout)


def case(layer, data, kind="bytes"):
    return {"layer": layer, "hex": bytes(data).hex(), "kind": kind}


def construct_failing(cls, *args, **kwargs):
    """Run the constructor on a fresh instance; return (exception, attributes it had left)."""
    obj = cls.__new__(cls)
    try:
        obj.__init__(*args, **kwargs)
    except Exception as exc:
        return exc, dict(vars(obj))
    raise AssertionError("%s(...) did not raise" % cls.__name__)


def module_entries(exc):
    """The (name, file) of each traceback entry from outermost to innermost."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_name, code.co_filename))
        tb = tb.tb_next
    return entries


def module_entry_names(exc):
    """Names of the traceback entries that the module added, outermost first.

    They must be the innermost entries of the traceback, all with the module's file name.
    """
    entries = module_entries(exc)
    names = [name for name, filename in entries if filename == SOURCE_FILE]
    tail = [name for name, _ in entries[len(entries) - len(names):]]
    if tail != names:
        raise AssertionError("module entries are not the innermost ones: %r" % (entries,))
    return names


def corners_passed(tag, until):
    """The times at which a simulated tag (scene.Tag) passes the corners of its loop."""
    lap = tag.length / tag.speed
    return sorted(mark / tag.speed + k * lap for mark in tag.corner_marks()
                  for k in range(int(until / lap) + 1))


def run_coroutine(coroutine):
    """asyncio.run() for every CPython the suite runs on (3.6 has no asyncio.run)."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()
