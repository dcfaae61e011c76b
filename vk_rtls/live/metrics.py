"""What operations asks of `vk-rtls serve --http`: Prometheus metrics and two probes.

    GET /metrics    the service's counts in Prometheus' text format (the
                    `prometheus_client` library, the `metrics` extra; without it a 501
                    that says so)
    GET /healthz    200 while the process runs
    GET /readyz     200 when every source is connected, the anchors are known (when
                    tracking) and every output that has a connection has it; otherwise
                    503 and the reasons, one line

The metrics are read, at each scrape, from the counts the service reports anyway
(Service.stats(): the sources', the tracker's, the sinks' own counts()), so nothing is
counted twice and a scrape says what the summary and PREFIX/stats say.  Only the fix
latency is counted here, in FixLatency: the time from the read that brought a packet
to its fix having been handed to every sink, in fixed buckets (Prometheus' histogram,
cumulative when exposed).

The names (all with the vk_rtls_ prefix, counters ending in _total, base units):

    vk_rtls_source_bytes_total{source}          bytes read
    vk_rtls_source_packets_total{source}        device packets framed
    vk_rtls_source_skipped_bytes_total{source}  bytes the framer skipped (no packet)
    vk_rtls_source_cut_packets_total{source}    packets cut by a connection that closed
    vk_rtls_source_connections_total{source}    connections (streams) opened
    vk_rtls_source_connected{source}            1 while the source reaches its gateway
    vk_rtls_fixes_total                         fixes handed to the sinks
    vk_rtls_ranges_left_out_total               ranges the tracker left out of fixes
    vk_rtls_anchors                             anchors known
    vk_rtls_tags{state}                         tags active and lost (tag liveness)
    vk_rtls_internal_errors_total               faults of ours, each a log line
    vk_rtls_sink_published_total{sink}          messages or lines the sink put out
    vk_rtls_sink_waiting{sink}                  of them, those waiting in its buffer
    vk_rtls_sink_dropped_total{sink}            those it dropped (a full buffer...)
    vk_rtls_sink_connected{sink}                1 while a sink with a peer reaches it
    vk_rtls_fix_latency_seconds                 the fix latency, a histogram

A sink counts in its own unit (an MQTT message, a line, a message of the map's feed;
the map's dropped are its dropped fixes and messages together); a sink without a buffer
of its own has no `waiting`, one without a peer no `connected`.  vk_rtls_tags comes
with the tag liveness counts of the stats, when they are there.
"""

import bisect
import http
import logging

log = logging.getLogger("vk_rtls.serve")

# From a fix tracked at once (tens of microseconds) to a loop held up for seconds.
LATENCY_BUCKETS_S = (0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                     0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0)
# Each sink's count that is its "published", the first it has of these.
PUBLISHED_KEYS = ("published", "written", "sent")
MISSING_LIBRARY = (b"metrics need the prometheus_client library: "
                   b"pip install \"vk-rtls-core[metrics]\"\n")
TEXT = "text/plain; charset=utf-8"


class FixLatency(object):
    """The fix latency, counted in LATENCY_BUCKETS_S (the last count: above them all)."""

    def __init__(self, buckets=LATENCY_BUCKETS_S):
        self.buckets = tuple(buckets)
        self.counts = [0] * (len(self.buckets) + 1)
        self.sum_s = 0.0

    def observe(self, seconds, _bisect=bisect.bisect_left):
        # bisect_left: a latency equal to a bound is in that bound's bucket (le, "<=")
        self.counts[_bisect(self.buckets, seconds)] += 1
        self.sum_s += seconds

    def cumulative(self):
        """[(upper bound as Prometheus writes it, latencies at most that), ...], +Inf last."""
        out, total = [], 0
        for bound, count in zip(self.buckets + (float("inf"), ), self.counts):
            total += count
            out.append(("+Inf" if bound == float("inf") else repr(bound), total))
        return out


def _prometheus():
    try:
        import prometheus_client
        from prometheus_client import core
    except ImportError:
        return None
    return prometheus_client, core


class Collector(object):
    """A prometheus_client collector of a Service: every scrape reads its counts anew."""

    def __init__(self, service, core):
        self.service = service
        self.core = core            # prometheus_client.core, its metric families

    def collect(self):
        core = self.core
        stats = self.service.stats()
        for family in source_families(core, self.service, stats):
            yield family
        for family in tracker_families(core, stats):
            yield family
        for family in sink_families(core, stats):
            yield family
        yield latency_family(core, self.service.fix_latency)


def _labelled(core, kind, name, doc, label, values):
    family = kind(name, doc, labels=[label])
    for key, value in sorted(values.items()):
        family.add_metric([key], value)
    return family


SOURCE_COUNTERS = [("bytes", "vk_rtls_source_bytes", "Bytes read from the source."),
                   ("packets", "vk_rtls_source_packets", "Device packets framed."),
                   ("skipped_bytes", "vk_rtls_source_skipped_bytes",
                    "Bytes the framer skipped: no packet in them."),
                   ("cut_packets", "vk_rtls_source_cut_packets",
                    "Packets cut short by a connection that closed."),
                   ("connections", "vk_rtls_source_connections",
                    "Connections (streams) the source opened.")]


def source_families(core, service, stats):
    sources = stats["sources"]
    for key, name, doc in SOURCE_COUNTERS:
        yield _labelled(core, core.CounterMetricFamily, name, doc, "source",
                        dict((s, c[key]) for s, c in sources.items()))
    yield _labelled(core, core.GaugeMetricFamily, "vk_rtls_source_connected",
                    "1 while the source reaches its gateway.", "source",
                    dict((s.name, int(s.connected(service))) for s in service.sources))


def tracker_families(core, stats):
    yield core.CounterMetricFamily("vk_rtls_fixes", "Fixes handed to the sinks.",
                                   value=stats["fixes"])
    yield core.CounterMetricFamily("vk_rtls_ranges_left_out",
                                   "Ranges the tracker left out of fixes.",
                                   value=stats["tracker"]["rejected_ranges"])
    yield core.GaugeMetricFamily("vk_rtls_anchors", "Anchors known.", value=stats["anchors"])
    yield core.CounterMetricFamily("vk_rtls_internal_errors",
                                   "Faults of the service's own, each a log line.",
                                   value=stats["internal_errors"])
    tags = stats.get("tags")
    if tags is not None:
        yield _labelled(core, core.GaugeMetricFamily, "vk_rtls_tags",
                        "Tags by state: active, or lost after a silence.", "state",
                        dict((state, tags[state]) for state in ("active", "lost")))


def sink_families(core, stats):
    published, waiting, dropped, connected = {}, {}, {}, {}
    for name, counts in stats["sinks"].items():
        for key in PUBLISHED_KEYS:
            if key in counts:
                published[name] = counts[key]
                break
        if "waiting" in counts:
            waiting[name] = counts["waiting"]
        dropping = [v for k, v in counts.items() if k == "dropped" or k.startswith("dropped_")]
        if dropping:
            dropped[name] = sum(dropping)
        if "connected" in counts:
            connected[name] = int(counts["connected"])
    yield _labelled(core, core.CounterMetricFamily, "vk_rtls_sink_published",
                    "Messages or lines the sink put out.", "sink", published)
    yield _labelled(core, core.GaugeMetricFamily, "vk_rtls_sink_waiting",
                    "Messages waiting in the sink's buffer.", "sink", waiting)
    yield _labelled(core, core.CounterMetricFamily, "vk_rtls_sink_dropped",
                    "Messages or lines the sink dropped.", "sink", dropped)
    yield _labelled(core, core.GaugeMetricFamily, "vk_rtls_sink_connected",
                    "1 while the sink reaches its peer (a broker).", "sink", connected)


def latency_family(core, latency):
    return core.HistogramMetricFamily(
        "vk_rtls_fix_latency_seconds",
        "From the read that brought a packet to its fix handed to every sink.",
        buckets=latency.cumulative(), sum_value=latency.sum_s)


# -- the probes

def not_ready(service):
    """Why the service is not ready, a list of short reasons (empty: ready)."""
    if service.started is None:
        return ["starting"]
    reasons = ["source %s not connected" % s.name for s in service.sources
               if not s.connected(service)]
    stats = service.stats()
    if service.track and not stats["anchors"]:
        reasons.append("no anchors yet")
    reasons += ["output %s not connected" % name for name, counts in
                sorted(stats["sinks"].items()) if counts.get("connected") is False]
    return reasons


def routes(service):
    """{path: answer()} for the HTTP server, each answer (status, content type, body)."""
    return {"/metrics": scraper(service), "/healthz": lambda: (http.HTTPStatus.OK, TEXT,
                                                               b"ok\n"),
            "/readyz": lambda: readiness(service)}


def readiness(service):
    reasons = not_ready(service)
    if reasons:
        return (http.HTTPStatus.SERVICE_UNAVAILABLE, TEXT,
                ("not ready: %s\n" % "; ".join(reasons)).encode("utf-8", "replace"))
    return http.HTTPStatus.OK, TEXT, b"ready\n"


def log_if_off():
    """One line saying that /metrics answers 501, where prometheus_client is missing."""
    if _prometheus() is None:
        log.info("metrics are off (/metrics answers 501): pip install "
                 "\"vk-rtls-core[metrics]\" for them")


def scraper(service):
    """The answer to GET /metrics: the exposition, or a 501 without prometheus_client."""
    found = _prometheus()
    if found is None:
        return lambda: (http.HTTPStatus.NOT_IMPLEMENTED, TEXT, MISSING_LIBRARY)
    prometheus_client, core = found
    registry = prometheus_client.CollectorRegistry(auto_describe=False)
    registry.register(Collector(service, core))
    # the text format every Prometheus reads (newer clients' "latest" is a later version)
    content_type = getattr(prometheus_client.exposition, "CONTENT_TYPE_PLAIN_0_0_4",
                           prometheus_client.CONTENT_TYPE_LATEST)

    def scrape():
        return http.HTTPStatus.OK, content_type, prometheus_client.generate_latest(registry)
    return scrape
