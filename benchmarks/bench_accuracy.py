"""Accuracy of the fixes: vk-rtls against scipy's least_squares and a range-domain Kalman
filter on the same captures.

    python benchmarks/bench_accuracy.py [--quick] [--scene NAME]

Nine simulated scenes (see SCENES), each a capture of gateway packets, decoded once: five
halls, rooms and corridors of walkers, then four built like real sites (a warehouse of
forklifts behind racks, slow tags that lose packets, anchors with antenna delays, and the
same with two anchors replaced by others of other delays 5 s into the walk).  The
contenders get the same packets, the true anchors (as an anchors file would give them),
the same tag heights and therefore the same projection of slant ranges onto the tag's
plane, and each fix is started where the tag's previous fix was (a new track at the
middle of the anchors):

  vk-rtls          pipeline.track with --filter none: every packet's own fix, with the
                   rejection of ranges that do not fit
  vk-rtls filtered pipeline.track with --filter kalman: the motion filter on the fixes
  vk-rtls range    pipeline.track with its default filter (--filter range): the filter on
                   each packet's ranges (vk_rtls/range_filter.py), one set of constants for
                   every scene
                   (all three with the anchors' bias estimate, vk_rtls/bias.py, the
                   default; on the scenes with delays also the motion filter without it)
  lm               scipy.optimize.least_squares(method="lm") on the planar ranges
  trf soft_l1      least_squares(method="trf", loss="soft_l1", f_scale=0.1): a robust
                   double-precision solver
  range EKF        a constant-velocity extended Kalman filter on the ranges themselves,
                   gated per range, iterated update, restarts from a trf soft_l1 fit
                   (benchmarks/range_ekf.py); tuned per scene: of a grid of process
                   noises and gates (EKF_GRID), the point of the smallest 95th
                   percentile is shown, so it is at its best on every scene

For each: the median, 95th percentile and largest distance of the fixes from the truth,
the share of stale fixes (equal to the tag's previous fix), the share of fixes whose error
is within their quality (vk-rtls and the EKF: the quality is meant to hold 95%), and fixes
per second (vk-rtls: decoding and tracking the packets; scipy: the solver calls alone; the
EKF: its filter calls, restarts included).  Then the anchor survey of the outlier-heavy
hall, bare (vk_autopos) and refined, against the true anchors.  Last, the remedies for
the engine's early stop (it stops once its squared residuals add up to 0.1 in its own
unit) on the demo hall: the engine's fit alone (no rejection), started at the previous
fix, in several units and frames, against the double-precision optimum of the same ranges
(lm run to tight tolerances from the truth).  And big halls (BIG_HALLS, 100 m x 60 m, 24
to 40 anchors that do not all hear each other) surveyed by themselves: each anchor's error
with its heights known (refined, and bare) and with one height for all, then the tags
tracked with the surveyed anchors beside the true ones.  --quick simulates 15 seconds instead of 120
and tunes the EKF over a smaller grid (EKF_GRID_QUICK) (benchmarks/report.py --quick and
the tests run it).

Needs numpy and scipy (pip install ".[bench]").
"""

import argparse
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402

from vk_rtls import evaluate, pipeline, scene as scenes, simulate, solve, wire  # noqa: E402

import range_ekf  # noqa: E402

HALL_TAGS = scenes.DEFAULT_SCENE["tags"]
SECOND_TAG = {"addr": "0x1A2C", "speed": 1.1,
              "path": [[27.0, 18.0], [16.0, 12.0], [4.0, 13.0], [6.0, 3.0], [20.0, 6.0]]}


def _scene(**settings):
    obj = dict(scenes.DEFAULT_SCENE)
    obj.update(settings)
    return obj


SCENES = [
    ("demo hall", _scene(seed=5)),
    ("outlier-heavy hall", _scene(tags=HALL_TAGS + [SECOND_TAG], outliers=0.10, outlier_max=3.0,
                                  blockage=0.05, blockage_max=1.5, survey_outliers=0.10,
                                  seed=7)),
    ("corridor 40 m x 3 m", _scene(
        anchors=[{"addr": "0x0B%02X" % i, "x": 10.0 * i, "y": 0.0} for i in range(5)] +
                [{"addr": "0x0B%02X" % (5 + i), "x": 5.0 + 10.0 * i, "y": 3.0}
                 for i in range(4)],
        tags=[{"addr": "0x1A2B", "speed": 1.4, "path": [[1.0, 1.0], [39.0, 1.2], [39.0, 2.0],
                                                        [1.0, 2.2]]}],
        seed=8)),
    ("small room, 4 anchors", _scene(
        anchors=[{"addr": "0x0C00", "x": 0.0, "y": 0.0}, {"addr": "0x0C01", "x": 6.0, "y": 0.0},
                 {"addr": "0x0C02", "x": 6.0, "y": 5.0}, {"addr": "0x0C03", "x": 0.0, "y": 5.0}],
        tags=[{"addr": "0x1A2B", "speed": 1.0, "path": [[1.0, 1.0], [5.0, 1.0], [5.0, 4.0],
                                                        [1.0, 4.0]]}],
        seed=9)),
    ("ceiling anchors 3 m, tags 1.2 m", _scene(
        anchors=[dict(a, z=3.0) for a in scenes.DEFAULT_SCENE["anchors"]],
        tags=[dict(t, height=1.2) for t in HALL_TAGS + [SECOND_TAG]],
        seed=10)),
]

# A 60 m x 40 m warehouse.  Rack rows run along x with aisles at y = 6, 14, 22, 30 and 36
# between them, cross aisles at x = 4, 30 and 56.  Anchors hang on the walls and two rack-end
# columns, at 4 to 8 m: the corners highest, the columns lowest, under the roof's beams.
# Forklifts (tags on the cab roof, 2 to 2.5 m) drive 3 to 4 m/s along the aisles, turning
# at right angles into cross aisles and in hairpins at an aisle's end (down one side, back
# up the other); a picker walks between two rows.  Racks block a tag's path to an anchor
# for seconds (3 s spells, 20% of the time, up to 3 m longer) on top of 15% of
# non-line-of-sight ranges; the farthest anchors (over 65.5 m) are beyond the range field.
WAREHOUSE_ANCHORS = [(0, 0, 8), (20, 0, 6), (40, 0, 7), (60, 0, 8), (60, 20, 6), (60, 40, 8),
                     (40, 40, 7), (20, 40, 6), (0, 40, 8), (0, 20, 6), (20, 20, 4),
                     (40, 20, 5)]
WAREHOUSE_TAGS = [
    (4.0, 2.5, [[4, 6], [50, 6], [50, 8], [4, 8], [4, 22], [56, 22], [56, 24], [30, 24],
                [30, 36], [4, 36]]),
    (3.0, 2.2, [[56, 34], [10, 34], [10, 30], [56, 30], [56, 14], [30, 14], [30, 4],
                [56, 4]]),
    (3.5, 2.0, [[30, 2], [30, 38], [33, 38], [33, 2]]),
    (1.4, 1.2, [[8, 14], [26, 14], [26, 16], [8, 16]]),
]
# A 3 m/s runner in the demo hall, turning at right angles.
RUNNER = {"addr": "0x1A2D", "speed": 3.0,
          "path": [[3.0, 3.0], [27.0, 3.0], [27.0, 10.0], [12.0, 10.0], [12.0, 17.0],
                   [27.0, 17.0], [27.0, 19.0], [3.0, 19.0]]}
# Antenna delays spread over 5 to 30 cm, none in the order of the anchors' places.
ANTENNA_DELAYS = [0.05, 0.30, 0.12, 0.22, 0.08, 0.27, 0.16, 0.19]
# Two anchors replaced by others early in the walk: the second's ranges 25 cm shorter, the
# fifth's 20 cm longer from then on.  The anchors do not range each other again, so only
# the tags' fixes show it.
REPLACED_AT_S = 5.0
REPLACED = {1: 0.05, 4: 0.28}

SCENES += [
    ("warehouse 60 m x 40 m, forklifts", _scene(
        anchors=[{"addr": "0x0D%02X" % i, "x": float(x), "y": float(y), "z": float(z)}
                 for i, (x, y, z) in enumerate(WAREHOUSE_ANCHORS)],
        tags=[{"addr": "0x1B%02X" % i, "speed": speed, "height": height,
               "path": [[float(x), float(y)] for x, y in path]}
              for i, (speed, height, path) in enumerate(WAREHOUSE_TAGS)],
        dropout=0.10, outliers=0.15, blockage=0.20, blockage_s=3.0, blockage_max=3.0,
        seed=11)),
    ("2 Hz tags, 20% of packets lost", _scene(
        tags=HALL_TAGS + [SECOND_TAG, RUNNER], rate_hz=2.0, packet_loss=0.20, seed=12)),
    ("antenna delays 5 to 30 cm", _scene(
        anchors=[dict(a, bias=b) for a, b in zip(scenes.DEFAULT_SCENE["anchors"],
                                                  ANTENNA_DELAYS)],
        tags=HALL_TAGS + [SECOND_TAG], seed=13)),
    ("antenna delays, two anchors replaced", _scene(
        anchors=[dict(a, bias=b, **({"bias_change": [REPLACED_AT_S, REPLACED[i]]}
                                    if i in REPLACED else {}))
                 for i, (a, b) in enumerate(zip(scenes.DEFAULT_SCENE["anchors"],
                                                ANTENNA_DELAYS))],
        tags=HALL_TAGS + [SECOND_TAG], seed=14)),
]
CONTENDERS = ("vk-rtls", "vk-rtls filtered", "vk-rtls range", "lm", "trf soft_l1",
              "range EKF")
# on the scenes with delays, also the default tracking without the bias estimate
UNCORRECTED = "vk-rtls filtered, no bias estimate"
VK_FILTERS = {"vk-rtls": "none", "vk-rtls filtered": "kalman", "vk-rtls range": "range",
              UNCORRECTED: "kalman"}
# The range EKF's grid, tuned per scene: process noise (m^2/s^3) by gate (chi-square of
# one degree of freedom); the row shows the point of the smallest 95th percentile.
EKF_GRID = ([0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0], [0.99, 0.999])
EKF_GRID_QUICK = ([1.0, 10.0], [0.99])


def decoded(scene, packets, anchors, solver):
    """(time, tag, planar ranges per anchor slot) of every tag ranging packet."""
    out = []
    heights = dict((t.addr, t.height) for t in scene.tags)
    for p in packets:
        if wire.packet_kind(p) != wire.TAG_FRAME:
            continue
        frame = wire.decode(p)
        dist = [0.0] * len(anchors)
        for r in frame.reports:
            if r.addr in anchors.index:
                dist[anchors.index[r.addr]] = r.dist * 0.001 * solver.unit
        if len(dist) - dist.count(0.0) < pipeline.MIN_ANCHORS_FOR_FIX:
            continue
        planar = solver.project(dist, heights[frame.addr])
        out.append((wire.receive_time_us(p) * 1e-6, frame.addr,
                    [d / solver.unit for d in planar]))
    return out


def scipy_fixes(anchors, fixes_in, method, loss):
    """Fixes of least_squares, each started at the tag's previous fix."""
    a = np.array(anchors.xy)
    previous = {}
    out = []
    started = time.perf_counter()
    for t, tag, dist in fixes_in:
        d = np.array(dist)
        used = d > 0
        au, du = a[used], d[used]

        def residuals(p):
            return np.hypot(au[:, 0] - p[0], au[:, 1] - p[1]) - du
        start = previous.get(tag, anchors.centre)
        if method == "lm" and len(du) < 3:
            continue
        kwargs = {"method": method}
        if loss:
            kwargs.update(loss=loss, f_scale=0.1)
        x, y = least_squares(residuals, np.array(start, dtype=float), **kwargs).x
        previous[tag] = (float(x), float(y))
        out.append((t, tag, float(x), float(y), float("nan")))
    return out, time.perf_counter() - started


def vk_fixes(scene, packets, anchors, filter, bias_estimate=True):
    options = pipeline.TrackingOptions(filter=filter, bias_estimate=bias_estimate,
                                       tag_heights=dict((t.addr, t.height) for t in scene.tags))
    started = time.perf_counter()
    _, fixes, _ = pipeline.track([packets], anchors, options)
    elapsed = time.perf_counter() - started
    return [(f.time_s, f.tag, f.x, f.y, f.quality) for f in fixes], elapsed


def ekf_fixes(anchors, fixes_in, q, gate):
    """Fixes of the range EKF with process noise q and a gate of chi-square share gate."""
    ekf = range_ekf.RangeEKF(anchors.xy, anchors.centre, anchors.bounds, q,
                             range_ekf.CHI2_1DOF[gate])
    out = []
    started = time.perf_counter()
    for t, tag, dist in fixes_in:
        fix = ekf.update(tag, t, dist)
        if fix is not None:
            out.append((t, tag) + fix)
    return out, time.perf_counter() - started


def tuned_ekf(scene, anchors, fixes_in, grid):
    """The figures of the range EKF at the grid point of the smallest 95th percentile,
    with that point's (q, gate)."""
    best = None
    for q in grid[0]:
        for gate in grid[1]:
            fixes, seconds = ekf_fixes(anchors, fixes_in, q, gate)
            f = figures(scene, fixes, seconds)
            if best is None or f["p95"] < best[0]["p95"]:
                best = (f, (q, gate))
    return best


def figures(scene, fixes, seconds):
    tags = dict((t.addr, t) for t in scene.tags)
    errors, within, rated, stale, last = [], 0, 0, 0, {}
    for t, tag, x, y, quality in fixes:
        tx, ty = tags[tag].position(t)
        e = math.hypot(x - tx, y - ty)
        errors.append(e)
        if quality == quality:
            rated += 1
            within += e <= quality
        stale += last.get(tag) == (x, y)
        last[tag] = (x, y)
    errors.sort()
    n = len(errors)
    return {"median": evaluate.percentile(errors, 0.5), "p95": evaluate.percentile(errors, 0.95),
            "max": errors[-1], "stale": stale / n, "within": within / rated if rated else None,
            "rate": n / seconds if seconds > 0 else float("inf"), "fixes": n}


def survey_errors(scene, packets):
    """Mean anchor error of the bare and the refined survey of a capture."""
    tracker = pipeline.Tracker(survey_at_first_tag=False)
    for p in packets:
        tracker.feed(p)
    out = {}
    for name, refine in (("bare", False), ("refined", True)):
        anchors = tracker.survey.solve(refine=refine)
        e = evaluate.Evaluation(scene, anchors, []).anchor_errors
        out[name] = (sum(e) / len(e), max(e), anchors.residuals)
    return out


def run(duration_s, names=None, progress=lambda what: None, ekf_grid=None):
    """{scene name: {contender: figures}}, and the survey errors of the heavy hall.

    The range EKF's figures carry its tuned point as "tuned": (q, gate); ekf_grid is its
    grid (default EKF_GRID, or EKF_GRID_QUICK for captures under a minute)."""
    if ekf_grid is None:
        ekf_grid = EKF_GRID if duration_s >= 60.0 else EKF_GRID_QUICK
    results = {}
    survey = None
    for name, obj in SCENES:
        if names and name not in names:
            continue
        progress("accuracy, %s" % name)
        scene = scenes.Scene(dict(obj, duration_s=duration_s), name)
        packets = list(simulate.packets(scene))
        anchors = pipeline.Anchors(scene.anchors, surveyed=False)
        solver = solve.FixSolver(anchors)
        fixes_in = decoded(scene, packets, anchors, solver)
        row = {}
        delayed = any(scene.anchor_bias) or any(scene.anchor_bias_change)
        for contender in CONTENDERS[:3] + ((UNCORRECTED,) if delayed else ()) + CONTENDERS[3:]:
            if contender.startswith("vk-rtls"):
                fixes, seconds = vk_fixes(scene, packets, anchors, VK_FILTERS[contender],
                                          contender != UNCORRECTED)
            elif contender == "lm":
                fixes, seconds = scipy_fixes(anchors, fixes_in, "lm", None)
            elif contender == "trf soft_l1":
                fixes, seconds = scipy_fixes(anchors, fixes_in, "trf", "soft_l1")
            else:
                row[contender], tuned = tuned_ekf(scene, anchors, fixes_in, ekf_grid)
                row[contender]["tuned"] = tuned
                continue
            row[contender] = figures(scene, fixes, seconds)
        results[name] = row
        if name == "outlier-heavy hall":
            survey = survey_errors(scene, packets)
    return results, survey


# (remedy, engine units per metre, tile side or None, start offset in m, nudge in m)
REMEDIES = [
    ("metres, anchors' frame, start at the previous fix (before)", 1.0, None, 0.0, 0.0),
    ("metres, start 0.3 m off the previous fix", 1.0, None, 0.3, 0.0),
    ("metres, start 1 m off the previous fix", 1.0, None, 1.0, 0.0),
    ("metres, a start that meets a stop rule nudged 5 cm", 1.0, None, 0.0, 0.05),
    ("decimetres, anchors' frame", 10.0, None, 0.0, 0.0),
    ("decimetres, 4 m tiles", 10.0, 4.0, 0.0, 0.0),
    ("decimetres, 4 m tiles, nudged (the toolkit's)", 10.0, 4.0, 0.0, 0.05),
    ("centimetres, anchors' frame", 100.0, None, 0.0, 0.0),
    ("centimetres, 4 m tiles", 100.0, 4.0, 0.0, 0.0),
    ("millimetres, anchors' frame", 1000.0, None, 0.0, 0.0),
    ("millimetres, 4 m tiles", 1000.0, 4.0, 0.0, 0.0),
]


def remedies(duration_s):
    """[(remedy, gap to the optimum: median, 95th pct, max; share of stale fixes)]."""
    name, obj = SCENES[0]
    scene = scenes.Scene(dict(obj, duration_s=duration_s), name)
    anchors = pipeline.Anchors(scene.anchors, surveyed=False)
    fixes_in = decoded(scene, list(simulate.packets(scene)), anchors, solve.FixSolver(anchors))
    a = np.array(anchors.xy)
    tags = dict((t.addr, t) for t in scene.tags)
    optima = []
    for t, tag, dist in fixes_in:
        d = np.array(dist)
        au, du = a[d > 0], d[d > 0]
        optima.append(least_squares(
            lambda p: np.hypot(au[:, 0] - p[0], au[:, 1] - p[1]) - du,
            np.array(tags[tag].position(t)), method="lm", xtol=1e-12, ftol=1e-12).x)
    rows = []
    for label, units, tile, offset, nudge in REMEDIES:
        solver = solve.FixSolver(anchors, reject=False, units_per_m=units, tile_m=tile,
                                 nudge_m=nudge)
        previous, gaps, stale = {}, [], 0
        for (t, tag, dist), (ox, oy) in zip(fixes_in, optima):
            sx, sy = previous.get(tag, anchors.centre)
            x, y = solver.fit([d * units for d in dist], sx + offset, sy)
            stale += previous.get(tag) == (x, y)
            previous[tag] = (x, y)
            gaps.append(math.hypot(x - ox, y - oy))
        gaps.sort()
        rows.append((label, evaluate.percentile(gaps, 0.5), evaluate.percentile(gaps, 0.95),
                     gaps[-1], stale / len(gaps)))
    return rows


def remedies_table(rows):
    lines = ["| engine's unit and frame, start | gap to optimum: median | 95th pct | max "
             "| stale |", "|---|---|---|---|---|"]
    lines += ["| %s | %.1f mm | %.1f mm | %.0f mm | %.1f%% |"
              % (label, 1000 * med, 1000 * p95, 1000 * top, 100 * stale)
              for label, med, p95, top, stale in rows]
    return "\n".join(lines)


def cm(metres):
    return "%.1f cm" % (100.0 * metres)


def report(results, survey):
    lines = ["| scene | contender | median | 95th pct | max | stale | within quality | fixes/s |",
             "|---|---|---|---|---|---|---|---|"]
    for name, row in results.items():
        for contender, f in row.items():
            within = "%.0f%%" % (100 * f["within"]) if f["within"] is not None else ""
            lines.append("| %s | %s | %s | %s | %s | %.0f%% | %s | %s |" % (
                name, contender, cm(f["median"]), cm(f["p95"]), cm(f["max"]), 100 * f["stale"],
                within, "{:,.0f}".format(f["rate"])))
    out = "\n".join(lines)
    tuned = [(name, row["range EKF"]["tuned"]) for name, row in results.items()
             if "range EKF" in row]
    if tuned:
        out += ("\n\nThe range EKF, tuned per scene: the process noise q and the gate of the "
                "smallest 95th percentile over a grid of q and gates:\n\n")
        out += "| scene | range EKF: q | gate (chi-square, 1 dof) |\n|---|---|---|\n"
        for name, (q, gate) in tuned:
            out += "| %s | %g m^2/s^3 | %g%% |\n" % (name, q, 100 * gate)
    if survey:
        out += "\n\nAnchor survey of the outlier-heavy hall against the true anchors:\n\n"
        out += "| survey | mean error | max error | largest anchor residual |\n|---|---|---|---|\n"
        for name, (mean, worst, residuals) in survey.items():
            out += "| %s | %s | %s | %s |\n" % (name, cm(mean), cm(worst),
                                                cm(max(residuals)) if residuals else "")
    return out


# Big halls surveyed by themselves: 100 m x 60 m, anchors on a jittered grid at 4 to 10 m
# (heights known, as an installer measures them), anchors further apart than the reach
# never range each other (racks, and the 65.535 m range field), a tenth of the survey's
# exchanges missed and 5% of its ranges non-line-of-sight.  Two forklifts at 3.5 and 3 m/s
# along the aisles and a walker; 5% of the tags' ranges non-line-of-sight.
def _big_hall(cols, rows, reach, seed):
    rng = np.random.default_rng(seed)
    anchors = []
    for k in range(cols * rows):
        row, col = divmod(k, cols)
        jx, jy = rng.uniform(-1.0, 1.0, 2)
        anchors.append({"addr": "0x%04X" % (0x0E00 + k),
                        "x": round(100.0 * col / (cols - 1) + jx, 2),
                        "y": round(60.0 * row / (rows - 1) + jy, 2),
                        "z": round(float(rng.uniform(4.0, 10.0)), 2)})
    tags = [{"addr": "0x1A2B", "speed": 3.5, "height": 2.2,
             "path": [[5, 5], [95, 5], [95, 20], [5, 20], [5, 40], [95, 40], [95, 55], [5, 55]]},
            {"addr": "0x1A2C", "speed": 3.0, "height": 2.0,
             "path": [[50, 3], [50, 57], [53, 57], [53, 3]]},
            {"addr": "0x1A2D", "speed": 1.4, "height": 1.2,
             "path": [[20, 28], [80, 28], [80, 32], [20, 32]]}]
    return _scene(anchors=anchors, tags=tags, anchor_range_m=reach, dropout=0.10,
                  survey_outliers=0.05, outliers=0.05, seed=seed)


BIG_HALLS = [
    ("100 m x 60 m, 24 anchors, reach 30 m", _big_hall(6, 4, 30.0, 21)),
    ("100 m x 60 m, 32 anchors, reach 35 m", _big_hall(8, 4, 35.0, 22)),
    ("100 m x 60 m, 40 anchors, reach 25 m", _big_hall(8, 5, 25.0, 23)),
]


def big_hall_survey(duration_s, progress=lambda what: None):
    """{hall: figures}: each big hall surveyed from its capture (heights known, refined;
    heights known, bare; one common height), each anchor's error against the truth, then
    the tags tracked (the default motion filter) with the surveyed anchors and with the
    true ones."""
    out = {}
    for name, obj in BIG_HALLS:
        progress("big hall, %s" % name)
        scene = scenes.Scene(dict(obj, duration_s=duration_s), name)
        packets = list(simulate.packets(scene))
        heights = dict((a[0], a[3]) for a in scene.anchors)
        tracker = pipeline.Tracker(survey_at_first_tag=False)
        for p in packets:
            tracker.feed(p)
        pairs = len(tracker.survey.pair_ranges())
        surveys = {}
        for label, refine, known in (("heights known", True, heights),
                                     ("heights known, bare", False, heights),
                                     ("one height for all", True, None)):
            started = time.perf_counter()
            anchors = tracker.survey.solve(refine=refine, heights=known)
            seconds = time.perf_counter() - started
            errors = evaluate.Evaluation(scene, anchors, []).anchor_errors
            surveys[label] = (anchors, errors, seconds)
        tracks = {}
        tag_heights = dict((t.addr, t.height) for t in scene.tags)
        # the surveyed anchors given as a file would give them, so that the speed is the
        # tracking's alone (the survey's time is in its own column)
        for label, given in (("surveyed anchors", surveys["heights known"][0]),
                             ("true anchors", pipeline.Anchors(scene.anchors, surveyed=False))):
            options = pipeline.TrackingOptions(tag_heights=tag_heights, anchor_heights=heights)
            started = time.perf_counter()
            anchors, fixes, _ = pipeline.track([packets], given, options)
            seconds = time.perf_counter() - started
            evaluation = evaluate.Evaluation(scene, anchors, fixes)
            e = evaluation.fix_errors
            tracks[label] = {"median": evaluate.percentile(e, 0.5),
                             "p95": evaluate.percentile(e, 0.95), "max": e[-1],
                             "within": evaluation.within_quality, "fixes": len(e),
                             "rate": len(e) / seconds}
        n = len(scene.anchors)
        out[name] = {"pairs": pairs, "all pairs": n * (n - 1) // 2, "surveys": surveys,
                     "tracks": tracks}
    return out


def big_hall_table(results):
    lines = ["| big hall | ranged pairs | survey | mean error | max error | weak anchors "
             "| survey time |", "|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        for label, (anchors, errors, seconds) in r["surveys"].items():
            lines.append("| %s | %d of %d | %s | %s | %s | %d | %.0f ms |" % (
                name, r["pairs"], r["all pairs"], label, cm(sum(errors) / len(errors)),
                cm(max(errors)), len(anchors.weak), 1000.0 * seconds))
    lines += ["", "| big hall | tracked with | median | 95th pct | max | within quality "
              "| fixes/s |", "|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        for label, f in r["tracks"].items():
            lines.append("| %s | %s | %s | %s | %s | %.0f%% | %s |" % (
                name, label, cm(f["median"]), cm(f["p95"]), cm(f["max"]), 100 * f["within"],
                "{:,.0f}".format(f["rate"])))
    return "\n".join(lines)


def big_hall_anchor_lines(results):
    """Each anchor's survey error (heights known, refined), its partners and its mark."""
    out = []
    for name, r in results.items():
        anchors, errors, _ = r["surveys"]["heights known"]
        out.append("%s: each anchor's survey error (heights known, refined)" % name)
        for addr, e in zip(anchors.addrs, errors):
            out.append("  %s  %s%s" % (wire.format_addr(addr), cm(e),
                                       "  weak" if addr in anchors.weak else ""))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="15 s captures instead of 120 s")
    parser.add_argument("--scene", action="append", help="only this scene (repeatable)")
    args = parser.parse_args()
    results, survey = run(15.0 if args.quick else 120.0, args.scene,
                          lambda what: sys.stderr.write("  %s\n" % what))
    print(report(results, survey))
    if not args.scene:
        print("\nThe engine's early stop, demo hall, the engine's fit alone:\n")
        print(remedies_table(remedies(15.0 if args.quick else 120.0)))
        big = big_hall_survey(15.0 if args.quick else 120.0,
                              lambda what: sys.stderr.write("  %s\n" % what))
        print("\nBig halls surveyed by themselves, then tracked:\n")
        print(big_hall_table(big))
        print()
        print(big_hall_anchor_lines(big))


if __name__ == "__main__":
    main()
