"""From decoded packets to fixes: the survey from a capture, the mapping of report
addresses to anchors, and which packets give a fix."""

import math
import random

import pytest

from vk_rtls import pipeline, wire
from vk_rtls.errors import InputError

HALL = [(0x0A03, 0.0, 8.0), (0x0A00, 0.0, 0.0), (0x0A02, 10.0, 8.0), (0x0A01, 10.0, 0.0)]


def ranges_to(point, anchors=HALL):
    return [(addr, int(round(math.hypot(x - point[0], y - point[1]) * 1000)))
            for addr, x, y in anchors]


def survey_packets(anchors, rounds=3, noise_mm=0, rng=None):
    packets = []
    for _ in range(rounds):
        for addr, x, y in anchors:
            reports = [(a, max(1, d + (rng.randint(-noise_mm, noise_mm) if rng else 0)))
                       for a, d in ranges_to((x, y), anchors) if a != addr]
            packets.append(wire.ranging_packet(addr, reports, anchor=True))
    return packets


def test_survey_numbers_anchors_by_address_from_the_median_range():
    rng = random.Random(2)
    packets = survey_packets(HALL, rounds=5, noise_mm=10, rng=rng)
    # one wild range among five rounds leaves the median alone
    packets[0] = wire.ranging_packet(0x0A03, [(0x0A00, 30000)], anchor=True)
    tag = wire.ranging_packet(0x1A2B, ranges_to((3.0, 2.0)), time_us=1500000)
    anchors, fixes, counts = pipeline.track([packets, [tag]])
    assert anchors.addrs == [0x0A00, 0x0A01, 0x0A02, 0x0A03] and anchors.surveyed
    expected = [(0.0, 0.0), (10.0, 0.0), (10.0, 8.0), (0.0, 8.0)]
    flipped = anchors.xy[2][1] < 0                 # the survey cannot tell the sign of y
    for (x, y), (ex, ey) in zip(anchors.xy, expected):
        assert math.hypot(x - ex, y - (-ey if flipped else ey)) < 0.02
    assert (counts.survey, counts.ranging, len(fixes)) == (20, 1, 1)
    t, addr, x, y, heard = fixes[0][:5]
    assert (t, addr, heard) == (1.5, 0x1A2B, 4)
    assert math.hypot(x - 3.0, y - (-2.0 if flipped else 2.0)) < 0.05


@pytest.mark.parametrize("anchors, drop, message", [
    # 0x0A03 ranges 0x0A00 and 0x0A01 alone, and neither of its mirror places comes nearer
    # to 0x0A02 than the ranges it has
    (HALL, (0x0A02, 0x0A03), r"cannot place 0x0A03 \(ranges 2 placed\)"),
    ([(0x0A00, 0.0, 0.0), (0x0A01, 5.0, 0.0), (0x0A02, 10.0, 0.0)], None, "lie in a line"),
    ([(0x0A00 + i, float(i % 8), float(i // 8)) for i in range(pipeline.MAX_SURVEY_ANCHORS + 1)],
     None, "places 3 to %d" % pipeline.MAX_SURVEY_ANCHORS),
])
def test_survey_that_cannot_place_the_anchors_is_an_error(anchors, drop, message):
    packets = []
    for addr, x, y in anchors:
        # with drop, the range is missing in both directions (one direction alone would do)
        reports = [(a, d) for a, d in ranges_to((x, y), anchors)
                   if a != addr and {a, addr} != set(drop or ())]
        packets.append(wire.ranging_packet(addr, reports, anchor=True))
    tag = wire.ranging_packet(0x1A2B, ranges_to((3.0, 2.0), anchors[:3]))
    with pytest.raises(InputError, match=message):
        pipeline.track([packets + [tag]])


def test_reports_map_to_anchors_by_address_in_any_order():
    anchors = pipeline.Anchors(HALL, surveyed=False)
    truth = (6.0, 5.0)
    reports = ranges_to(truth)
    rng = random.Random(7)
    cases = []                                     # (reports, gives a fix)
    for _ in range(3):
        rng.shuffle(reports)
        cases.append((list(reports), True))
    cases.append((reports + [(0x0BAD, 1234)], True))          # not an anchor: ignored
    cases.append((reports[:3] + [(reports[3][0], 0)], True))   # 0: no distance, three remain
    cases.append((reports[:2], False))                         # two anchors place nothing
    cases.append(([(a, 0) for a, _ in reports], False))
    packets = [wire.ranging_packet(0x1A2B, r, time_us=k) for k, (r, _) in enumerate(cases)]
    got, fixes, counts = pipeline.track([packets], anchors)
    assert got is anchors
    assert [f[0] * 1e6 for f in fixes] == [k for k, (_, fix) in enumerate(cases) if fix]
    assert [f[4] for f in fixes] == [4, 4, 4, 4, 3]
    for f in fixes:
        assert math.hypot(f[2] - truth[0], f[3] - truth[1]) < 0.35
    assert (counts.ranging, counts.too_few_anchors, counts.unknown_reports) == (7, 2, 1)


def test_each_tag_starts_from_its_own_previous_fix():
    anchors = pipeline.Anchors(HALL, surveyed=False)
    places = {0x1A2B: (1.5, 1.0), 0x1A2C: (8.5, 7.0)}
    packets = [wire.ranging_packet(tag, ranges_to(places[tag]), time_us=k)
               for k in range(6) for tag in sorted(places)]
    _, fixes, _ = pipeline.track([packets], anchors)
    assert len(fixes) == 12
    for t, tag, x, y in (f[:4] for f in fixes[2:]):
        assert math.hypot(x - places[tag][0], y - places[tag][1]) < 0.2


def test_tracker_fed_packet_by_packet_waits_for_anchors_when_asked():
    packets = survey_packets(HALL)
    tags = [wire.ranging_packet(0x1A2B, ranges_to((3.0, 2.0)), time_us=k) for k in range(3)]
    _, batch_fixes, _ = pipeline.track([packets + tags[1:]])
    tracker = pipeline.Tracker(survey_at_first_tag=False)
    assert [tracker.feed(p) for p in packets + tags[:1]] == [None] * (len(packets) + 1)
    assert tracker.counts.no_anchors == 1 and tracker.anchors is None
    tracker.set_anchors(tracker.survey.solve())
    fixes = [tracker.feed(p) for p in tags[1:]]
    assert fixes == batch_fixes
    assert (tracker.counts.ranging, tracker.fixes) == (2, 2)


# -- the live survey's life: rounds, a failed survey, a resurvey, shards --------------------

def survey_of_pairs(pairs):
    survey = pipeline.Survey()
    for (a, b), count in pairs.items():
        survey.ranges[(a, b)] = [1.0] * count
    return survey


@pytest.mark.parametrize("pairs, rounds, complete", [
    ({(1, 2): 2, (2, 1): 1, (1, 3): 3, (2, 3): 3}, 3, True),    # both directions count
    ({(1, 2): 2, (1, 3): 3, (2, 3): 3}, 3, False),
    ({(1, 2): 1, (1, 3): 1, (2, 3): 1}, 1, True),
    ({(1, 2): 5, (1, 3): 5, (2, 3): 5, (3, 4): 5}, 3, False),   # anchor 4 heard by one only
    ({(1, 2): 9}, 1, False),                                    # two anchors place no tag
    # a big site: the pair 4-5 never ranges (out of range), every anchor ranges three
    (dict(((a, b), 3) for a in range(1, 5) for b in range(a + 1, 6) if (a, b) != (4, 5)),
     3, True),
    (dict(((a, b), 3) for a in range(1, 5) for b in range(a + 1, 6) if b != 5 or a < 3),
     3, False),                                                 # anchor 5 ranges two only
])
def test_a_live_survey_is_complete_once_every_ranged_pair_has_its_rounds(pairs, rounds,
                                                                          complete):
    assert survey_of_pairs(pairs).is_complete(rounds) is complete


def tag_frames(count, tag=0x1A2B, point=(3.0, 2.0), first=0):
    return [wire.ranging_packet(tag, ranges_to(point), time_us=(first + k) * 100000)
            for k in range(count)]


def live_tracker(**settings):
    """A Tracker surveying as the live service does, and what its hooks heard."""
    tracker = pipeline.Tracker(survey_rounds=3, **settings)
    heard = []
    tracker.on_surveyed = lambda anchors, frames, replacing: heard.append(
        ("surveyed", frames, replacing))
    tracker.on_survey_failed = lambda frames, error: heard.append(("failed", frames, str(error)))
    return tracker, heard


def test_a_live_survey_waits_for_its_rounds_and_gives_the_fixes_of_a_capture():
    rounds = survey_packets(HALL, rounds=3)
    tags = tag_frames(4)
    tracker, heard = live_tracker()
    early = [tracker.feed(p) for p in rounds[:4] + tags[:2]]       # both ways, once
    assert early == [None] * 6 and tracker.counts.no_anchors == 2 and heard == []
    fixes = [tracker.feed(p) for p in rounds[4:] + tags[2:]]
    assert heard == [("surveyed", 12, False)] and tracker.surveys == 1
    _, batch_fixes, _ = pipeline.track([rounds + tags[2:]])
    assert fixes == [None] * 8 + batch_fixes


def test_a_live_survey_that_cannot_be_solved_starts_again():
    line = [(0x0A00, 0.0, 0.0), (0x0A01, 5.0, 0.0), (0x0A02, 10.0, 0.0)]
    tracker, heard = live_tracker()
    for p in survey_packets(line) + tag_frames(1):
        tracker.feed(p)
    assert heard == [("failed", 9, "the anchors lie in a line: a tag cannot be placed")]
    assert tracker.anchors is None and tracker.survey.packets == 0
    for p in survey_packets(HALL) + tag_frames(1):
        tracker.feed(p)
    assert heard[1:] == [("surveyed", 12, False)] and tracker.surveys == 1


MOVED_HALL = [(0x0A03, 0.0, 8.0), (0x0A00, 0.0, 0.0), (0x0A02, 10.0, 9.5), (0x0A01, 10.0, 0.0)]


@pytest.mark.parametrize("resurvey", [False, True])
def test_later_rounds_replace_the_layout_once_complete_only_on_request(resurvey):
    tracker, heard = live_tracker(resurvey=resurvey)
    for p in survey_packets(HALL) + tag_frames(1):
        tracker.feed(p)
    first = tracker.anchors
    moved = survey_packets(MOVED_HALL)
    for p in moved[:4] + tag_frames(1, first=1):        # both ways once: not yet
        tracker.feed(p)
    assert tracker.anchors is first
    for p in moved[4:] + tag_frames(1, first=2):
        tracker.feed(p)
    assert (tracker.anchors is first) is not resurvey
    assert heard == [("surveyed", 12, False)] + ([("surveyed", 12, True)] if resurvey else [])
    assert tracker.counts.survey == 24 and tracker.surveys == 1 + resurvey
    if resurvey:
        assert abs(abs(tracker.anchors.xy[2][1]) - 9.5) < 0.05


@pytest.mark.parametrize("shard, tracked", [
    (None, [0x1A2B, 0x1A2C, 0x1A2D]),
    ((1, 2), [0x1A2C]),
    ((2, 2), [0x1A2B, 0x1A2D]),
    ((3, 3), [0x1A2D]),
])
def test_a_shard_tracks_its_own_tags_with_the_layout_of_every_shard(shard, tracked):
    tags = [0x1A2B, 0x1A2C, 0x1A2D]
    places = {0x1A2B: (1.5, 1.0), 0x1A2C: (8.5, 7.0), 0x1A2D: (5.0, 4.0)}
    packets = survey_packets(HALL) + [
        wire.ranging_packet(tag, ranges_to(places[tag]), time_us=k * 100000)
        for k in range(4) for tag in tags]
    whole, _ = live_tracker()
    everyone = [f for f in map(whole.feed, packets) if f is not None]
    tracker, heard = live_tracker(shard=shard)
    fixes = [f for f in map(tracker.feed, packets) if f is not None]
    assert [tracker.tracks_tag(t) for t in tags] == [t in tracked for t in tags]
    assert fixes == [f for f in everyone if f.tag in tracked]
    assert tracker.anchors.xy == whole.anchors.xy and heard == [("surveyed", 12, False)]
    assert tracker.other_shard == 4 * (len(tags) - len(tracked))
