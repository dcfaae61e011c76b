"""A simulated gateway for `vk-rtls simulate --serve`: a scene's bytes played over TCP.

listen://[HOST]:PORT waits for one connection (a `serve tcp://...`) and plays the
scene to it; tcp://HOST:PORT connects to a `serve listen://...` and pushes the
scene.  Either way the packets go at --speed on the gateway's clock, and the
command ends when the scene has been played.
"""

import asyncio
import logging
import sys

from ..errors import InputError
from . import pacing, sources

log = logging.getLogger("vk_rtls.simulate")

CONNECT_TRIES = 50          # a tcp:// target that is not up yet: tries, with backoff


async def play(target, packets, speed, announce=None):
    """Play the packets (an iterable of bytes) to the target; returns the bytes written."""
    if target.kind == "listen":
        connected = asyncio.get_event_loop().create_future()

        async def accept(reader, writer):
            if connected.done():
                writer.close()              # one gateway connection at a time
                return
            connected.set_result((reader, writer))
        try:
            server = await asyncio.start_server(accept, target.host, target.port)
        except OSError as exc:
            raise InputError("%s: cannot listen: %s" % (target.text, sources.reason(exc)))
        host, port = server.sockets[0].getsockname()[:2]
        (announce or _announce)("gateway: listening on %s:%d" % (host, port))
        try:
            reader, writer = await connected
        finally:
            server.close()
    else:
        backoff = sources.Backoff()
        for attempt in range(CONNECT_TRIES):
            try:
                reader, writer = await asyncio.open_connection(target.host, target.port)
                break
            except OSError as exc:
                if attempt == CONNECT_TRIES - 1:
                    raise InputError("%s: cannot connect: %s" % (target.text,
                                                                 sources.reason(exc)))
                await backoff.wait()
        (announce or _announce)("gateway: connected to %s" % target.text)
    written = 0
    try:
        async for data in pacing.paced(packets, speed):
            writer.write(data)
            await writer.drain()
            written += len(data)
    except OSError as exc:
        raise InputError("%s: the connection ended after %d bytes: %s"
                         % (target.text, written, sources.reason(exc)))
    finally:
        writer.close()
    return written


def _announce(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
