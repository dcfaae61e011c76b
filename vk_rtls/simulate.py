"""Simulated gateway traffic for a scene: the anchors survey themselves, then the tags walk.

The gateway's clock starts at 0.  For the first survey_rounds tenths of a
second every anchor in turn sends one ranging frame with a report for each
other anchor it heard (message flag FLAG_ANCHOR); then every tag sends
rate_hz ranging frames a second for duration_s seconds, one report per anchor
that heard it.  The gateway adds a heartbeat ("HB") packet every second.

A range is the true planar distance plus Gaussian noise; with the scene's
probabilities an anchor misses an exchange (no report) or the range comes out
longer by up to outlier_max, as when the direct path is blocked.  Distances go
on the wire in millimetres; one that does not fit the 16-bit field (beyond
65.535 m) is not reported.
"""

import math
import random

from . import wire

SURVEY_ROUND_S = 0.1
RADIO_TICKS_PER_S = 499.2e6 * 128        # the radios' 40-bit timestamps, about 15.65 ps a tick


def _dist_mm(d):
    mm = int(round(d * 1000.0))
    if mm > wire.MAX_DIST_MM:
        return None
    return max(mm, 1)                    # 0 would read as "no distance"


def walk_start_s(scene):
    """Gateway time of the tags' first ranging frame: right after the survey."""
    return scene.survey_rounds * SURVEY_ROUND_S


def ranging_packet_count(scene):
    return int(round(scene.duration_s * scene.rate_hz)) * len(scene.tags)


def packets(scene):
    """Yield the gateway's packets for the scene, in the order the gateway sends them."""
    rng = random.Random(scene.seed)
    gauss, uniform, chance = rng.gauss, rng.uniform, rng.random
    seq = {}
    next_heartbeat = [0.0]

    def stamp(t):
        while next_heartbeat[0] <= t:
            yield wire.heartbeat_packet(int(round(next_heartbeat[0] * 1e6)))
            next_heartbeat[0] += 1.0

    def packet(src, reports, t, anchor):
        n = seq.get(src, 0)
        seq[src] = n + 1
        return wire.ranging_packet(src, reports, int(round(t * 1e6)), n, anchor)

    anchors = scene.anchors
    step = SURVEY_ROUND_S / len(anchors)
    for r in range(scene.survey_rounds):
        for i, (src, x, y) in enumerate(anchors):
            t = r * SURVEY_ROUND_S + i * step
            ts = int(t * RADIO_TICKS_PER_S)
            reports = []
            for addr, ax, ay in anchors:
                if addr == src or chance() < scene.dropout:
                    continue
                mm = _dist_mm(math.hypot(ax - x, ay - y) + gauss(0.0, scene.survey_noise))
                if mm is not None:
                    reports.append((addr, mm, ts))
            for hb in stamp(t):
                yield hb
            yield packet(src, reports, t, True)

    start = walk_start_s(scene)
    count = int(round(scene.duration_s * scene.rate_hz))
    period = 1.0 / scene.rate_hz
    offset = period / len(scene.tags)
    noise, dropout, outliers, outlier_max = (scene.noise, scene.dropout, scene.outliers,
                                             scene.outlier_max)
    for k in range(count):
        for n, tag in enumerate(scene.tags):
            t = start + k * period + n * offset
            x, y = tag.position(t)
            ts = int(t * RADIO_TICKS_PER_S)
            reports = []
            for addr, ax, ay in anchors:
                if chance() < dropout:
                    continue
                d = math.hypot(ax - x, ay - y) + gauss(0.0, noise)
                if outliers and chance() < outliers:
                    d += uniform(0.2, outlier_max)
                mm = _dist_mm(d)
                if mm is not None:
                    reports.append((addr, mm, ts))
            for hb in stamp(t):
                yield hb
            yield packet(tag.addr, reports, t, False)
