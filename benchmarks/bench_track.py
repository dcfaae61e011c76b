"""Time `vk-rtls track` on a capture of many tag ranging packets, and split the time
between the three modules and the toolkit's own Python.

    python benchmarks/bench_track.py [--packets N] [--repeat R] [--keep DIR]

The capture is simulated from the built-in scene (8 anchors, one tag) with N tag
ranging packets (default 100000).  Then:

  track     the whole command, in this process: reading the file, framing,
            decoding, the survey, tracking and writing the CSV
  modules   the same module calls, replayed on the recorded arguments in a
            bare loop: Header + VKDWPacket for every device packet that the
            tracker decodes (the anchor rounds; a tag frame's reports are read
            from its bytes, wire.ranges) and the properties it reads
            (message_type, addr, reports), and compute_tag_position for every
            fit the tracker made (one a fix, more when a range was left out; the
            loop's own cost is timed without the calls and taken off)
  toolkit   track minus modules: what the toolkit's Python adds per packet
            (framing, reading the tag frames, the rejection test, the filter,
            the CSV...)

track runs with the default tracking options (rejection and the range filter on);
--filter kalman times it with the motion filter, --filter none without a filter.  Best of
R runs of each (default 5).
"""

import argparse
import os
import platform
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import vk_engine  # noqa: E402
import vk_packets  # noqa: E402

from vk_rtls import cli, framing, pipeline, scene, wire  # noqa: E402


class RecordingEngine(vk_engine.PositionEngine):
    """The engine, keeping the arguments of every fit for the replay (the start is copied:
    the tracker reuses one start object)."""
    calls = []

    def compute_tag_position(self, measurements, initial_position):
        RecordingEngine.calls.append((self, measurements, vk_engine.Position(
            initial_position.x, initial_position.y, initial_position.z)))
        return super(RecordingEngine, self).compute_tag_position(measurements,
                                                                 initial_position)


def best(function, repeat):
    return min(function() for _ in range(repeat))


def timed(loop):
    def run():
        started = time.perf_counter()
        loop()
        return time.perf_counter() - started
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packets", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", metavar="DIR", help="write the capture and CSV here")
    parser.add_argument("--filter", default="range", help="the tracking's --filter")
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="bench_track_")
    capture = os.path.join(folder, "bench.vkcap")
    output = os.path.join(folder, "bench.csv")
    hall = scene.default_scene()
    hall.duration_s = float(args.packets) / hall.rate_hz
    cli.write_capture(hall, capture, quiet=True)

    def track():
        cli.main(["track", capture, "-o", output, "-q", "--filter", args.filter])
    devnull = open(os.devnull, "w")

    def quiet_track():
        stdout, sys.stdout = sys.stdout, devnull
        try:
            track()
        finally:
            sys.stdout = stdout
    track_s = best(timed(quiet_track), args.repeat)

    with open(capture, "rb") as f:
        packets, framer = framing.split(f.read())
    saved = vk_engine.PositionEngine
    vk_engine.PositionEngine = RecordingEngine
    del RecordingEngine.calls[:]
    try:
        anchors, fixes, counts = pipeline.track(
            [packets], options=pipeline.TrackingOptions(filter=args.filter))
    finally:
        vk_engine.PositionEngine = saved
    # the same fits on plain engines holding the same anchors
    plain = {}
    for recording, _, _ in RecordingEngine.calls:
        if recording not in plain:
            engine = vk_engine.PositionEngine(len(anchors))
            engine.set_anchor_positions(recording.get_anchor_positions())
            plain[recording] = engine.compute_tag_position
    calls = [(plain[e], d, s) for e, d, s in RecordingEngine.calls]
    # what the tracker decodes: every device packet but the tag frames that wire.ranges
    # reads from their bytes (those whose report count fills them, all of them here)
    dw = [p for p in packets if p[5] == ord("W") and wire.packet_kind(p) != wire.TAG_FRAME]
    heads = [p[:9] for p in dw]
    Header, VKDWPacket = vk_packets.Header, vk_packets.VKDWPacket

    def decode():
        for h, p in zip(heads, dw):
            f = VKDWPacket(Header(h), p)
            f.message_type
            f.addr
            f.reports

    def decode_loop():
        for h, p in zip(heads, dw):
            pass

    def fit():
        for compute, d, s in calls:
            compute(d, s)

    def fit_loop():
        for compute, d, s in calls:
            pass

    decode_s = best(timed(decode), args.repeat) - best(timed(decode_loop), args.repeat)
    fit_s = best(timed(fit), args.repeat) - best(timed(fit_loop), args.repeat)
    modules_s = decode_s + fit_s
    n = len(packets)
    us = lambda seconds: 1e6 * seconds / n  # noqa: E731
    print("CPython %s, %s; %d packets (%d tag ranging), %d fixes, %d anchors, filter %s; "
          "%d fits, %d ranges left out"
          % (platform.python_version(), platform.machine(), n, counts.ranging, len(fixes),
             len(anchors), args.filter, len(calls), counts.rejected_ranges))
    print("track:   %.3f s, %.0f packets/s, %.0f fixes/s, %.2f us a packet"
          % (track_s, n / track_s, len(fixes) / track_s, us(track_s)))
    print("modules: %.2f us a packet (decoding %.2f, fitting %.2f)"
          % (us(modules_s), us(decode_s), us(fit_s)))
    print("toolkit: %.2f us a packet (toolkit / modules = %.2f)"
          % (us(track_s - modules_s), (track_s - modules_s) / modules_s))
    if not args.keep:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
