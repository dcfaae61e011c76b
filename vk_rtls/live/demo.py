"""`vk-rtls demo --live`: a simulated gateway and `serve --http --zones` in one process,
so that one command shows the live map.

The gateway plays the built-in hall with several tags walking their own loops, at
the gateway's own pace, straight into the service (the bytes of `simulate --serve`,
without a socket between); the service surveys the anchors, tracks the tags and
serves the map with two zones.  It runs for --duration seconds of walk (default
DEFAULT_DURATION_S) or until SIGINT/SIGTERM.
"""

import json
import sys

from .. import pipeline, scene as scenes, simulate, wire, zones as zoning
from . import command, pacing, service as services, sinks, sources, web, zone_events

DEFAULT_HTTP = "127.0.0.1:8080"
DEFAULT_DURATION_S = 3600.0

# Loops through the built-in hall (30 m x 20 m); each tag walks one from its own start.
_LOOPS = [
    [[4.0, 4.0], [26.0, 4.0], [26.0, 9.0], [8.0, 9.0], [8.0, 15.0], [26.0, 16.0],
     [22.0, 18.0], [3.0, 17.0]],
    [[3.0, 3.0], [12.0, 3.0], [12.0, 8.0], [3.0, 8.0]],
    [[18.0, 12.0], [27.0, 12.0], [27.0, 18.0], [18.0, 18.0]],
    [[5.0, 11.0], [15.0, 17.0], [25.0, 11.0], [15.0, 5.0]],
    [[22.0, 2.0], [28.0, 7.0], [22.0, 7.0]],
    [[2.0, 18.0], [10.0, 18.0], [10.0, 12.0], [2.0, 12.0]],
]
ZONES = {
    "hysteresis_m": 0.3,
    "zones": [
        {"name": "Loading dock", "polygon": [[20.0, 10.0], [29.0, 10.0], [29.0, 19.0],
                                             [20.0, 19.0]]},
        {"name": "Office", "polygon": [[1.0, 1.0], [10.0, 1.0], [10.0, 6.0], [5.0, 9.0],
                                       [1.0, 9.0]]},
    ],
}


def demo_scene(duration_s, seed=None):
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["tags"] = [{"addr": wire.format_addr(0x1A2B + i), "speed": 0.8 + 0.15 * i, "path": loop}
                   for i, loop in enumerate(_LOOPS)]
    obj["duration_s"] = duration_s
    if seed is not None:
        obj["seed"] = seed
    return scenes.Scene(obj, "live demo scene")


class SceneSource(sources.Source):
    """The scene's gateway bytes, played at the gateway's pace into the service."""

    ends = True
    name = "demo gateway"

    def __init__(self, scene, speed=1.0):
        self.scene = scene
        self.speed = speed

    async def run(self, service):
        stream = service.open_stream(self.name)
        try:
            async for data in pacing.paced(simulate.packets(self.scene), self.speed):
                stream.feed(data)
        finally:
            service.close_stream(stream)


def cmd_demo_live(args, options):
    command.setup_logging(False, args.quiet)
    host, port = web.parse_http(args.http or DEFAULT_HTTP)
    scene = demo_scene(args.duration or DEFAULT_DURATION_S, args.seed)
    zones = zoning.parse_zones(ZONES, "the demo's zones")
    map_sink = web.MapSink(host, port, zones)
    outputs = [map_sink, _AnnounceMap(map_sink), zone_events.ZoneEvents(zones)]
    tracker = pipeline.Tracker(None, options=options,
                               survey_rounds=pipeline.DEFAULT_SURVEY_ROUNDS)
    service = services.Service(tracker, [SceneSource(scene)], outputs)
    stats = command.run_service(service)
    sys.stderr.write("\n".join(command.summary_lines(stats)) + "\n")
    return 0


class _AnnounceMap(sinks.Sink):
    """Prints the map's address once its server listens (the sink before it starts it)."""

    name = "announce"

    def __init__(self, map_sink):
        self.map_sink = map_sink

    async def start(self, service):
        sys.stdout.write("demo: %d tags walking the built-in hall; the live map is at %s "
                         "(Ctrl-C stops)\n" % (len(service.sources[0].scene.tags),
                                                self.map_sink.url))
        sys.stdout.flush()
