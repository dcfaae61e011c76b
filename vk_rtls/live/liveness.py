"""Tag liveness for `vk-rtls serve`: which tags are heard, and which have gone silent.

The rules the table keeps:

- A tag is known from its first fix, which makes it ACTIVE: one status.  So a consumer
  of the retained status topic learns of every tag, and a `lost` left on the broker by
  an earlier run is put right at the tag's first fix.
- A tag with no fix for longer than its timeout is LOST: one status, at the first check
  after its deadline.  The timeout is timeout_for(address) (the hook a site's tag list
  fills), else default_s where the hook gives None; it is asked once, at the tag's
  first fix.
- The next fix of a lost tag makes it ACTIVE again: one status, after that fix has gone
  to the sinks.  So each silence is one `lost` and each return one `active`.
- Silence is measured on the host's clock (time.monotonic), not the gateway's: a
  source that died sends no clock at all, and its tags are still reported lost.  A
  `file:` replay is judged as it is played: at --speed realtime its gaps are silences
  as they were live; at --speed max a gap is over before anyone could see it.
- The checks run on a timer of the event loop, every CHECK_S.  One check declares at
  most MAX_LOST_PER_CHECK tags lost; when more are due, the next check comes at the
  loop's next turn, so however many tags go silent at once, the sources and sinks are
  served between two slices of them.
- The table holds at most max_tags tags.  A new tag past that evicts the tag lost the
  longest ago (an evicted tag that is heard again is new: active once more, after its
  lost).  With no lost tag to evict, the new tag is not watched: its fixes go out as
  any other, it gets no status until a place is free, and each of its fixes is counted
  as unwatched.  So a table that is full never costs a status that is wrong or twice
  over, only a status missing, and a flood of addresses cannot push out tags that are
  heard.
- stop() ends the checks: the end of serve declares no tag lost (the MQTT `offline`
  says that nobody watches the tags any more), and a replay that ends ends quietly.

The status of a tag (Status) goes to every sink's tag_status(); its JSON object
(vk_rtls.live.sinks.status_json) is {"tag", "name", "kind", "state", "time", "last"}:
the address, name and kind as every output writes them, "active" or "lost", the host's
UTC time of the change (ISO 8601 with milliseconds) and the tag's latest fix, the
object the fix sinks write for it (for LOST the last before the silence, for ACTIVE
the one that made it active).
"""

import collections
import time

from . import clock as clocks

ACTIVE = "active"
LOST = "lost"

DEFAULT_TIMEOUT_S = 5.0
DEFAULT_MAX_TAGS = 10000
CHECK_S = 0.1                   # between two checks for silent tags
MAX_LOST_PER_CHECK = 1000       # tags one check declares lost; the rest at the next turn

Status = collections.namedtuple("Status", "tag state unix_us fix source")
Status.__doc__ = """A tag that became ACTIVE or LOST: tag its address, unix_us the host's
Unix time of the change (whole microseconds), fix and source its last fix (a vk_rtls.pipeline.Fix) and the
SOURCE that fix came from."""


class _Tag(object):
    # group: the active tags of its timeout, which it is in while not lost
    __slots__ = ("fix", "source", "heard_s", "timeout_s", "lost", "group")

    def __init__(self, fix, source, heard_s, timeout_s):
        self.fix = fix
        self.source = source
        self.heard_s = heard_s
        self.timeout_s = timeout_s
        self.lost = False
        self.group = None


class Liveness(object):
    """The table of tags and their states (see the module's rules).

    heard(fix, source) for every fix, check() for the tags that fell silent; or start()
    on an event loop, which checks on a timer and hands each status to send()."""

    # clock: the seconds that silences are measured in (the service's monotonic clock);
    # wall_clock: the Unix time of a status in microseconds.  Both given by the tests.
    def __init__(self, default_s=DEFAULT_TIMEOUT_S, timeout_for=None, max_tags=DEFAULT_MAX_TAGS,
                 clock=time.monotonic, wall_clock=clocks.host_us):
        self.default_s = default_s
        self.timeout_for = timeout_for
        self.max_tags = max_tags
        self.evicted = 0
        self.unwatched = 0
        self._clock = clock
        self._wall_clock = wall_clock
        self._tags = {}
        # The active tags by timeout, each group in the order they were last heard, so the
        # first of a group is the next of it to fall silent.
        self._active = {}
        self._lost = collections.OrderedDict()      # the lost tags, in the order they fell
        self._loop = None
        self._send = None
        self._timer = None

    def timeout_of(self, tag):
        timeout_s = self.timeout_for(tag) if self.timeout_for is not None else None
        return self.default_s if timeout_s is None else timeout_s

    def heard(self, fix, source):
        """A fix of a tag: its status when this fix makes it active, else None."""
        tag = fix.tag
        entry = self._tags.get(tag)
        now = self._clock()
        if entry is not None and not entry.lost:
            entry.fix = fix
            entry.source = source
            entry.heard_s = now
            entry.group.move_to_end(tag)
            return None
        if entry is None:
            if len(self._tags) >= self.max_tags:
                if not self._lost:
                    self.unwatched += 1
                    return None
                self._evict()
            entry = self._tags[tag] = _Tag(fix, source, now, self.timeout_of(tag))
        else:
            del self._lost[tag]
            entry.fix = fix
            entry.source = source
            entry.heard_s = now
            entry.lost = False
        group = self._active.get(entry.timeout_s)
        if group is None:
            group = self._active[entry.timeout_s] = collections.OrderedDict()
        group[tag] = None
        entry.group = group
        return Status(tag, ACTIVE, self._wall_clock(), fix, source)

    def check(self):
        """The statuses of the tags silent past their timeout, MAX_LOST_PER_CHECK at most,
        and whether more may be due."""
        now = self._clock()
        budget = MAX_LOST_PER_CHECK
        out = []
        wall = None
        for timeout_s, group in self._active.items():
            while group and budget:
                tag = next(iter(group))
                entry = self._tags[tag]
                if now - entry.heard_s <= timeout_s:
                    break               # the group's others were heard later still
                del group[tag]
                entry.lost = True
                self._lost[tag] = None
                if wall is None:
                    wall = self._wall_clock()
                out.append(Status(tag, LOST, wall, entry.fix, entry.source))
                budget -= 1
        return out, not budget

    def counts(self):
        lost = len(self._lost)
        return {"active": len(self._tags) - lost, "lost": lost, "evicted": self.evicted,
                "unwatched": self.unwatched}

    def _evict(self):
        tag, _ = self._lost.popitem(last=False)
        del self._tags[tag]
        self.evicted += 1

    # -- on an event loop

    def start(self, loop, send):
        """Check every CHECK_S on loop, handing each status to send(status)."""
        self._loop = loop
        self._send = send
        self._timer = loop.call_later(CHECK_S, self._tick)

    def stop(self):
        """No more checks: from now on no tag is declared lost."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._loop = None

    def _tick(self):
        more = False
        try:
            statuses, more = self.check()
            for status in statuses:
                self._send(status)
        finally:
            if self._loop is not None:
                self._timer = self._loop.call_soon(self._tick) if more else \
                    self._loop.call_later(CHECK_S, self._tick)
