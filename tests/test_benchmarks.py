"""The benchmark report runs from end to end (quick mode); its figures are not checked here.

It needs the peers it compares against, numpy and scipy (pip install ".[bench]").
"""

import os

import pytest

from support import BENCHMARKS_DIR, run_python

pytest.importorskip("numpy")
pytest.importorskip("scipy")


def test_quick_report_prints_every_table():
    proc = run_python([os.path.join(BENCHMARKS_DIR, "report.py"), "--quick"], timeout=300)
    assert proc.returncode == 0, proc.stderr
    for head in ("| benchmark | project |", "| reports | bytes |", "| anchors | tracking: vk_engine |",
                 "| anchors | vk_autopos |", "| scene | contender |", "| survey | mean error |",
                 "| engine's unit and frame, start |", "| big hall | ranged pairs |",
                 "| big hall | tracked with |", "| pace | clients | packets/s |",
                 "| input | read size | CPU s per MiB |", "| what | figure | goal |"):
        assert head in proc.stdout


def test_payload_benchmark_compares_two_versions_of_the_writers():
    sinks_py = os.path.join(os.path.dirname(BENCHMARKS_DIR), "vk_rtls", "live", "sinks.py")
    proc = run_python([os.path.join(BENCHMARKS_DIR, "bench_payloads.py"), "--quick",
                       "--sinks", sinks_py], timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    for row in ("| this tree | fix_json |", "| this tree | stamp |", "| %s | csv_line |" % sinks_py):
        assert row in proc.stdout
