"""Fuzz every constructor and method of the three modules with random and mutated input.

    python tools/fuzz.py --packets 1000000 --numeric 100000 --seed 1

Packets are valid ranging packets (or raw frames, or random bytes) cut short, extended,
bit-flipped, given another report count or type byte, and fed to every layer of
vk_packets and to VKDWPacket.  Numeric calls drive PositionEngine and AutoPos of every
count from 0 to 20 with zeros, negatives, NaN, infinities, subnormals, huge values,
values around 0.175, wrong types and too many or too few elements.

Each budget is split over worker processes, half of them running with assertion checks
on and half under -O.  A call must end with a result or with one of the exceptions the
modules document; anything else, a crash, a sanitizer report (which kills the worker)
or a call that does not return within --timeout seconds (the worker's watchdog aborts
it) fails the run.  A worker is reproducible from its seed, printed on failure.

A result must also be reproducible: every numeric call is made twice on identically
prepared objects and the two results must agree to the last bit, which catches reads
of memory that was never written.
"""

import argparse
import faulthandler
import json
import math
import os
import random
import struct
import subprocess
import sys
import time

from vk_rtls import wire

HERE = os.path.dirname(os.path.abspath(__file__))

# --------------------------------------------------------------------------- packets


def random_bytes(rng, count):
    return bytes(rng.randrange(256) for _ in range(count))


def ranging_packet(rng):
    """A well-formed ranging packet with 0 to 20 reports (random fields)."""
    reports = [(rng.randrange(1 << 16), rng.randrange(1 << 16), rng.randrange(1 << 40),
                rng.randrange(256)) for _ in range(rng.randrange(21))]
    payload = wire.ranging_payload(reports, message_flags=rng.randrange(256),
                                   reserved=random_bytes(rng, 17))
    return frame(rng, 16, payload)


def raw_packet(rng):
    return frame(rng, rng.randrange(256), random_bytes(rng, rng.randrange(60)))


def frame(rng, message_type, payload):
    """A device packet around the payload, written by the toolkit's writer with random
    fields, type and frame check sequence."""
    return wire.device_packet(rng.randrange(1 << 16), message_type, payload,
                              seq=rng.randrange(256),
                              frame_params=random_bytes(rng, 8) + bytes([message_type]),
                              sub=random_bytes(rng, 10), check=rng.randrange(1 << 16),
                              packet_type=rng.choice([b"DW", b"DW", b"HB"]))


def mutate(rng, data):
    """One to three mutations of the kinds a damaged gateway stream shows."""
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        kind = rng.randrange(7)
        if kind == 0 and data:                       # truncation
            del data[rng.randrange(len(data) + 1):]
        elif kind == 1:                              # extension
            data += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        elif kind == 2 and data:                     # bit flips
            for _ in range(rng.randrange(1, 9)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif kind == 3 and len(data) > 55:           # another report count
            data[55] = rng.choice([0, 1, 2, 19, 20, 21, 25, 255, rng.randrange(256)])
        elif kind == 4 and len(data) > 36:           # every message type byte
            data[36] = rng.randrange(256)
        elif kind == 5 and len(data) > 5:            # packet type and magic bytes
            data[rng.randrange(6)] = rng.randrange(256)
        elif kind == 6 and data:                     # bytes replaced at random
            i = rng.randrange(len(data))
            data[i:i + rng.randrange(1, 12)] = bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
    return bytes(data)


def packet_input(rng):
    roll = rng.random()
    if roll < 0.05:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(120)))
    data = ranging_packet(rng) if roll < 0.8 else raw_packet(rng)
    return data if rng.random() < 0.2 else mutate(rng, data)


def as_kind(rng, data):
    """The same bytes as the byte-string kinds a host may hand over."""
    roll = rng.random()
    if roll < 0.8:
        return data
    if roll < 0.9:
        return bytearray(data)
    if roll < 0.95:
        return memoryview(data)
    return list(data)


# The exceptions that the layers raise on damaged input: failed checks, short input,
# input without a length or slices, non-ASCII text, and reports of a raw message.
PACKET_ERRORS = (AssertionError, IndexError, TypeError, UnicodeDecodeError, AttributeError)


def layer_slices(data):
    """Each layer's slice of a device packet, as VKDWPacket cuts it."""
    return {"Header": data[:9], "SubHeader": data[9:19], "UWBHeader": data[19:28],
            "UWBParams": data[28:37], "UWBRawMessage": data[37:-2],
            "UWBRangingMessage": data[37:-2], "UWBRangingReport": data[56:66],
            "UWBFooter": data[-2:]}


def compare_with_pure(vk, pure, probe, data):
    """The native layers must decode what the pure-Python peer decodes, field for field."""
    inputs = list(layer_slices(data).items()) + [("VKDWPacket", data)]
    for layer, own_slice in inputs:
        for part in (own_slice, data):
            native, peer = probe.decode(vk, layer, part), probe.decode(pure, layer, part)
            if native != peer:
                raise Unexpected("%s(%s) decoded %r, the pure-Python peer %r"
                                 % (layer, part.hex(), native, peer))


def fuzz_packet(vk, rng, data):
    """Every layer on its slice of the packet, then the whole packet; returns outcomes."""
    calls = [(getattr(vk, layer), part) for layer, part in layer_slices(data).items()]
    calls.append((vk.Header, data))
    outcomes = []
    for cls, part in calls:
        outcomes.append(call(lambda: touch_layer(cls(as_kind(rng, part))), PACKET_ERRORS))
    try:
        header = vk.Header(data[:9])
    except PACKET_ERRORS:
        header = vk.Header(b"@VK@DW\x00\x00\x00")
    outcomes.append(call(lambda: touch_packet(vk.VKDWPacket(header, as_kind(rng, data))),
                         PACKET_ERRORS))
    return outcomes


def touch_layer(layer):
    """Read what a host reads of a decoded layer."""
    if hasattr(layer, "_len"):
        len(layer)
    for report in getattr(layer, "reports", ()):
        report.addr, report.dist, report.flags, report.ts, len(report)
    return type(layer).__name__


def touch_packet(packet):
    packet.addr, packet.message_type
    touch_layer(packet.uwb_payload)
    packet.reports
    return "VKDWPacket"


# --------------------------------------------------------------------------- numbers


class Broken(Exception):
    """Raised by the odd objects below, so that their failure is told apart."""


class NoFloat:
    pass


class FloatFails:
    def __float__(self):
        raise Broken()


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Point:
    def __init__(self, x, y, z):
        self.x, self.y, self.z = x, y, z


class PointWithoutY:
    def __init__(self, x, z):
        self.x, self.z = x, z


THRESHOLD = 0.175
SPECIAL = [0.0, -0.0, 1.0, -1.0, float("nan"), float("inf"), float("-inf"), 5e-324, 1e-40,
           1.1754943508222875e-38, 3.4028234663852886e38, 3.4028235677973366e38, 1e39, -1e39,
           1e300, -1e300, THRESHOLD, math.nextafter(THRESHOLD, 0) if hasattr(math, "nextafter")
           else 0.17499999999999998, 0.17500000298023224, 0.1749999910593033, 0.1, 0.2, 0.04]


def number(rng, odd):
    """A number of any float32 interest; with odd set, now and then something else."""
    roll = rng.random()
    if odd and roll < 0.05:
        return rng.choice([True, 10 ** 400, "1.0", None, NoFloat(), FloatFails(), FloatLike(2.5),
                           FloatLike("x"), [1.0]])
    if roll < 0.35:
        return rng.uniform(-20.0, 20.0)
    if roll < 0.55:
        return rng.choice(SPECIAL)
    if roll < 0.65:
        return rng.randrange(-1000, 1000)
    if roll < 0.75:
        return struct.unpack("<f", struct.pack("<I", rng.randrange(1 << 32)))[0]
    return rng.uniform(0.0, 10.0)


def numbers(rng, count):
    """Usually count numbers; sometimes a few more or fewer, or another kind of container."""
    if rng.random() < 0.15:
        count = max(0, count + rng.choice([-2, -1, 1, 2, 7]))
    odd = rng.random() < 0.2
    values = [number(rng, odd) for _ in range(count)]
    roll = rng.random()
    if roll < 0.8:
        return values
    if roll < 0.88:
        return tuple(values)
    if roll < 0.94:
        return iter(values)
    return rng.choice([None, 3.0, "abc", b"\x00\x01", {1: 2}])


def point(rng, odd):
    if odd and rng.random() < 0.1:
        return rng.choice([None, (1.0, 2.0, 3.0), PointWithoutY(1.0, 2.0)])
    return Point(number(rng, odd), number(rng, odd), number(rng, odd))


def count(rng):
    if rng.random() < 0.95:
        return rng.randrange(21)
    return rng.choice([-1, -5, 2.9, "3", None, True, FloatLike(3.0)])


# Wrong types, missing attributes, numbers outside the float range, surplus input, and
# whatever the odd objects above raise.
NUMERIC_ERRORS = (TypeError, ValueError, OverflowError, AssertionError, AttributeError, Broken)


def bits(value):
    """A result as comparable bits; every NaN is alike, since arithmetic does not fix the
    sign or payload of the NaN it produces."""
    if isinstance(value, list):
        return [bits(v) for v in value]
    if hasattr(value, "x"):
        return [bits(value.x), bits(value.y), bits(value.z)]
    if isinstance(value, float):
        return "nan" if value != value else struct.pack("<d", value)
    return value


# How many calls were also checked against a reference, by kind.
CHECKED = {"engine fixes checked against the reference": 0,
           "surveys checked against the reference": 0,
           "packets checked against the pure-Python decoder": 0}


def fuzz_engine(engine_mod, rng, reference):
    n = count(rng)
    odd = rng.random() < 0.2
    anchors = [point(rng, odd) for _ in range(n if isinstance(n, int) and n >= 0 else 3)]
    if rng.random() < 0.1:
        anchors = anchors[:-1] if anchors and rng.random() < 0.5 else anchors + [point(rng, odd)]
    measurements, wrap = replayable(numbers(rng, n if isinstance(n, int) and n >= 0 else 3))
    start = point(rng, odd)

    def run():
        engine = engine_mod.PositionEngine(n)
        engine.set_anchor_positions(anchors)
        fix = engine.compute_tag_position(wrap(measurements), start)
        return [bits(fix), bits(engine.get_anchor_positions())]

    outcome = twice(run)
    if rng.random() < reference and not isinstance(outcome, str):
        fix = outcome[0]
        expected = engine_reference(n, anchors, measurements, start)
        CHECKED["engine fixes checked against the reference"] += expected is not None
        if expected is not None and fix[:2] != expected:
            raise Unexpected("PositionEngine(%d) fitted %r, the reference %r"
                             % (n, fix[:2], expected))
    return outcome


def replayable(measurements):
    """The input and how to hand it over, so that both runs of a call see the same: an
    iterator is kept as a list and handed over as a fresh iterator each time."""
    if isinstance(measurements, type(iter([]))):
        return list(measurements), iter
    return measurements, lambda m: m


def plain(value):
    return type(value) in (int, float)


def engine_reference(n, anchors, measurements, start):
    """The reference solver's (x, y) bits for a call made of plain numbers, else None."""
    from levmar_reference import solve
    from single_precision import f32
    values = [v for a in anchors for v in (a.x, a.y) if hasattr(a, "x")] + list(measurements)
    if not all(plain(v) for v in values + [start.x, start.y]) or len(anchors) != n:
        return None
    distances = [f32(float(m)) for m in measurements] + [0.0] * (n - len(measurements))
    _, x, y, _ = solve((f32(float(start.x)), f32(float(start.y))), distances,
                       [(f32(float(a.x)), f32(float(a.y))) for a in anchors])
    return [bits(x), bits(y)]


def fuzz_autopos(autopos_mod, rng, reference):
    n = count(rng)
    size = n * n if isinstance(n, int) and n >= 0 else 9
    measurements, wrap = replayable(numbers(rng, size))

    def run():
        survey = autopos_mod.AutoPos(n)
        survey.compute(wrap(measurements))
        return bits(survey.get_position_estimates())

    outcome = twice(run)
    if rng.random() < reference and not isinstance(outcome, str) and \
            all(plain(m) for m in measurements):
        from autopos_reference import Survey
        model = Survey(n)
        model.compute(measurements)
        expected = bits([autopos_mod.Position(*p) for p in model.positions()])
        CHECKED["surveys checked against the reference"] += 1
        if outcome != expected:
            raise Unexpected("AutoPos(%d) estimated %r, the reference %r" % (n, outcome, expected))
    return outcome


def twice(run):
    first = call(run, NUMERIC_ERRORS)
    second = call(run, NUMERIC_ERRORS)
    if first != second:
        raise Unexpected("the same call gave %r, then %r" % (first, second))
    return first


# --------------------------------------------------------------------------- worker


class Unexpected(Exception):
    pass


def call(operation, allowed):
    try:
        return operation()
    except allowed as exc:
        return type(exc).__name__
    except Exception as exc:
        raise Unexpected("%s: %s" % (type(exc).__name__, exc))


def worker(kind, budget, seed, timeout, differential):
    rng = random.Random(seed)
    tally = {}
    faulthandler.enable()
    import vk_packets
    import vk_engine
    import vk_autopos
    repo = os.path.dirname(HERE)
    sys.path[:0] = [os.path.join(repo, "references")]
    import probe
    import pure_vk_packets
    for i in range(budget):
        if i % 256 == 0:
            # A call that hangs lets the watchdog fire: it prints where and aborts.
            faulthandler.dump_traceback_later(timeout, exit=True)
        try:
            if kind == "packets":
                data = packet_input(rng)
                outcomes = fuzz_packet(vk_packets, rng, data)
                if rng.random() < differential:
                    compare_with_pure(vk_packets, pure_vk_packets, probe, data)
                    CHECKED["packets checked against the pure-Python decoder"] += 1
            elif rng.random() < 0.5:
                outcomes = [fuzz_engine(vk_engine, rng, differential)]
            else:
                outcomes = [fuzz_autopos(vk_autopos, rng, differential)]
        except Unexpected as exc:
            print(json.dumps({"failure": str(exc), "seed": seed, "iteration": i,
                              "input": data.hex() if kind == "packets" else None}))
            return 1
        for outcome in outcomes:
            key = outcome if isinstance(outcome, str) else "result"
            tally[key] = tally.get(key, 0) + 1
    faulthandler.cancel_dump_traceback_later()
    tally.update((key, count) for key, count in CHECKED.items() if count)
    print(json.dumps({"tally": tally}))
    return 0


# --------------------------------------------------------------------------- driver


def run_workers(args):
    jobs = []
    for kind, budget in (("packets", args.packets), ("numeric", args.numeric)):
        if budget <= 0:
            continue
        for w in range(args.workers):
            share = budget // args.workers + (1 if w < budget % args.workers else 0)
            if share == 0:
                continue
            optimize = ["-O"] if w % 2 else []
            seed = args.seed * 1000003 + len(jobs)
            command = [sys.executable] + optimize + [os.path.abspath(__file__), "--worker", kind,
                                                     "--budget", str(share), "--seed", str(seed),
                                                     "--timeout", str(args.timeout),
                                                     "--differential", str(args.differential)]
            jobs.append((kind, share, seed, bool(optimize), command))

    started = time.time()
    running = [(job, subprocess.Popen(job[4], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True)) for job in jobs]
    failed = 0
    totals = {"packets": {}, "numeric": {}}
    for (kind, share, seed, optimized, command), proc in running:
        out, err = proc.communicate()
        reply = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        if proc.returncode != 0 or "tally" not in reply:
            failed += 1
            print("worker %s seed %d%s failed with status %d:\n%s\n%s"
                  % (kind, seed, " (-O)" if optimized else "", proc.returncode,
                     out.strip(), err.strip()[-4000:]), file=sys.stderr)
            continue
        for key, value in reply["tally"].items():
            totals[kind][key] = totals[kind].get(key, 0) + value

    elapsed = time.time() - started
    print("fuzzed %d packets and %d numeric calls in %.0f s with seed %d, %s"
          % (args.packets, args.numeric, elapsed, args.seed,
             "%d worker(s) FAILED" % failed if failed else "no failure"))
    for kind, tally in totals.items():
        if tally:
            print("  %s outcomes: %s" % (kind, ", ".join(
                "%s %d" % item for item in sorted(tally.items(), key=lambda kv: -kv[1]))))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=20000, help="packets to fuzz")
    parser.add_argument("--numeric", type=int, default=5000, help="numeric calls to fuzz")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=max(2, min(8, os.cpu_count() or 2)),
                        help="worker processes per budget (half of them under -O)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds a batch of calls may take before the watchdog fires")
    parser.add_argument("--differential", type=float, default=0.1,
                        help="share of packets also decoded by the pure-Python peer, and of numeric "
                             "calls also made on the reference arithmetic, and compared")
    parser.add_argument("--worker", choices=["packets", "numeric"], help=argparse.SUPPRESS)
    parser.add_argument("--budget", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.budget, args.seed, args.timeout, args.differential)
    return run_workers(args)


if __name__ == "__main__":
    sys.exit(main())
