"""Home Assistant's MQTT discovery through serve's command line and the test's own
Mosquitto: the configs a subscriber sees, the presence that follows the zones, and the
removal of a tag dropped from the site file at the next start."""

import json
import socket

import pytest

from live_support import Mosquitto, Serve, Subscriber, wait_until
from test_map_feed import port_in_log
from test_serve import broker, walk  # noqa: F401  (fixtures)
from vk_rtls import cli, wire
from vk_rtls.live import discovery

SPARE = 0x0BEE
SITE = """
zone_hysteresis = 0.3

[mqtt]
discovery = true

%s

[[zones]]
name = "Gate"
points = [[12.0, 2.0], [16.0, 2.0], [16.0, 6.0], [12.0, 6.0]]
"""


def site_file(tmp_path, tags):
    text = "\n".join('[[tags]]\naddr = "%s"\nname = "%s"\nkind = "forklift"\n'
                     % (wire.format_addr(addr), name) for addr, name in tags)
    path = tmp_path / "site.toml"
    path.write_text(SITE % text)
    return str(path)


def serve_site(path, port, more=()):
    return Serve(["--site", path, "listen://127.0.0.1:0", "--no-json",
                  "--mqtt", "mqtt://127.0.0.1:%d/vk" % port] + list(more))


def last(subscriber, topic):
    found = [m[1] for m in subscriber.checked() if m[0] == topic]
    return found[-1] if found else None


def listed(subscriber):
    """The topics of the latest discovery list (not serve's marker), or None."""
    lists = [json.loads(p) for p in subscriber.payloads("vk/discovery")]
    lists = [found["topics"] for found in lists if "topics" in found]
    return lists[-1] if lists else None


def locations(subscriber, topic):
    """The presence's locations on topic, each change once."""
    out = []
    for payload in subscriber.payloads(topic):
        location = json.loads(payload)["location"]
        if not out or out[-1] != location:
            out.append(location)
    return out


@pytest.mark.parametrize("publisher", [[], ["--mqtt-process"]], ids=["in-process", "process"])
def test_each_tag_is_a_device_whose_state_follows_the_zones_and_goes_with_the_tag(
        walk, broker, tmp_path, publisher):  # noqa: F811
    tag = walk["fixes"][0].tag
    ours = discovery.Discovery("vk", "homeassistant", [])
    tracker, sensor = ours.config_topics(tag)
    spare_topics = list(ours.config_topics(SPARE)) + [ours.presence_topic(SPARE)]
    presence = ours.presence_topic(tag)
    subscriber = Subscriber(broker.port)
    try:
        serve = serve_site(site_file(tmp_path, [(tag, "Forklift 7"), (SPARE, "Spare")]),
                           broker.port, publisher)
        try:
            gateway_port = port_in_log(serve, "listening on 127.0.0.1 port ")
            wait_until(lambda: len(listed(subscriber) or ()) == 6, 20, "the announced list")
            with socket.create_connection(("127.0.0.1", gateway_port)) as gateway:
                gateway.sendall(walk["data"])
            wait_until(lambda: locations(subscriber, presence)[-2:] == ["Gate", "not_home"],
                       20, "Gate's enter and exit in the presence", serve.stderr)
            assert serve.stop() == 0
        finally:
            serve.close()
        assert locations(subscriber, presence) == ["not_home", "Gate", "not_home"]
        config = json.loads(last(subscriber, tracker))
        assert config["state_topic"] == config["json_attributes_topic"] == presence
        assert config["unique_id"] == discovery.object_id("vk", tag)
        assert config["device"]["name"] == "Forklift 7"
        assert [a["topic"] for a in config["availability"]] == [
            "vk/status", "vk/tags/%s/status" % wire.format_addr(tag)]
        quality = json.loads(last(subscriber, sensor))
        assert quality["device"]["identifiers"] == config["device"]["identifiers"]
        assert quality["unit_of_measurement"] == "m"
        assert json.loads(last(subscriber, presence))["quality"] > 0
        assert all(last(subscriber, t) for t in spare_topics[:2])

        # The spare leaves the site file: the next start empties what it had.
        serve = serve_site(site_file(tmp_path, [(tag, "Forklift 7")]), broker.port, publisher)
        try:
            wait_until(lambda: all(last(subscriber, t) == b"" for t in spare_topics), 20,
                       "the spare's topics emptied", serve.stderr)
            wait_until(lambda: len(listed(subscriber) or ()) == 3, 20,
                       "the list without the spare")
            assert serve.stop() == 0
        finally:
            serve.close()
        assert listed(subscriber) == [tracker, sensor, presence]
        late = Subscriber(broker.port, "homeassistant/#")
        try:
            wait_until(lambda: late.payloads(tracker), 10, "the retained config")
            assert not any(m[0] in spare_topics for m in late.checked())
        finally:
            late.close()
    finally:
        subscriber.close()


@pytest.mark.parametrize("text, args, fault", [
    ("[mqtt]\ndiscovery = true\n", [], "mqtt.discovery: announces the tags on the --mqtt"),
    ("[mqtt]\ndiscovery_prefix = \"ha\"\n", ["--mqtt", "mqtt://127.0.0.1/vk"],
     "mqtt.discovery_prefix: is for Home Assistant's discovery"),
    ("[mqtt]\ndiscovery = true\ndiscovery_prefix = \"home/+\"\n",
     ["--mqtt", "mqtt://127.0.0.1/vk"], "mqtt.discovery_prefix: the topic prefix 'home/+' "
                                        "has a wildcard"),
    ("", ["--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-discovery", "--mqtt-discovery-prefix",
          "home//x"], "--mqtt-discovery-prefix the topic prefix 'home//x' has an empty level"),
    ("", ["--mqtt", "mqtt://127.0.0.1/vk", "--mqtt-discovery", "--mqtt-discovery-prefix",
          "ha\u0085"], "has the control character U+0085"),
])
def test_a_discovery_that_cannot_be_is_one_line(text, args, fault, tmp_path, capsys):
    path = tmp_path / "site.toml"
    path.write_text("sources = [\"tcp://127.0.0.1:7000\"]\n" + text)
    assert cli.main(["serve", "--site", str(path)] + args) == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and fault in err[0], err


def test_a_list_read_back_empties_only_the_topics_of_this_sites_tags():
    from vk_rtls import tags as tagging
    ours = discovery.Discovery("vk", "homeassistant", tagging.Tags([tagging.TagInfo(0x1A2B)]))
    gone = list(ours.config_topics(SPARE)) + [ours.presence_topic(SPARE)]
    foreign = ["vk/anchors", "homeassistant/sensor/zigbee_lamp/config",
               discovery.Discovery("other", "homeassistant", []).config_topics(SPARE)[0]]
    plan = ours.plan(ours.topics() + gone + foreign)
    assert [t for t, payload in plan if payload == ""] == gone
    assert plan[-1] == ("vk/discovery", json.dumps({"topics": ours.topics()}))
    assert json.loads(plan[0][1])["topics"] == ours.topics() + gone


@pytest.mark.parametrize("payload, topics", [
    (b"", []), (b"\xff\xfe", []), (b"not json", []), (b"[1]", []), (b'{"topics": 5}', []),
    (b'{"topics": [1]}', []), (b'{"other": []}', []), (b'{"topics": ["vk/a"]}', ["vk/a"]),
])
def test_a_list_of_junk_on_the_broker_removes_nothing(payload, topics):
    """Anyone who may write the list topic can leave anything there: what is not a list
    of topics is a warning, and nothing announced before is removed."""
    assert discovery.Discovery("vk", "homeassistant", []).read_list(payload) == topics


def test_a_broker_that_lets_serve_not_read_its_list_still_gets_the_tags(walk, tmp_path):  # noqa: F811
    # serve's account may write its prefix but not read it: the subscription is granted
    # and nothing is delivered, the marker never comes back
    acl = tmp_path / "acl"
    acl.write_text("topic write vk/#\ntopic readwrite homeassistant/#\n\n"
                   "user watcher\ntopic read #\n")
    broker = Mosquitto(str(tmp_path), "allow_anonymous true\nacl_file %s" % acl).start()
    tag = walk["fixes"][0].tag
    tracker = discovery.Discovery("vk", "homeassistant", []).config_topics(tag)[0]
    subscriber = Subscriber(broker.port, user="watcher")
    serve = serve_site(site_file(tmp_path, [(tag, "Forklift 7")]), broker.port)
    try:
        wait_until(lambda: subscriber.payloads(tracker), 25, "the config", serve.stderr)
        assert "nothing came back on vk/discovery" in serve.stderr()
        assert serve.stop() == 0
    finally:
        serve.close()
        subscriber.close()
        broker.stop()
