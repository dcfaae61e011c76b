"""vk-rtls serve and a broker that asks who we are: the password from the environment or a
file and never in a log line, and mqtts:// that verifies the broker's certificate."""

import os
import shutil
import subprocess

import pytest

from live_support import (Mosquitto, Serve, Subscriber, free_port, no_traceback, require_mosquitto,
                          require_tool, wait_until)
from test_serve import walk  # noqa: F401  (the capture fixture)
from test_serve_faults import child_pids

PASSWORD = "c0rrect-h0rse"


def passwd_file(folder, user, password):
    require_mosquitto()
    tool = require_tool("mosquitto_passwd", shutil.which("mosquitto_passwd"), "mosquitto")
    path = os.path.join(folder, "passwd")
    subprocess.run([tool, "-b", "-c", path, user, password], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(path, 0o600)
    return path


@pytest.fixture
def guarded(tmp_path):
    """A broker that lets in 'robot' with PASSWORD, and nobody without one."""
    folder = str(tmp_path)
    broker = Mosquitto(folder, "allow_anonymous false\npassword_file %s"
                       % passwd_file(folder, "robot", PASSWORD)).start()
    yield broker
    broker.stop()


def watcher(broker):
    """The test's own subscriber, logged in as robot."""
    return Subscriber(broker.port, "vk/#", user="robot", password=PASSWORD)


@pytest.mark.parametrize("how", ["environment", "file"])
def test_the_password_comes_from_the_environment_or_a_file(walk, guarded, tmp_path, how):
    sub = watcher(guarded)
    args = ["file:" + walk["path"], "--speed", "max", "-v", "--no-json",
            "--mqtt", "mqtt://robot@127.0.0.1:%d/vk" % guarded.port]
    env = {"VK_RTLS_MQTT_PASSWORD": ""}
    if how == "environment":
        env["VK_RTLS_MQTT_PASSWORD"] = PASSWORD
    else:
        secret = tmp_path / "secret"
        secret.write_text(PASSWORD + "\n")
        os.chmod(str(secret), 0o600)
        args += ["--mqtt-password-file", str(secret)]
    serve = Serve(args, env=env)
    assert serve.wait() == 0
    wait_until(lambda: len(sub.fixes()) >= 200, 10, "the fixes")
    sub.close()
    err = serve.stderr()
    assert PASSWORD not in err and "mqtt://robot@127.0.0.1:%d/vk: connected" % guarded.port in err
    assert no_traceback(err), err


def test_a_publisher_process_logs_in_with_a_password_it_is_handed(walk, guarded):
    """The publisher process is given the password down its pipe: it is in neither its
    command line nor its environment, and it logs in."""
    sub = watcher(guarded)
    serve = Serve(["listen://127.0.0.1:0", "--mqtt-process", "--no-json", "--mqtt",
                   "mqtt://robot@127.0.0.1:%d/vk" % guarded.port],
                  env={"VK_RTLS_MQTT_PASSWORD": PASSWORD})
    try:
        serve.wait_for_log("/vk: connected")
        wait_until(lambda: sub.payloads("vk/status") == [b"online"], 10, "online")
        [child] = child_pids(serve.proc.pid)
        for part in ("cmdline", "environ"):
            with open("/proc/%d/%s" % (child, part), "rb") as f:
                assert PASSWORD.encode() not in f.read(), part
        assert serve.stop() == 0
    finally:
        sub.close()
        serve.close()
    assert PASSWORD not in serve.stderr() and no_traceback(serve.stderr())


def test_a_wrong_password_is_a_log_line(walk, guarded):
    serve = Serve(["listen://127.0.0.1:0", "--mqtt", "mqtt://robot@127.0.0.1:%d/vk"
                   % guarded.port], env={"VK_RTLS_MQTT_PASSWORD": "wrong"})
    serve.wait_for_log("the broker refused the connection")
    assert serve.stop() == 0
    err = serve.stderr()
    assert "wrong" not in err and no_traceback(err), err


@pytest.fixture
def tls_broker(tmp_path, server_cert):
    """A broker with a plain listener for the test's subscriber and a TLS one whose
    certificate (for 127.0.0.1) is signed by a CA of the test's own."""
    require_mosquitto()
    f = lambda name: server_cert[name]                           # noqa: E731
    tls_port = free_port()
    broker = Mosquitto(str(tmp_path), "allow_anonymous true\nlistener %d 127.0.0.1\n"
                       "certfile %s\nkeyfile %s" % (tls_port, f("cert"), f("key")))
    broker.start()
    broker.tls_port = tls_port
    broker.ca = f("ca")
    yield broker
    broker.stop()


def test_mqtts_verifies_the_broker_certificate(walk, tls_broker):
    sub = Subscriber(tls_broker.port, "vk/#")
    url = "mqtts://127.0.0.1:%d/vk" % tls_broker.tls_port
    trusted = Serve(["file:" + walk["path"], "--speed", "max", "--no-json", "--mqtt", url,
                     "--mqtt-ca", tls_broker.ca])
    assert trusted.wait() == 0
    wait_until(lambda: len(sub.fixes()) >= 200, 10, "the fixes over TLS")
    # Without our CA the broker's certificate is not trusted: nothing is published.
    stranger = Serve(["listen://127.0.0.1:0", "--no-json", "--mqtt", url])
    stranger.wait_for_log("cannot connect to the broker")
    assert stranger.stop() == 0
    sub.close()
    err = stranger.stderr()
    assert "certificate verify failed" in err and no_traceback(err), err
    assert len(sub.fixes()) == 200
