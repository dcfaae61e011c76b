"""The site file: `serve --site` end to end in the building's coordinates, the site frame's
fit, the command line over the file, and `site check` naming every fault by its key path."""

import json
import math

import pytest

from support import run_python
from vk_rtls import cli, config as configs, pipeline, scene as scenes, site_frame

ANGLE = math.radians(35.0)
SHIFT = (120.0, -40.0)


def to_site(x, y):
    """The building's coordinates of a point of the built-in hall: turned and shifted."""
    c, s = math.cos(ANGLE), math.sin(ANGLE)
    return (c * x - s * y + SHIFT[0], s * x + c * y + SHIFT[1])


@pytest.fixture(scope="module")
def site_walk(tmp_path_factory):
    """A 20-second walk whose truth is in site coordinates, its capture, and a site file
    that pins two anchors to the site and names the tag."""
    folder = tmp_path_factory.mktemp("site")
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    for a in obj["anchors"]:
        a["x"], a["y"] = to_site(a["x"], a["y"])
    obj["tags"][0]["path"] = [list(to_site(x, y)) for x, y in obj["tags"][0]["path"]]
    obj["duration_s"] = 20.0
    scene_path = folder / "scene.json"
    scene_path.write_text(json.dumps(obj))
    capture = folder / "walk.vkcap"
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", str(capture), "--scene",
                       str(scene_path), "--truth", str(folder / "truth.json")])
    assert proc.returncode == 0, proc.stderr
    first, second = obj["anchors"][0], obj["anchors"][1]
    dock = [to_site(x, y) for x, y in [(20, 2), (29, 2), (29, 7), (20, 7)]]
    site = folder / "site.toml"
    site.write_text("\n".join([
        'sources = ["file:%s"]' % capture,
        "[serve]", 'speed = "max"',
        "[frame]", 'side = "left"',
        "[frame.points]",
        '"0x0A00" = [%r, %r]' % (first["x"], first["y"]),
        '"0x0A01" = [%r, %r]' % (second["x"], second["y"]),
        "[[tags]]", 'addr = "0x1A2B"', 'name = "Forklift 7"', 'kind = "forklift"',
        "[tags.properties]", 'team = "Dock"',
        "[[zones]]", 'name = "Dock"', "points = %s" % json.dumps([list(p) for p in dock]),
    ]) + "\n")
    return {"scene": scenes.Scene(obj), "site": str(site)}


def test_serve_with_a_site_file_publishes_fixes_in_site_coordinates(site_walk):
    proc = run_python(["-m", "vk_rtls", "serve", "--site", site_walk["site"]])
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    fixes = [r for r in lines if "event" not in r and "state" not in r]
    events = [r for r in lines if "event" in r]
    assert len(fixes) == 200
    tag = site_walk["scene"].tags[0]
    errors = sorted(math.hypot(f["x_m"] - tag.position(f["time_s"])[0],
                               f["y_m"] - tag.position(f["time_s"])[1]) for f in fixes)
    within = sum(1 for f, e in zip(fixes, errors) if e <= f["quality"])
    assert errors[-1] < 0.15 and errors[len(errors) // 2] < 0.04, errors[-5:]
    assert within >= 0.9 * len(fixes)
    assert all(f["name"] == "Forklift 7" and f["kind"] == "forklift" for f in fixes)
    assert [(e["event"], e["zone"], e["name"]) for e in events] == [
        ("enter", "Dock", "Forklift 7"), ("exit", "Dock", "Forklift 7")]
    assert "site frame: rigid fit on 2 points, rotation 35.0" in proc.stderr


def survey_of(points, mirror=False):
    """A layout in a survey's frame: the first at the origin, the second on +x."""
    ox, oy = points[0][1:]
    angle = math.atan2(points[1][2] - oy, points[1][1] - ox)
    c, s = math.cos(-angle), math.sin(-angle)
    out = []
    for addr, x, y in points:
        u, v = c * (x - ox) - s * (y - oy), s * (x - ox) + c * (y - oy)
        out.append((addr, u, -v if mirror else v))
    return pipeline.Anchors(out, surveyed=True)


HALL = [(0x0A00 + i, ) + to_site(a["x"], a["y"])
        for i, a in enumerate(scenes.DEFAULT_SCENE["anchors"])]


@pytest.mark.parametrize("pins, mirror, side, scale", [
    (2, False, "left", False),          # two points: the side decides the mirror image
    (2, True, "left", False),
    (3, True, None, False),             # three points not in a line decide it
    (4, False, None, True),             # a similarity: the survey's metres are longer
])
def test_the_frame_puts_every_anchor_where_the_site_has_it(pins, mirror, side, scale):
    layout = survey_of(HALL, mirror)
    if scale:
        layout = pipeline.Anchors([(a, 1.01 * x, 1.01 * y) for a, (x, y) in
                                   zip(layout.addrs, layout.xy)], surveyed=True)
    frame = site_frame.SiteFrame(dict((a, (x, y)) for a, x, y in HALL[:pins]), scale, side)
    placed = frame.place(layout)
    for (addr, x, y), (px, py) in zip(HALL, placed.anchors.xy):
        assert math.hypot(px - x, py - y) < 1e-9, hex(addr)
    assert max(placed.residuals.values()) < 1e-9 and not placed.far
    fix = pipeline.Fix(1.0, 0x1A2B, layout.xy[2][0], layout.xy[2][1], 8, 0.0, 0.05, 8,
                       1000000, None)
    moved = placed.fix(fix)
    assert math.hypot(moved.x - HALL[2][1], moved.y - HALL[2][2]) < 1e-9
    assert moved.quality == pytest.approx(0.05 / 1.01 if scale else 0.05)


def test_a_point_off_the_fit_is_a_warning_that_names_its_anchor(caplog):
    points = dict((a, (x, y)) for a, x, y in HALL)
    points[0x0A02] = (points[0x0A02][0] + 0.3, points[0x0A02][1])
    placed = site_frame.SiteFrame(points).place(survey_of(HALL))
    placed.report()
    assert placed.far == [0x0A02]
    assert "anchor 0x0A02 lies" in caplog.text and "0x0A03 lies" not in caplog.text


def test_the_geo_reference_goes_both_ways():
    pairs = [((0.0, 0.0), (8.5406, 47.3782)), ((30.0, 0.0), (8.54100, 47.3782)),
             ((0.0, 20.0), (8.5406, 47.37838))]
    geo = site_frame.GeoReference(pairs, scale=True)
    lon, lat = geo.to_lonlat(15.0, 10.0)
    assert geo.to_site(lon, lat) == pytest.approx((15.0, 10.0), abs=1e-6)
    for (x, y), (lo, la) in pairs:
        assert geo.to_lonlat(x, y) == pytest.approx((lo, la), abs=3e-6)


@pytest.mark.parametrize("text, args, name, value", [
    ("[survey]\nrounds = 7\n", [], "survey_rounds", 7),
    ("[survey]\nrounds = 7\n", ["--survey-rounds", "4"], "survey_rounds", 4),
    ("", [], "survey_rounds", configs.DEFAULT_SURVEY_ROUNDS),
    ("[serve]\njson = false\n", [], "json", False),
    ("[serve]\njson = true\n", ["--no-json"], "json", False),
    ("[mqtt]\nqos = 0\nurl = 'mqtt://127.0.0.1/a'\n", ["--qos", "1"], "qos", 1),
    ("[mqtt]\nbatch = 50\nbatch_only = true\nurl = 'mqtt://127.0.0.1/a'\n", [],
     "mqtt_batch", 50.0),
    ("[http]\nlisten = ':9'\nhosts = ['a.example']\n", ["--http-host", "b.example"],
     "http_hosts", ["b.example"]),
    ("[serve]\ntag_timeout = 7\n", [], "tag_timeout", 7.0),
    ("[serve]\ntag_timeout = 7\n", ["--tag-timeout", "2"], "tag_timeout", 2.0),
    ("[mqtt]\nretain_last = true\nurl = 'mqtt://127.0.0.1/a'\n", ["--no-retain-last"],
     "retain_last", False),
])
def test_the_command_line_overrides_the_site_file(text, args, name, value, tmp_path):
    site = tmp_path / "site.toml"
    site.write_text('sources = ["udp://127.0.0.1:9"]\n' + text)
    parsed = cli.build_parser().parse_args(["serve", "--site", str(site)] + args)
    assert getattr(configs.serve_config(vars(parsed), str(site)), name) == value


def test_tracking_options_and_tag_heights_come_from_the_file_and_the_command_line(tmp_path):
    site = tmp_path / "site.toml"
    site.write_text('sources = ["-"]\n[tracking]\nfilter = "range"\nmax_speed = 3\n'
                    '[[tags]]\naddr = "0x1A2B"\nheight = 1.1\n'
                    '[[tags]]\naddr = "0x1A2C"\nheight = 0.5\n')
    parsed = cli.build_parser().parse_args(["serve", "--site", str(site), "--max-speed", "2",
                                            "--tag-height", "0x1A2C=0.7"])
    options = configs.serve_config(vars(parsed), str(site)).tracking
    assert (options.filter, options.max_speed) == ("range", 2.0)
    assert options.tag_heights == {0x1A2B: 1.1, 0x1A2C: 0.7}


BAD = [
    ('sources = ["tcp://gateway"]', "sources[0]: 'tcp://gateway': expected HOST:PORT"),
    ("colour = 3", "colour: unknown key"),
    ("[survey]\nrounds = 0", "survey.rounds: must be a positive integer: 0"),
    ("[tracking]\nfiltr = 'x'", "tracking.filtr: unknown key (known: anchor_height"),
    ("[tracking]\nfilter = 'fast'", "tracking.filter: must be one of range, kalman, none"),
    ("[mqtt]\nraw = true", "mqtt.raw: publishes on the --mqtt broker: give mqtt.url too"),
    ("[mqtt]\nurl = 'mqtt://127.0.0.1/a'\nbatch = -5",
     "mqtt.batch: must be a number of milliseconds, 0 or more: -5"),
    ("[http]\nlisten = 'localhost'", "http.listen: --http 'localhost': expected [HOST]:PORT"),
    ("[serve]\nstats_interval = -1", "serve.stats_interval: must be a positive number"),
    ('[frame.points]\n"0x0A00" = [1, 2]', "frame.points: needs the site coordinates of two"),
    ('[frame.points]\n"0x0A00" = [1, 2]\n"anchor" = [3, 4]',
     "frame.points.anchor: address 'anchor' is not a number"),
    ('[frame]\nside = "up"\n[frame.points]\n"1" = [1, 2]\n"2" = [3, 4]',
     "frame.side: must be one of left, right"),
    ("[[geo.points]]\nsite = [0, 0]\nlonlat = [200, 0]",
     "geo.points[0].lonlat: must be [longitude, latitude]"),
    ("[[tags]]\nname = 'x'", "tags[0]: needs an addr"),
    ("[[tags]]\naddr = 1\nheigth = 2", "tags[0].heigth: unknown key"),
    ("[[tags]]\naddr = 1\n[[tags]]\naddr = '0x0001'", "tags[1].addr: 0x0001 is tags[0]"),
    ("[[tags]]\naddr = 1\nwhen = 2026-12-30",
     "tags[0].when: unknown key"),
    ("[[tags]]\naddr = 1\n[tags.properties]\nwhen = 2026-12-30",
     "tags[0].properties.when: must be a text, number"),
    ("[[zones]]\nname = 'a'\npoints = [[0, 0], [1, 1]]",
     "zones[0].points: must be a list of 3 to 1000 points"),
    ("[[zones]]\nname = 'a/b'\npoints = [[0, 0], [1, 0], [1, 1]]",
     "zones[0].name: the name 'a/b' cannot be a level of an MQTT topic"),
    ("[[zones]]\nname = 'a'\npoints = [[0, 0], [1, 0], [2, 0]]",
     "zones[0].points: has no area"),
    ("[http]\nsave_zones = true", "http.save_zones: saves the zones the REST API changes: "
                                  "give http.listen too"),
    ("[http]\nlisten = '127.0.0.1:0'\nsave_zones = true\n[[zones]]\nname = 'a'\n"
     "points = [[0, 0], [1, 0], [1, 1]]", "http.save_zones: writes the zones into a JSON "
                                          "zones file, never into the site file"),
    ("zones_file = 'z.json'\n[[zones]]\nname = 'a'\npoints = [[0, 0], [1, 0], [1, 1]]",
     "zones_file: the site file has [[zones]] too"),
    ("sources = [", "not a valid TOML file"),
]


@pytest.mark.parametrize("text, line", BAD)
def test_a_bad_site_file_is_one_line_with_its_key_path(text, line, tmp_path, capsys):
    site = tmp_path / "site.toml"
    prefix = "" if text.startswith("sources") else 'sources = ["-"]\n'
    site.write_text(prefix + text + "\n")
    assert cli.main(["site", "check", str(site)]) == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and err[0].startswith(str(site) + ": ") and line in err[0], err
    assert cli.main(["serve", "--site", str(site)]) == 2
    assert capsys.readouterr().err == "vk-rtls serve: error: %s\n" % err[0]


def test_every_fault_of_a_site_file_is_reported_at_once(tmp_path, capsys):
    site = tmp_path / "site.toml"
    site.write_text("\n".join([
        'sources = ["tcp://gateway"]', "colour = 3",
        "[survey]", "rounds = 0",
        "[tracking]", "filtr = 'x'",
        "[[zones]]", "name = 'a'", "points = [[0, 0], [1, 1]]",
        "[[zones]]", "name = 'a/b'", "points = [[0, 0], [1, 0], [1, 1]]",
    ]) + "\n")
    assert cli.main(["site", "check", str(site)]) == 2
    err = capsys.readouterr().err.splitlines()
    wanted = ["sources[0]: ", "colour: ", "survey.rounds: ", "tracking.filtr: ",
              "zones[0].points: ", "zones[1].name: "]
    assert len(err) == len(wanted) + 1 and err[-1] == "%s: 6 faults" % site
    for want in wanted:
        assert sum(1 for line in err if line.startswith("%s: %s" % (site, want))) == 1, \
            (want, err)


def test_the_example_site_file_is_fine(capsys):
    from support import REPO_DIR
    import os
    assert cli.main(["site", "check", os.path.join(REPO_DIR, "examples", "site.toml")]) == 0
    assert "fine (Demo hall)" in capsys.readouterr().out


def test_paths_in_the_site_file_are_relative_to_its_folder(tmp_path):
    site = tmp_path / "site.toml"
    site.write_text('sources = ["-"]\n[serve]\ncsv = "fixes.csv"\n')
    config = configs.serve_config({}, str(site))
    assert config.csv == str(tmp_path / "fixes.csv")


def test_the_map_gives_names_kinds_and_the_site_to_its_clients():
    from vk_rtls import tags as tagging
    from vk_rtls.live import web
    tags = tagging.Tags([tagging.TagInfo(0x1A2B, "Forklift 7", "forklift",
                                         properties={"team": "Dock"})])
    sink = web.MapSink("127.0.0.1", 0, tags=tags,
                       site={"name": "Hall", "geo": None, "tags": tags.as_record()})
    sink.fix(pipeline.Fix(1.0, 0x1A2B, 2.0, 3.0, 8, 0.0, 0.05, 8, 1000000, None), "-")
    sink.fix(pipeline.Fix(1.0, 0x1A2C, 2.0, 3.0, 8, 0.0, 0.05, 8, 1000000, None), "-")
    hello = json.loads(sink.hello())
    assert [(f["tag"], f["name"], f["kind"]) for f in hello["tags"]] == [
        ("0x1A2B", "Forklift 7", "forklift"), ("0x1A2C", None, None)]
    assert hello["site"]["tags"][0]["properties"] == {"team": "Dock"}


def test_the_outputs_get_the_anchors_in_site_coordinates(site_walk):
    from vk_rtls.live import command, sinks

    class Layouts(sinks.Sink):
        name = "layouts"
        seen = []

        def anchors(self, anchors):
            self.seen.append(anchors)

    config = configs.serve_config({}, site_walk["site"])
    service = command.build_service(config)
    service.sinks = [Layouts()]
    stats = command.run_service(service)
    assert stats["fixes"] == 200 and stats["unplaced"] == 0
    [layout] = Layouts.seen
    truth = dict((a[0], a[1:3]) for a in site_walk["scene"].anchors)
    for addr, (x, y) in zip(layout.addrs, layout.xy):
        assert math.hypot(x - truth[addr][0], y - truth[addr][1]) < 0.03, hex(addr)


def test_a_frame_point_off_an_anchors_file_is_a_fault(tmp_path, capsys):
    (tmp_path / "anchors.json").write_text(json.dumps({"anchors": [
        {"addr": a, "x": x, "y": y} for a, x, y in HALL[:4]]}))
    site = tmp_path / "site.toml"
    site.write_text('sources = ["-"]\n[survey]\nanchors = "anchors.json"\n[frame.points]\n'
                    '"0x0A00" = [0, 0]\n"0x0A01" = [30, 0]\n"0x0A09" = [1, 1]\n')
    assert cli.main(["site", "check", str(site)]) == 2
    assert capsys.readouterr().err.splitlines()[0] == (
        "%s: frame.points.0x0A09: not among the anchors of survey.anchors" % site)


def test_mqtt_gets_the_site_retained_and_the_names_in_every_fix(site_walk, tmp_path):
    from live_support import Mosquitto, Subscriber, wait_until
    broker = Mosquitto(str(tmp_path)).start()
    try:
        subscriber = Subscriber(broker.port, "vk/#")
        proc = run_python(["-m", "vk_rtls", "serve", "--site", site_walk["site"], "--mqtt",
                           "mqtt://127.0.0.1:%d/vk" % broker.port, "--no-json"])
        assert proc.returncode == 0, proc.stderr
        wait_until(lambda: len(subscriber.fixes()) == 200, 10, "200 fixes")
        assert all(f["name"] == "Forklift 7" for f in subscriber.fixes())
        subscriber.close()
        late = Subscriber(broker.port, "vk/site")
        wait_until(lambda: late.payloads("vk/site"), 10, "the retained site")
        site = json.loads(late.payloads("vk/site")[0])
        assert site["tags"] == [{"tag": "0x1A2B", "name": "Forklift 7", "kind": "forklift",
                                 "height_m": None, "properties": {"team": "Dock"}}]
        late.close()
    finally:
        broker.stop()
