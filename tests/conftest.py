import logging
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, settings

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REFERENCES_DIR = os.path.join(os.path.dirname(TESTS_DIR), "references")

# The references (the pure-Python decoder, the single-precision emulations of the solvers, the
# shared case tables) live in references/, which tests, tools and benchmarks all import.
if REFERENCES_DIR not in sys.path:
    sys.path.insert(0, REFERENCES_DIR)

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
        raise pytest.UsageError("run the test suite without -O; references/probe.py covers -O")


@pytest.fixture
def check_payload():
    """payloads.check: check(kind, message) holds a message against its JSON Schema."""
    import payloads
    return payloads.check


@pytest.fixture
def busy_port():
    """A loopback TCP port that is already taken."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


def openssl(*args):
    tool = shutil.which("openssl")
    if tool is None:
        pytest.skip("openssl is not installed")
    subprocess.run([tool] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@pytest.fixture
def server_cert(tmp_path):
    """A throwaway server certificate for 127.0.0.1 signed by a CA of the test's own:
    {"ca": ca.pem, "cert": server.pem, "key": server.key}."""
    f = lambda name: str(tmp_path / name)                        # noqa: E731
    # The extensions that strict verification (CPython 3.13's default) asks of a CA and
    # of the certificates it signs.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", f("ca.key"), "-out", f("ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", f("server.key"), "-out", f("server.csr"))
    with open(f("san.ext"), "w") as ext:
        ext.write("subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                  "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid, issuer\n")
    openssl("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", f("san.ext"), "-out", f("server.pem"))
    return {"ca": f("ca.pem"), "cert": f("server.pem"), "key": f("server.key")}


@pytest.fixture(autouse=True)
def host_logging():
    """A command run in the test's own process sets up the logging of its process (serve's
    log lines on the stderr of the moment, not passed on): put back after each test, so
    that caplog sees the lines of the tests after it."""
    logger = logging.getLogger("vk_rtls")
    handlers, propagate, level = list(logger.handlers), logger.propagate, logger.level
    yield
    logger.handlers[:] = handlers
    logger.propagate = propagate
    logger.setLevel(level)


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL cluster of the tests' own (tests/pg_support.py); .new_database() gives
    the URL of an empty database.  In CI a missing server or driver fails the test."""
    import pg_support
    try:
        import psycopg  # noqa: F401
    except ImportError:
        if os.environ.get("CI") and sys.version_info >= (3, 8):
            pytest.fail("psycopg is not installed (the test extra installs it)")
        pytest.skip("psycopg is not installed (pip install psycopg[binary])")
    # Not under pytest's own temporary folder: as root that is closed to the postgres user.
    folder = tempfile.mkdtemp(prefix="vk-rtls-postgres-")
    try:
        cluster = pg_support.Cluster(folder)
        cluster.start()
        try:
            yield cluster
        finally:
            cluster.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
