"""Tag liveness: the table of vk_rtls.live.liveness on a clock of the test's own, then
serve end to end: a tag that falls silent is lost once and active once when it is heard
again, on the JSON lines, the map's feed and MQTT, whose retained status and position
a consumer that starts late gets."""

import json
import re

import pytest

from live_support import (Mosquitto, Serve, Subscriber, listening_port, no_traceback, push,
                          wait_until)
from map_support import FeedClient
from test_serve import walk  # noqa: F401  (the capture fixture)
from vk_rtls import config as configs, pipeline, tags as tagging
from vk_rtls.live import command, liveness, sinks

ACTIVE, LOST = liveness.ACTIVE, liveness.LOST


class Clock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def fix(tag, time_s=0.0):
    return pipeline.Fix(time_s, tag, 1.0, 2.0, 6, 0.0, 0.1, 6, int(time_s * 1e6), None)


def table(**kwargs):
    clock = Clock()
    return liveness.Liveness(clock=clock, wall_clock=lambda: 1798671600500000, **kwargs), clock


def states(statuses):
    return [(s.tag, s.state) for s in statuses]


def test_a_silence_is_one_lost_and_the_next_fix_one_active():
    tags, clock = table(default_s=5.0)
    assert states([tags.heard(fix(1, 0.0), "gw")]) == [(1, ACTIVE)]
    assert tags.heard(fix(1, 0.1), "gw") is None
    clock.now += 5.0
    assert tags.check() == ([], False)                  # silent for the timeout, not longer
    clock.now += 0.1
    lost, _ = tags.check()
    assert states(lost) == [(1, LOST)] and lost[0].fix == fix(1, 0.1)
    clock.now += 60.0
    assert tags.check() == ([], False)                  # lost once, however long the silence
    back = tags.heard(fix(1, 9.0), "gw")
    assert (back.state, back.fix, back.source) == (ACTIVE, fix(1, 9.0), "gw")
    assert tags.heard(fix(1, 9.1), "gw") is None
    assert tags.counts() == {"active": 1, "lost": 0, "evicted": 0, "unwatched": 0}


def test_each_tag_has_the_timeout_its_hook_gives():
    """The hook gives 1 s to tag 1 and nothing (the default) to the others."""
    tags, clock = table(default_s=5.0, timeout_for={1: 1.0}.get)
    for tag in (1, 2):
        tags.heard(fix(tag), "gw")
    clock.now += 2.0
    assert states(tags.check()[0]) == [(1, LOST)]
    clock.now += 3.5
    assert states(tags.check()[0]) == [(2, LOST)]


def test_a_full_table_forgets_the_lost_and_never_the_heard():
    """Two places: a third tag takes the place of the lost one; a fourth, while the two in
    the table are heard, is not watched (no status) until a place is free."""
    tags, clock = table(default_s=1.0, max_tags=2)
    tags.heard(fix(1), "gw")
    tags.heard(fix(2), "gw")
    clock.now += 2.0
    assert states(tags.check()[0]) == [(1, LOST), (2, LOST)]
    assert tags.heard(fix(2), "gw").state == ACTIVE
    assert states([tags.heard(fix(3), "gw")]) == [(3, ACTIVE)]      # 1 forgotten
    assert tags.heard(fix(4), "gw") is None and tags.heard(fix(4), "gw") is None
    assert tags.counts() == {"active": 2, "lost": 0, "evicted": 1, "unwatched": 2}
    clock.now += 2.0
    assert states(tags.check()[0]) == [(2, LOST), (3, LOST)]
    assert states([tags.heard(fix(4), "gw")]) == [(4, ACTIVE)]      # 2 forgotten
    assert states([tags.heard(fix(1), "gw")]) == [(1, ACTIVE)]      # 3 forgotten: 1 is new


def test_many_silent_tags_are_declared_in_slices(monkeypatch):
    monkeypatch.setattr(liveness, "MAX_LOST_PER_CHECK", 2)
    tags, clock = table(default_s=1.0)
    for tag in range(5):
        tags.heard(fix(tag), "gw")
    clock.now += 2.0
    slices = [tags.check() for _ in range(4)]
    assert [(states(lost), more) for lost, more in slices] == [
        ([(0, LOST), (1, LOST)], True), ([(2, LOST), (3, LOST)], True),
        ([(4, LOST)], False), ([], False)]


def test_the_status_json_carries_the_last_fix_as_the_fix_sinks_write_it():
    tags = tagging.Tags([tagging.TagInfo(0x1A2B, "Forklift 7", "forklift")])
    status = liveness.Status(0x1A2B, LOST, 1798671600500000, fix(0x1A2B, 3.0),
                             "tcp://gw:7000")
    record = json.loads(sinks.status_json(status, tags))
    assert record == {"tag": "0x1A2B", "name": "Forklift 7", "kind": "forklift",
                      "state": "lost", "time": "2026-12-30T23:00:00.500Z",
                      "last": json.loads(sinks.fix_json(status.fix, status.source, tags))}


def test_a_site_file_gives_each_tag_its_timeout(tmp_path):
    """serve.tag_timeout for every tag, a tag's own timeout for that one."""
    site = tmp_path / "site.toml"
    site.write_text('sources = ["-"]\n[serve]\ntag_timeout = 7.0\n'
                    '[[tags]]\naddr = "0x1A2B"\ntimeout = 0.5\n')
    service = command.build_service(configs.serve_config({}, str(site)))
    assert [service.liveness.timeout_of(tag) for tag in (0x1A2B, 0x1A2C)] == [0.5, 7.0]


# -- serve end to end

TIMEOUT_S = 1.0                  # far above a gap between two fixes of a loaded host
ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def statuses_of(records):
    return [r for r in records if "state" in r]


@pytest.mark.parametrize("retain_last", [True, False])
def test_a_silent_tag_is_lost_once_and_active_once_everywhere(walk, tmp_path, retain_last):
    """A gateway sends the first half of the walk, falls silent past --tag-timeout, then
    sends the rest: the JSON lines, the map's feed and MQTT each say active, lost, active;
    a subscriber that comes during the silence gets the lost status and the last position
    retained (no position with --no-retain-last); a map client, the tag as lost."""
    pytest.importorskip("websockets")
    broker = Mosquitto(str(tmp_path)).start()
    subscriber = Subscriber(broker.port, "vk/#")
    serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:%d/vk" % broker.port,
                   "--qos", "1", "--http", "127.0.0.1:0", "--tag-timeout", str(TIMEOUT_S)] +
                  ([] if retain_last else ["--no-retain-last"]))
    try:
        gateway = listening_port(serve)
        serve.wait_for_log("live map at http://127.0.0.1:")
        http_port = int(serve.stderr().split("live map at http://127.0.0.1:")[1].split("/")[0])
        feed = FeedClient(http_port)
        half = len(walk["packets"]) // 2
        push(gateway, b"".join(walk["packets"][:half]))
        wait_until(lambda: statuses_of(serve.json_lines())[1:], 20, "the tag lost")
        before = serve.json_fixes()
        late = Subscriber(broker.port, "vk/tags/#")
        wait_until(lambda: len(late.messages) == (2 if retain_last else 1), 10,
                   "the retained messages")
        late_feed = FeedClient(http_port)
        wait_until(lambda: late_feed.of_type("hello"), 10, "the hello")
        push(gateway, b"".join(walk["packets"][half:]))
        wait_until(lambda: len(serve.json_fixes()) >= len(walk["fixes"]), 20, "every fix")
        wait_until(lambda: len(statuses_of(serve.json_lines())) >= 3, 10, "the tag back")
        wait_until(lambda: len(subscriber.payloads("/0x1A2B/status")) >= 3, 10, "MQTT statuses")
        wait_until(lambda: len(feed.of_type("tag_status")) >= 3, 10, "the feed's statuses")
        assert serve.stop() == 0
    finally:
        serve.close()
        subscriber.close()
        broker.stop()
    lines = serve.json_lines()
    statuses = statuses_of(lines)
    assert [(s["tag"], s["state"]) for s in statuses] == \
        [("0x1A2B", ACTIVE), ("0x1A2B", LOST), ("0x1A2B", ACTIVE)]
    # each status comes after the fix it carries: the first, the last before the silence,
    # the first after it
    fixes = serve.json_fixes()
    assert [s["last"] for s in statuses] == [fixes[0], before[-1], fixes[len(before)]]
    assert [lines.index(s) - 1 for s in statuses] == [lines.index(s["last"]) for s in statuses]
    assert all(ISO_UTC.match(s["time"]) for s in statuses)
    assert [json.loads(p) for p in subscriber.payloads("/0x1A2B/status")] == statuses
    assert [dict((k, v) for k, v in m.items() if k != "type")
            for m in feed.of_type("tag_status")] == statuses
    # what a consumer gets that comes during the silence
    late.close()
    retained = dict((t, json.loads(p)) for t, p, r, _ in late.messages if r)
    assert retained.pop("vk/tags/0x1A2B/status") == statuses[1]
    assert retained == ({"vk/tags/0x1A2B/position": before[-1]} if retain_last else {})
    late_feed.close()
    feed.close()
    assert late_feed.of_type("hello")[0]["lost"] == ["0x1A2B"]
    err = serve.stderr()
    assert "tags: 1 active, 0 lost" in err and no_traceback(err), err
