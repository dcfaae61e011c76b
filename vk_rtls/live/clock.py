"""Wall-clock time for the fixes: each gateway connection's clock mapped onto the host's.

    gateway = GatewayClock("tcp://gw:7000")      # one per connection of a source
    tags = TagTimes()                            # one per service
    unix_us = tags.stamp(tag, gateway.unix_us(packet_time_us, host_us()))
    iso_time(unix_us)                            # "2026-12-30T23:07:29.123Z"

A gateway stamps every packet with its receive time, a count of microseconds of its own
clock (wire.py).  The rules the mapping keeps:

- A gateway time from UNIX_FROM_US (2001-09-09) to before UNIX_UNTIL_US (2100) is a Unix
  time, and is used as it is: a clock counting from the gateway's start would need 31
  years to get there.  One that is off the host's clock by more than UNIX_OFF_WARN_US
  is said once, in a warning.
- Any other gateway clock is mapped: unix = gateway + offset.  The offset is set at the
  connection's first packet (the host's time then, less the gateway's), and then follows
  the lower edge of host - gateway: a packet's transport only ever makes it later, so the
  packet that came soonest is the best reading of the offset.  A packet that comes
  sooner than the mapping says (the gateway's clock runs fast, or the first packet was
  held up) lowers the offset at once; when every packet of a FOLLOW_US window came later
  than the mapping says (the gateway's clock runs slow), the offset is raised by the
  least of their delays.  So a delay of the network or of the host, which passes, moves
  nothing, and a drift of the gateway's clock is followed.
- A gateway time that goes back is a restart of the gateway's clock; one that leaps
  ahead of the host's by more than JUMP_US is a reset.  Either way the mapping starts
  again from that packet.  The offset's drift is said once it comes to DRIFT_LOG_US
  since it was last said.  Every such line is a warning, at most one each LOG_US per
  connection (the rest are counted into the next).
- TagTimes holds each tag's last time, so that no tag's time goes back: a lowered
  mapping, a restart, or two connections whose clocks disagree, hold a tag's time where
  it was until the new time passes it.
"""

import logging
import time

log = logging.getLogger("vk_rtls.serve")

UNIX_FROM_US = 1000000000 * 1000000        # 2001-09-09T01:46:40Z
UNIX_UNTIL_US = 4102444800 * 1000000       # 2100-01-01T00:00:00Z
UNIX_OFF_WARN_US = 1000000
FOLLOW_US = 10 * 1000000
JUMP_US = 2 * 1000000
DRIFT_LOG_US = 100000
LOG_US = 60 * 1000000


def host_us():
    """The host's clock: Unix time in whole microseconds."""
    return int(time.time() * 1e6)


def is_unix(gateway_us):
    """Whether a gateway time is a Unix time already (the module's first rule)."""
    return UNIX_FROM_US <= gateway_us < UNIX_UNTIL_US


_second = (None, "")                      # the last second iso_time wrote, and its text


def iso_time(unix_us):
    """Unix microseconds as ISO 8601 UTC to the millisecond (cut, never rounded up, so a
    time is never written later than it was)."""
    second, us = divmod(unix_us, 1000000)
    if second != _second[0]:
        _write_second(second)
    return "%s.%03dZ" % (_second[1], us // 1000)


def second_of(unix_us):
    """(the text of iso_time() up to its ".", the Unix microseconds at which that second
    starts): a writer of many times formats the milliseconds into its own text,
    "%s.%03dZ" % (text, (unix_us - start_us) // 1000), as iso_time() would."""
    second = unix_us // 1000000
    if second != _second[0]:
        _write_second(second)
    return _second[1], second * 1000000


def _write_second(second):
    global _second
    _second = (second, time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(second)))


class GatewayClock(object):
    """The mapping of one gateway connection's clock onto the host's (module docstring)."""

    def __init__(self, name, counts=None):
        self.name = name
        self.counts = counts            # an object whose clock_restarts counts ours too
        self.offset_us = None           # unix - gateway; None before the first packet
        self.restarts = 0
        self.drift_us = 0               # the offset's moves since it was set
        self._last_us = None            # the last gateway time seen
        self._unix_said = False
        self._low_us = None             # the least delay of this window's packets
        self._window_end_us = None
        self._drift_said_us = 0
        self._said_us = None            # when a line was last said
        self._unsaid = 0

    def unix_us(self, gateway_us, host_us):
        """The Unix time in microseconds of a packet stamped gateway_us that came at
        host_us (the host's clock, host_us())."""
        last = self._last_us
        self._last_us = gateway_us
        if UNIX_FROM_US <= gateway_us < UNIX_UNTIL_US:
            if not self._unix_said:
                self._say_unix(gateway_us, host_us)
            return gateway_us
        offset = self.offset_us
        if offset is None:
            return self._start(gateway_us, host_us)
        if gateway_us < last:
            self._restarted()
            self._say(host_us, "the gateway's clock went back %.3f s (restarted?); mapped "
                      "onto the host's clock again", (last - gateway_us) / 1e6)
            return self._start(gateway_us, host_us)
        delay = host_us - gateway_us - offset
        if delay < 0:
            if delay < -JUMP_US:
                self._restarted()
                self._say(host_us, "the gateway's clock leapt %.3f s ahead of the host's; "
                          "mapped onto the host's clock again", -delay / 1e6)
                return self._start(gateway_us, host_us)
            self._move(delay, host_us)
            return host_us
        low = self._low_us
        if low is None or delay < low:
            self._low_us = low = delay
        if host_us < self._window_end_us:
            return gateway_us + offset
        if low > 0:
            self._move(low, host_us)
        self._low_us = None
        self._window_end_us = host_us + FOLLOW_US
        return gateway_us + self.offset_us

    def _restarted(self):
        self.restarts += 1
        if self.counts is not None:
            self.counts.clock_restarts += 1

    def _start(self, gateway_us, host_us):
        self.offset_us = host_us - gateway_us
        self.drift_us = self._drift_said_us = 0
        self._low_us = None
        self._window_end_us = host_us + FOLLOW_US
        log.debug("%s: the gateway's clock at %.6f s is %s", self.name, gateway_us / 1e6,
                  iso_time(host_us))
        return host_us

    def _move(self, by_us, host_us):
        self.offset_us += by_us
        self.drift_us += by_us
        unsaid = self.drift_us - self._drift_said_us
        if abs(unsaid) >= DRIFT_LOG_US and self._say(
                host_us, "the gateway's clock drifted %+.3f s from the host's (%+.3f s since "
                "the connection's first packet); followed", -unsaid / 1e6,
                -self.drift_us / 1e6):
            self._drift_said_us = self.drift_us

    def _say_unix(self, gateway_us, host_us):
        self._unix_said = True
        off = gateway_us - host_us
        if abs(off) > UNIX_OFF_WARN_US:
            log.warning("%s: the gateway's clock is Unix time, %+.3f s off the host's; used "
                        "as it is", self.name, off / 1e6)
        else:
            log.info("%s: the gateway's clock is Unix time; used as it is", self.name)

    def _say(self, host_us, text, *args):
        """A warning, text % args, or, within LOG_US of the last, a count for the next;
        whether said.  (A gateway whose clock runs away asks at every packet: the text is
        written only when it is said.)"""
        if self._said_us is not None and host_us - self._said_us < LOG_US:
            self._unsaid += 1
            return False
        more = " (and %d more such since the last)" % self._unsaid if self._unsaid else ""
        log.warning("%s: %s%s", self.name, text % args, more)
        self._said_us = host_us
        self._unsaid = 0
        return True


class TagTimes(object):
    """Each tag's last wall-clock time, so that no tag's time goes back."""

    def __init__(self):
        self.held = 0                   # times raised to their tag's last one
        self._last = {}

    def stamp(self, tag, unix_us):
        """unix_us, or the tag's last time when that is later."""
        last = self._last.get(tag)
        if last is not None and unix_us < last:
            self.held += 1
            unix_us = last
        self._last[tag] = unix_us
        return unix_us
