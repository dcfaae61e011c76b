import os
import sys

import pytest
from hypothesis import HealthCheck, settings

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS_DIR = os.path.join(os.path.dirname(TESTS_DIR), "benchmarks")

# The pure-Python peer lives with the benchmarks; the differential tests import it from there.
if BENCHMARKS_DIR not in sys.path:
    sys.path.append(BENCHMARKS_DIR)

settings.register_profile(
    "ci",
    derandomize=True,
    deadline=None,
    max_examples=150,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("dev", deadline=None)
settings.load_profile("ci" if os.environ.get("CI") else "dev")


def pytest_configure(config):
    # The assertion checks under test are the interpreter's own: -O would remove them, and
    # the optimised behaviour is exercised in child processes instead.
    if sys.flags.optimize:
        raise pytest.UsageError("run the test suite without -O; tests/probe.py covers -O")
