"""The relay of `serve --mqtt-raw`: the sources' framed packets, gathered into batches for
the broker, on the topic of every shard that takes them.

    PREFIX/raw/<source>          every packet of the source
    PREFIX/shard/K/N/<source>    with --mqtt-raw-shards N (instead of the above): the tag
                                 frames of the tags shard K of N tracks, and every packet
                                 that is no tag frame (anchor rounds, heartbeats), which
                                 every shard takes

A message holds whole framed packets, in the order the source read them: those of
--mqtt-raw-batch MS milliseconds (of one read when MS is 0), cut at MAX_BATCH_BYTES.  So
the relay publishes a few hundred messages a second per topic whatever the rate of
packets, and with shards the broker does the routing: a shard subscribes to its own topic
(mqtt://HOST/PREFIX/shard/K/N/#) and never reads, let alone decodes, another's packets.

A tag's shard is pipeline.shard_of, the rule the tracker's --shard keeps, of the tag's
address as wire.source_addr reads it; what a packet is, wire.packet_kind says, as for the
tracker.  So N shards behind one relay give exactly the fixes of one process.

    relay = RawRelay("site1/relay", shards=4, batch_ms=5)
    relay.start(loop, publish)          # publish(topic, payload): one message
    relay.add("tcp://gw:7000", packets) # one read's packets, in order
    relay.flush()                       # at the end: what is gathered goes out now
"""

from .. import pipeline, wire
from . import endpoints

DEFAULT_BATCH_MS = 5.0
MAX_BATCH_BYTES = 256 * 1024        # a message is cut here (a few thousand packets)
MAX_SHARDS = 256                    # every read is split N ways: N stays small

_TAG_FRAME = wire.TAG_FRAME
_packet_kind = wire.packet_kind
_source_addr = wire.source_addr
_shard_of = pipeline.shard_of


class RawRelay(object):
    """Batches the packets of every source per topic and hands each batch to publish."""

    def __init__(self, prefix, shards=None, batch_ms=DEFAULT_BATCH_MS,
                 max_bytes=MAX_BATCH_BYTES):
        self.prefix = prefix
        self.shards = shards            # N, or None: one topic per source
        self.batch_ms = batch_ms
        self.max_bytes = max_bytes
        self._loop = None
        self._publish = None
        self._topics = {}               # source -> its topics (one, or shard 1 to N's)
        self._batches = {}              # topic -> [the reads' bytes, their length]
        self._timer = None

    def topics(self, source):
        """The topics of a source's packets: PREFIX/raw/<source>, or one per shard."""
        topics = self._topics.get(source)
        if topics is None:
            if self.shards is None:
                topics = ["%s/raw/%s" % (self.prefix, endpoints.topic_name(source))]
            else:
                n = self.shards
                topics = [endpoints.shard_topic(self.prefix, source, (k, n))
                          for k in range(1, n + 1)]
            self._topics[source] = topics
        return topics

    def start(self, loop, publish):
        self._loop = loop
        self._publish = publish

    def add(self, source, packets):
        """One read's packets of a source, to the batches of their topics."""
        topics = self.topics(source)
        n = self.shards
        if n is None:
            self._append(topics[0], b"".join(packets))
        else:
            parts = [[] for _ in topics]
            for packet in packets:
                if _packet_kind(packet) is _TAG_FRAME:
                    parts[_shard_of(_source_addr(packet), n) - 1].append(packet)
                else:
                    for part in parts:
                        part.append(packet)
            for topic, part in zip(topics, parts):
                if part:
                    self._append(topic, b"".join(part))
        if self.batch_ms == 0:
            self.flush()
        elif self._timer is None and self._batches:
            self._timer = self._loop.call_later(self.batch_ms / 1000.0, self._timed_flush)

    def flush(self):
        """Every batch gathered goes to publish now."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        batches = self._batches
        self._batches = {}
        for topic, (parts, _) in batches.items():
            self._publish(topic, b"".join(parts))

    def _timed_flush(self):
        self._timer = None
        self.flush()

    def _append(self, topic, data):
        batch = self._batches.get(topic)
        if batch is None:
            batch = self._batches[topic] = [[], 0]
        batch[0].append(data)
        batch[1] += len(data)
        if batch[1] >= self.max_bytes:
            del self._batches[topic]
            self._publish(topic, b"".join(batch[0]))
