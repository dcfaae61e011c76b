"""What writing one fix costs: the JSON text of every fix (JSON lines, MQTT, the map's feed)
and its CSV line, in microseconds a call.

    python benchmarks/bench_payloads.py [--quick] [--sinks FILE]

  fix_json     sinks.fix_json(): the hot path, once per fix and output
  fix_record   sinks.fix_record() through json.dumps, the general form, for comparison
  csv_line     sinks.csv_line() (where the module has it)
  stamp        what the service adds to every fix for its time: the connection's clock
               mapping, the tag's hold against going back and the stamped Fix (this tree)

The fixes are those of a simulated hall: 40 tags, each fix at a new millisecond of the
wall clock, so that the cost of its time is paid as it is live.

--sinks loads another version of vk_rtls/live/sinks.py (for instance one taken from an
older commit with `git show REV:vk_rtls/live/sinks.py > old_sinks.py`) to compare against.
"""

import argparse
import json
import os
import sys
import timeit
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from timing import best_times, number_for  # noqa: E402
from vk_rtls import pipeline  # noqa: E402
from vk_rtls.live import clock  # noqa: E402
from vk_rtls.live import sinks as current_sinks  # noqa: E402

SOURCE = "tcp://127.0.0.1:7000"
START_UNIX_US = 1798671249123456          # 2026-12-30T22:54:09.123456Z
TAGS = 40


def load_sinks(path):
    """The sinks module in the file at path, as a module of the vk_rtls.live package."""
    module = types.ModuleType("vk_rtls.live.sinks_under_test")
    module.__package__ = "vk_rtls.live"
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def sample_fixes(count):
    """count fixes of TAGS tags walking about a hall, 10 Hz each, as the tracker makes them."""
    fields = pipeline.Fix._fields
    fixes = []
    for k in range(count):
        time_us = 100000 * (k // TAGS) + 2500 * (k % TAGS) + 17
        values = {"time_s": time_us / 1e6, "tag": 0x1A00 + k % TAGS,
                  "x": 4.7242584228515625 + 0.013 * k, "y": 12.25 - 0.0071 * k,
                  "anchors": 8, "z": 1.2, "quality": 0.061234 + 1e-5 * k, "used": 8,
                  "time_us": time_us, "unix_us": START_UNIX_US + time_us}
        fixes.append(pipeline.Fix(*[values[name] for name in fields]))
    return fixes


def timers(module, fixes):
    """{name: timeit.Timer} of the module's writers over the fixes."""
    def each(write):
        def run():
            for fix in fixes:
                write(fix, SOURCE)
        return run
    found = {"fix_json": each(module.fix_json),
             "fix_record": each(lambda fix, source: json.dumps(module.fix_record(fix, source)))}
    if hasattr(module, "csv_line"):
        found["csv_line"] = each(module.csv_line)
    return dict((name, timeit.Timer(run)) for name, run in found.items())


def stamp_timer(fixes):
    host_us = START_UNIX_US

    def run():
        # a connection of its own each run: the fixes' gateway clock starts again
        unix_us = clock.GatewayClock(SOURCE).unix_us
        stamp, stamped = clock.TagTimes().stamp, pipeline.stamped
        for fix in fixes:
            stamped(fix, stamp(fix.tag, unix_us(fix.time_us, host_us + fix.time_us)))
    return timeit.Timer(run)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--sinks", metavar="FILE", help="another sinks.py to compare against")
    args = parser.parse_args(argv)
    fixes = sample_fixes(1000)
    modules = [("this tree", current_sinks)]
    if args.sinks:
        modules.append((args.sinks, load_sinks(args.sinks)))
    rows = [("this tree", "stamp", stamp_timer(fixes))]
    for label, module in modules:
        rows.extend((label, name, t) for name, t in sorted(timers(module, fixes).items()))
    ts = [t for _, _, t in rows]
    number = 1 if args.quick else number_for(ts, 0.2)
    best = best_times(ts, number, 3 if args.quick else 9)
    print("| sinks.py | writer | us per fix |")
    print("|---|---|---|")
    for (label, name, _), seconds in zip(rows, best):
        print("| %s | %s | %.2f |" % (label, name, seconds / len(fixes) * 1e6))

if __name__ == "__main__":
    main()
