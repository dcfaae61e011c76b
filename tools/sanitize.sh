#!/usr/bin/env bash
# Build the modules with AddressSanitizer and UndefinedBehaviorSanitizer into a fresh virtual
# environment, then run the whole test suite and a fuzz run under them, with the sanitizer
# runtime preloaded into the ordinary interpreter.
#
#   bash tools/sanitize.sh                 suite, then the default (short) fuzz budget
#   bash tools/sanitize.sh --packets 1000000 --numeric 100000
#                                          suite, then the given fuzz budget (any tools/fuzz.py
#                                          option is passed on)
#
# Every allocation goes through malloc (PYTHONMALLOC=malloc), so the sanitizers see the
# modules' arrays and objects with their guard zones; any report fails the run, since both
# sanitizers stop at the first one.
#
# Leaks are checked by tools/leak_probe.py: every operation, on its success path and on each
# failure path, runs repeatedly, then the leak checker scans the live process.  It runs apart
# from the suite because it needs full stack unwinding (for the one suppression in
# tools/lsan.supp) and because at exit the checker would report what the interpreter itself
# never frees.  Reference leaks of collected objects, which stay linked in the collector's
# lists and so look reachable, are caught by tests/test_leaks.py in the suite.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${VK_SANITIZE_VENV:-.venv-sanitize}
python3 -m venv "$venv"
VK_SANITIZE=address,undefined "$venv/bin/python" -m pip install -q ".[test]"

# Refuse to report success on an unsanitized build.
for module in vk_packets vk_engine vk_autopos; do
    so=$("$venv/bin/python" -c "import importlib.util as u; print(u.find_spec('$module').origin)")
    # grep reads all of ldd's output: with -q it may stop first, and under pipefail the
    # broken pipe of ldd would then fail the check
    if ! ldd "$so" | grep libasan >/dev/null; then
        echo "sanitize.sh: $so is not built with AddressSanitizer" >&2
        exit 1
    fi
done

export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
checks=detect_stack_use_after_return=1:strict_init_order=1

ASAN_OPTIONS=$checks:detect_leaks=0 "$venv/bin/python" -m pytest -q -p no:cacheprovider
ASAN_OPTIONS=$checks:detect_leaks=0 "$venv/bin/python" tools/fuzz.py "$@"
ASAN_OPTIONS=$checks:detect_leaks=1:leak_check_at_exit=0:fast_unwind_on_malloc=0:malloc_context_size=30 \
LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0 \
    "$venv/bin/python" tools/leak_probe.py 200
