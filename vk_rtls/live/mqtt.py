"""MQTT for `vk-rtls serve`, through paho-mqtt: the publishing sink and the raw source.

paho runs its network thread (loop_start): it connects, reconnects with its own
backoff, keeps the connection alive and retransmits what the broker has not
acknowledged; its callbacks are handed to the event loop with
call_soon_threadsafe, so every decision is taken on the loop's thread.

Topics under PREFIX:

    PREFIX/tags/<tag>/position   one JSON fix per message (tag as 0x1A2B)
    PREFIX/anchors               the anchor layout, retained
    PREFIX/status                "online", or "offline" (retained; the last will)
    PREFIX/stats                 the service's counts every few seconds
    PREFIX/raw/<source>          --mqtt-raw: the framed packets of one read

Delivery: messages wait in our own bounded buffer (--mqtt-buffer) and go to
paho WINDOW at a time; when the buffer is full the oldest message is dropped
and counted.  While the broker is away nothing goes to paho; what paho held when
the connection dropped it sends again first on the reconnect (QoS 1: until
acknowledged, so at least once), and only after its first acknowledgement does
the buffer go on, so the order of the fixes is kept across a reconnect.
"""

import asyncio
import json
import logging
import os
import ssl
import uuid

from .. import zones
from ..errors import InputError
from . import endpoints, sinks

log = logging.getLogger("vk_rtls.serve")

WINDOW = 1000                   # messages handed to paho and not yet sent (QoS 0) or acked
DEFAULT_BUFFER = 100000         # messages waiting for the broker
KEEPALIVE_S = 30
RECONNECT_MIN_S = 0.25
RECONNECT_MAX_S = 10
FLUSH_TIMEOUT_S = 5.0
PASSWORD_VARIABLE = "VK_RTLS_MQTT_PASSWORD"


class Options(object):
    """How to reach the broker: the password, the CA file of mqtts://, the QoS."""

    def __init__(self, password=None, ca_file=None, qos=1, buffer=DEFAULT_BUFFER,
                 flush_timeout_s=FLUSH_TIMEOUT_S):
        self.password = password
        self.ca_file = ca_file
        self.qos = qos
        self.buffer = buffer
        self.flush_timeout_s = flush_timeout_s


def read_password(path=None, environ=os.environ):
    """The broker password: from the password file when one is named, else from
    VK_RTLS_MQTT_PASSWORD, else None.  Never from the command line."""
    if path:
        try:
            with open(path) as f:
                text = f.read()
        except OSError as exc:
            raise InputError("cannot read the MQTT password file %s: %s"
                             % (path, exc.strerror or exc))
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = 0
        if mode & 0o077:
            log.warning("the MQTT password file %s can be read by other users "
                        "(chmod 600 it)", path)
        return text.rstrip("\r\n")
    return environ.get(PASSWORD_VARIABLE) or None


def _paho():
    try:
        import paho.mqtt.client as client
    except ImportError:
        raise InputError("MQTT needs paho-mqtt: pip install \"vk-rtls-core[live]\"")
    return client


class Connection(object):
    """A paho client with its callbacks turned into calls on the event loop.

    on_connected(), on_disconnected(reason), on_published() and on_message(topic,
    payload) are called on the loop's thread.  paho 2 and paho 1 (the last for
    CPython 3.6) differ in their callback signatures only, which is absorbed here.
    """

    def __init__(self, loop, mqtt, options, role):
        paho = _paho()
        self.loop = loop
        self.mqtt = mqtt
        self.url = endpoints.mqtt_url(mqtt)
        client_id = "vk-rtls-%s-%d-%s" % (role, os.getpid(), uuid.uuid4().hex[:8])
        if hasattr(paho, "CallbackAPIVersion"):
            client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=client_id,
                                 clean_session=True, protocol=paho.MQTTv311)
            client.on_connect = lambda c, u, flags, rc, props=None: self._connect_result(
                not rc.is_failure, str(rc))
            client.on_disconnect = lambda c, u, flags, rc, props=None: self._call(
                self.on_disconnected, str(rc))
            client.on_publish = lambda c, u, mid, rc=None, props=None: self._call(
                self.on_published)
            client.on_subscribe = lambda c, u, mid, codes, props=None: self._call(
                self.on_subscribed, [str(code) for code in codes])
        else:
            client = paho.Client(client_id=client_id, clean_session=True,
                                 protocol=paho.MQTTv311)
            client.on_connect = lambda c, u, flags, rc: self._connect_result(
                rc == 0, paho.connack_string(rc))
            client.on_disconnect = lambda c, u, rc: self._call(
                self.on_disconnected, "connection lost" if rc else "disconnected")
            client.on_publish = lambda c, u, mid: self._call(self.on_published)
            client.on_subscribe = lambda c, u, mid, granted: self._call(
                self.on_subscribed, ["refused" if q == 0x80 else "QoS %d" % q for q in granted])
        client.on_message = lambda c, u, message: self._call(
            self.on_message, message.topic, message.payload)
        client.on_connect_fail = lambda c, u: self._call(self.on_connect_failed)
        if mqtt.user is not None:
            client.username_pw_set(mqtt.user, options.password)
        elif options.password is not None:
            raise InputError("%s: a password needs a user (mqtt://USER@HOST/PREFIX)" % self.url)
        if mqtt.tls:
            # The broker's certificate is verified, against the system's CAs or --mqtt-ca.
            try:
                context = ssl.create_default_context(cafile=options.ca_file)
            except (OSError, ssl.SSLError) as exc:
                raise InputError("cannot read the CA file %s: %s" % (options.ca_file, exc))
            client.tls_set_context(context)
        elif options.ca_file:
            raise InputError("--mqtt-ca is for mqtts:// brokers")
        client.max_inflight_messages_set(WINDOW)
        client.reconnect_delay_set(RECONNECT_MIN_S, RECONNECT_MAX_S)
        self.client = client
        self.connected = False
        self.stopping = False

    def will(self, topic, payload):
        self.client.will_set(topic, payload, qos=1, retain=True)

    def start(self):
        try:
            self.client.connect_async(self.mqtt.host, self.mqtt.port, KEEPALIVE_S)
        except (OSError, ValueError) as exc:
            raise InputError("%s: %s" % (self.url, exc))
        self.client.loop_start()

    def stop(self):
        self.stopping = True
        try:
            self.client.disconnect()
        finally:
            self.client.loop_stop()

    def _call(self, function, *args):
        try:
            self.loop.call_soon_threadsafe(function, *args)
        except RuntimeError:             # the loop has closed: serve is ending
            pass

    def _connect_result(self, ok, text):
        self._call(self._connected if ok else self._refused, text)

    def _connected(self, text):
        self.connected = True
        log.info("%s: connected", self.url)
        self.on_connected()

    def _refused(self, text):
        log.warning("%s: the broker refused the connection: %s", self.url, text)

    def on_connect_failed(self):
        log.warning("%s: cannot connect to the broker; retrying", self.url)

    def on_connected(self):
        pass

    def on_disconnected(self, text):
        if self.connected and not self.stopping:
            log.warning("%s: connection to the broker lost (%s); reconnecting", self.url, text)
        self.connected = False

    def on_published(self):
        pass

    def on_subscribed(self, results):
        pass

    def on_message(self, topic, payload):
        pass


class MqttSink(sinks.Sink):
    """Fixes, anchors, status and stats published on the broker (and with raw, the
    framed packets for `serve --shard` processes elsewhere)."""

    name = "mqtt"

    def __init__(self, mqtt, options, raw=False):
        self.mqtt = mqtt
        self.options = options
        self.wants_packets = raw
        self.prefix = mqtt.prefix
        self.published = 0
        self.dropped = 0
        self.stats_skipped = 0
        self._pending = None
        self._unacked = 0            # handed to paho, not yet sent (QoS 0) or acked (QoS 1)
        self._resending = False
        self._anchors = None
        self._connection = None
        self._drained = None
        self._tag_topics = {}
        self._raw_topics = {}

    async def start(self, service):
        import collections
        self._pending = collections.deque()
        self._drained = asyncio.Event()
        connection = Connection(service.loop, self.mqtt, self.options, "serve")
        connection.on_connected = self._on_connected
        connection.on_published = self._on_published
        connection.will(self.prefix + "/status", "offline")
        self._connection = connection
        connection.start()
        log.info("publishing to %s (QoS %d)", connection.url, self.options.qos)

    # -- the sink interface

    def fix(self, fix, source):
        topic = self._tag_topics.get(fix.tag)
        if topic is None:
            topic = self._tag_topics[fix.tag] = "%s/tags/0x%04X/position" % (self.prefix,
                                                                               fix.tag)
        self._queue(topic, sinks.fix_json(fix, source), self.options.qos, False)

    def anchors(self, anchors):
        self._anchors = json.dumps(sinks.anchors_record(anchors))
        if self._connection.connected:
            self._send(self.prefix + "/anchors", self._anchors, 1, True)

    def zone_event(self, event):
        self._queue("%s/zones/%s/events" % (self.prefix, event.zone),
                    json.dumps(zones.event_record(event)), self.options.qos, False)

    def stats(self, stats):
        # Counts are for now: a stale one is not worth keeping for a broker that is away.
        if not self._connection.connected:
            self.stats_skipped += 1
            return
        self._send(self.prefix + "/stats", json.dumps(stats, sort_keys=True), 0, False)

    def packets(self, source, packets):
        topic = self._raw_topics.get(source)
        if topic is None:
            topic = self._raw_topics[source] = "%s/raw/%s" % (self.prefix,
                                                              endpoints.topic_name(source))
        self._queue(topic, b"".join(packets), self.options.qos, False)

    async def stop(self):
        connection = self._connection
        if connection is None:
            return
        timeout = self.options.flush_timeout_s
        # What waits is flushed, also to a broker that is only now (re)connecting; a broker
        # that stays away keeps us no longer than the flush timeout.
        if self._pending or self._unacked:
            self._drained.clear()
            try:
                await asyncio.wait_for(self._drained.wait(), timeout)
            except asyncio.TimeoutError:
                pass
        if connection.connected:
            self._drained.clear()
            self._send(self.prefix + "/status", "offline", 1, True)
            try:
                await asyncio.wait_for(self._drained.wait(), timeout)
            except asyncio.TimeoutError:
                pass
        left = len(self._pending) + self._unacked
        if left:
            log.warning("%s: %d messages not delivered to the broker before the end",
                        connection.url, left)
            self.dropped += len(self._pending)
            self._pending.clear()
        await asyncio.get_event_loop().run_in_executor(None, connection.stop)

    def counts(self):
        return {"published": self.published, "dropped": self.dropped,
                "waiting": len(self._pending) if self._pending is not None else 0,
                "connected": bool(self._connection and self._connection.connected)}

    # -- delivery

    def _queue(self, topic, payload, qos, retain):
        pending = self._pending
        if len(pending) >= self.options.buffer:
            pending.popleft()
            self.dropped += 1
            if self.dropped == 1 or self.dropped % 10000 == 0:
                log.warning("%s: the buffer of %d messages is full: %d oldest dropped so far",
                            self._connection.url, self.options.buffer, self.dropped)
        pending.append((topic, payload, qos, retain))
        if self._unacked < WINDOW and self._connection.connected and not self._resending:
            self._pump()

    def _send(self, topic, payload, qos, retain):
        self._unacked += 1
        self._connection.client.publish(topic, payload, qos, retain)

    def _pump(self):
        pending = self._pending
        publish = self._connection.client.publish
        while pending and self._unacked < WINDOW:
            topic, payload, qos, retain = pending.popleft()
            self._unacked += 1
            publish(topic, payload, qos, retain)
            self.published += 1

    def _on_connected(self):
        # paho sends again what it held first; the buffer waits for its first ack.
        self._resending = self._unacked > 0
        self._send(self.prefix + "/status", "online", 1, True)
        if self._anchors is not None:
            self._send(self.prefix + "/anchors", self._anchors, 1, True)
        if not self._resending:
            self._pump()

    def _on_published(self):
        self._unacked -= 1
        self._resending = False
        if self._connection.connected:
            self._pump()
        if not self._pending and self._unacked == 0:
            self._drained.set()


class MqttRawSource(object):
    """mqtt://HOST/PREFIX/raw/#: the packets that other serve processes republish with
    --mqtt-raw; each raw topic (one per original source) is framed on its own."""

    ends = False
    MAX_WAITING = 10000            # messages received and not yet tracked

    def __init__(self, spec, options):
        self.spec = spec
        self.name = spec.text
        self.options = options
        self._connection = None
        self._streams = {}
        # Each counter is written by one thread only: received by paho's, handled by the loop's.
        self._received_count = 0
        self._handled = 0
        self.dropped = 0

    async def start(self, service):
        self._service = service
        connection = Connection(service.loop, self.spec.mqtt, self.options, "raw")
        connection.on_connected = self._subscribe
        connection.on_subscribed = self._subscribed
        self._connection = connection
        paho_on_message = connection.client.on_message

        def count_and_hand_on(client, userdata, message):
            # paho's thread: bound what waits for the loop, drop (and count) the rest.
            if self._received_count - self._handled >= self.MAX_WAITING:
                self.dropped += 1
                return
            self._received_count += 1
            paho_on_message(client, userdata, message)
        connection.client.on_message = count_and_hand_on
        connection.on_message = self._received
        connection.start()
        log.info("%s: subscribing", connection.url)

    async def run(self, service):
        await asyncio.Event().wait()

    def _subscribe(self):
        self._connection.client.subscribe(self.spec.topic, qos=self.options.qos)

    def _subscribed(self, results):
        if any("fail" in r.lower() or "refused" in r.lower() or "not authorized" in r.lower()
               for r in results):
            log.error("%s: the broker refused the subscription to %s: %s",
                      self._connection.url, self.spec.topic, ", ".join(results))
        else:
            log.info("%s: subscribed to %s", self._connection.url, self.spec.topic)

    def _received(self, topic, payload):
        self._handled += 1
        stream = self._streams.get(topic)
        if stream is None:
            name = topic.rsplit("/", 1)[-1]
            stream = self._streams[topic] = self._service.open_stream(name)
        stream.feed(payload)

    async def stop(self):
        if self._connection is not None:
            await asyncio.get_event_loop().run_in_executor(None, self._connection.stop)
