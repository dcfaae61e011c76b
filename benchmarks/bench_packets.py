"""Time the decoding of one ranging device packet, native against pure Python.

Builds a realistic 98-byte "DW" packet that carries four ranging reports,
checks once that vk_packets and its pure-Python peer decode it to the same
values, then times Header(packet[:9]) followed by VKDWPacket(header, packet)
for both and prints the best time per packet and the ratio.  With --portable
it also builds vk_packets portable (the public C API alone, as
VK_RTLS_PORTABLE=1 pip install . would) and times it beside the installed one.

    python benchmarks/bench_packets.py [--number N] [--repeat R] [--portable]

benchmarks/report.py calls measure() for packets of 0 to 20 reports.
"""

import argparse
import importlib.util
import os
import platform
import sys
import sysconfig
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "references"))

import native_programs  # noqa: E402
import pure_vk_packets  # noqa: E402
from vk_rtls import wire  # noqa: E402
from timing import best_times, number_for  # noqa: E402

TAG_ADDR = 0x1A2B
# (flags, anchor address, 40-bit timestamp, distance in mm)
REPORTS = [
    (0x01, 0x0A01, 0x12_3456_789A, 2315),
    (0x01, 0x0A02, 0x12_3457_0F10, 4870),
    (0x01, 0x0A03, 0x12_3457_8A22, 3392),
    (0x00, 0x0A04, 0x12_3458_0531, 6104),
]

STATEMENT = "header = Header(packet[:9]); VKDWPacket(header, packet)"


def ranging_reports(count):
    """`count` reports in the manner of REPORTS, from anchors 0x0A01 onwards."""
    return [(0x01, 0x0A01 + k, 0x12_3456_789A + 0x7_5F3B * k, 2315 + 613 * k) for k in range(count)]


def build_packet(reports=REPORTS):
    """The device packet as the toolkit's writer (vk_rtls.wire) puts it on the wire: frame
    parameters the decoder skips, then the message type; a sub-header with a receive time."""
    payload = wire.ranging_payload([(addr, dist, ts, flags) for flags, addr, ts, dist in reports],
                                   reserved=bytes(range(0x21, 0x21 + 17)))
    params = bytes([0x00, 0x02, 0x40, 0x00, 0x7D, 0x31, 0x00, 0x00, 16])
    return wire.device_packet(TAG_ADDR, 16, payload, time_us=0x123456789A, seq=0x5C, rssi=0xB4,
                              frame_params=params)


def decode(module, packet):
    header = module.Header(packet[:9])
    p = module.VKDWPacket(header, packet)
    return p.addr, p.message_type, [(r.flags, r.addr, r.ts, r.dist) for r in p.reports]


def timer(module, packet):
    namespace = {"Header": module.Header, "VKDWPacket": module.VKDWPacket, "packet": packet}
    return timeit.Timer(STATEMENT, globals=namespace)


def portable_vk_packets(directory):
    """vk_packets built portable into `directory` and loaded beside the installed one: each
    module stands alone (it exports nothing but its entry point), so both live in one
    process, each with its own classes."""
    source = os.path.join(os.path.dirname(HERE), "sources", "vk_packets.cpp")
    target = os.path.join(directory, "vk_packets" + sysconfig.get_config_var("EXT_SUFFIX"))
    built = native_programs.build_extension(source, target, portable_build=True)
    if built.returncode != 0:
        raise SystemExit("the portable build of vk_packets failed:\n" + built.stdout)
    spec = importlib.util.spec_from_file_location("vk_packets", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def measure(reports, repeat, number=None, seconds=0.05, portable=None):
    """Best seconds per decoded packet carrying `reports`: (vk_packets, pure_vk_packets),
    and the portable vk_packets third when `portable` is one; timed `number` packets at a
    time (by default as many as the slowest takes in `seconds`).

    Checks first that every one decodes the packet to the same values."""
    import vk_packets

    packet = build_packet(reports)
    expected = (TAG_ADDR, 16, list(reports))
    modules = [vk_packets, pure_vk_packets] + ([portable] if portable is not None else [])
    for module in modules:
        got = decode(module, packet)
        if got != expected:
            raise SystemExit(f"{module.__name__} decodes the packet wrongly:\n"
                             f"  got      {got}\n  expected {expected}")
    timers = [timer(m, packet) for m in modules]
    return best_times(timers, number or number_for(timers, seconds), repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20000,
                        help="packets decoded per timing (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=15,
                        help="timings per module, the best is kept (default: %(default)s)")
    parser.add_argument("--portable", action="store_true",
                        help="also build vk_packets portable and time it (needs a C++ compiler)")
    args = parser.parse_args()

    try:
        import vk_packets  # noqa: F401
    except ImportError as exc:
        sys.exit(f"vk_packets is not installed ({exc}); build it first with: pip install .")

    checks = "on" if __debug__ else "off (-O)"
    print(f"Python {platform.python_version()} ({platform.python_implementation()}), assertion checks {checks}")
    print(f"{len(build_packet())}-byte packet with {len(REPORTS)} reports, "
          f"best of {args.repeat} x {args.number} decodes")
    with tempfile.TemporaryDirectory() as directory:
        portable = portable_vk_packets(directory) if args.portable else None
        times = measure(REPORTS, args.repeat, args.number, portable=portable)
    native, pure = times[:2]
    print(f"  vk_packets       {native * 1e6:8.3f} us/packet")
    print(f"  pure_vk_packets  {pure * 1e6:8.3f} us/packet")
    print(f"  ratio pure/native {pure / native:7.2f}")
    if portable is not None:
        print(f"  portable build   {times[2] * 1e6:8.3f} us/packet")
        print(f"  ratio pure/portable {pure / times[2]:5.2f}")


if __name__ == "__main__":
    main()
