"""What framing a gateway byte stream costs, on good captures and on crafted ones, and how
often a cut packet spliced to the next one gets through.

    python benchmarks/bench_framing.py [--quick] [--framer FILE] [--splices N] [--seed S]

  capture    MB/s framing a simulated capture (the built-in scene), fed in reads of
             1 KiB, 64 KiB and 1 MiB (best of several rounds)
  flood      CPU seconds to frame 1 MiB of back-to-back "DW" headers that each claim a
             packet_len of 65,535, fed in reads of 1 KiB, 4 KiB and 64 KiB
  magics     the same for "@VK@" after "@VK@", and for back-to-back "HB" headers that
             each claim the longest device packet
  dense      the same for the densest crafted input found: a plausible start (header,
             frame control, length within the longest device packet) every few bytes,
             each claiming the longest packet; "broken" ones fail their check sequence,
             "whole" ones have it forged, so that each holds a whole one inside
  trickle    CPU microseconds per byte while bytes arrive one at a time behind the
             beginning of a ranging packet of 255 reports, its header claiming the
             packet's length (2,608 bytes) or 65,535
  splices    of N random splices (a ranging packet cut at a random byte, followed by
             whole packets), how many wrong packets were accepted and how many whole
             ones were lost

--framer loads another version of vk_rtls/framing.py (for instance one taken from an
older commit with `git show REV:vk_rtls/framing.py > old_framing.py`) to compare against.
CPU time is process time, so the figures hold on a busy machine too.
"""

import argparse
import os
import random
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from vk_rtls import framing, simulate, scene as scenes, wire  # noqa: E402

MIB = 1 << 20
READ_SIZES = (1 << 10, 4 << 10, 64 << 10)
CAPTURE_READ_SIZES = (1 << 10, 64 << 10, 1 << 20)
FLOOD_LENGTH = 0xFFFF


def load_framer(path):
    """The framing module in the file at path, as a module of the vk_rtls package."""
    module = types.ModuleType("vk_rtls.framing_under_test")
    module.__package__ = "vk_rtls"
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def frame_all(module, data, read_size):
    """(CPU seconds, packets, framer) for framing data fed in reads of read_size."""
    framer = module.Framer()
    started = time.process_time()
    packets = []
    for i in range(0, len(data), read_size):
        packets.extend(framer.feed(data[i:i + read_size]))
    packets.extend(framer.finish())
    return time.process_time() - started, packets, framer


def capture(seconds):
    return b"".join(simulate.packets(scenes.default_scene(duration_s=seconds)))


def flood(size=MIB):
    head = wire.header(wire.TYPE_DW, FLOOD_LENGTH)
    return (head * (size // len(head) + 1))[:size]


def magics(size=MIB, kind=None):
    """Magic after magic; with kind, headers of that type claiming the longest packet."""
    unit = wire.MAGIC if kind is None else wire.header(kind, wire.MAX_DEVICE_PACKET_LENGTH)
    return (unit * (size // len(unit) + 1))[:size]


def dense(size=MIB, whole=False, seed=1):
    """Crafted input with as many plausible starts as fit, each claiming the longest
    device packet; with whole, every start's check sequence is forged to match."""
    rng = random.Random(seed)
    length = wire.MAX_DEVICE_PACKET_LENGTH
    data = bytearray(rng.getrandbits(8) for _ in range(size))
    fixed = bytearray(size)
    head = wire.header(wire.TYPE_DW, length)[:8]         # the spare byte is left open
    control = wire.FRAME_CONTROL.to_bytes(2, "little")
    starts = []
    for p in range(size - length):
        wanted = [(p + i, b) for i, b in enumerate(head)]
        wanted += [(p + wire.MAC_OFFSET, control[0]), (p + wire.MAC_OFFSET + 1, control[1])]
        if whole:
            wanted += [(p + length - 2, None), (p + length - 1, None)]   # room for the FCS
        if any(fixed[i] and (b is None or data[i] != b) for i, b in wanted):
            continue
        at_type = p + wire.MESSAGE_TYPE_OFFSET
        if fixed[at_type] and data[at_type] == wire.MESSAGE_TYPE_RANGING:
            continue
        for i, b in wanted:
            if b is not None:
                data[i] = b
            fixed[i] = 1
        if not fixed[at_type]:
            data[at_type] = wire.MESSAGE_TYPE_RANGING + 1       # not a ranging message
            fixed[at_type] = 1
        starts.append(p)
    if whole:
        # A start's FCS lies after every earlier start's frame: write them in order.
        for p in starts:
            frame = bytes(data[p + wire.MAC_OFFSET:p + length - 2])
            data[p + length - 2:p + length] = wire.fcs(frame).to_bytes(2, "little")
    return bytes(data), len(starts)


def trickle(module, length, count):
    """CPU microseconds per byte fed one at a time behind the beginning of a ranging packet
    of wire.MAX_REPORTS reports whose header claims length bytes."""
    packet = wire.ranging_packet(0x1A2B, [(0x0A00 + i, 1000 + i) for i in range(wire.MAX_REPORTS)])
    packet = wire.header(wire.TYPE_DW, length) + packet[wire.HEADER_LENGTH:]
    body = packet[wire.REPORT_COUNT_OFFSET + 1:]
    body = (body * (count // len(body) + 1))[:count]
    framer = module.Framer()
    framer.feed(packet[:wire.REPORT_COUNT_OFFSET + 1])
    started = time.process_time()
    for i in range(count):
        framer.feed(body[i:i + 1])
    return (time.process_time() - started) / count * 1e6


def splices(module, count, seed):
    """(wrong packets accepted, whole packets lost) over count random splices."""
    rng = random.Random(seed)
    pool = []
    for k in range(4000):
        reports = [(0x0A00 + i, rng.randrange(1, 65536), rng.getrandbits(40))
                   for i in range(rng.randrange(3, 9))]
        pool.append(wire.ranging_packet(rng.randrange(1, 1 << 16), reports, rng.getrandbits(40), k))
    known = set(pool)
    wrong = lost = 0
    batch = 20000
    for first in range(0, count, batch):
        pieces = [rng.choice(pool)]
        n = min(batch, count - first)
        for _ in range(n):
            cut = rng.choice(pool)
            pieces.append(cut[:rng.randrange(1, len(cut))])
            pieces.append(rng.choice(pool))
        framer = module.Framer()
        out = framer.feed(b"".join(pieces))
        out.extend(framer.finish())
        accepted = [p for p in out if p in known]
        wrong += len(out) - len(accepted)
        lost += (n + 1) - len(accepted)
    return wrong, lost


def run(module=framing, quick=False, splice_count=1000000, seed=7, progress=None):
    """Every measurement, for markdown(); progress, when given, is called with a line on
    each as it is made."""
    if progress is None:
        progress = lambda line: None  # noqa: E731
    results = {}
    data = capture(60.0 if quick else 600.0)
    results["capture"] = {}
    for size in CAPTURE_READ_SIZES:
        best = min(frame_all(module, data, size)[0] for _ in range(2 if quick else 5))
        results["capture"][size] = len(data) / best / 1e6
        progress("capture, reads of %d: %.0f MB/s" % (size, results["capture"][size]))
    inputs = [("flood", flood(), None), ("magics", magics(), None),
              ("heartbeat headers", magics(kind=wire.TYPE_HB), None)]
    inputs += [("dense broken",) + dense(), ("dense whole",) + dense(whole=True)]
    for name, payload, starts in inputs:
        for size in READ_SIZES[:1] if quick else READ_SIZES:
            seconds, packets, framer = frame_all(module, payload, size)
            results[(name, size)] = (seconds, len(packets), framer.rejected, starts)
            progress("%s, reads of %d: %.3f s CPU, %d packets, %d starts rejected"
                     % (name, size, seconds, len(packets), framer.rejected))
    longest = wire.MAX_DEVICE_PACKET_LENGTH
    results["trickle"] = [(length, trickle(module, length, count)) for length, count in (
        (longest, longest - wire.REPORT_COUNT_OFFSET - 2), (0xFFFF, 5000 if quick else 50000))]
    for length, us in results["trickle"]:
        progress("trickle behind a header claiming %d bytes: %.2f us per byte" % (length, us))
    count = splice_count // 20 if quick else splice_count
    results["splices"] = (count,) + splices(module, count, seed)
    progress("splices: %d, wrong packets accepted %d, whole packets lost %d" % results["splices"])
    return results


def markdown(results):
    lines = ["| input | read size | CPU s per MiB | packets | starts rejected |",
             "|---|---|---|---|---|"]
    for key, value in sorted((k, v) for k, v in results.items() if isinstance(k, tuple)):
        name, size = key
        seconds, packets, rejected, _ = value
        lines.append("| %s | %d KiB | %.3f | %d | %d |"
                     % (name, size >> 10, seconds, packets, rejected))
    lines += ["", "| capture, read size | MB/s |", "|---|---|"]
    lines += ["| %d KiB | %.0f |" % (size >> 10, mbs)
              for size, mbs in sorted(results["capture"].items())]
    count, wrong, lost = results["splices"]
    lines += [""] + ["trickle behind a header claiming %d bytes: %.2f us CPU per byte" % item
                     for item in results["trickle"]]
    lines += ["splices: %d; wrong packets accepted %d (%.2g per splice), whole packets lost %d"
              % (count, wrong, wrong / count, lost)]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller inputs, fewer rounds")
    parser.add_argument("--framer", metavar="FILE", help="another version of vk_rtls/framing.py")
    parser.add_argument("--splices", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    module = load_framer(args.framer) if args.framer else framing
    results = run(module, args.quick, args.splices, args.seed,
                  progress=lambda line: print(line, file=sys.stderr))
    print(markdown(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
