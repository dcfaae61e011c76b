"""Time an anchor survey with vk_autopos against classical scaling in numpy.

For 4, 8 and 15 anchors spread over a 30 m hall, with distances measured to a
couple of centimetres, one survey is: the flat n x n distance list in, a list of
n Position objects out.  The contenders:

  vk_autopos   ap.compute(distances); ap.get_position_estimates()
  numpy        the same classical scaling with numpy.linalg.eigh of the same
               scalar-product matrix and the same frame fixing, in double

and, to show what the survey costs beyond its arithmetic:

  core eigen   the eigen-decomposition alone, in C++ without the host
               (benchmarks/native/symmetric_eigen_timing.cpp, built with the
               modules' compiler flags); core solve is the whole solver there
               (benchmarks/native/anchor_geometry_timing.cpp)
  objects      the n Position objects alone: the cheaper of
               get_position_estimates() and a comprehension building them

The survey should stay within 1.5x of core eigen plus objects.  The contenders
take turns in every round, so that a slow spell of the machine falls on all of
them alike, and the best round counts.

    python benchmarks/bench_autopos.py [--number N] [--repeat R]

benchmarks/report.py calls measure() and core_times() for 4 to 15 anchors.
"""

import argparse
import math
import os
import platform
import random
import subprocess
import sys
import tempfile
import timeit

from timing import best_times, number_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "references"))

import native_programs  # noqa: E402
import single_precision as ref  # noqa: E402

SIZES = [4, 8, 15]
HALL = 30.0   # metres
NOISE = 0.02  # metres, standard deviation of a measured distance


def layout(n, seed):
    """A measured distance matrix of n anchors, flattened row by row."""
    rng = random.Random(seed)
    anchors = [(rng.uniform(0, HALL), rng.uniform(0, HALL)) for _ in range(n)]
    return [0.0 if p is q else math.hypot(p[0] - q[0], p[1] - q[1]) + rng.gauss(0, NOISE)
            for p in anchors for q in anchors]


def scalar_products(numpy, distances, n):
    """The matrix of scalar products about anchor 0 that the survey decomposes."""
    D = numpy.array(distances).reshape(n, n)
    squares = D * D
    return (squares[0][None, :] + squares[:, 0][:, None] - squares) * 0.5


def numpy_survey(numpy, Position, distances, n):
    """Classical scaling about anchor 0 with numpy, the frame fixed as vk_autopos does."""
    B = scalar_products(numpy, distances, n)
    eigenvalues, vectors = numpy.linalg.eigh(B, UPLO="U")  # ascending
    axes = vectors.T * numpy.sqrt(eigenvalues)[:, None]
    axes = axes - axes[:, :1]
    a, b = axes[-2], axes[-1]
    theta = math.atan2(b[1], a[1])
    C, S = math.cos(theta), math.sin(theta)
    x = a * C + b * S
    mirror = (b[1] > 0 and a[1] < 0) or (b[1] < 0 and a[1] > 0)
    y = a * S - b * C if mirror else b * C - a * S
    return [Position(xj, yj, 0) for xj, yj in zip(x.tolist(), y.tolist())]


def run_timing_program(name, requests):
    """Builds benchmarks/native/<name>_timing.cpp with the modules' flags, feeds it the
    request lines and returns its reply lines as seconds."""
    with tempfile.TemporaryDirectory() as scratch:
        program = os.path.join(scratch, name + "_timing")
        built = native_programs.build_program(os.path.join(HERE, "native", name + "_timing.cpp"),
                                              program)
        if built.returncode != 0:
            sys.exit("cannot build the %s timing program:\n%s" % (name, built.stdout))
        ran = subprocess.run([program], input="".join(requests), stdout=subprocess.PIPE,
                             universal_newlines=True, check=True)
    return [float(line) * 1e-9 for line in ran.stdout.splitlines()]


def core_times(surveys, rounds, calls):
    """{n: (eigen seconds, solve seconds)} per call, from the cores' C++ timing programs:
    the eigen-decomposition of the survey's scalar products, and the whole solver."""
    def hexes(values):
        return " ".join(float(v).hex() for v in values)

    eigen_requests, solve_requests = [], []
    for n, D in surveys:
        # The scalar products in the survey's own arithmetic (its upper triangle is read).
        B = [ref.mul(ref.sub(ref.add(ref.mul(D[j], D[j]), ref.mul(D[i * n], D[i * n])),
                             ref.mul(D[i * n + j], D[i * n + j])), 0.5) if j >= i else 0.0
             for i in range(n) for j in range(n)]
        eigen_requests.append("%d %d %d %s\n" % (n, rounds, calls, hexes(B)))
        solve_requests.append("%d %d %d %s\n" % (n, rounds, calls, hexes(D)))
    eigen = run_timing_program("symmetric_eigen", eigen_requests)
    solve = run_timing_program("anchor_geometry", solve_requests)
    return {n: pair for (n, _), pair in zip(surveys, zip(eigen, solve))}


def measure(numpy, n, distances, repeat, number=None, seconds=0.05):
    """Best seconds per call of the survey and its parts, in Python, for one layout:
    {"survey", "numpy survey", "compute", "objects", "numpy eigh"}, timed `number` calls at
    a time (by default as many as take `seconds`).

    Checks first that vk_autopos and numpy place the anchors alike."""
    import vk_autopos

    ap = vk_autopos.AutoPos(n)
    ap.compute(distances)
    ours = [(p.x, p.y) for p in ap.get_position_estimates()]
    theirs = [(p.x, p.y) for p in numpy_survey(numpy, vk_autopos.Position, distances, n)]
    worst = max(abs(a - b) for p, q in zip(ours, theirs) for a, b in zip(p, q))
    if not worst < 1e-3:
        raise SystemExit(f"{n} anchors: vk_autopos and numpy disagree by {worst} m")

    namespace = {"ap": ap, "distances": distances, "n": n, "numpy": numpy,
                 "Position": vk_autopos.Position, "survey": numpy_survey, "xy": ours,
                 "B": scalar_products(numpy, distances, n)}
    statements = {
        "survey": "ap.compute(distances); ap.get_position_estimates()",
        "numpy survey": "survey(numpy, Position, distances, n)",
        "compute": "ap.compute(distances)",
        "estimates": "ap.get_position_estimates()",
        "comprehension": "[Position(x, y, 0) for x, y in xy]",
        "numpy eigh": "numpy.linalg.eigh(B, UPLO='U')",
    }
    timers = [timeit.Timer(s, globals=namespace) for s in statements.values()]
    times = dict(zip(statements, best_times(timers, number or number_for(timers, seconds), repeat)))
    times["objects"] = min(times.pop("estimates"), times.pop("comprehension"))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=2000,
                        help="surveys per timing (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=15,
                        help="timings per contender, the best is kept (default: %(default)s)")
    args = parser.parse_args()

    try:
        import numpy
        import vk_autopos  # noqa: F401
    except ImportError as exc:
        sys.exit(f"{exc}; install numpy, and build vk_autopos first with: pip install .")
    numpy.seterr(invalid="ignore")  # square roots of the negative eigenvalues not used

    surveys = [(n, layout(n, seed=n)) for n in SIZES]
    print(f"Python {platform.python_version()}, numpy {numpy.__version__}; "
          f"best of {args.repeat} x {args.number} surveys")
    core = core_times(surveys, args.repeat, args.number)

    header = (f"{'anchors':>7} {'vk_autopos':>11} {'numpy':>9} {'ratio':>6}   "
              f"{'compute':>8} {'objects':>8} {'core eigen':>10} {'core solve':>10}   "
              f"{'survey / (eigen + objects)':>26}")
    print(header)
    for n, distances in surveys:
        number = max(args.number // (4 if n > 8 else 1), 1)
        t = measure(numpy, n, distances, args.repeat, number)
        eigen, solve = core[n]
        us = 1e6
        print(f"{n:>7} {t['survey'] * us:>8.2f} us {t['numpy survey'] * us:>6.2f} us "
              f"{t['numpy survey'] / t['survey']:>5.1f}x   "
              f"{t['compute'] * us:>5.2f} us {t['objects'] * us:>5.2f} us "
              f"{eigen * us:>7.2f} us {solve * us:>7.2f} us   "
              f"{t['survey'] / (eigen + t['objects']):>25.2f}x")


if __name__ == "__main__":
    main()
