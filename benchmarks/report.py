"""Every benchmark of the project beside its peer, in one run, as Markdown tables.

    python benchmarks/report.py [--quick]

Needs numpy and scipy (pip install ".[bench]") and a C++ compiler for the timing
programs of the cores (benchmarks/native/).  The contenders:

  packet decoding   vk_packets against the pure-Python decoder of the same classes
                    (references/pure_vk_packets.py): Header(packet[:9]) and
                    VKDWPacket(header, packet) for a ranging packet; vk_packets both
                    as installed and built portable (the public C API alone, as
                    VK_RTLS_PORTABLE=1 pip install . builds it), loaded side by side
  tag fix           vk_engine's compute_tag_position against scipy's
                    least_squares(method="lm"), on a tag walking through a hall,
                    each fix started at the previous one (tracking) or at the
                    middle of the hall (cold start); and the solver alone,
                    timed in C++ without the host, on the same cold-start fixes
  anchor survey     vk_autopos (compute, then get_position_estimates) against
                    the same classical scaling written with numpy
  live service      (--serve) vk-rtls serve from a TCP gateway to Mosquitto: latency
                    of a fix at 10,000 packets/s and the highest rate sustained
                    (benchmarks/bench_serve.py)
  eigen-decomposition
                    the survey's own decomposition, timed in C++ without the
                    host, against numpy.linalg.eigh of the same matrix called
                    from Python
  fix accuracy      vk-rtls (every packet's own fix, and filtered) against
                    scipy's least_squares (lm, and trf with soft_l1) and a range
                    EKF tuned per scene, on the same captures of eight scenes
                    (benchmarks/bench_accuracy.py), with
                    the survey's error bare and refined and the remedies for the
                    engine's early stop; then big halls (100 m x 60 m, 24 to 40
                    anchors that do not all hear each other) surveyed by themselves
                    and tracked with the surveyed and the true anchors
  framing           vk_rtls.framing on crafted input (headers that promise more than
                    arrives, a plausible start every few bytes), on a simulated capture,
                    and on random splices of a cut packet and the next
                    (benchmarks/bench_framing.py)
  history store     vk-rtls serve --store sqlite: at 1,000 tags x 10 Hz, without and
                    with the store; one tag's hour and every tag's last fix out of
                    10^6 stored fixes, and the bytes per fix (benchmarks/bench_store.py)
  live map          vk-rtls serve --http at 1,000 tags x 10 Hz, without and with
                    20 WebSocket clients (benchmarks/bench_map.py; needs
                    websockets, pip install ".[map]")

The first table gives one row per benchmark, at the size the project is used at
most; the growth tables after it show how each cost grows with the number of
anchors and of ranging reports.  Every time is the best per call over several
rounds in which the contenders take turns.  --quick runs fewer sizes and rounds,
for a check that everything runs; its figures are rough.
"""

import argparse
import os
import platform
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import bench_accuracy  # noqa: E402
import bench_autopos  # noqa: E402
import bench_engine  # noqa: E402
import bench_packets  # noqa: E402

# Sizes of the growth tables, and the one of each benchmark in the first table.
FULL = {
    "reports": [0, 1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20],
    "engine anchors": [4, 6, 8, 10, 12, 14, 16, 18, 20],
    "survey anchors": list(range(4, 16)),
    "rounds": 15,
    "fixes": 2000,
    "seconds": 0.05,
    "core calls": 2000,
    "capture seconds": 120.0,
}
QUICK = {
    "reports": [0, 4, 20],
    "engine anchors": [4, 8, 20],
    "survey anchors": [4, 8, 15],
    "rounds": 2,
    "fixes": 200,
    "seconds": 0.005,
    "core calls": 100,
    "capture seconds": 15.0,
}
TYPICAL = {"reports": 4, "engine anchors": 8, "survey anchors": 8}


def duration(seconds):
    for unit, scale in (("ns", 1e-9), ("us", 1e-6), ("ms", 1e-3)):
        if seconds < 1000 * scale:
            value = seconds / scale
            return ("%.3g" if value < 100 else "%.0f") % value + " " + unit
    return "%.3g s" % seconds


def ratio(peer, ours):
    """peer / ours to two significant figures: 3.1x, 15x, 1300x."""
    value = peer / ours
    return ("%.2g" % value if value < 100 else "%d" % float("%.2g" % value)) + "x"


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            names = [line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")]
        model = names[0] if names else model
    except OSError:
        pass
    return "%s (%s, %d CPUs), %s" % (model, platform.machine(), os.cpu_count() or 1, platform.system())


def run(sizes, progress):
    """Every measurement of the report: {benchmark: {size: times}}."""
    import numpy

    numpy.seterr(invalid="ignore")  # square roots of negative eigenvalues, not used
    rounds, seconds = sizes["rounds"], sizes["seconds"]
    results = {"packets": {}, "tracking": {}, "cold": {}, "survey": {}}

    progress("packet decoding: building vk_packets portable")
    with tempfile.TemporaryDirectory() as directory:
        portable = bench_packets.portable_vk_packets(directory)
        for count in sizes["reports"]:
            progress("packet decoding, %d reports" % count)
            results["packets"][count] = bench_packets.measure(
                bench_packets.ranging_reports(count), rounds, seconds=seconds, portable=portable)

    rng = random.Random(1)
    for start in ("tracking", "cold"):
        for n in sizes["engine anchors"]:
            progress("tag fix, %s, %d anchors" % (start, n))
            times, _ = bench_engine.bench(n, sizes["fixes"], rounds, rng, cold=start == "cold")
            results[start][n] = times

    surveys = [(n, bench_autopos.layout(n, seed=n)) for n in sizes["survey anchors"]]
    progress("survey core in C++, %d layouts" % len(surveys))
    core = bench_autopos.core_times(surveys, rounds, sizes["core calls"])
    for n, distances in surveys:
        progress("anchor survey, %d anchors" % n)
        times = bench_autopos.measure(numpy, n, distances, rounds, seconds=seconds)
        times["core eigen"], times["core solve"] = core[n]
        results["survey"][n] = times

    results["accuracy"], results["accuracy survey"] = bench_accuracy.run(
        sizes["capture seconds"], progress=progress)
    progress("accuracy, the early stop's remedies")
    results["remedies"] = bench_accuracy.remedies(sizes["capture seconds"])
    results["big halls"] = bench_accuracy.big_hall_survey(sizes["capture seconds"], progress)
    return results


def report(results):
    packets, survey = results["packets"], results["survey"]
    r, e, s = (TYPICAL[k] for k in ("reports", "engine anchors", "survey anchors"))
    if r not in packets:  # a quick run without the typical sizes takes the nearest
        r = min(packets, key=lambda k: abs(k - r))
    e = min(results["tracking"], key=lambda k: abs(k - e))
    s = min(survey, key=lambda k: abs(k - s))

    native, pure, portable = packets[r]
    fixes = [(start, results[start][e]) for start in ("tracking", "cold")]
    rows = [("decode a ranging packet, %d reports" % r, "vk_packets", duration(native),
             "pure-Python decoder", duration(pure), ratio(pure, native)),
            ("decode a ranging packet, %d reports" % r, "vk_packets, portable build",
             duration(portable), "pure-Python decoder", duration(pure), ratio(pure, portable))]
    rows += [("tag fix, %s, %d anchors" % ("tracking" if start == "tracking" else "cold start", e),
              "vk_engine", duration(t["engine"]), "scipy least_squares (lm)", duration(t["scipy"]),
              ratio(t["scipy"], t["engine"])) for start, t in fixes]
    t = results["cold"][e]
    rows += [("tag fix solver, cold start, %d anchors" % e, "vk_engine core (C++)",
              duration(t["core"]), "scipy least_squares (lm)", duration(t["scipy"]),
              ratio(t["scipy"], t["core"]))]
    t = survey[s]
    rows += [("anchor survey, %d anchors" % s, "vk_autopos", duration(t["survey"]),
              "numpy classical scaling", duration(t["numpy survey"]),
              ratio(t["numpy survey"], t["survey"])),
             ("eigen-decomposition, %d x %d" % (s, s), "vk_autopos core (C++)",
              duration(t["core eigen"]), "numpy.linalg.eigh", duration(t["numpy eigh"]),
              ratio(t["numpy eigh"], t["core eigen"]))]
    out = [table(("benchmark", "project", "per call", "peer", "per call", "peer / project"), rows)]

    out.append("Packet decoding by reports per packet (Header and VKDWPacket; portable: "
               "the build on the public C API alone):")
    out.append(table(
        ("reports", "bytes", "vk_packets", "pure Python", "pure / native", "portable",
         "pure / portable"),
        [(k, len(bench_packets.build_packet(bench_packets.ranging_reports(k))), duration(n),
          duration(p), ratio(p, n), duration(q), ratio(p, q)) for k, (n, p, q) in packets.items()]))

    out.append("Tag fix by number of anchors (every anchor heard):")
    rows = []
    for n in results["tracking"]:
        row = [n]
        for start in ("tracking", "cold"):
            t = results[start][n]
            row += [duration(t["engine"]), duration(t["scipy"]), ratio(t["scipy"], t["engine"])]
        row.append(duration(results["cold"][n]["core"]))
        rows.append(row)
    out.append(table(("anchors", "tracking: vk_engine", "scipy", "ratio",
                      "cold start: vk_engine", "scipy", "ratio", "cold start: core (C++)"), rows))

    out.append("Anchor survey by number of anchors:")
    out.append(table(
        ("anchors", "vk_autopos", "numpy survey", "ratio", "core eigen (C++)", "numpy eigh", "ratio"),
        [(n, duration(t["survey"]), duration(t["numpy survey"]), ratio(t["numpy survey"], t["survey"]),
          duration(t["core eigen"]), duration(t["numpy eigh"]), ratio(t["numpy eigh"], t["core eigen"]))
         for n, t in survey.items()]))

    out.append("Fix accuracy against the truth, same captures, anchors and starts (distances from the "
               "true path; stale: equal to the tag's previous fix; within quality: error within the "
               "fix's 95% radius):")
    out.append(bench_accuracy.report(results["accuracy"], results["accuracy survey"]).rstrip())
    out.append("The engine's early stop, demo hall, the engine's fit alone against the double-precision "
               "optimum:")
    out.append(bench_accuracy.remedies_table(results["remedies"]))
    out.append("Big halls surveyed by themselves (anchors against the true ones), then tracked with "
               "the surveyed anchors and with the true ones:")
    out.append(bench_accuracy.big_hall_table(results["big halls"]))
    return "\n\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer sizes and rounds: seconds instead of minutes, rough figures")
    parser.add_argument("--serve", action="store_true",
                        help="also the live service (benchmarks/bench_serve.py): vk-rtls serve "
                             "publishing on Mosquitto; needs mosquitto and paho-mqtt")
    args = parser.parse_args(argv)
    try:
        import numpy
        import scipy
        import vk_autopos  # noqa: F401
        import vk_engine  # noqa: F401
        import vk_packets  # noqa: F401
    except ImportError as exc:
        sys.exit("%s; install the project and its benchmark peers with: pip install \".[bench]\"" % exc)

    def progress(what):
        sys.stderr.write("  %s\n" % what)

    results = run(QUICK if args.quick else FULL, progress)
    print("%s; %s %s, numpy %s, scipy %s; assertion checks %s%s\n" % (
        machine(), platform.python_implementation(), platform.python_version(), numpy.__version__, scipy.__version__,
        "on" if __debug__ else "off", "; quick run, rough figures" if args.quick else ""))
    print(report(results))
    import bench_framing
    progress("framing, good and crafted input")
    print("\nFraming a gateway byte stream: CPU time on crafted input (benchmarks/bench_framing.py), "
          "throughput on a simulated capture, and cut packets spliced to the next:\n")
    print(bench_framing.markdown(bench_framing.run(quick=args.quick)))
    import bench_store
    progress("history store")
    print("\nThe history store of vk-rtls serve --store sqlite: (benchmarks/bench_store.py; "
          "the queries on a store of 10^6 fixes, its own default is 10^7):\n")
    print(bench_store.markdown(*bench_store.run(args.quick, stored=10 ** 6)))
    if args.serve:
        import bench_serve
        progress("live service")
        print("\nvk-rtls serve, 1,000 tags at 10 Hz through listen:// to Mosquitto on loopback "
              "(latency from the packet's last byte written to its fix received):\n")
        print(bench_serve.markdown(bench_serve.run(args.quick)))
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("\n(the live map's benchmark needs websockets: pip install \".[map]\")")
    else:
        import bench_map
        print("\n" + bench_map.report(seconds=2.0 if args.quick else 10.0))
        print("\n" + bench_map.page_report(seconds=3.0 if args.quick else 15.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
