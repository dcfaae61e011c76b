"""Simulated gateway traffic for a scene: the anchors survey themselves, then the tags walk.

The gateway's clock starts at 0.  For the first survey_rounds tenths of a
second every anchor in turn sends one ranging frame with a report for each
other anchor it heard (message flag FLAG_ANCHOR); then every tag sends
rate_hz ranging frames a second for duration_s seconds, one report per anchor
that heard it.  The gateway adds a heartbeat ("HB") packet every second.

A range is the true slant distance between the two radios (anchor z, tag
height) plus the anchors' antenna delays (bias, or bias_change's from its time
on: an anchor replaced) plus Gaussian noise.  With the scene's probabilities an
anchor misses an exchange (no report), or the range is
a non-line-of-sight outlier, longer by outlier_min to outlier_max: real UWB
errors are one-sided, since a blocked direct path leaves only longer ones.  A
tag-to-anchor path may also stay blocked for a while (a body or a shelf in
between): a spell starts at random so that the path is blocked for a share
`blockage` of the time, lasts blockage_s on average, and lengthens every range
of the spell by one amount drawn when it starts.  A share `packet_loss` of the tags'
ranging packets never reaches the gateway (a radio collision, a tag out of every anchor's
reach for that exchange): the packet is drawn as lost before its ranges, and the blocked
spells go on through it, so they keep their length in time; its sequence number is used up,
as a real loss leaves a gap.  Distances go on the wire in
millimetres; one that does not fit the 16-bit field (beyond 65.535 m) is not
reported.  With anchor_range_m two anchors further apart than that (slant) never
range each other, whatever the dropout: the survey of a big site.

A feature that a scene leaves at 0 draws no random numbers, so a scene of an
older release simulates the same bytes as before.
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


def slant(dx, dy, dz):
    """The distance between two radios; exactly the planar one when they share a height."""
    planar = math.hypot(dx, dy)
    return math.hypot(planar, dz) if dz else planar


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

    anchors = [a + (bias,) for a, bias in zip(scene.anchors, scene.anchor_bias)]
    changes = dict((a[0], change) for a, change in zip(scene.anchors, scene.anchor_bias_change)
                   if change)

    def delays_at(t):
        """The anchors as at time t: a changed delay from its time on."""
        return [a[:4] + (changes[a[0]][1],) if a[0] in changes and t >= changes[a[0]][0]
                else a for a in anchors]

    delayed = delays_at if changes else lambda t: anchors
    step = SURVEY_ROUND_S / len(anchors)
    outlier_min = scene.outlier_min
    survey_outliers = scene.survey_outliers
    reach = scene.anchor_range_m
    for r in range(scene.survey_rounds):
        for i in range(len(anchors)):
            t = r * SURVEY_ROUND_S + i * step
            now = delayed(t)
            src, x, y, z, bias = now[i]
            ts = int(t * RADIO_TICKS_PER_S)
            reports = []
            for addr, ax, ay, az, abias in now:
                if addr == src:
                    continue
                true = slant(ax - x, ay - y, az - z)
                if (reach and true > reach) or chance() < scene.dropout:
                    continue
                d = true + gauss(0.0, scene.survey_noise)
                if bias or abias:
                    d += bias + abias
                if survey_outliers and chance() < survey_outliers:
                    d += uniform(outlier_min, scene.outlier_max)
                mm = _dist_mm(d)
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
    # A two-state chain per tag and anchor, stepped at every exchange: a free path is
    # blocked with chance start, a blocked one clears with chance period / blockage_s,
    # so that the blocked share of the time is `blockage`.
    blockage = scene.blockage
    clear = min(1.0, period / scene.blockage_s)
    start_block = clear * blockage / (1.0 - blockage)
    blocked = {}                          # (tag, anchor) -> the extra length of its spell
    packet_loss = scene.packet_loss
    for k in range(count):
        for n, tag in enumerate(scene.tags):
            t = start + k * period + n * offset
            lost = packet_loss and chance() < packet_loss
            x, y = tag.position(t)
            height = tag.height
            ts = int(t * RADIO_TICKS_PER_S)
            reports = []
            for addr, ax, ay, az, bias in delayed(t):
                if blockage:
                    link = (tag.addr, addr)
                    if link in blocked:
                        if chance() < clear:
                            del blocked[link]
                    elif chance() < start_block:
                        blocked[link] = uniform(outlier_min, scene.blockage_max)
                if lost:
                    continue
                if chance() < dropout:
                    continue
                d = slant(ax - x, ay - y, az - height) + gauss(0.0, noise)
                if bias:
                    d += bias
                if blockage and link in blocked:
                    d += blocked[link]
                if outliers and chance() < outliers:
                    d += uniform(outlier_min, outlier_max)
                mm = _dist_mm(d)
                if mm is not None:
                    reports.append((addr, mm, ts))
            for hb in stamp(t):
                yield hb
            if lost:
                seq[tag.addr] = seq.get(tag.addr, 0) + 1
                continue
            yield packet(tag.addr, reports, t, False)
