"""The anchors' range bias estimate: fix errors with it on and off.

    python benchmarks/bench_bias.py [--repeat R]

Three simulated walks of the built-in hall (8 anchors, one tag, 120 s at 10 Hz, 5 cm range
noise, 5% dropouts, 1% outliers of up to 2 m):

  demo          the demo as `vk-rtls demo` runs it: no antenna delays, anchors surveyed
  delays        every anchor's ranges longer by its own delay, 5 to 30 cm; anchors surveyed
                (delays and all) and, as a second line, given at their true places
  change        the true anchors, no delays for 60 s, then one anchor's ranges 25 cm longer
                (an anchor replaced), and another's 10 cm shorter

For each, with the estimate on and off: the median, 95th percentile and largest distance
of the fixes from the truth, the share of fixes within their quality radius, the ranges
left out as outliers and fixes per second of pipeline.track on the decoded packets (best
of R runs, default 3).  For the change walk also the errors of the last 30 s alone (its
capture has no anchor frames, so the estimates are relative to their mean), and for the
delays the estimates against the true delays (the anchors' own ranging fixes them).
"""

import argparse
import math
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from vk_rtls import evaluate, framing, pipeline, scene as scenes, simulate, wire  # noqa: E402

DELAYS_M = [0.05, 0.30, 0.12, 0.22, 0.08, 0.27, 0.17, 0.10]
CHANGE_AT_S = 60.0
CHANGES_M = {1: 0.25, 6: -0.10}


def delayed_scene():
    obj = dict(scenes.DEFAULT_SCENE)
    obj["anchors"] = [dict(a, bias=b) for a, b in zip(scenes.DEFAULT_SCENE["anchors"], DELAYS_M)]
    return scenes.Scene(obj)


def changing_walk(scene):
    """Tag packets of the scene's walk whose delays change at CHANGE_AT_S (after the
    survey's time, so that the clocks agree with simulate.packets)."""
    rng = random.Random(scene.seed)
    tag = scene.tags[0]
    start = simulate.walk_start_s(scene)
    out = []
    for k in range(int(round(scene.duration_s * scene.rate_hz))):
        t = start + k / scene.rate_hz
        x, y = tag.position(t)
        reports = []
        for i, (addr, ax, ay, _) in enumerate(scene.anchors):
            if rng.random() < scene.dropout:
                continue
            d = math.hypot(ax - x, ay - y) + rng.gauss(0.0, scene.noise)
            if t - start >= CHANGE_AT_S:
                d += CHANGES_M.get(i, 0.0)
            if rng.random() < scene.outliers:
                d += rng.uniform(scene.outlier_min, scene.outlier_max)
            reports.append((addr, max(1, int(round(d * 1000.0)))))
        out.append(wire.ranging_packet(tag.addr, reports, int(round(t * 1e6)), k))
    return out


def run(scene, packets, anchors, bias, repeat, after_s=None):
    options = pipeline.TrackingOptions(bias_estimate=bias)
    best_s = None
    for _ in range(repeat):
        started = time.perf_counter()
        tracker = pipeline.Tracker(anchors, options=options)
        feed = tracker.feed
        fixes = [f for f in map(feed, packets) if f is not None]
        elapsed = time.perf_counter() - started
        best_s = elapsed if best_s is None else min(best_s, elapsed)
    result = [evaluate.Evaluation(scene, tracker.anchors, fixes)]
    if after_s is not None:
        late = [f for f in fixes if f.time_s - simulate.walk_start_s(scene) >= after_s]
        result.append(evaluate.Evaluation(scene, tracker.anchors, late))
    return result, tracker, len(fixes) / best_s


def line(name, ev, tracker, rate):
    e = ev.fix_errors
    p = evaluate.percentile
    return ("%-26s %6.1f %6.1f %7.1f cm %6.1f%% %6d %8.0f"
            % (name, 100 * p(e, 0.5), 100 * p(e, 0.95), 100 * e[-1], 100 * ev.within_quality,
               tracker.counts.rejected_ranges, rate))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print("%-26s %6s %6s %10s %7s %6s %8s" % ("walk, estimate", "median", "95th", "max",
                                                "within", "left", "fixes/s"))
    demo = scenes.default_scene()
    delayed = delayed_scene()
    true_anchors = pipeline.Anchors(delayed.anchors, surveyed=False)
    changing = scenes.default_scene()
    walks = [("demo", demo, framing.split(b"".join(simulate.packets(demo)))[0], None),
             ("delays, surveyed", delayed,
              framing.split(b"".join(simulate.packets(delayed)))[0], None),
             ("delays, true anchors", delayed,
              framing.split(b"".join(simulate.packets(delayed)))[0], true_anchors),
             ("change", changing, changing_walk(changing),
              pipeline.Anchors(changing.anchors, surveyed=False))]
    for name, scene, packets, anchors in walks:
        for bias in (False, True):
            after = CHANGE_AT_S + 30.0 if name == "change" else None
            evs, tracker, rate = run(scene, packets, anchors, bias, args.repeat, after)
            label = "%s, %s" % (name, "on" if bias else "off")
            print(line(label, evs[0], tracker, rate))
            if after is not None:
                print(line("  last 30 s", evs[1], tracker, rate))
            if bias and name.startswith("delays"):
                got = tracker.anchor_biases()
                print("  estimate - true delay (cm): " + " ".join(
                    "%+.1f" % (100 * (got[a[0]] - b)) for a, b in zip(scene.anchors, DELAYS_M)))
            if bias and name == "change":
                got = tracker.anchor_biases()
                mean = sum(CHANGES_M.values()) / len(scene.anchors)
                print("  estimate - true change relative to the mean (cm): " + " ".join(
                    "%+.1f" % (100 * (got[a[0]] - (CHANGES_M.get(i, 0.0) - mean)))
                    for i, a in enumerate(scene.anchors)))


if __name__ == "__main__":
    main()
