"""The zone events of `vk-rtls serve --zones`: a sink that watches every fix and hands
each enter and exit to the other sinks (their zone_event method).

It is the last sink of the service, so every sink has a fix before the event that
the fix makes: a JSON lines reader sees the fix, then the event.

The zones can change while it runs (replace(), for the REST API): a tag stays in the
zones that keep their name, and leaves those that go, with an exit event at its latest
fix; a changed polygon is held to with the tag's next fix.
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
        self._last = {}                 # tag -> its latest fix's (time_s, x, y, unix_us)

    async def start(self, service):
        self._send = [s.zone_event for s in service.sinks if s is not self]

    def fix(self, fix, source):
        unix_us = sinks.wall_us(fix)
        self._last[fix.tag] = (fix.time_s, fix.x, fix.y, unix_us)
        self._hand_on(self.tracker.update(fix.tag, fix.x, fix.y, fix.time_s, unix_us))

    def replace(self, zones):
        """Watch zones (a vk_rtls.zones.Zones) from now on."""
        old = self.tracker
        tracker = zoning.ZoneTracker(zones)
        index = dict((z.name, i) for i, z in enumerate(tracker.zones))
        events = []
        for tag in list(old.inside):
            kept = set()
            for name in old.zones_of(tag):
                if name in index:
                    kept.add(index[name])
                elif tag in self._last:
                    time_s, x, y, unix_us = self._last[tag]
                    events.append(zoning.Event(zoning.EXIT, name, tag, time_s, x, y, unix_us))
            tracker.inside[tag] = kept
        self.zones, self.tracker = zones, tracker
        self._hand_on(events)

    def _hand_on(self, events):
        for event in events:
            self.events += 1
            for send in self._send:
                send(event)

    def counts(self):
        return {"events": self.events,
                "tags_inside": sum(1 for inside in self.tracker.inside.values() if inside)}
