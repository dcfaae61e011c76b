"""The zone events of `vk-rtls serve --zones`: a sink that watches every fix and hands
each enter and exit to the other sinks (their zone_event method).

It is the last sink of the service, so every sink has a fix before the event that
the fix makes: a JSON lines reader sees the fix, then the event.
"""

from .. import zones as zoning
from . import sinks


class ZoneEvents(sinks.Sink):
    name = "zones"

    def __init__(self, zones):
        self.zones = zones
        self.tracker = zoning.ZoneTracker(zones)
        self.events = 0
        self._send = []

    async def start(self, service):
        self._send = [s.zone_event for s in service.sinks if s is not self]

    def fix(self, fix, source):
        events = self.tracker.update(fix.tag, fix.x, fix.y, fix.time_s, sinks.wall_us(fix))
        for event in events:
            self.events += 1
            for send in self._send:
                send(event)

    def counts(self):
        return {"events": self.events,
                "tags_inside": sum(1 for inside in self.tracker.inside.values() if inside)}
