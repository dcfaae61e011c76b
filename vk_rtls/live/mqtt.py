"""MQTT for `vk-rtls serve`, through paho-mqtt: the publishing sink and the raw source.

paho is driven by the event loop (see Connection): its socket is one more file
the loop watches, so fixes are published from the loop's thread as they are made,
with no thread between (with --mqtt-process, that of a process of its own: publisher.py).  paho keeps what the broker has not acknowledged and
retransmits it on the reconnect; we reconnect with backoff.  On paho 2 the client is
paho's with its reading, acknowledgements and writing made cheaper (client_class): at
QoS 1 those were most of what a message cost.

Topics under PREFIX:

    PREFIX/tags/<tag>/position   one JSON fix per message (tag as 0x1A2B), retained
                                 unless retain_last is off: the tag's last position
    PREFIX/tags/<tag>/status     the tag's liveness, "active" or "lost", retained,
                                 at QoS 1 (sinks.status_json)
    PREFIX/fixes                 --mqtt-batch MS: a JSON array of the fixes of MS
                                 milliseconds (of one read when MS is 0), one message
    PREFIX/anchors               the anchor layout, retained
    PREFIX/status                "online", or "offline" (retained; the last will)
    PREFIX/stats                 the service's counts every few seconds
    PREFIX/raw/<source>          --mqtt-raw: the framed packets of a few milliseconds
    PREFIX/shard/K/N/<source>    --mqtt-raw-shards N: those of shard K of N (relay.py)
    PREFIX/tags/<tag>/presence   --mqtt-discovery: the tag as Home Assistant shows it,
    PREFIX/discovery             retained, and the topics announced (vk_rtls.live.discovery)

Delivery: messages wait in our own bounded buffer (--mqtt-buffer) and go to
paho WINDOW at a time; when the buffer is full the oldest message is dropped
and counted.  While the broker is away nothing goes to paho; what paho held when
the connection dropped at QoS 1 it sends again first on the reconnect (until
acknowledged: at least once), and the buffer goes on only after that, so the
fixes keep their order across a reconnect.  QoS 0 messages that paho had not
yet written when the connection dropped are lost with it, and counted as dropped.

Tag statuses go through the same buffer as the fixes, so a tag's `lost` comes
after its last fix and its `active` after the fix that brought it back.

The counts of the messages (fixes, zone events, tag statuses and presences, raw
packets) are exact: each is once in one of published (acknowledged at QoS 1, written
to the socket at QoS 0), held (with paho, not yet either), waiting (in the buffer),
dropped or refused.
A message that cannot be sent (a topic a broker refuses, see vk_rtls.topics, or
text that is not UTF-8) is refused on its own: counted, logged at most every
REFUSED_LOG_S, never sent, so it never costs the connection.  The topics serve
knows at start (the prefix, raw topics, zone names) are checked then, and a bad
one stops serve with one line.

A batch is one message in the buffer and the window like any other, so it keeps the
same order, bounds and at-least-once delivery, and is counted among the messages; the
counts batches_published and batches_dropped say how many of them were published and
dropped, batch_fixes_published and batch_fixes_dropped how many fixes they held.  A batch is cut at
BATCH_MAX_FIXES fixes, so no message grows without bound.

At the end (stop) the batch being gathered is queued first, then the buffer is flushed for up to --mqtt-flush-timeout seconds;
then nothing more is handed to paho but `offline`, the last message: what still
waits is counted as dropped, and a cut flush says how many were left.

Reconnecting waits a tenth of how long the broker has been away, between
RECONNECT_MIN_S and RECONNECT_MAX_S: a short outage is retried within a second of
its end, and a broker that stays away is not asked many times a second.
"""

import asyncio
import collections
import json
import logging
import os
import socket
import ssl
import sys
import threading
import time
import uuid

from .. import tags as tagging, topics, wire, zones
from ..errors import InputError
from . import discovery, endpoints, relay as relays, sinks

log = logging.getLogger("vk_rtls.serve")

WINDOW = 1000                   # messages handed to paho and not yet sent (QoS 0) or acked
DEFAULT_BUFFER = 100000         # messages waiting for the broker
KEEPALIVE_S = 30
RECONNECT_MIN_S = 0.25
RECONNECT_MAX_S = 10
RECONNECT_SHARE = 0.1           # of the time the broker has been away: the next wait
RECONNECT_LOG_S = 30            # between two warnings of one outage (the rest: debug)
FLUSH_TIMEOUT_S = 5.0
OFFLINE_WAIT_S = 2.0            # for the broker to acknowledge `offline`
REFUSED_LOG_S = 10.0            # between two warnings of refused messages
BATCH_MAX_FIXES = 10000         # fixes in one message of PREFIX/fixes
LIST_WAIT_S = 10.0              # for the discovery list's marker to come back
PASSWORD_VARIABLE = "VK_RTLS_MQTT_PASSWORD"
_ERR_SUCCESS = 0                # paho's MQTT_ERR_SUCCESS


class Options(object):
    """How to reach the broker: the password, the CA file of mqtts://, the QoS."""

    # batch_ms: the milliseconds of fixes in one message of PREFIX/fixes (0: one read's),
    # None for no batched feed; batch_only: the batched feed without one message per fix;
    # raw_batch_ms, raw_shards: the relay's batches and shards (relay.RawRelay)
    def __init__(self, password=None, ca_file=None, qos=1, buffer=DEFAULT_BUFFER,
                 flush_timeout_s=FLUSH_TIMEOUT_S, batch_ms=None, batch_only=False,
                 raw_batch_ms=relays.DEFAULT_BATCH_MS, raw_shards=None):
        self.password = password
        self.ca_file = ca_file
        self.qos = qos
        self.buffer = buffer
        self.flush_timeout_s = flush_timeout_s
        self.batch_ms = batch_ms
        self.batch_only = batch_only
        self.raw_batch_ms = raw_batch_ms
        self.raw_shards = raw_shards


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


READ_BYTES = 65536              # read from the broker's socket at once (the acks of a window)
WRITE_BYTES = 65536             # of queued messages written to it at once
_PUBLISH = 0x30                 # the packet type of an MQTT PUBLISH (the high 4 bits)
_clients = {}                   # paho module -> its client class (client_class())
# The steps client_class() replaces are paho's own private ones, so they are taken only on
# the releases they were written and tested against: a newer paho runs as it is.
FAST_PAHO_RELEASES = ("2.1", "2.2")


def client_class(paho):
    """paho's Client, with two of its steps made cheaper where this paho has them as
    paho 2 does (else paho's own Client, unchanged):

    - the socket is read READ_BYTES at a time and handed out from that: paho reads each
      packet in three calls (its type, its length, the rest), one system call each, and
      at QoS 1 the broker sends a 4-byte acknowledgement for every message;
    - an acknowledgement (PUBACK) of MQTT 3.1.1 is its message id alone: paho 2 builds a
      reason code and a properties object for each, which is most of what a message
      costs at QoS 1;
    - the messages paho has queued are written in one system call, up to WRITE_BYTES:
      paho writes each on its own, in order; when it goes on to the next, the bytes
      written ahead are counted off it (never across sockets).

    Read buffered() after paho reads: bytes may wait that paho did not ask for yet."""
    cls = _clients.get(paho)
    if cls is None:
        cls = _clients[paho] = _make_client_class(paho)
    return cls


def fast_client_fits(release):
    """True when paho's release (its __version__) is one client_class() is made for."""
    return ".".join(str(release).split(".")[:2]) in FAST_PAHO_RELEASES


def _make_client_class(paho):
    base = paho.Client
    package = sys.modules.get(paho.__name__.rpartition(".")[0])
    if not fast_client_fits(getattr(package, "__version__", "")):
        return base
    publish_done = getattr(base, "_do_on_publish", None)
    if not (hasattr(paho, "CallbackAPIVersion") and hasattr(base, "_sock_recv") and
            hasattr(base, "_handle_pubackcomp") and hasattr(base, "_sock_send") and
            hasattr(base, "_packet_read") and
            publish_done is not None and
            getattr(publish_done, "__code__", None) is not None and
            publish_done.__code__.co_argcount == 4):
        return base
    v311 = paho.MQTTv311
    success = paho.MQTT_ERR_SUCCESS

    class Client(base):
        _vk_data = b""
        _vk_pos = 0
        _vk_sock = None

        def buffered(self):
            return self._vk_sock is self._sock and self._vk_pos < len(self._vk_data)

        def _sock_recv(self, bufsize):
            data, pos = self._vk_data, self._vk_pos
            if pos >= len(data) or self._vk_sock is not self._sock:
                # What an earlier socket left is not this one's.
                self._vk_data, self._vk_pos, self._vk_sock = b"", 0, self._sock
                data = base._sock_recv(self, READ_BYTES)
                if not data:
                    return data
                self._vk_data, pos = data, 0
            piece = data[pos:pos + bufsize]
            self._vk_pos = pos + len(piece)
            return piece

        _vk_ahead = 0
        _vk_ahead_sock = None

        def _sock_send(self, buf):
            size = len(buf)
            ahead = self._vk_ahead
            if ahead and self._vk_ahead_sock is self._sock:
                taken = min(ahead, size)
                self._vk_ahead = ahead - taken
                return taken
            # Whole PUBLISH packets that wait behind this one go with it.
            pieces, total = [buf], size
            for packet in self._out_packet:
                if total >= WRITE_BYTES or packet["command"] & 0xF0 != _PUBLISH:
                    break
                piece = packet["packet"][packet["pos"]:]
                pieces.append(piece)
                total += len(piece)
            self._vk_ahead = 0
            written = base._sock_send(self, b"".join(pieces) if len(pieces) > 1 else buf)
            if written > size:
                self._vk_ahead, self._vk_ahead_sock = written - size, self._sock
                return size
            return written

        def _packet_read(self):
            # A whole PUBACK waiting in what was read ahead is taken as it is: paho would
            # read it in three calls and start a packet record for it.
            if self._in_packet["command"] == 0 and self._vk_sock is self._sock and \
                    self._protocol == v311:
                data, pos = self._vk_data, self._vk_pos
                if len(data) - pos >= 4 and data[pos] == 0x40 and data[pos + 1] == 2:
                    self._vk_pos = pos + 4
                    self._last_bytes_received = time.monotonic()     # paho's keep-alive
                    return self._acknowledged(data[pos + 2] << 8 | data[pos + 3])
            return base._packet_read(self)

        def _acknowledged(self, mid):
            with self._out_message_mutex:
                if mid in self._out_messages:
                    return self._do_on_publish(mid, None, None)
            return success

        def _handle_pubackcomp(self, cmd):
            packet = self._in_packet["packet"]
            if cmd != "PUBACK" or self._protocol != v311 or len(packet) != 2:
                return base._handle_pubackcomp(self, cmd)
            return self._acknowledged(packet[0] << 8 | packet[1])

    return Client


def retry_delay(away_s):
    """Seconds until the next connection attempt, the broker away for away_s so far."""
    return min(max(away_s * RECONNECT_SHARE, RECONNECT_MIN_S), RECONNECT_MAX_S)


class Connection(object):
    """A paho client driven by the event loop: its socket is watched by the loop
    (add_reader, add_writer), its keep-alive runs on a timer of the loop, and only the
    blocking connect (TCP and TLS handshakes) runs in an executor thread.  So every paho
    callback comes on the loop's thread, and publishing is a plain call: no second
    thread contends for the interpreter at every message.

    Set on_connected(), on_disconnected(reason), on_published(), on_subscribed(results)
    and on_message(topic, payload) to hear of events.  paho 2 and paho 1 (the last for
    CPython 3.6) differ in their callback signatures only, which is absorbed here.
    """

    def __init__(self, loop, mqtt, options, role):
        paho = _paho()
        self.loop = loop
        self.mqtt = mqtt
        self.url = endpoints.mqtt_url(mqtt)
        client_id = "vk-rtls-%s-%d-%s" % (role, os.getpid(), uuid.uuid4().hex[:8])
        if hasattr(paho, "CallbackAPIVersion"):
            client = client_class(paho)(paho.CallbackAPIVersion.VERSION2,
                                        client_id=client_id, clean_session=True,
                                        protocol=paho.MQTTv311)
            client.on_connect = lambda c, u, flags, rc, props=None: self._connect_result(
                not rc.is_failure, str(rc))
            client.on_disconnect = lambda c, u, flags, rc, props=None: self._disconnected(
                str(rc))
            client.on_publish = lambda c, u, mid, rc=None, props=None: self.on_published(mid)
            client.on_subscribe = lambda c, u, mid, codes, props=None: self.on_subscribed(
                [str(code) for code in codes])
        else:
            client = paho.Client(client_id=client_id, clean_session=True,
                                 protocol=paho.MQTTv311)
            client.on_connect = lambda c, u, flags, rc: self._connect_result(
                rc == 0, paho.connack_string(rc))
            client.on_disconnect = lambda c, u, rc: self._disconnected(
                "connection lost" if rc else "disconnected")
            client.on_publish = lambda c, u, mid: self.on_published(mid)
            client.on_subscribe = lambda c, u, mid, granted: self.on_subscribed(
                ["refused" if q == 0x80 else "QoS %d" % q for q in granted])
        client.on_message = lambda c, u, message: self.on_message(message.topic,
                                                                  message.payload)
        # The socket callbacks may come from the connecting thread: they go to the loop.
        client.on_socket_open = lambda c, u, sock: self._on_loop(self._watch, sock)
        client.on_socket_close = lambda c, u, sock: self._on_loop(self._unwatch, sock)
        client.on_socket_register_write = lambda c, u, sock: self._on_loop(
            self._watch_writes, sock)
        client.on_socket_unregister_write = lambda c, u, sock: self._on_loop(
            self._unwatch_writes, sock)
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
        # No limit of paho's own: ours (WINDOW) bounds what paho holds, and paho's limit
        # would make it walk all it holds at every acknowledgement.
        client.max_inflight_messages_set(0)
        self.client = client
        self.connected = False
        self.stopping = False
        self._loop_thread = threading.get_ident()
        self._task = None
        self._lost = None
        self._sock = None
        self._writing = False
        self._flushing = False          # a write of what paho queued is on its way

    def will(self, topic, payload):
        self.client.will_set(topic, payload, qos=1, retain=True)

    def start(self):
        self._task = self.loop.create_task(self._keep_connected())

    async def stop(self, timeout=2.0):
        """Disconnect cleanly (no last will), within timeout seconds."""
        self.stopping = True
        if self._sock is not None and self.connected:
            self.client.disconnect()
            try:
                await asyncio.wait_for(self._lost.wait(), timeout)
            except asyncio.TimeoutError:
                pass
        if self._task is not None:
            self._task.cancel()
            await asyncio.wait([self._task])
        if self._sock is not None:
            self._unwatch(self._sock)

    # -- the connection, kept up

    async def _keep_connected(self):
        away_since = self.loop.time()      # not connected yet: away since the start
        warned = None
        while not self.stopping:
            self._lost = asyncio.Event()
            self._was_connected = False
            try:
                await self.loop.run_in_executor(None, self._connect)
            except (OSError, ValueError) as exc:       # ssl.SSLError is an OSError
                delay = retry_delay(self.loop.time() - away_since)
                # One warning as an outage starts, then one every RECONNECT_LOG_S.
                now = self.loop.time()
                quiet = warned is not None and now - warned < RECONNECT_LOG_S
                if not quiet:
                    warned = now
                log.log(logging.DEBUG if quiet else logging.WARNING,
                        "%s: cannot connect to the broker: %s; retrying in %.2g s",
                        self.url, getattr(exc, "strerror", None) or exc, delay)
                await asyncio.sleep(delay)
                continue
            while not self._lost.is_set():
                try:
                    await asyncio.wait_for(self._lost.wait(), 1.0)
                except asyncio.TimeoutError:
                    self.client.loop_misc()           # keep-alive pings, and their timeout
            if self._was_connected:
                away_since = self.loop.time()
                warned = None
            if not self.stopping:
                await asyncio.sleep(retry_delay(self.loop.time() - away_since))

    def _connect(self):
        self.client.connect(self.mqtt.host, self.mqtt.port, KEEPALIVE_S)

    def _on_loop(self, function, *args):
        if threading.get_ident() == self._loop_thread:
            function(*args)
        else:
            try:
                self.loop.call_soon_threadsafe(function, *args)
            except RuntimeError:             # the loop has closed: serve is ending
                pass

    def _watch(self, sock):
        self._sock = sock
        # Each fix is written as it is made: Nagle's algorithm would hold a small message
        # back until the broker acknowledges the one before (tens of milliseconds).
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except (OSError, AttributeError):
            pass
        self.loop.add_reader(sock, self._readable)

    def _unwatch(self, sock):
        self.loop.remove_reader(sock)
        self.loop.remove_writer(sock)
        self._writing = False
        self._flushing = False
        if sock is self._sock:
            self._sock = None
        if self._lost is not None:
            self._lost.set()

    def _watch_writes(self, sock):
        # paho has bytes to write: they go once this turn of the loop is done (all that
        # it queued, at once), and only what the socket does not take waits for it to be
        # writable: watching it for every turn would cost two system calls a turn.
        if not self._writing and not self._flushing and sock is self._sock:
            self._flushing = True
            self.loop.call_soon(self._flush, sock)

    def _flush(self, sock):
        self._flushing = False
        if sock is not self._sock or self._writing:
            return
        client = self.client
        client.loop_write()
        if client.want_write() and sock is self._sock:
            self._writing = True
            self.loop.add_writer(sock, client.loop_write)

    def _unwatch_writes(self, sock):
        if self._writing:
            self._writing = False
            self.loop.remove_writer(sock)

    def _readable(self):
        client = self.client
        client.loop_read()
        # TLS may have decrypted more than paho asked for, and our client reads ahead
        # (client_class): the socket then shows nothing more to read, but bytes wait.
        sock = self._sock
        buffered = getattr(client, "buffered", None)
        while sock is not None and (buffered is not None and buffered() or
                                    getattr(sock, "pending", None) and sock.pending()):
            client.loop_read()
            sock = self._sock

    def _connect_result(self, ok, text):
        if ok:
            self.connected = True
            self._was_connected = True
            log.info("%s: connected", self.url)
            self.on_connected()
        else:
            log.warning("%s: the broker refused the connection: %s", self.url, text)

    def _disconnected(self, text):
        was_connected = self.connected
        if self.connected and not self.stopping:
            log.warning("%s: connection to the broker lost (%s); reconnecting", self.url, text)
        self.connected = False
        if self._lost is not None:
            self._lost.set()
        if was_connected:
            self.on_disconnected(text)

    def on_connected(self):
        pass

    def on_disconnected(self, text):
        pass

    def on_published(self, mid):
        pass

    def on_subscribed(self, results):
        pass

    def on_message(self, topic, payload):
        pass


class MqttSink(sinks.Sink):
    """Fixes, anchors, status and stats published on the broker (and with raw, the
    framed packets for `serve --shard` processes elsewhere)."""

    name = "mqtt"

    # tags: the site's tag list (names and kinds in the fixes); site: the site's record
    # (its name, geo-reference and tags), retained on PREFIX/site; retain_last: each
    # tag's position is published retained, so a consumer that starts late gets where
    # every tag was last
    # discovery: a discovery.Discovery of the site's tags for Home Assistant, or None
    def __init__(self, mqtt, options, raw=False, tags=tagging.NO_TAGS, site=None,
                 retain_last=True, discovery=None):
        self.mqtt = mqtt
        self.discovery = discovery
        self._old_topics = []           # the discovery list read back on this connection
        self._presence_timer = None
        self._list_wait = None          # the timer of the discovery list's read
        self.tags = tags
        self._site = json.dumps(site) if site is not None else None
        self.options = options
        self.raw = raw
        self._relay = relays.RawRelay(mqtt.prefix, options.raw_shards, options.raw_batch_ms) \
            if raw else None
        # A batch of one read ends where the next read's packets come.
        self.wants_packets = raw or options.batch_ms == 0
        self.retain_last = retain_last
        self.prefix = mqtt.prefix
        self.published = 0
        self.dropped = 0
        self.batches = {"batches_published": 0, "batches_dropped": 0,
                        "batch_fixes_published": 0, "batch_fixes_dropped": 0}
        self._per_fix = options.batch_ms is None or not options.batch_only
        self._batch = [] if options.batch_ms is not None else None
        self._batch_timer = None
        self.refused = 0
        self.stats_skipped = 0
        self._pending = None
        # mid -> (QoS, fixes in it if a batch, else 0) of the messages paho holds: not yet
        # written (QoS 0) or acknowledged (QoS 1)
        self._held = collections.OrderedDict()
        self._own = {}                  # the same for status, anchors and stats
        self._pump_scheduled = False
        self._closed = False            # `offline` is sent or next: nothing more to paho
        self._anchors = None
        self._connection = None
        self._drained = None
        self._tag_topics = {}
        self._status_topics = {}
        self._good_topics = set()       # checked once: one per tag, zone and source
        self._refused_logged = None
        check_prefix_room(mqtt)

    def check_sources(self, sources):
        """Refuse, in one line, a source whose raw topic a broker would refuse."""
        if self.raw:
            for source in sources:
                for topic in self._relay.topics(source.name):
                    topics.check_topic(topic, "the raw topic of source %s:"
                                       % topics.shown(source.name))

    async def start(self, service):
        self.check_sources(service.sources)
        if self.raw:
            qos = self.options.qos
            self._relay.start(service.loop,
                              lambda topic, payload: self._queue(topic, payload, qos, False))
        self._pending = collections.deque()
        self._drained = asyncio.Event()
        connection = Connection(service.loop, self.mqtt, self.options, "serve")
        connection.on_connected = self._on_connected
        connection.on_published = self._on_published
        connection.on_disconnected = self._on_disconnected
        connection.on_message = self._on_message
        connection.on_subscribed = self._on_subscribed
        connection.will(self.prefix + "/status", "offline")
        self._connection = connection
        connection.start()
        log.info("publishing to %s (QoS %d)", connection.url, self.options.qos)

    # -- the sink interface

    def fix(self, fix, source):
        if self._per_fix:
            topic = self._tag_topics.get(fix.tag)
            if topic is None:
                topic = self._tag_topics[fix.tag] = "%s/tags/%s/position" % (
                    self.prefix, wire.format_addr(fix.tag))
            self._queue(topic, sinks.delivered_fix_json(fix, source, self.tags),
                        self.options.qos, self.retain_last)
        if self._batch is not None:
            # The batch's JSON is written when it is queued, in one go (fix_array_json).
            batch = self._batch
            batch.append((fix, source))
            if len(batch) == 1 or len(batch) >= BATCH_MAX_FIXES:
                self._batch_grew()
        if self.discovery is not None:
            if self.discovery.fix(fix):
                self._queue_presence(fix.tag)
            elif self._presence_timer is None and self.discovery.pending():
                self._presence_timer = self._connection.loop.call_later(
                    discovery.PRESENCE_INTERVAL_S, self._queue_due_presences)

    def anchors(self, anchors):
        self._anchors = json.dumps(sinks.anchors_record(anchors))
        if self._connection.connected and not self._closed:
            self._send_own(self.prefix + "/anchors", self._anchors, 1, True)

    def zone_event(self, event):
        self._queue("%s/zones/%s/events" % (self.prefix, event.zone),
                    json.dumps(sinks.event_record(event, self.tags)), self.options.qos, False)
        if self.discovery is not None and self.discovery.zone_event(event):
            self._queue_presence(event.tag)

    def tag_status(self, status):
        topic = self._status_topics.get(status.tag)
        if topic is None:
            topic = self._status_topics[status.tag] = "%s/tags/%s/status" % (
                self.prefix, wire.format_addr(status.tag))
        # QoS 1 whatever --qos: a retained state that went with a connection would stay
        # wrong until the tag changes again
        self._queue(topic, sinks.status_json(status, self.tags), 1, True)

    def stats(self, stats):
        # Counts are for now: a stale one is not worth keeping for a broker that is away.
        if not self._connection.connected or self._closed:
            self.stats_skipped += 1
            return
        self._send_own(self.prefix + "/stats", json.dumps(stats, sort_keys=True), 0, False)

    def packets(self, source, packets):
        if self._batch and self.options.batch_ms == 0:
            self._queue_batch()             # the fixes of the read before
        if self.raw:
            self._relay.add(source, packets)

    async def stop(self):
        connection = self._connection
        if connection is None:
            return
        timeout = self.options.flush_timeout_s
        if self.raw:
            self._relay.flush()
        if self._batch:
            self._queue_batch()
        if self.discovery is not None:
            self._queue_due_presences()
            self._cancel_list_wait()
        # What waits is flushed, also to a broker that is only now (re)connecting; a broker
        # that stays away keeps us no longer than the flush timeout.
        if not await self._wait_drained(timeout):
            log.warning("%s: the flush was cut short after %g s (--mqtt-flush-timeout): "
                        "%d messages left: %d waiting, dropped, and %d with paho, "
                        "not acknowledged", connection.url, timeout,
                        len(self._pending) + len(self._held), len(self._pending),
                        len(self._held))
        # From here on nothing goes to paho but `offline`: it is the last message.
        self._closed = True
        self._drop(self._pending)
        self._pending.clear()
        if connection.connected:
            self._send_own(self.prefix + "/status", "offline", 1, True)
            await self._wait_drained(OFFLINE_WAIT_S)
        await connection.stop()

    def counts(self):
        counts = {"published": self.published, "dropped": self.dropped,
                  "refused": self.refused, "held": len(self._held),
                  "waiting": len(self._pending) if self._pending is not None else 0,
                  "connected": bool(self._connection and self._connection.connected)}
        if self._batch is not None:
            counts.update(self.batches)
        return counts

    # -- the batched feed

    def _batch_grew(self):
        """The batch's first fix (its timer starts) or its last (it is full)."""
        batch = self._batch
        if len(batch) >= BATCH_MAX_FIXES:
            self._queue_batch()
        elif len(batch) == 1:
            loop = self._connection.loop
            ms = self.options.batch_ms
            # MS 0: the read's fixes are all made before the loop runs anything else.
            self._batch_timer = loop.call_soon(self._queue_batch) if ms == 0 else \
                loop.call_later(ms / 1000.0, self._queue_batch)

    def _queue_batch(self):
        if self._batch_timer is not None:
            self._batch_timer.cancel()
            self._batch_timer = None
        batch = self._batch
        if batch:
            self._batch = []
            self._queue(self.prefix + "/fixes", sinks.fix_array_json(batch, self.tags),
                        self.options.qos, False, len(batch))

    # -- Home Assistant's discovery

    def _queue_presence(self, tag):
        # QoS 1 and retained, as a tag's status: Home Assistant shows the last one
        self._queue(self.discovery.presence_topic(tag), self.discovery.presence_json(tag),
                    1, True)

    def _queue_due_presences(self):
        if self._presence_timer is not None:
            self._presence_timer.cancel()
            self._presence_timer = None
        for tag in self.discovery.due():
            self._queue_presence(tag)

    def _read_announced(self):
        """Subscribe to the discovery list, then send the marker that follows its
        retained message there (see vk_rtls.live.discovery)."""
        self._old_topics = []
        client = self._connection.client
        client.subscribe(self.discovery.list_topic, qos=1)
        self._send_own(self.discovery.list_topic, self.discovery.marker(), 1, False)
        self._cancel_list_wait()
        self._list_wait = self._connection.loop.call_later(LIST_WAIT_S, self._list_not_read)

    def _cancel_list_wait(self):
        if self._list_wait is not None:
            self._list_wait.cancel()
            self._list_wait = None

    def _list_not_read(self):
        # A broker whose ACL does not let serve read the list may grant the subscription
        # all the same, and deliver nothing: the tags are announced anyway.
        self._list_wait = None
        if self._closed or not self._connection.connected:
            return
        log.warning("%s: nothing came back on %s within %g s (may serve read it?): the "
                    "tags are announced, but those removed from the site file are not "
                    "removed", self._connection.url, self.discovery.list_topic, LIST_WAIT_S)
        self._announce([])

    def _on_subscribed(self, results):
        # The one subscription is the discovery list's: a broker that refuses it (its ACL)
        # would never send the marker back, and the tags would go unannounced.
        if self.discovery is None or self._closed or not subscription_refused(results):
            return
        log.warning("%s: the broker refused the subscription to %s (%s): the tags are "
                    "announced, but those removed from the site file are not removed",
                    self._connection.url, self.discovery.list_topic, ", ".join(results))
        self._cancel_list_wait()
        self._announce([])

    def _announce(self, old_topics):
        for topic, text in self.discovery.plan(old_topics):
            self._send_own(topic, text, 1, True)

    def _on_message(self, topic, payload):
        if self.discovery is None or topic != self.discovery.list_topic or self._closed:
            return
        if not self.discovery.is_marker(payload):
            self._old_topics = self.discovery.read_list(payload)
            return
        self._cancel_list_wait()
        self._connection.client.unsubscribe(topic)
        self._announce(self._old_topics)

    # -- delivery

    def _queue(self, topic, payload, qos, retain, fixes=0):
        """One message to paho, or to the buffer; fixes: how many a batch holds, else 0."""
        if self._closed:
            self._drop_one(fixes)
            return
        pending = self._pending
        # The common case, nothing waiting and the window open: straight to paho, as the
        # buffer would give it at once (no other order is possible with nothing before it).
        if not pending and len(self._held) < WINDOW and not self._pump_scheduled and \
                self._connection.connected:
            self._send(topic, payload, qos, retain, fixes)
            return
        if len(pending) >= self.options.buffer:
            self._drop_one(pending.popleft()[4])
            if self.dropped == 1 or self.dropped % 10000 == 0:
                log.warning("%s: the buffer of %d messages is full: %d oldest dropped so far",
                            self._connection.url, self.options.buffer, self.dropped)
        pending.append((topic, payload, qos, retain, fixes))
        if len(self._held) < WINDOW and self._connection.connected and \
                not self._pump_scheduled:
            self._pump()

    def _send(self, topic, payload, qos, retain, fixes=0):
        """One message to paho, held until paho has written (QoS 0) or the broker has
        acknowledged it (QoS 1); refused or dropped when paho does not take it."""
        info = self._publish(topic, payload, qos, retain)
        if info is None:
            return
        if info.rc == _ERR_SUCCESS or qos > 0:          # paho keeps QoS 1 until it is acked
            self._held[info.mid] = (qos, fixes)
        else:
            self._drop_one(fixes)       # QoS 0 without a connection: paho has let it go

    def _drop_one(self, fixes):
        self.dropped += 1
        if fixes:
            self.batches["batches_dropped"] += 1
            self.batches["batch_fixes_dropped"] += fixes

    def _drop(self, entries):
        for entry in entries:
            self._drop_one(entry[4])

    def _send_own(self, topic, payload, qos, retain):
        info = self._publish(topic, payload, qos, retain)
        if info is not None and (info.rc == _ERR_SUCCESS or qos > 0):
            self._own[info.mid] = qos

    def _publish(self, topic, payload, qos, retain):
        """paho's publish, or None for a message that cannot be sent (refused)."""
        if topic not in self._good_topics:
            fault = topics.string_fault(topic)
            if fault is not None:
                return self._refuse(topic, fault)
            self._good_topics.add(topic)
        try:
            return self._connection.client.publish(topic, payload, qos, retain)
        except (ValueError, TypeError) as exc:        # UnicodeError is a ValueError
            return self._refuse(topic, "%s: %s" % (type(exc).__name__, exc))

    def _refuse(self, topic, why):
        self.refused += 1
        now = time.monotonic()
        if self._refused_logged is None or now - self._refused_logged >= REFUSED_LOG_S:
            self._refused_logged = now
            log.warning("%s: a message on %s is refused, not sent (%s); %d refused so far",
                        self._connection.url, topics.shown(topic), why, self.refused)
        return None

    def _pump(self):
        pending = self._pending
        held = self._held
        while pending and len(held) < WINDOW and not self._closed:
            self._send(*pending.popleft())

    def _on_connected(self):
        if self._closed:
            return                      # paho sends `offline` again itself, last
        self._send_own(self.prefix + "/status", "online", 1, True)
        if self._anchors is not None:
            self._send_own(self.prefix + "/anchors", self._anchors, 1, True)
        if self._site is not None:
            self._send_own(self.prefix + "/site", self._site, 1, True)
        if self.discovery is not None:
            self._read_announced()
        # paho sends again what it held, in order, once this callback returns: the buffer
        # goes on after that, so the fixes keep their order across the reconnect.
        self._schedule_pump()

    def _on_disconnected(self, text):
        # paho keeps QoS 1 messages for the reconnect, but QoS 0 ones not yet written are
        # gone with the connection: they count as dropped.
        lost = [mid for mid, (qos, _) in self._held.items() if qos == 0]
        for mid in lost:
            self._drop_one(self._held.pop(mid)[1])
        for mid in [mid for mid, qos in self._own.items() if qos == 0]:
            del self._own[mid]

    def _on_published(self, mid):
        # Called inside paho's read or write: the buffer goes on from the loop, after it.
        held = self._held.pop(mid, None)
        if held is not None:
            self.published += 1
            if held[1]:
                self.batches["batches_published"] += 1
                self.batches["batch_fixes_published"] += held[1]
        else:
            self._own.pop(mid, None)
        if self._pending and not self._closed:
            self._schedule_pump()
        else:
            self._check_drained()

    def _schedule_pump(self):
        if not self._pump_scheduled:
            self._pump_scheduled = True
            self._connection.loop.call_soon(self._scheduled_pump)

    def _scheduled_pump(self):
        self._pump_scheduled = False
        if self._connection.connected:
            self._pump()
        self._check_drained()

    def _is_drained(self):
        return not self._pending and not self._held and not self._own

    def _check_drained(self):
        if self._is_drained():
            self._drained.set()         # wakes _wait_drained, which looks again itself

    async def _wait_drained(self, timeout):
        """Wait until nothing waits or is held, timeout seconds at most: whether it came."""
        deadline = self._connection.loop.time() + timeout
        while not self._is_drained():
            left = deadline - self._connection.loop.time()
            if left <= 0:
                return False
            self._drained.clear()
            try:
                await asyncio.wait_for(self._drained.wait(), left)
            except asyncio.TimeoutError:
                return self._is_drained()
        return True


def subscription_refused(results):
    """Whether a broker refused a subscription, by the results Connection.on_subscribed
    gives (paho 1's and paho 2's words)."""
    return any(word in r.lower() for r in results
               for word in ("fail", "refused", "not authorized", "error"))


def check_prefix_room(mqtt):
    """The prefix leaves room, within an MQTT string, for the longest topic of the sink:
    a zone's, with a name of zones.MAX_NAME characters of four bytes each in UTF-8."""
    longest = len("/zones//events") + 4 * zones.MAX_NAME
    size = len(mqtt.prefix.encode("utf-8"))
    if size + longest > topics.MAX_BYTES:
        raise InputError("--mqtt: the topic prefix is %d bytes in UTF-8, and with the %d of "
                         "a zone's topic under it more than an MQTT topic's %d"
                         % (size, longest, topics.MAX_BYTES))


class MqttRawSource(object):
    """mqtt://HOST/PREFIX/raw/#: the packets that other serve processes republish with
    --mqtt-raw; each raw topic (one per original source) is framed on its own."""

    ends = False

    def __init__(self, address, options):
        self.address = address
        self.name = address.text
        self.options = options
        self._connection = None
        self._streams = {}

    async def start(self, service):
        self._service = service
        connection = Connection(service.loop, self.address.mqtt, self.options, "raw")
        connection.on_connected = self._subscribe
        connection.on_subscribed = self._subscribed
        self._connection = connection
        connection.on_message = self._received
        connection.start()
        log.info("%s: subscribing", connection.url)

    async def run(self, service):
        await asyncio.Event().wait()

    def _subscribe(self):
        self._connection.client.subscribe(self.address.topic, qos=self.options.qos)

    def _subscribed(self, results):
        if subscription_refused(results):
            log.error("%s: the broker refused the subscription to %s: %s",
                      self._connection.url, self.address.topic, ", ".join(results))
        else:
            log.info("%s: subscribed to %s", self._connection.url, self.address.topic)

    def connected(self, service):
        """Whether the broker is connected (its topics' streams open as packets come)."""
        return bool(self._connection and self._connection.connected)

    def _received(self, topic, payload):
        stream = self._streams.get(topic)
        if stream is None:
            name = topic.rsplit("/", 1)[-1]
            stream = self._streams[topic] = self._service.open_stream(name)
        stream.feed(payload)

    async def stop(self):
        if self._connection is not None:
            await self._connection.stop()
