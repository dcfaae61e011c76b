"""The example scripts the README points to run and say what they should."""

import os
import re

from support import REPO_DIR, run_python


def run_example(name):
    proc = run_python([os.path.join(REPO_DIR, "examples", name)])
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_decode_packet_prints_the_reports():
    out = run_example("decode_packet.py")
    assert "source:       0x1A2B" in out
    assert re.findall(r"dist (\d+) mm", out) == ["2315", "4870", "3392"]


def test_locate_tag_tracks_within_centimetres():
    out = run_example("locate_tag.py")
    median, worst = map(float, re.search(r"median ([\d.]+) m, worst ([\d.]+) m", out).groups())
    assert median < 0.1 and worst < 0.3
