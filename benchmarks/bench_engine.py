"""Time one tag fix: vk_engine against scipy.optimize.least_squares.

For 4, 8 and 16 anchors in a 30 m x 20 m hall, a tag walks a loop at 1.5 m/s
and is ranged at 10 Hz with noisy ranges (sigma 10 cm).  Two ways of starting:

  tracking  each fix starts at the previous one, as a tracker would
  cold      each fix starts at the middle of the hall (a tag just switched on,
            or a lost track), so the solver has to do real work

Both contenders solve the same fixes, alternately, and the best of the repeats
is reported per fix:

  engine    PositionEngine.compute_tag_position(ranges, previous_fix)
  scipy     least_squares(residuals, previous_fix, method="lm"), MINPACK's
            Levenberg-Marquardt with a numpy residual function
  boundary  the same engine call with every range at 0: the solver finds
            nothing to fit, so what remains is the conversion of the
            arguments and the building of the result
  core      the solver alone on the same fixes and starts, in C++ without the
            host (benchmarks/native/levmar_timing.cpp, built with the modules'
            compiler flags)

The median distance of the fixes from the true path is printed for both, so a
fast but wrong solver would show.

    python benchmarks/bench_engine.py [--fixes N] [--repeat R]

benchmarks/report.py calls bench() for 4 to 20 anchors.

Needs numpy and scipy (pip install ".[bench]").
"""

import argparse
import math
import platform
import random
import statistics
import sys
import timeit

import numpy as np
from scipy.optimize import least_squares

import os
import subprocess
import tempfile

import vk_engine
from timing import best_times

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "references"))

import native_programs  # noqa: E402

CORE_FIXES = 50  # fixes timed in C++ (their mean counts)

HALL = (30.0, 20.0)
SIGMA = 0.10
STEP = 0.15  # metres between fixes: 1.5 m/s at 10 Hz


def make_scene(n_anchors, n_fixes, rng):
    anchors = [(rng.uniform(0, HALL[0]), rng.uniform(0, HALL[1]), 2.5) for _ in range(n_anchors)]
    path = []
    per_loop = int(2 * math.pi * 9 / STEP)  # the loop is about 57 m long
    for k in range(n_fixes):
        t = 2 * math.pi * k / per_loop
        path.append((15 + 10 * math.cos(t), 10 + 6 * math.sin(2 * t)))
    ranges = [[math.hypot(ax - x, ay - y) + rng.gauss(0, SIGMA) for ax, ay, _ in anchors]
              for x, y in path]
    return anchors, path, ranges


def run_engine(engine, ranges, start, cold):
    fixes = []
    first = vk_engine.Position(start[0], start[1], 0.0)
    position = first
    compute = engine.compute_tag_position
    for r in ranges:
        position = compute(r, first if cold else position)
        fixes.append((position.x, position.y))
    return fixes


def run_scipy(anchor_xy, ranges, start, cold):
    ax, ay = anchor_xy[:, 0], anchor_xy[:, 1]
    fixes = []
    first = np.array(start, dtype=float)
    previous = first
    for r in ranges:
        d = np.asarray(r)

        def residuals(p):
            return np.hypot(ax - p[0], ay - p[1]) - d

        previous = least_squares(residuals, first if cold else previous, method="lm").x
        fixes.append((float(previous[0]), float(previous[1])))
    return fixes


def core_time(anchors, ranges, starts, repeat, calls=2000):
    """Mean seconds per solver call in C++ over the first CORE_FIXES fixes, each from its
    start, best of `repeat` rounds each."""
    def hexes(values):
        return " ".join(float(v).hex() for v in values)

    requests = ["%d %d %d %s %s %s\n" % (len(anchors), repeat, calls, hexes(start), hexes(r),
                                         hexes(c for a in anchors for c in a))
                for r, start in list(zip(ranges, starts))[:CORE_FIXES]]
    with tempfile.TemporaryDirectory() as scratch:
        program = os.path.join(scratch, "levmar_timing")
        built = native_programs.build_program(os.path.join(HERE, "native", "levmar_timing.cpp"),
                                              program)
        if built.returncode != 0:
            sys.exit("cannot build the solver's timing program:\n" + built.stdout)
        ran = subprocess.run([program], input="".join(requests), stdout=subprocess.PIPE,
                             universal_newlines=True, check=True)
    times = [float(line) * 1e-9 for line in ran.stdout.splitlines()]
    return sum(times) / len(times)


def median_error(fixes, path):
    return statistics.median(math.hypot(fx - x, fy - y) for (fx, fy), (x, y) in zip(fixes, path))


def bench(n_anchors, n_fixes, repeat, rng, cold):
    """Best seconds per fix of each contender, and the median errors (engine, scipy) in m."""
    anchors, path, ranges = make_scene(n_anchors, n_fixes, rng)
    engine = vk_engine.PositionEngine(n_anchors)
    engine.set_anchor_positions([vk_engine.Position(*a) for a in anchors])
    anchor_xy = np.array([a[:2] for a in anchors])
    zeros = [[0.0] * n_anchors for _ in ranges]
    start = (HALL[0] / 2, HALL[1] / 2) if cold else path[0]
    scipy_fixes = max(10, n_fixes // 20)  # scipy is slow; fewer fixes give the same per-fix time

    runs = {
        "engine": (lambda: run_engine(engine, ranges, start, cold), n_fixes),
        "boundary": (lambda: run_engine(engine, zeros, start, cold), n_fixes),
        "scipy": (lambda: run_scipy(anchor_xy, ranges[:scipy_fixes], start, cold), scipy_fixes),
    }
    best = best_times([timeit.Timer(run) for run, _ in runs.values()], 1, repeat)
    times = {name: t / fixes for (name, (_, fixes)), t in zip(runs.items(), best)}
    engine_fixes = run_engine(engine, ranges, start, cold)
    starts = [start] * len(ranges) if cold else [start] + engine_fixes[:-1]
    times["core"] = core_time(anchors, ranges, starts, repeat)
    errors = (median_error(engine_fixes, path),
              median_error(run_scipy(anchor_xy, ranges[:scipy_fixes], start, cold),
                           path[:scipy_fixes]))
    return times, errors


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixes", type=int, default=2000, help="fixes per path (default 2000)")
    parser.add_argument("--repeat", type=int, default=7, help="runs, best taken (default 7)")
    args = parser.parse_args(argv)
    rng = random.Random(1)

    print("Python %s on %s" % (platform.python_version(), platform.machine()))
    print("%-9s %-8s %10s %10s %8s %9s %8s %10s %16s" % (
        "start", "anchors", "engine us", "scipy us", "ratio", "boundary", "core us", "fixes/s",
        "median error m"))
    for cold in (False, True):
        for n_anchors in (4, 8, 16):
            times, errors = bench(n_anchors, args.fixes, args.repeat, rng, cold)
            print("%-9s %-8d %10.2f %10.1f %7.0fx %8.0f%% %8.2f %10.0f %7.3f / %6.3f" % (
                "cold" if cold else "tracking", n_anchors, times["engine"] * 1e6, times["scipy"] * 1e6,
                times["scipy"] / times["engine"], 100 * times["boundary"] / times["engine"],
                times["core"] * 1e6, 1 / times["engine"], errors[0], errors[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
