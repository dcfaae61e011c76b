"""With the interpreter's allocator made to fail, every constructor and method of the three
modules raises MemoryError and the process goes on; once allocations succeed again the same
call gives its ordinary result.

Each case runs in a child interpreter: for start = 0, 1, 2, ... the allocation numbered start
fails (alone, then together with every later one), until the call needs fewer allocations
than start and goes through.
"""

import json
import textwrap

import pytest

from support import run_child

CHILD = textwrap.dedent("""
    import json, re, sys
    import _testcapi
    import operation_cases as cases

    def shown(value):
        # Reprs of new objects differ in their addresses only.
        return re.sub(r"0x[0-9a-f]+", "0x?", repr(value))

    def attempt(operation, args, start, stop):
        _testcapi.set_nomemory(start, stop)
        try:
            result = operation(*args)
        except MemoryError:
            _testcapi.remove_mem_hooks()
            return "MemoryError"
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return "%s: %s" % (type(exc).__name__, exc)
        _testcapi.remove_mem_hooks()
        return shown(result)

    wanted = set(json.loads(sys.argv[1]))
    report = {}
    for name, operation, args, expected in cases.CASES:
        if name not in wanted:
            continue
        expected_result = shown(operation(*args))
        outcomes = set()
        went_through = False
        for start in range(400):
            alone = attempt(operation, args, start, start + 1)
            onwards = attempt(operation, args, start, 0)
            outcomes.update([alone, onwards])
            if onwards == expected_result and alone == onwards:
                went_through = True
                break
        report[name] = [sorted(outcomes), went_through, expected_result]
    print(json.dumps(report))
""")

# Every successful case of the leak table: all constructors and methods with a result.
OPERATIONS = [
    "BasePacket", "Header", "Header of a bytearray", "SubHeader", "UWBHeader", "UWBParams",
    "UWBRawMessage", "UWBFooter", "UWBRangingReport", "UWBRangingMessage", "VKDWPacket",
    "VKDWPacket, raw", "VKDWPacket properties", "PositionEngine", "PositionEngine, large",
    "set_anchor_positions", "compute_tag_position", "get_anchor_positions", "vk_engine.Position",
    "vk_engine.Position repr", "AutoPos", "AutoPos, largest", "compute", "compute, largest",
    "get_position_estimates", "vk_autopos.Position",
]


def allocation_report(names):
    """{case name: [outcomes, went through, expected result]} from one child."""
    if not run_child("import json, _testcapi; print(json.dumps(hasattr(_testcapi, 'set_nomemory')))"):
        pytest.skip("this interpreter cannot make its allocator fail")
    return run_child(CHILD, [json.dumps(names)], timeout=600)


def test_every_operation_raises_memory_error_then_recovers():
    report = allocation_report(OPERATIONS)
    assert sorted(report) == sorted(OPERATIONS)
    for name, (outcomes, went_through, expected) in report.items():
        kinds = set(outcomes) - {expected}
        assert kinds <= {"MemoryError"}, (name, kinds)
        assert went_through, (name, "never went through")
    # Everything that builds an object needs memory for it, so it met the failure; only the
    # calls that store into existing arrays or read existing attributes allocate nothing.
    unfailed = {name for name, (outcomes, _, _) in report.items() if "MemoryError" not in outcomes}
    assert unfailed == {"VKDWPacket properties", "set_anchor_positions", "compute", "compute, largest"}
