"""Playing packets at the pace of the gateway's clock (the receive time in each packet)."""

import asyncio
import time

from .. import wire

EARLY_S = 0.0005          # packets due this soon are sent with the ones before them
MAX_BURST = 256           # packets joined into one write at most


async def paced(packets, speed, clock=time.monotonic):
    """Yield the packets (bytes each) of an iterable as runs of bytes, each when it is due:
    speed 1.0 keeps the gateway's own time, 2.0 plays twice as fast, None as fast as
    the consumer takes them (yielding to the event loop between runs)."""
    burst = []
    start_wall = start_t = None
    for packet in packets:
        if speed is not None:
            t = wire.receive_time_us(packet) * 1e-6
            if start_wall is None:
                start_wall, start_t = clock(), t
            wait = start_wall + (t - start_t) / speed - clock()
            if wait > EARLY_S:
                if burst:
                    yield b"".join(burst)
                    burst = []
                await asyncio.sleep(wait)
        burst.append(packet)
        if len(burst) >= MAX_BURST:
            yield b"".join(burst)
            burst = []
            await asyncio.sleep(0)
    if burst:
        yield b"".join(burst)
