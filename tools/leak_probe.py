"""Ask LeakSanitizer whether any operation leaves an unreferenced block behind.

Run by tools/sanitize.sh under the sanitizer build.  Every case of references/operation_cases.py (each
operation on its success path and on each failure path) runs REPEAT times; then the leak
checker scans the live process.  It runs in its own process with full stack unwinding, so that
the one suppression (the interpreter's own frame objects, see tools/lsan.supp) can match on
the allocating function and nothing else is hidden.
"""

import ctypes
import gc
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "references"))

import operation_cases  # noqa: E402


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        print("leak_probe.py: the sanitizer runtime is not loaded", file=sys.stderr)
        return 2
    for _, operation, args, expected in operation_cases.CASES:
        operation_cases.run_case(operation, args, expected, repeat)
    gc.collect()
    if check() != 0:
        print("leak_probe.py: leaked blocks (reported above)", file=sys.stderr)
        return 1
    print("leak probe: %d cases x %d calls, no leaked block" % (len(operation_cases.CASES), repeat))
    return 0


if __name__ == "__main__":
    sys.exit(main())
