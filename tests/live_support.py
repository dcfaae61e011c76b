"""Helpers of the live tests: a Mosquitto of their own on a free port, an MQTT subscriber,
`vk-rtls serve` as a child process, and waiting for a condition with a timeout."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import pytest

import payloads
from support import REPO_DIR, subprocess_env

MOSQUITTO = shutil.which("mosquitto") or (os.path.exists("/usr/sbin/mosquitto") and
                                          "/usr/sbin/mosquitto") or None


def wait_until(condition, timeout=20.0, what="the condition", detail=None):
    """Poll condition() until it is true; fail the test after timeout seconds, with
    detail() (a log, say) in the message."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s%s" % (
                timeout, what, "\n" + detail() if detail else ""))
        time.sleep(0.01)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def push(port, data):
    """data to a listen:// source, in one connection."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)


def listening_port(serve):
    """The port of serve's listen:// source on 127.0.0.1 port 0."""
    serve.wait_for_log("listening on 127.0.0.1 port ")
    return int(serve.stderr().split("listening on 127.0.0.1 port ")[1].split()[0])


def require_tool(name, path, package):
    """The path of a tool or a skip; in CI (CI=true) its absence fails the test."""
    if path is None:
        if os.environ.get("CI"):
            pytest.fail("%s is not installed (.ci/run installs Debian's %s)" % (name, package))
        pytest.skip("%s is not installed (apt-get install %s)" % (name, package))
    return path


def require_mosquitto():
    return require_tool("mosquitto", MOSQUITTO, "mosquitto")


class Mosquitto(object):
    """A broker on 127.0.0.1 at a free port, with persistence in a folder of its own so
    that a restart keeps the sessions of clients that asked for one."""

    def __init__(self, folder, extra_config=""):
        self.folder = folder
        self.extra_config = extra_config
        self.port = None
        self.proc = None

    def start(self):
        binary = require_mosquitto()
        for _ in range(5):
            port = self.port or free_port()
            config = os.path.join(self.folder, "mosquitto.conf")
            with open(config, "w") as f:
                # Started by root, mosquitto would change to its own user, who may not
                # read the test's folders; "user root" keeps it as it is.
                f.write("listener %d 127.0.0.1\npersistence true\npersistence_location %s/\n"
                        "user root\n%s\n" % (port, self.folder, self.extra_config or
                                              "allow_anonymous true"))
            log = open(os.path.join(self.folder, "mosquitto.log"), "ab")
            self.proc = subprocess.Popen([binary, "-c", config], stdout=log,
                                         stderr=subprocess.STDOUT)
            log.close()
            deadline = time.monotonic() + 10
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    self.port = port
                    return self
                except OSError:
                    time.sleep(0.02)
            self.stop()
        raise AssertionError("mosquitto did not start: %s" % self.log())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.folder, "mosquitto.log")) as f:
                return f.read()
        except OSError:
            return ""


def new_client(client_id="", clean_session=True):
    """A paho client with the callbacks of paho 1 (the release for CPython 3.6) either way."""
    import paho.mqtt.client as mqtt
    if hasattr(mqtt, "CallbackAPIVersion"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id,
                               clean_session=clean_session)
    return mqtt.Client(client_id=client_id, clean_session=clean_session)


class Subscriber(object):
    """Collects every message under a topic filter, in order, with its arrival time; each
    is checked against its schema (payloads.check_mqtt) when the test looks at them, and
    at the end."""

    def __init__(self, port, topic="#", client_id="", clean_session=True, user=None,
                 password=None):
        self.messages = []
        self._checked = payloads.Checked(lambda m: payloads.check_mqtt(m[0], m[1]))
        self._lock = threading.Lock()
        self.subscribed = threading.Event()
        client = new_client(client_id, clean_session)
        if user is not None:
            client.username_pw_set(user, password)
        client.on_connect = lambda c, u, flags, rc: c.subscribe(topic, 1)
        client.on_subscribe = lambda c, u, mid, granted: self.subscribed.set()
        client.on_message = self._message
        client.reconnect_delay_set(0.05, 0.5)
        client.connect_async("127.0.0.1", port, 30)
        client.loop_start()
        self.client = client
        wait_until(self.subscribed.is_set, 10, "the subscription")

    def _message(self, client, userdata, message):
        with self._lock:
            self.messages.append((message.topic, message.payload, message.retain,
                                  time.monotonic()))

    def payloads(self, topic_part):
        return [m[1] for m in self.checked() if topic_part in m[0]]

    def checked(self):
        """Every message so far, each checked against its schema."""
        with self._lock:
            messages = list(self.messages)
        return self._checked(messages)

    def fixes(self):
        return [json.loads(p) for p in self.payloads("/position")]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()
        self.checked()


class Serve(object):
    """`python -m vk_rtls serve ARGS` as a child, its stderr in a file."""

    def __init__(self, args, env=None, stdin=None, stdout=None):
        self.folder = tempfile.mkdtemp(prefix="serve-")
        self.err_path = os.path.join(self.folder, "stderr")
        self.out_path = os.path.join(self.folder, "stdout")
        self._err = open(self.err_path, "wb")
        self._out = open(self.out_path, "wb")
        self._checked = payloads.Checked(payloads.check_line)
        environment = subprocess_env()
        environment.update(env or {})
        self.proc = subprocess.Popen([sys.executable, "-m", "vk_rtls", "serve"] + list(args),
                                     stdout=stdout or self._out, stderr=self._err,
                                     cwd=REPO_DIR, env=environment, stdin=stdin)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def json_lines(self):
        """Every record of the JSON lines so far (fixes, zone events, tag statuses), each
        checked against its schema. A line serve is still writing is not one yet."""
        written = self.stdout()
        if self.proc.poll() is None:
            written = written[:written.rfind("\n") + 1]
        return self._checked([json.loads(line) for line in written.splitlines()
                              if line.strip()])

    def json_fixes(self):
        """The JSON lines but the tags' statuses: the fixes, and events where there are."""
        return [r for r in self.json_lines() if "state" not in r]

    def wait_for_log(self, text, timeout=20.0):
        return wait_until(lambda: text in self.stderr() or self._died(), timeout,
                          "%r in the log of serve" % text)

    def _died(self):
        if self.proc.poll() is not None:
            raise AssertionError("serve exited with %s:\n%s" % (self.proc.returncode,
                                                               self.stderr()))
        return False

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Signal serve and wait for it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            self.close()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        finally:
            self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._err.close()
        self._out.close()


def no_traceback(text):
    return "Traceback" not in text
