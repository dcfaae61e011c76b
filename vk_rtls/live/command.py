"""`vk-rtls serve` and `vk-rtls simulate --serve`: from parsed arguments to a running
service, with logging on stderr and a summary at the end."""

import asyncio
import logging
import sys

from .. import collector, framing, pipeline
from ..errors import InputError
from ..store import writer
from . import endpoints, liveness, recording, service as services, sinks, sources, web

log = logging.getLogger("vk_rtls.serve")


def setup_logging(verbose, quiet):
    """Log lines on stderr: -v adds the debug lines, -q keeps warnings and errors only."""
    level = logging.DEBUG if verbose else logging.WARNING if quiet else logging.INFO
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s",
                                           "%H:%M:%S"))
    root = logging.getLogger("vk_rtls")
    root.handlers[:] = [handler]
    root.setLevel(level)
    root.propagate = False


def build_service(config):
    """The Service of a checked serve configuration (vk_rtls.config.ServeConfig)."""
    mqtt_options = None
    if config.mqtt or any(s.kind == "mqtt" for s in config.source_specs):
        from . import mqtt
        mqtt_options = mqtt.Options(config.mqtt_password, config.mqtt_ca, config.qos,
                                    config.mqtt_buffer, config.mqtt_flush_timeout,
                                    config.mqtt_batch, config.mqtt_batch_only,
                                    config.mqtt_raw_batch, config.mqtt_raw_shards)
    outputs = []
    if config.mqtt:
        from . import discovery, mqtt
        announced = None
        if config.mqtt_discovery:
            announced = discovery.Discovery(config.mqtt_url.prefix,
                                            config.mqtt_discovery_prefix, config.tags,
                                            config.geo)
        arguments = dict(mqtt=config.mqtt_url, options=mqtt_options, raw=config.mqtt_raw,
                         tags=config.tags,
                         site=config.site_record() if config.site_path else None,
                         retain_last=config.retain_last, discovery=announced)
        if config.mqtt_process:
            from . import publisher
            outputs.append(publisher.ProcessSink(arguments))
        else:
            outputs.append(mqtt.MqttSink(**arguments))
    if config.csv:
        outputs.append(sinks.CsvSink(config.csv))
    if config.json:
        outputs.append(sinks.JsonLinesSink(tags=config.tags))
    outputs += recording.sinks_from_config(config)
    outputs += writer.sinks_from_config(config)
    outputs += web.sinks_from_config(config)
    tracker = pipeline.Tracker(config.anchors, options=config.tracking,
                               survey_rounds=config.survey_rounds, resurvey=config.resurvey,
                               shard=config.shard_spec)
    made = [sources.make_source(address, config.speed_factor, mqtt_options,
                                config.idle_timeout)
            for address in config.source_specs]
    return services.Service(tracker, made, outputs, check_fcs=config.fcs_check,
                            stats_interval_s=config.stats_interval,
                            track=not config.raw_only, frame=config.frame,
                            liveness=liveness.Liveness(config.tag_timeout,
                                                       timeout_for=config.tags.timeout_of,
                                                       max_tags=config.max_tags),
                            read_gather_s=read_gather_s(config))


RELAY_GATHER_SHARE = 0.5        # of --mqtt-raw-batch: the most a packet waits for it
BATCH_GATHER_SHARE = 0.1        # of --mqtt-batch, when the batched feed is the only output
MAX_BATCH_GATHER_S = 0.010      # what a socket holds of a site's packets, with room to spare


def read_gather_s(config):
    """The pause between two reads of a connection, which lets a gateway's packets gather
    in the socket: one read of many costs far less than a read of each (its system calls
    and the loop's turn are most of a small read's cost).

    Only where the packets wait anyway: a relay's share of its batch's time; a tenth of
    the batched feed's, when that feed holds back every fix serve hands on (no JSON or
    CSV lines, no map, no message per fix); else none, since a fix goes out at once."""
    if config.raw_only:
        return config.mqtt_raw_batch / 1000.0 * RELAY_GATHER_SHARE
    if only_batched_fixes(config):
        gather_s = min(config.mqtt_batch / 1000.0 * BATCH_GATHER_SHARE, MAX_BATCH_GATHER_S)
        log.info("the batched feed is the only output: each connection is read every "
                 "%g ms", gather_s * 1000.0)
        return gather_s
    return 0.0


def only_batched_fixes(config):
    """Whether every fix serve hands on waits for the batched feed's batch."""
    return bool(config.mqtt_batch and config.mqtt_batch_only and not config.json and
                config.csv is None and config.http is None)


def run_service(service):
    """Run until every source ends or SIGINT/SIGTERM; returns the final stats."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    services.install_signal_handlers(service, loop)
    services.install_exception_handler(loop)
    collector.settle()      # what exists now lives as long as the process
    try:
        return loop.run_until_complete(service.run())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        asyncio.set_event_loop(None)


CONNECTION_FAULTS = [("refused", "refused connections"), ("evicted", "evicted connections"),
                     ("idle_closed", "idle connections closed"),
                     ("late_bytes", "bytes after the end"),
                     ("clock_restarts", "gateway clock restarts")]


def tag_lines(tags):
    """The summary's line of the tags' liveness, none when no tag was heard."""
    if not any(tags.values()):
        return []
    return ["  tags: %d active, %d lost" % (tags["active"], tags["lost"]) +
            (", %d lost ones forgotten for new ones" % tags["evicted"]
             if tags["evicted"] else "") +
            (", %d fixes of tags not watched (--max-tags)" % tags["unwatched"]
             if tags["unwatched"] else "")]


def summary_lines(stats):
    out = ["serve: %d fixes in %.1f s; anchors: %d (%d surveys)"
           % (stats["fixes"], stats["uptime_s"], stats["anchors"], stats["surveys"])]
    for name, c in sorted(stats["sources"].items()):
        out.append("  %s: %d connections, %d bytes, %d packets, %d skipped bytes, "
                   "%d broken packet starts, %d cut packets"
                   % (name, c["connections"], c["bytes"], c["packets"], c["skipped_bytes"],
                      c["rejected"], c["cut_packets"])
                   + "".join(", %d %s" % (c[key], words) for key, words in CONNECTION_FAULTS
                             if c.get(key)))
    out.extend(tag_lines(stats["tags"]))
    tracked = ", ".join("%s %d" % (k, v) for k, v in sorted(stats["tracker"].items()) if v)
    if tracked:
        out.append("  tracker: " + tracked)
    if stats.get("anchors_bias"):
        out.append("  anchors' range bias: " + ", ".join(
            "%s %+.3f m" % kv for kv in sorted(stats["anchors_bias"].items())))
    if stats["other_shard"]:
        out.append("  other shards' tag packets: %d" % stats["other_shard"])
    for name, c in sorted(stats["sinks"].items()):
        # Counts only: a state (a broker's "connected") is what it was at the last
        # stats, not at the end; a sink without counts has no line.
        counted = [(k, v) for k, v in sorted(c.items()) if not isinstance(v, bool)]
        if counted:
            out.append("  %s: %s" % (name, ", ".join("%s %s" % kv for kv in counted)))
    return out


def cmd_serve(config, verbose=False, quiet=False):
    setup_logging(verbose, quiet)
    if config.site_path:
        log.info("site %s%s: %d tags named, %s", config.site_path,
                 " (%s)" % config.name if config.name else "", len(config.tags),
                 "a site frame on %d points" % len(config.frame.points) if config.frame
                 else "the anchors' own frame")
    service = build_service(config)
    stats = run_service(service)
    sys.stderr.write("\n".join(summary_lines(stats)) + "\n")
    if found_nothing(service, stats):
        rejected = sum(c["rejected"] for c in stats["sources"].values())
        raise InputError(framing.nothing_found(rejected))
    return 0


def found_nothing(service, stats):
    """Whether every source ended by itself (files, standard input) without one device
    packet: an error, as it is for `vk-rtls track`."""
    return service.stopped_by is None and all(s.ends for s in service.sources) and \
        not any(c["packets"] for c in stats["sources"].values())


def cmd_simulate_serve(args, scene):
    """Play the scene's bytes as a gateway does, to a reader (and to the next one when it
    goes away)."""
    from .. import simulate
    from . import gateway
    setup_logging(False, args.quiet)
    target = endpoints.parse_gateway_target(args.serve)
    speed = endpoints.parse_speed(args.speed)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    task = loop.create_task(gateway.play(target, simulate.packets(scene), speed))
    services.install_signal_handlers(_Cancel(task), loop)
    services.install_exception_handler(loop)
    try:
        written = loop.run_until_complete(task)
    except asyncio.CancelledError:
        sys.stderr.write("vk-rtls simulate: stopped\n")
        return 0
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        asyncio.set_event_loop(None)
    print("gateway: played %d bytes (%d tag ranging packets)"
          % (written, simulate.ranging_packet_count(scene)))
    return 0


class _Cancel(object):
    """A signal stops the simulated gateway: its task is cancelled."""

    def __init__(self, task):
        self.task = task

    def stop(self, why):
        self.task.cancel()
