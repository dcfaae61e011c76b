"""A simulated gateway for `vk-rtls simulate --serve`: a scene's bytes played over TCP.

listen://[HOST]:PORT waits for a connection (a `serve tcp://...`) and plays the
scene to it; tcp://HOST:PORT connects to a `serve listen://...` and pushes the
scene.  Either way the packets go at --speed on the gateway's clock, and the
command ends when the scene has been played.

A reader that goes away does not end the gateway, as it does not end a real
one: listen:// waits for the next reader (one may already be waiting: a
connection that comes while another is played to waits its turn, one at a
time) and tcp:// connects again.  The scene's clock stands still meanwhile, so
the next reader gets the rest of the scene, from the run of packets that the
last one did not take.
"""

import asyncio
import logging
import sys
import time

from ..errors import InputError
from . import pacing, sources

log = logging.getLogger("vk_rtls.simulate")

CONNECT_TRIES = 50          # a tcp:// target that is not up: tries, with backoff


class _Clock(object):
    """The pace's clock, which stands still while no reader is connected."""

    def __init__(self):
        self.stood_s = 0.0

    def __call__(self):
        return time.monotonic() - self.stood_s


class _Reader(object):
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        peer = writer.get_extra_info("peername")
        self.peer = "%s:%d" % peer[:2] if peer else "?"

    def hung_up(self):
        """Whether the reader closed its end (it sends nothing, so its EOF is all)."""
        return self.reader.at_eof()

    def close(self):
        self.writer.close()


class _Listener(object):
    """listen://: the reader being played to and at most one waiting for its turn."""

    def __init__(self, target):
        self.target = target
        self.server = None
        self._waiting = asyncio.Queue(1)

    async def open(self, announce):
        try:
            self.server = await asyncio.start_server(self._accept, self.target.host,
                                                     self.target.port)
        except OSError as exc:
            raise InputError("%s: cannot listen: %s" % (self.target.text,
                                                        sources.reason(exc)))
        host, port = self.server.sockets[0].getsockname()[:2]
        announce("gateway: listening on %s:%d" % (host, port))

    async def _accept(self, reader, writer):
        if self._waiting.full():
            writer.close()              # one reader at a time, and one waiting
            return
        self._waiting.put_nowait(_Reader(reader, writer))

    async def next(self):
        while True:
            reader = await self._waiting.get()
            if not reader.hung_up():
                return reader
            reader.close()

    def gone(self, reader, written):
        log.info("gateway: the reader %s went away after %d bytes; waiting for the next one",
                 reader.peer, written)

    def close(self):
        self.server.close()
        while not self._waiting.empty():
            self._waiting.get_nowait().close()


class _Connector(object):
    """tcp://: a connection to the reader, made again when it ends."""

    def __init__(self, target):
        self.target = target

    async def open(self, announce):
        self._announce = announce

    async def next(self):
        backoff = sources.Backoff()
        for attempt in range(CONNECT_TRIES):
            try:
                reader, writer = await asyncio.open_connection(self.target.host,
                                                               self.target.port)
                break
            except OSError as exc:
                if attempt == CONNECT_TRIES - 1:
                    raise InputError("%s: cannot connect: %s" % (self.target.text,
                                                                 sources.reason(exc)))
                await backoff.wait()
        if self._announce:
            self._announce("gateway: connected to %s" % self.target.text)
            self._announce = None       # the first time only: then the log says it
        else:
            log.info("gateway: connected to %s again", self.target.text)
        return _Reader(reader, writer)

    def gone(self, reader, written):
        log.info("gateway: %s went away after %d bytes; connecting again", self.target.text,
                 written)

    def close(self):
        pass


async def play(target, packets, speed, announce=None):
    """Play the packets (an iterable of bytes) to the target; returns the bytes written."""
    link = _Listener(target) if target.kind == "listen" else _Connector(target)
    await link.open(announce or _announce)
    clock = _Clock()
    written = 0
    reader = None
    try:
        reader = await link.next()
        async for data in pacing.paced(packets, speed, clock):
            while not await _write(reader, data):
                link.gone(reader, written)
                reader.close()
                stood = time.monotonic()
                reader = await link.next()
                clock.stood_s += time.monotonic() - stood
            written += len(data)
    finally:
        if reader is not None:
            reader.close()
        link.close()
    return written


async def _write(reader, data):
    """Whether the reader took the data (it may have gone away)."""
    if reader.hung_up():
        return False
    try:
        reader.writer.write(data)
        await reader.writer.drain()
    except OSError:
        return False
    return True


def _announce(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
