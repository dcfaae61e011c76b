"""The vk-rtls command line end to end, on small scenes: demo, simulate then track, the
plots, and the one-line errors."""

import csv
import json
import math
import os
import re
import subprocess
import sys

import pytest

from support import REPO_DIR, run_python, subprocess_env
from vk_rtls import cli, pipeline, scene as scenes, wire
from vk_rtls.live import sinks

SCRIPT = os.path.join(os.path.dirname(sys.executable), "vk-rtls")


def run(args, capsys):
    """Run the command line in this process: (exit status, stdout, stderr)."""
    try:
        status = cli.main(args)
    except SystemExit as exc:                       # argparse: --help and usage errors
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


def figure(pattern, text):
    return [float(v) for v in re.search(pattern, text).groups()]


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """A 20-second walk of the built-in scene, simulated by the command line."""
    folder = tmp_path_factory.mktemp("walk")
    path = str(folder / "walk.vkcap")
    proc = run_python(["-m", "vk_rtls", "simulate", "-o", path, "--duration", "20"])
    assert proc.returncode == 0, proc.stderr
    assert "wrote 261 packets (200 tag ranging)" in proc.stdout
    return path


def test_demo_tracks_within_its_noise():
    proc = run_python(["-m", "vk_rtls", "demo", "--duration", "30", "--seed", "4"])
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    survey_mean, survey_max = figure(r"anchor survey error .*: mean ([\d.]+) m, max ([\d.]+) m",
                                     out)
    median, p95 = figure(r"fix error: median ([\d.]+) m, 95th percentile ([\d.]+) m", out)
    # 2 cm survey noise (five rounds, refined), 5 cm ranging noise, 1% outliers of up to 2 m,
    # the outliers left out and the fixes filtered
    assert survey_max < 0.02
    assert median < 0.03 and p95 < 0.07
    within, = figure(r"fix quality: ([\d.]+)% of the fixes are within their 95% radius", out)
    assert 90.0 <= within <= 100.0
    assert "fixes: 300 from 300 tag ranging packets" in out
    assert re.search(r"\d+ packets/s, \d+ fixes/s", out)
    assert "fix rate: 10.0 fixes per second" in out


def test_track_writes_one_csv_line_per_fix(capture, tmp_path, capsys):
    output = str(tmp_path / "fixes.csv")
    status, out, err = run(["track", capture, "-o", output, "--scene",
                            capture.replace(".vkcap", ".json")], capsys)
    assert status == 0, err
    with open(output) as f:
        rows = list(csv.DictReader(f))
    # the columns scripts read by position first, as they always were
    assert len(rows) == 200 and list(rows[0]) == ["time_s", "tag", "x_m", "y_m", "anchors",
                                                  "quality", "z_m", "source", "time"]
    # the simulated gateway's clock starts at 0: not a wall clock, so no time
    assert {r["time"] for r in rows} == {""} and {r["source"] for r in rows} == {"file:" + capture}
    _, usage, _ = run(["track", "--help"], capsys)
    assert set(rows[0]) <= set(re.findall(r"\w+", usage)), usage   # it names every column
    # the 95% radius: a few centimetres with eight anchors and 5 cm of noise
    qualities = sorted(float(r["quality"]) for r in rows)
    assert 0.01 < qualities[100] < 0.15
    times = [float(r["time_s"]) for r in rows]
    assert times == sorted(times) and abs(times[1] - times[0] - 0.1) < 1e-6
    assert {r["tag"] for r in rows} == {"0x1A2B"}
    assert "anchors: 8 from the capture's survey" in out
    median, = figure(r"fix error: median ([\d.]+) m", out)
    assert median < 0.08
    assert re.search(r"speed: 261 packets in [\d.]+ s: \d+ packets/s", out)


def test_track_with_anchors_file_matches_the_survey(capture, tmp_path, capsys):
    truth = capture.replace(".vkcap", ".json")
    fixes = {}
    for name, extra in (("survey", []), ("file", ["--anchors", truth])):
        output = str(tmp_path / (name + ".csv"))
        status, out, err = run(["track", capture, "-o", output] + extra, capsys)
        assert status == 0, err
        with open(output) as f:
            fixes[name] = [(float(r["x_m"]), float(r["y_m"])) for r in csv.DictReader(f)]
    assert "anchors: 8 from " + truth in out
    # The built-in hall has anchor 0 at the origin and anchor 1 on the x axis, so the
    # survey's frame is the hall's own.
    assert len(fixes["survey"]) == len(fixes["file"]) == 200
    gaps = sorted(math.hypot(a[0] - b[0], a[1] - b[1])
                  for a, b in zip(fixes["survey"], fixes["file"]))
    assert gaps[100] < 0.02 and gaps[-1] < 0.2


def test_csv_to_stdout_keeps_the_summary_on_stderr(capture, capsys):
    status, out, err = run(["track", capture, "-o", "-", "-q"], capsys)
    assert status == 0
    assert out.startswith(sinks.CSV_HEADER) and len(out.splitlines()) == 201
    assert "fixes: 200" in err


def test_scene_units_are_converted_to_metres(tmp_path, capsys):
    """The same hall in centimetres gives the same gateway bytes."""
    captures = []
    for unit, scale in (("m", 1.0), ("cm", 100.0)):
        obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
        obj.update(unit=unit, duration_s=3.0)
        for a in obj["anchors"]:
            a["x"] *= scale
            a["y"] *= scale
        for t in obj["tags"]:
            t["speed"] *= scale
            t["path"] = [[x * scale, y * scale] for x, y in t["path"]]
        for key in ("noise", "outlier_min", "outlier_max", "blockage_max", "survey_noise"):
            obj[key] *= scale
        path = tmp_path / ("hall-%s.json" % unit)
        path.write_text(json.dumps(obj))
        out = str(tmp_path / ("hall-%s.vkcap" % unit))
        status, _, err = run(["simulate", "--scene", str(path), "-o", out, "--truth",
                              str(tmp_path / ("truth-%s.json" % unit))], capsys)
        assert status == 0, err
        with open(out, "rb") as f:
            captures.append(f.read())
    assert captures[0] == captures[1]


def test_plot_is_drawn(capture, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    for args in (["demo", "--duration", "5"],
                 ["track", capture, "-o", str(tmp_path / "f.csv"),
                  "--scene", capture.replace(".vkcap", ".json")]):
        png = tmp_path / (args[0] + ".png")
        status, out, err = run(args + ["--plot", str(png)], capsys)
        assert status == 0, err
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_plot_shows_which_fix_is_off(tmp_path):
    """Fixes on their path but one, 5 cm off, which is a few pixels at a hall's scale:
    the picture changes with which one it is (its colour, the zoom on it)."""
    pyplot = pytest.importorskip("matplotlib.pyplot")
    from vk_rtls import plot
    truths = [(float(x), 1.0) for x in range(30)]
    pictures = []
    for off in (3, 20):
        fixes = [(x, y + 0.05 * (k == off)) for k, (x, y) in enumerate(truths)]
        png = str(tmp_path / ("off%d.png" % off))
        plot.draw(png, "one fix off", [(0x0A00, 0.0, 0.0), (0x0A01, 30.0, 20.0)], fixes,
                  true_paths=[truths], truths=truths)
        pictures.append(pyplot.imread(png))
    assert pictures[0].shape == pictures[1].shape
    assert (abs(pictures[0] - pictures[1]) > 0.2).sum() > 500


def test_plot_without_matplotlib_is_a_one_line_error(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "from vk_rtls.cli import main\n"
            "sys.exit(main(['demo', '--plot', %r]))" % str(tmp_path / "x.png"))
    proc = run_python(["-c", code])
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "pip install" in proc.stderr
    assert not (tmp_path / "x.png").exists()


def bad_scene(tmp_path):
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["anchors"][2]["y"] = "far"
    path = tmp_path / "bad-scene.json"
    path.write_text(json.dumps(obj))
    return str(path)


def file_with(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return str(path)


@pytest.mark.parametrize("make_args, message", [
    (lambda t, c: ["track", str(t / "missing.vkcap")], "cannot read capture"),
    (lambda t, c: ["track", file_with(t, "noise.bin", os.urandom(3000))],
     "no device packets found"),
    (lambda t, c: ["track", file_with(t, "crc.bin", wire.ranging_packet(1, [])[:-2] + b"xx")],
     "failed their checks (if the gateway's frame check sequence differs, try --no-fcs-check)"),
    (lambda t, c: ["track", c, "--anchors", file_with(t, "a.json", b"{not json")],
     "is not valid JSON"),
    (lambda t, c: ["track", c, "--anchors", file_with(t, "a.json", b'{"anchors": []}')],
     "'anchors' must be a list of 3 to %d" % scenes.MAX_ANCHORS),
    (lambda t, c: ["track", c, "--anchors", file_with(t, "a.json", json.dumps(
        {"anchors": [{"addr": a, "x": 0, "y": 0} for a in (1, 2, "0xZZ")]}).encode())],
     "anchors[2]: address '0xZZ' is not a number"),
    (lambda t, c: ["track", c, "-o", c], "would overwrite the capture"),
    (lambda t, c: ["simulate", "--scene", bad_scene(t), "-o", str(t / "x.vkcap")],
     "anchors[2].y is not a finite number"),
    (lambda t, c: ["simulate", "-o", str(t / "no-such-dir" / "x.vkcap")], "cannot write"),
    (lambda t, c: ["simulate"], "the following arguments are required: -o/--output"),
    (lambda t, c: ["simulate", "-o", "x", "--packets", "0"], "must be positive"),
    (lambda t, c: ["demo", "--duration", "soon"], "not a number"),
    (lambda t, c: ["track"], "the following arguments are required: CAPTURE"),
    (lambda t, c: ["locate"], "invalid choice"),
    (lambda t, c: ["track", c, "--filter", "median"], "invalid choice: 'median'"),
    (lambda t, c: ["track", c, "--tag-height", "tall"], "not a height in metres: 'tall'"),
    (lambda t, c: ["demo", "--tag-height", "0xZZ=1.2"], "address '0xZZ' is not a number"),
    (lambda t, c: ["demo", "--tag-height", "nan"], "not a finite height"),
    (lambda t, c: ["track", c, "--range-noise", "0"], "must be a positive number"),
])
def test_bad_input_is_a_one_line_error(make_args, message, tmp_path, capture, capsys):
    status, out, err = run(make_args(tmp_path, capture), capsys)
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("vk-rtls") and message in err, err


def test_tracking_options_reach_the_tracker():
    parser = cli.build_parser()
    args = parser.parse_args(["track", "x.vkcap", "--filter", "none", "--tag-height", "1.2",
                              "--tag-height", "0x1A2C=0.9", "--range-noise", "0.1",
                              "--max-speed", "3", "--keep-outliers", "--bare-survey",
                              "--anchor-height", "2.5", "--no-bias-estimate"])
    got = cli.tracking_options(args)
    assert (got.filter, got.tag_height, got.tag_heights, got.range_noise_m, got.max_speed,
            got.reject, got.refine_survey, got.anchor_height, got.bias_estimate) == \
        ("none", 1.2, {0x1A2C: 0.9}, 0.1, 3.0, False, False, 2.5, False)
    for command in (["demo"], ["track", "x.vkcap"]):
        defaults = cli.tracking_options(parser.parse_args(command))
        assert vars(defaults) == vars(pipeline.TrackingOptions())


DELAYS_M = [0.05, 0.30, 0.12, 0.22, 0.08, 0.27, 0.17, 0.10]


@pytest.mark.parametrize("option", [[], ["--no-bias-estimate"]])
def test_track_prints_each_anchors_range_bias(tmp_path, capsys, option):
    scene = scenes.default_scene(duration_s=5.0)
    obj = scene.to_json()
    for a, d in zip(obj["anchors"], DELAYS_M):
        a["bias"] = d
    path, capture = str(tmp_path / "delays.json"), str(tmp_path / "delays.vkcap")
    with open(path, "w") as f:
        json.dump(obj, f)
    assert run(["simulate", "--scene", path, "-o", capture, "-q"], capsys)[0] == 0
    status, out, err = run(["track", capture, "-o", str(tmp_path / "f.csv"), "-q"] + option,
                           capsys)
    assert status == 0, err
    shown = [float(v) for v in re.findall(r"0x0A0\d  .* range bias ([-+][\d.]+) m", out)]
    if option:
        assert shown == []
    else:
        assert len(shown) == 8 and max(abs(b - d) for b, d in zip(shown, DELAYS_M)) < 0.04


def test_track_with_filter_none_writes_every_packets_own_fix(capture, tmp_path, capsys):
    rows = {}
    for name in pipeline.FILTERS:
        output = str(tmp_path / (name + ".csv"))
        status, out, err = run(["track", capture, "-o", output, "--filter", name, "--scene",
                                capture.replace(".vkcap", ".json")], capsys)
        assert status == 0, err
        assert "fix quality: " in out and "ranges left out as outliers: " in out
        with open(output) as f:
            rows[name] = [(r["x_m"], r["y_m"]) for r in csv.DictReader(f)]
    assert len(rows["none"]) == len(rows["kalman"]) == len(rows["range"]) == 200
    assert rows["none"] != rows["kalman"] != rows["range"] != rows["none"]


def test_track_needs_a_survey_or_an_anchors_file(tmp_path, capsys):
    tag_only = wire.ranging_packet(0x1A2B, [(0x0A00, 1000), (0x0A01, 2000), (0x0A02, 3000)])
    status, _, err = run(["track", file_with(tmp_path, "tag.vkcap", tag_only * 3)], capsys)
    assert status == 2 and "give the anchors with --anchors FILE" in err


def test_the_readme_shows_every_option_of_the_toolkit(capsys):
    """Each option that `demo`, `simulate` and `track --help` list is in the README's
    section on them."""
    with open(os.path.join(REPO_DIR, "README.md")) as f:
        section = f.read().split("## The toolkit: `vk-rtls`")[1].split("\n## ")[0]
    option = r"(?<![\w-])--?[a-z][a-z-]*"
    shown = set(re.findall(option, section)) | {"--help", "--quiet"}
    for command in ("demo", "simulate", "track"):
        _, out, _ = run([command, "--help"], capsys)
        for line in re.findall(r"^  (-.*?)(?:  |$)", out, re.M):    # "-o FILE, --output FILE"
            assert shown & set(re.findall(option, line)), (command, line)


def test_console_script_and_help_everywhere():
    env = subprocess_env()
    for args in ([], ["demo"], ["simulate"], ["track"]):
        proc = subprocess.run([SCRIPT] + args + ["--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=env,
                              cwd=REPO_DIR)
        assert proc.returncode == 0 and proc.stdout.startswith("usage: vk-rtls"), proc.stderr
