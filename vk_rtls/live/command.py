"""`vk-rtls serve` and `vk-rtls simulate --serve`: from parsed arguments to a running
service, with logging on stderr and a summary at the end."""

import asyncio
import gc
import logging
import sys

from .. import framing, pipeline
from ..errors import InputError
from ..store import writer
from . import endpoints, recording, service as services, sinks, sources, web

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


def build_service(args, anchors, options):
    """The Service that the parsed `serve` arguments describe."""
    addresses = [endpoints.parse_source(text) for text in args.sources]
    names = [s.text for s in addresses]
    if len(set(names)) != len(names):
        raise InputError("a source is named twice")
    if sum(1 for s in addresses if s.kind == "stdin") > 1:
        raise InputError("standard input can be read once")
    speed = endpoints.parse_speed(args.speed)
    shard = endpoints.parse_shard(args.shard) if args.shard else None
    if args.resurvey and anchors is not None:
        raise InputError("--resurvey replaces a surveyed layout; it does not go with --anchors")
    mqtt_options = None
    needs_mqtt = args.mqtt or any(s.kind == "mqtt" for s in addresses)
    if args.mqtt_raw and not args.mqtt:
        raise InputError("--mqtt-raw publishes on the --mqtt broker: give --mqtt too")
    if args.raw_only and not args.mqtt_raw:
        raise InputError("--raw-only relays the packets of --mqtt-raw: give --mqtt-raw too")
    if needs_mqtt:
        from . import mqtt
        mqtt_options = mqtt.Options(mqtt.read_password(args.mqtt_password_file),
                                    args.mqtt_ca, args.qos, args.mqtt_buffer,
                                    args.mqtt_flush_timeout)
    elif args.mqtt_password_file or args.mqtt_ca:
        raise InputError("--mqtt-password-file and --mqtt-ca are for an MQTT broker: "
                         "give --mqtt or an mqtt:// source")
    outputs = []
    if args.mqtt:
        from . import mqtt
        outputs.append(mqtt.MqttSink(endpoints.parse_mqtt(args.mqtt, wildcards=False),
                                     mqtt_options, raw=args.mqtt_raw))
    if args.csv:
        outputs.append(sinks.CsvSink(args.csv))
    if not args.no_json:
        outputs.append(sinks.JsonLinesSink())
    outputs += recording.sinks_from_args(args)
    outputs += writer.sinks_from_args(args)
    outputs += web.sinks_from_args(args)
    tracker = pipeline.Tracker(anchors, options=options, survey_rounds=args.survey_rounds,
                               resurvey=args.resurvey, shard=shard)
    made = [sources.make_source(address, speed, mqtt_options, args.idle_timeout)
            for address in addresses]
    return services.Service(tracker, made, outputs, check_fcs=not args.no_fcs_check,
                            stats_interval_s=args.stats_interval, track=not args.raw_only)


GC_YOUNG_OBJECTS = 20000          # container objects made between two young passes
GC_OLDER_PASSES = 20             # passes of one generation before one of the next


def run_service(service):
    """Run until every source ends or SIGINT/SIGTERM; returns the final stats."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    services.install_signal_handlers(service, loop)
    services.install_exception_handler(loop)
    # What exists now (modules, paho, the tracker's tables) lives as long as the process:
    # frozen, the collector no longer walks it at every full collection, whose pauses
    # would show as latency.  (CPython 3.7 and later.)
    if hasattr(gc, "freeze"):
        gc.collect()
        gc.freeze()
    # Every packet and message makes short-lived containers (paho's message records, its
    # dicts and conditions) that reference counting frees: the collector's default of a
    # young pass every 700 of them, and a full pass every 100 young ones, costs time and
    # millisecond pauses under load without freeing more.  Rarer passes keep the same
    # bound on what cycles may wait (a young pass per GC_YOUNG_OBJECTS objects made).
    gc.set_threshold(GC_YOUNG_OBJECTS, GC_OLDER_PASSES, GC_OLDER_PASSES)
    try:
        return loop.run_until_complete(service.run())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        asyncio.set_event_loop(None)


CONNECTION_FAULTS = [("refused", "refused connections"), ("evicted", "evicted connections"),
                     ("idle_closed", "idle connections closed"),
                     ("late_bytes", "bytes after the end")]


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
    tracked = ", ".join("%s %d" % (k, v) for k, v in sorted(stats["tracker"].items()) if v)
    if tracked:
        out.append("  tracker: " + tracked)
    if stats["other_shard"]:
        out.append("  other shards' tag packets: %d" % stats["other_shard"])
    for name, c in sorted(stats["sinks"].items()):
        # Counts only: a state (a broker's "connected") is what it was at the last
        # stats, not at the end; a sink without counts has no line.
        counted = [(k, v) for k, v in sorted(c.items()) if not isinstance(v, bool)]
        if counted:
            out.append("  %s: %s" % (name, ", ".join("%s %s" % kv for kv in counted)))
    return out


def cmd_serve(args, anchors, options):
    setup_logging(args.verbose, args.quiet)
    service = build_service(args, anchors, options)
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
