"""Repeated calls leak nothing: every operation, on its success path and on each of its failure
paths, leaves the interpreter's allocated blocks, the traced allocations (which include the
engines' and surveys' arrays however large) and the reference counts of its arguments as they
were.

The repetition count is VK_LEAK_REPEAT (1000 by default; the hardening run uses 100000).  The
same cases run under -O in a child, where the checks are skipped and the failures differ.
"""

import gc
import json
import os
import sys
import tracemalloc

import pytest

from operation_cases import CASES, run_case
from support import run_python

REPEAT = int(os.environ.get("VK_LEAK_REPEAT", "1000"))
WARMUP = 50
# Allowance for the interpreter's own caches and free lists.
SLACK_BLOCKS = 8
SLACK_BYTES = 4096


def measure(operation, args, expected, repeat):
    """Run the operation repeat times; return the growth in blocks and in traced bytes.

    The growth is taken over each half of the run and the smaller one counts: a leak grows
    in both halves, while a one-time event of the interpreter (a shared table that is
    resized, a cache that fills) shows in one only.
    """
    def loop(count):
        run_case(operation, args, expected, count)

    def reading():
        gc.collect()
        return sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]

    loop(WARMUP)
    start = reading()
    loop(repeat // 2)
    middle = reading()
    loop(repeat - repeat // 2)
    end = reading()
    return tuple(min(m - s, e - m) for s, m, e in zip(start, middle, end))


def check(operation, args, expected, repeat):
    """The complaints about one case: growth and changed reference counts."""
    # Small integers and short strings are shared by the whole interpreter: their counts
    # move with everything else that runs.
    owned = [a for a in args if not isinstance(a, (int, str))]
    counts = [sys.getrefcount(a) for a in owned]
    blocks, traced = measure(operation, args, expected, repeat)
    complaints = []
    if blocks > SLACK_BLOCKS:
        complaints.append("%d more blocks" % blocks)
    if traced > SLACK_BYTES:
        complaints.append("%d more bytes" % traced)
    after = [sys.getrefcount(a) for a in owned]
    if after != counts:
        complaints.append("argument reference counts %s became %s" % (counts, after))
    return complaints


@pytest.fixture(scope="module", autouse=True)
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("name, operation, args, expected", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leak_nothing(name, operation, args, expected):
    assert check(operation, args, expected, REPEAT) == []


# Under -O the checks are skipped: the same inputs fail later, or not at all.
OPTIMIZED_CASES = {
    "Header, wrong length": None, "Header, bad magic": None, "Header, bad type": None,
    "Header, non-ASCII magic": None, "SubHeader, short": IndexError,
    "UWBHeader, short": None, "UWBParams, long": None, "UWBFooter, short": None,
    "UWBRangingReport, short": None, "UWBRangingMessage, cut report": None,
    "VKDWPacket, short": IndexError, "VKDWPacket, cut report": None,
    "set_anchor_positions, wrong length": None,
}


def optimized_main():
    """The cases again under -O; prints the complaints as JSON."""
    tracemalloc.start()
    repeat = int(sys.argv[1])
    failures = {}
    for name, operation, args, expected in CASES:
        expected = OPTIMIZED_CASES.get(name, expected)
        try:
            complaints = check(operation, args, expected, repeat)
        except Exception as exc:
            complaints = ["%s: %s" % (type(exc).__name__, exc)]
        if complaints:
            failures[name] = complaints
    print(json.dumps(failures))


def test_repeated_calls_leak_nothing_under_optimisation():
    proc = run_python(["-O", os.path.abspath(__file__), str(REPEAT)], timeout=1800)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {}


if __name__ == "__main__":
    optimized_main()
