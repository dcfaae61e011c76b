"""The vk-rtls command line: demo, simulate, track and serve.

Every failure the user can cause (a missing or malformed file, a bad argument,
a capture that cannot be tracked) ends with one line on stderr and exit status
2; an interrupted run exits with 130.
"""

import argparse
import io
import math
import os
import sys
import time

from . import __version__, config as configs, evaluate, framing, pipeline, scene as scenes
from . import collector, simulate, wire
from .errors import InputError
from .live import sinks

PROG = "vk-rtls"


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, pointing at --help."""

    def error(self, message):
        self.exit(2, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be positive: %r" % text)
    return value


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("must be a positive number: %r" % text)
    return value


def _non_negative_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("must be a number, 0 or more: %r" % text)
    return value


def _integer(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text)


class Progress(object):
    """Progress of a long run on stderr: shown once the run has taken a second, on a
    terminal as one line rewritten in place, elsewhere as a line every few seconds."""

    def __init__(self, label, total, quiet=False):
        self.label = label
        self.total = total
        self.enabled = not quiet
        self.tty = sys.stderr.isatty()
        self.started = time.time()
        self.last = self.started + (1.0 if self.tty else 0.0)
        self.every = 0.25 if self.tty else 5.0
        self.shown = False

    def update(self, done):
        if not self.enabled:
            return
        now = time.time()
        if now - self.last < self.every or now - self.started < 1.0:
            return
        self.last = now
        share = " %3.0f%%" % (100.0 * done / self.total) if self.total else ""
        text = "%s:%s (%.0f s)" % (self.label, share, now - self.started)
        if self.tty:
            sys.stderr.write("\r" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()
        self.shown = True

    def finish(self):
        if self.shown and self.tty:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _replace_suffix(path, suffix):
    return os.path.splitext(path)[0] + suffix


def _open(path, mode, what):
    try:
        return open(path, mode)
    except OSError as exc:
        raise InputError("cannot %s %s %s: %s" % ("read" if "r" in mode else "write", what,
                                                  path, exc.strerror or exc))


def _addressed_height(text, option):
    """H (every one) or ADDR=H (one radio, e.g. 0x1A2B=1.1): (addr or None, metres)."""
    try:
        return configs.parse_addressed_height(text, option)
    except InputError as exc:
        raise argparse.ArgumentTypeError(str(exc))


def _tag_height(text):
    return _addressed_height(text, "--tag-height")


def _anchor_height(text):
    return _addressed_height(text, "--anchor-height")


def add_tracking_arguments(parser):
    """The options of every command that tracks tags (track, demo, serve)."""
    group = parser.add_argument_group("tracking")
    group.add_argument("--filter", choices=pipeline.FILTERS,
                       help="motion filter of every tag: range (constant velocity on the "
                            "ranges, each gated on its own, with a manoeuvre rule and a speed "
                            "limit; the default), kalman (constant velocity on the fixes, with "
                            "an innovation gate and the same speed limit) or none (every "
                            "packet's own fix)")
    group.add_argument("--tag-height", type=_tag_height, action="append", default=[],
                       metavar="[ADDR=]METRES",
                       help="height of the tags (or of the tag ADDR, e.g. 0x1A2B=1.1; "
                            "repeatable); slant ranges are projected onto that plane "
                            "(default 0)")
    group.add_argument("--anchor-height", type=_anchor_height, action="append", default=[],
                       metavar="[ADDR=]METRES",
                       help="height of surveyed anchors (or of the anchor ADDR, e.g. "
                            "0x0A02=6.5; repeatable); the survey projects the slant ranges "
                            "between anchors of different heights (an anchors file gives "
                            "each anchor's z; default 0)")
    group.add_argument("--anchor-heights", metavar="FILE",
                       help="the surveyed anchors' heights from a file: a line ADDR=METRES "
                            "per anchor (# starts a comment), or a JSON anchors or scene file "
                            "whose anchors give their z; --anchor-height ADDR=METRES "
                            "overrides one, --anchor-height METRES is the height of the "
                            "anchors it leaves out")
    group.add_argument("--range-noise", type=_positive_float, metavar="METRES",
                       help="standard deviation of the ranges' noise, which sets the test "
                            "for ranges that do not fit and the quality of the fixes "
                            "(default %g)" % configs.default("range_noise"))
    group.add_argument("--max-speed", type=_positive_float, metavar="M/S",
                       help="fastest a tag moves (default %g)" % configs.default("max_speed"))
    group.add_argument("--keep-outliers", action="store_true", default=None,
                       help="fit every range, even one that does not fit the others")
    group.add_argument("--bare-survey", action="store_true", default=None,
                       help="the anchors as vk_autopos places them, without the refinement "
                            "over all their ranges")
    group.add_argument("--bias-estimate", action="store_true", default=None,
                       help="estimate each anchor's range bias (its antenna delay) from the "
                            "anchors' own ranging and the fixes, and take it off its ranges "
                            "(the default)")
    group.add_argument("--no-bias-estimate", dest="bias_estimate", action="store_false",
                       default=None, help="take the ranges as measured")


def tracking_options(args):
    """The TrackingOptions that the parsed tracking arguments ask for."""
    return configs.tracking_options(vars(args))


def write_capture(scene, path, quiet):
    """Simulate the scene into a capture file; returns the number of packets written."""
    total = simulate.ranging_packet_count(scene)
    progress = Progress("simulate", total, quiet)
    written = 0
    with _open(path, "wb", "capture") as f:
        batch = []
        for packet in simulate.packets(scene):
            batch.append(packet)
            if len(batch) == 4096:
                f.write(b"".join(batch))
                written += len(batch)
                batch = []
                progress.update(written)
        f.write(b"".join(batch))
        written += len(batch)
    progress.finish()
    return written


def run_tracking(stream, size, anchors, check_fcs, quiet, options=None):
    """Frame and track a capture stream; returns (anchors, fixes, counts, framer, seconds,
    {anchor address: its estimated range bias in metres})."""
    framer = framing.Framer(check_fcs)
    progress = Progress("track", size, quiet)
    started = time.perf_counter()
    tracker = pipeline.Tracker(anchors, options=options)
    fixes = tracker.track_batches(framing.batches(stream, framer, progress=progress.update))
    anchors, counts = tracker.anchors, tracker.counts
    elapsed = time.perf_counter() - started
    progress.finish()
    if framer.packets == 0:
        raise InputError(framing.nothing_found(framer.rejected))
    if anchors is None:
        raise InputError("no anchors: the capture has no survey; give --anchors FILE")
    return anchors, fixes, counts, framer, elapsed, tracker.anchor_biases()


def write_csv(path, fixes, source):
    """The fixes as the CSV of `vk-rtls serve --csv` (sinks.CSV_HEADER), in the anchors'
    frame; the time only where the capture's gateway clock is Unix time."""
    if path == "-":
        sys.stdout.write(sinks.CSV_HEADER)
        sys.stdout.writelines(sinks.csv_text(fixes, source))
        sys.stdout.flush()
        return
    with _open(path, "w", "CSV") as f:
        f.write(sinks.CSV_HEADER)
        f.writelines(sinks.csv_text(fixes, source))


def stream_lines(framer, counts):
    out = ["packets: %d (%d tag ranging, %d anchor survey, %d heartbeats%s)"
           % (framer.packets, counts.ranging, counts.survey, counts.heartbeats,
              "".join(", %d %s" % (getattr(counts, k), label) for k, label in
                      (("other", "other frames"), ("undecodable", "undecodable"))
                      if getattr(counts, k)))]
    if framer.skipped_bytes or framer.rejected:
        out.append("skipped: %d bytes outside packets, %d broken packet starts"
                   % (framer.skipped_bytes, framer.rejected))
    return out


def fix_lines(fixes, counts, elapsed, framer):
    missed = ["%d %s" % (getattr(counts, k), label) for k, label in
              (("too_few_anchors", "with fewer than 3 anchors"),
               ("outside", "outside the hall"), ("unknown_reports", "reports from unknown anchors"))
              if getattr(counts, k)]
    out = ["fixes: %d from %d tag ranging packets%s" % (len(fixes), counts.ranging,
                                                         " (%s)" % ", ".join(missed) if missed
                                                         else "")]
    if fixes:
        qualities = sorted(f[6] for f in fixes)
        out.append("ranges left out as outliers: %d; fixes held back by the filter: %d; "
                   "median 95%% radius %.3f m" % (counts.rejected_ranges, counts.gated,
                                                  qualities[len(qualities) // 2]))
    rate = lambda n: n / elapsed if elapsed > 0 else float("inf")   # noqa: E731
    out.append("speed: %d packets in %.3f s: %.0f packets/s, %.0f fixes/s"
               % (framer.packets, elapsed, rate(framer.packets), rate(len(fixes))))
    return out


def anchor_lines(anchors, source, biases=None):
    """One line per anchor; biases: {addr: estimated range bias in metres} to show."""
    out = ["anchors: %d %s" % (len(anchors), source)]
    residuals = anchors.residuals or [None] * len(anchors)
    biases = biases or {}
    for addr, (x, y), z, r in zip(anchors.addrs, anchors.xy, anchors.z, residuals):
        out.append("  %s  x %8.3f m  y %8.3f m%s%s%s%s"
                   % (wire.format_addr(addr), x, y, "  z %6.3f m" % z if z else "",
                      "  survey residual %.3f m" % r if r is not None else "",
                      "  range bias %+.3f m" % biases[addr] if addr in biases else "",
                      "  (too few ranged pairs to trust)" if addr in anchors.weak else ""))
    return out


def require_plotting(args):
    """Fail at once, before a long run, when --plot cannot be drawn."""
    if args.plot:
        from . import plot
        plot.require_matplotlib()


def plot_run(path, title, anchors, fixes, evaluation=None, scene=None):
    from . import plot
    if evaluation is not None:
        motion = evaluation.motion
        drawn = [(a, ) + motion(x, y) for a, (x, y) in zip(anchors.addrs, anchors.xy)]
        points = evaluation.fix_points
        # where each tag truly was at the times of its fixes
        true_paths = [[tag.position(f[0]) for f in fixes if f[1] == tag.addr]
                      for tag in scene.tags]
        plot.draw(path, title, drawn, points, scene.anchors, true_paths,
                  evaluation.fix_truths)
    else:
        plot.draw(path, title, [(a, x, y) for a, (x, y) in zip(anchors.addrs, anchors.xy)],
                  [(f[2], f[3]) for f in fixes])


def cmd_demo(args):
    if args.live:
        if args.plot or args.csv:
            raise InputError("--plot and --csv are for the demo's capture, not --live")
        from .live import demo
        return demo.cmd_demo_live(args, tracking_options(args))
    if args.http:
        raise InputError("--http goes with --live")
    require_plotting(args)
    scene = scenes.default_scene(seed=args.seed, duration_s=args.duration)
    data = b"".join(simulate.packets(scene))
    print("demo: %d anchors, %d tag walking %g s, ranged %g times a second "
          "(%d bytes of gateway traffic)" % (len(scene.anchors), len(scene.tags),
                                             scene.duration_s, scene.rate_hz, len(data)))
    anchors, fixes, counts, framer, elapsed, _ = run_tracking(
        io.BytesIO(data), len(data), None, True, args.quiet, tracking_options(args))
    evaluation = evaluate.Evaluation(scene, anchors, fixes)
    lines = stream_lines(framer, counts) + evaluation.lines() + \
        fix_lines(fixes, counts, elapsed, framer)
    span = (fixes[-1][0] - fixes[0][0]) if len(fixes) > 1 else 0.0
    if span > 0:
        lines.append("fix rate: %.1f fixes per second of capture" % ((len(fixes) - 1) / span))
    print("\n".join(lines))
    if args.csv:
        write_csv(args.csv, fixes, "demo")
        print("wrote %d fixes to %s" % (len(fixes), args.csv))
    if args.plot:
        e = evaluation.fix_errors
        title = "vk-rtls demo: %d fixes, error median %.3f m, 95th percentile %.3f m" % (
            len(e), evaluate.percentile(e, 0.5), evaluate.percentile(e, 0.95))
        plot_run(args.plot, title, anchors, fixes, evaluation=evaluation, scene=scene)
        print("wrote the plot to %s" % args.plot)
    return 0


def cmd_simulate(args):
    if args.scene:
        scene = scenes.Scene.load(args.scene)
    else:
        scene = scenes.default_scene()
    if args.seed is not None:
        scene.seed = args.seed
    if args.duration is not None:
        scene.duration_s = args.duration
    if args.packets is not None:
        scene.duration_s = float(args.packets) / len(scene.tags) / scene.rate_hz
    if args.serve:
        if args.output or args.truth:
            raise InputError("--serve plays the bytes instead of writing a capture: "
                             "leave out -o and --truth")
        from .live import command
        return command.cmd_simulate_serve(args, scene)
    if not args.output:
        raise InputError("the following arguments are required: -o/--output (or --serve)")
    truth = args.truth or _replace_suffix(args.output, ".json")
    if os.path.abspath(truth) == os.path.abspath(args.output):
        raise InputError("the capture and the scene file would be one file: %s" % truth)
    written = write_capture(scene, args.output, args.quiet)
    scene.save(truth)
    print("wrote %d packets (%d tag ranging) to %s and the scene to %s"
          % (written, simulate.ranging_packet_count(scene), args.output, truth))
    return 0


def cmd_track(args):
    require_plotting(args)
    anchors = load_anchors_file(args.anchors) if args.anchors else None
    scene = scenes.Scene.load(args.scene) if args.scene else None
    output = args.output or _replace_suffix(args.capture, ".csv")
    if output != "-" and os.path.abspath(output) == os.path.abspath(args.capture):
        raise InputError("the CSV would overwrite the capture: %s" % output)
    collector.settle()      # a long capture's fixes are kept until the end
    with _open(args.capture, "rb", "capture") as f:
        size = os.fstat(f.fileno()).st_size
        anchors, fixes, counts, framer, elapsed, biases = run_tracking(
            f, size, anchors, not args.no_fcs_check, args.quiet, tracking_options(args))
    write_csv(output, fixes, "file:" + args.capture)
    source = ("from the capture's survey" + ("" if anchors.residuals else " (bare)")
              if anchors.surveyed else "from " + args.anchors)
    lines = stream_lines(framer, counts) + anchor_lines(anchors, source, biases)
    evaluation = evaluate.Evaluation(scene, anchors, fixes) if scene else None
    if evaluation:
        lines += evaluation.lines()
    lines += fix_lines(fixes, counts, elapsed, framer)
    if output != "-":
        lines.append("wrote %d fixes to %s" % (len(fixes), output))
    if args.plot:
        plot_run(args.plot, "vk-rtls track %s: %d fixes" % (os.path.basename(args.capture),
                                                             len(fixes)),
                 anchors, fixes, evaluation=evaluation, scene=scene)
        lines.append("wrote the plot to %s" % args.plot)
    report = sys.stderr if output == "-" else sys.stdout
    report.write("\n".join(lines) + "\n")
    return 0


def load_anchors_file(path):
    """The anchors of an anchors (or scene) file, in its order."""
    return configs.load_anchors(path)


def cmd_serve(args):
    from .live import command
    config = configs.serve_config(vars(args), args.site)
    return command.cmd_serve(config, args.verbose, args.quiet)


def cmd_site_check(args):
    from . import site_check
    return site_check.run(args.file)


def build_parser():
    parser = Parser(prog=PROG, description=(
        "Host toolkit of the UWB locating core: simulate gateway traffic, survey the "
        "anchors and track tags from a capture of gateway bytes."),
        epilog="Run '%s COMMAND --help' for the options of a command." % PROG)
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    quiet = Parser(add_help=False)
    quiet.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")

    demo = commands.add_parser(
        "demo", parents=[quiet], help="run the built-in scene end to end and summarise",
        description="Simulate the built-in hall (8 anchors, one walking tag), survey the "
                    "anchors from their ranges, track the tag from the decoded packets and "
                    "compare with the truth.")
    demo.add_argument("--plot", metavar="FILE.png", help="draw anchors, true path and fixes")
    demo.add_argument("--csv", metavar="FILE.csv", help="also write the fixes as CSV")
    demo.add_argument("--seed", type=_integer, help="random seed of the simulation (default 1)")
    demo.add_argument("--duration", type=_positive_float, metavar="SECONDS",
                      help="length of the walk (default 120; with --live 3600)")
    demo.add_argument("--live", action="store_true",
                      help="instead: a simulated gateway and serve --http together, with "
                           "zones; open the address it prints in a browser")
    demo.add_argument("--http", metavar="[HOST]:PORT",
                      help="with --live: where the map is served (default 127.0.0.1:8080)")
    add_tracking_arguments(demo)
    demo.set_defaults(run=cmd_demo)

    sim = commands.add_parser(
        "simulate", parents=[quiet], help="write a capture of gateway bytes for a scene",
        description="Write the gateway's byte stream for a scene (the anchors' survey, then "
                    "the tags' ranging frames) and the scene itself, the truth of the capture, "
                    "as JSON.  Without --scene the built-in scene is used; its JSON is a "
                    "starting point for your own.")
    sim.add_argument("-o", "--output", metavar="CAPTURE",
                     help="capture file to write (required unless --serve)")
    sim.add_argument("--scene", metavar="FILE.json", help="scene to simulate")
    sim.add_argument("--truth", metavar="FILE.json",
                     help="where to write the scene (default: CAPTURE with .json)")
    sim.add_argument("--seed", type=_integer, help="random seed, instead of the scene's")
    length = sim.add_mutually_exclusive_group()
    length.add_argument("--duration", type=_positive_float, metavar="SECONDS",
                        help="length of the walk, instead of the scene's")
    length.add_argument("--packets", type=_positive_int, metavar="N",
                        help="number of tag ranging packets to write")
    sim.add_argument("--serve", metavar="TARGET",
                     help="instead of a file, play the bytes as a gateway does: "
                          "listen://[HOST]:PORT waits for a connection (vk-rtls serve "
                          "tcp://...), tcp://HOST:PORT pushes to a vk-rtls serve listen://...; "
                          "a reader that goes away is followed by the next")
    sim.add_argument("--speed", default="realtime", metavar="realtime|max|X",
                     help="with --serve: pace of the gateway's clock (default realtime; "
                          "X times faster; max as fast as the reader takes)")
    sim.set_defaults(run=cmd_simulate)

    trk = commands.add_parser(
        "track", parents=[quiet], help="track the tags of a capture and write CSV",
        description="Cut a capture of gateway bytes into packets, take the anchors from the "
                    "capture's survey (or from --anchors), track every tag and write one CSV "
                    "line per fix: %s, in metres (the columns of serve --csv); quality is the "
                    "radius within which the fix's error lies 95%% of the time."
                    % sinks.CSV_HEADER.strip().replace(",", ", "))
    trk.add_argument("capture", metavar="CAPTURE", help="file of gateway bytes")
    trk.add_argument("-o", "--output", metavar="FILE.csv",
                     help="CSV to write, '-' for stdout (default: CAPTURE with .csv)")
    trk.add_argument("--anchors", metavar="FILE.json",
                     help="anchor addresses and coordinates (a scene file will do) "
                          "instead of the capture's survey")
    trk.add_argument("--scene", metavar="FILE.json",
                     help="the capture's truth: report the errors and draw it")
    trk.add_argument("--plot", metavar="FILE.png", help="draw anchors and fixes")
    trk.add_argument("--no-fcs-check", action="store_true",
                     help="accept packets whose frame check sequence does not match")
    add_tracking_arguments(trk)
    trk.set_defaults(run=cmd_track)

    srv = commands.add_parser(
        "serve", help="track tags live from gateway connections; JSON lines, MQTT, CSV",
        description="Read gateway bytes live from one or more sources, frame each "
                    "connection on its own, survey the anchors (or take --anchors), track "
                    "every tag and write each fix as it is made: one JSON object per line "
                    "on stdout, and with --mqtt on PREFIX/tags/<tag>/position.  Runs until "
                    "SIGINT or SIGTERM, or until every source has ended (files, stdin).  "
                    "The MQTT password comes from VK_RTLS_MQTT_PASSWORD or "
                    "--mqtt-password-file, never from the command line.",
        epilog="SOURCE: tcp://HOST:PORT, listen://[HOST]:PORT, udp://[HOST]:PORT, "
               "serial:DEVICE[?baud=N], file:PATH, mqtt://HOST/PREFIX/raw/# or - (stdin).  "
               "A missing HOST is 127.0.0.1.")
    d = configs.default
    srv.add_argument("sources", nargs="*", metavar="SOURCE",
                     help="where gateway bytes come from (instead of the site file's)")
    srv.add_argument("--site", metavar="FILE.toml",
                     help="the site file: sources, anchors, site frame, tags, zones, floor "
                          "plan, tracking, MQTT and HTTP (examples/site.toml); the options "
                          "given here override it")
    srv.add_argument("--anchors", metavar="FILE.json",
                     help="anchor addresses and coordinates instead of the stream's survey")
    srv.add_argument("--survey-rounds", type=_positive_int, metavar="N",
                     help="survey once every anchor pair has N ranges (default %d)"
                     % d("survey_rounds"))
    srv.add_argument("--resurvey", action="store_true", default=None,
                     help="let later anchor rounds replace the surveyed layout")
    srv.add_argument("--mqtt", metavar="mqtt[s]://[USER@]HOST[:PORT]/PREFIX",
                     help="publish fixes, anchors, status and stats on this broker")
    srv.add_argument("--qos", type=int, choices=(0, 1),
                     help="QoS of the fixes and raw packets (default %d)" % d("qos"))
    srv.add_argument("--mqtt-password-file", metavar="FILE",
                     help="the broker password (else VK_RTLS_MQTT_PASSWORD)")
    srv.add_argument("--mqtt-ca", metavar="FILE.pem",
                     help="CA certificates that verify an mqtts:// broker (default: the "
                          "system's)")
    srv.add_argument("--mqtt-buffer", type=_positive_int, metavar="N",
                     help="messages kept while the broker is away; beyond, the oldest are "
                          "dropped and counted (default %d)" % d("mqtt_buffer"))
    srv.add_argument("--mqtt-flush-timeout", type=_positive_float, metavar="SECONDS",
                     help="at the end, how long the messages still waiting may take to go "
                          "out before `offline` (default %g)" % d("mqtt_flush_timeout"))
    srv.add_argument("--no-retain-last", action="store_true", default=None,
                     help="publish the positions not retained (by default each tag's last "
                          "position stays on the broker for consumers that start later)")
    srv.add_argument("--mqtt-raw", action="store_true", default=None,
                     help="also republish the framed packets on PREFIX/raw/<source>")
    srv.add_argument("--mqtt-raw-shards", type=_positive_int, metavar="N",
                     help="with --mqtt-raw: publish them instead on the topics of N "
                          "shards, PREFIX/shard/K/N/<source> (each tag's frames to the "
                          "shard that tracks it, the other packets to every shard)")
    srv.add_argument("--mqtt-raw-batch", type=_non_negative_float, metavar="MS",
                     help="with --mqtt-raw: one message per topic for the packets of MS "
                          "milliseconds (0: of one read; default %g)" % d("mqtt_raw_batch"))
    srv.add_argument("--mqtt-batch", type=_non_negative_float, metavar="MS",
                     help="also publish PREFIX/fixes: a JSON array of the fixes of MS "
                          "milliseconds (0: of one read), one message")
    srv.add_argument("--mqtt-batch-only", action="store_true", default=None,
                     help="with --mqtt-batch: publish the batches only, not one message "
                          "per fix")
    srv.add_argument("--mqtt-process", action="store_true", default=None,
                     help="publish from a process of its own, beside the tracking's: for "
                          "one message per fix at thousands of fixes a second")
    srv.add_argument("--mqtt-discovery", action="store_true", default=None,
                     help="announce each tag of the site file to Home Assistant (MQTT "
                          "discovery): a device tracker whose state is the tag's zone, and "
                          "a sensor of its quality; a tag removed from the file is removed "
                          "at the next start")
    srv.add_argument("--mqtt-discovery-prefix", metavar="PREFIX",
                     help="Home Assistant's discovery prefix (default homeassistant)")
    srv.add_argument("--raw-only", action="store_true", default=None,
                     help="with --mqtt-raw: only relay the packets, track nothing (the front "
                          "of serve --shard processes); a gateway's connection is read at "
                          "most every half --mqtt-raw-batch")
    srv.add_argument("--shard", metavar="K/N",
                     help="track only the tags whose address modulo N is K-1")
    srv.add_argument("--csv", metavar="FILE.csv", help="also write the fixes as CSV")
    srv.add_argument("--no-json", action="store_true", default=None,
                     help="no JSON lines on stdout")
    srv.add_argument("--speed", metavar="realtime|max|X",
                     help="pace of file: sources on the gateway's clock (default %s)"
                     % d("speed"))
    srv.add_argument("--stats-interval", type=_positive_float, metavar="SECONDS",
                     help="how often the counts go to PREFIX/stats (default %g)"
                     % d("stats_interval"))
    srv.add_argument("--tag-timeout", type=_positive_float, metavar="SECONDS",
                     help="a tag with no fix for this long is lost, until its next fix; "
                          "a site file's tag may have its own (default %g)"
                          % d("tag_timeout"))
    srv.add_argument("--max-tags", type=_positive_int, metavar="N",
                     help="tags whose liveness is watched; past that a new tag takes the "
                          "place of the one lost the longest ago, and with none lost it is "
                          "not watched until a place is free (default %d)" % d("max_tags"))
    srv.add_argument("--idle-timeout", type=_positive_float, metavar="SECONDS",
                     help="close a listen:// connection that sends nothing for this long "
                          "(default %g)" % d("idle_timeout"))
    srv.add_argument("--no-fcs-check", action="store_true", default=None,
                     help="accept packets whose frame check sequence does not match")
    srv.add_argument("--http", metavar="[HOST]:PORT",
                     help="serve the live map at http://HOST:PORT/ and its feed at /ws "
                          "(a missing HOST is 127.0.0.1)")
    srv.add_argument("--http-host", action="append", metavar="NAME",
                     help="a host name the map is reached by, besides its addresses and "
                          "localhost (repeatable): requests for any other name are refused")
    srv.add_argument("--http-token-file", metavar="FILE",
                     help="lines of 'read TOKEN' or 'admin TOKEN': every request but "
                          "/healthz needs Authorization: Bearer TOKEN, and changing zones "
                          "an admin token (the file must not be readable by others)")
    srv.add_argument("--http-open", action="store_true", default=None,
                     help="serve beyond loopback without tokens: the map is meant to be open")
    srv.add_argument("--http-cert", metavar="FILE.pem",
                     help="serve HTTPS and WSS with this certificate (chain), in PEM")
    srv.add_argument("--http-key", metavar="FILE.pem", help="the key of --http-cert, in PEM")
    srv.add_argument("--zones", metavar="FILE.json",
                     help="named polygons in metres (a scene file may carry them), instead "
                          "of the site file's: enter and exit events in the JSON lines, on "
                          "MQTT and on the map")
    srv.add_argument("--save-zones", action="store_true", default=None,
                     help="write the zones that the REST API changes into the zones file "
                          "of --zones (atomically, keeping its other keys), so they are "
                          "there at the next start; without it a change lasts until serve "
                          "stops")
    srv.add_argument("--floorplan", metavar="FILE.png", help="a floor plan under the map")
    srv.add_argument("--floorplan-extent", metavar="X0,Y0,X1,Y1",
                     help="where the floor plan lies: its lower left and upper right "
                          "corners in metres")
    srv.add_argument("--record", metavar="DIR",
                     help="also write the gateway bytes into capture files in DIR, a new "
                          "one each hour (vk-rtls track and serve file: read them)")
    srv.add_argument("--record-keep", type=_positive_float, metavar="DAYS",
                     help="with --record: remove the capture files older than DAYS")
    srv.add_argument("--store", metavar="URL",
                     help="keep every fix, zone event and anchor layout in this history "
                          "store: sqlite:PATH or postgresql://USER@HOST[:PORT]/DB, the "
                          "password from VK_RTLS_PG_PASSWORD or PGPASSFILE (see vk-rtls "
                          "history)")
    loud = srv.add_mutually_exclusive_group()
    loud.add_argument("-v", "--verbose", action="store_true", help="debug lines too")
    loud.add_argument("-q", "--quiet", action="store_true", help="warnings and errors only")
    add_tracking_arguments(srv)
    srv.set_defaults(run=cmd_serve)

    site = commands.add_parser(
        "site", help="check a site file",
        description="vk-rtls site check FILE.toml reads a site file as serve --site does "
                    "and reports every fault in it, one line each with its key path "
                    "(exit status 2), or what the site holds (exit status 0).")
    site_commands = site.add_subparsers(dest="site_command", metavar="ACTION",
                                        parser_class=Parser)
    check = site_commands.add_parser("check", help="report every fault of a site file")
    check.add_argument("file", metavar="FILE.toml", help="the site file")
    check.set_defaults(run=cmd_site_check)
    site.set_defaults(run=lambda args: site.error("give an action: check"))
    from . import history
    history.add_parser(commands)
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 2
    try:
        return args.run(args)
    except InputError as exc:
        # a configuration's faults are one line each
        for line in str(exc).splitlines():
            sys.stderr.write("%s %s: error: %s\n" % (PROG, args.command, line))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("%s %s: interrupted\n" % (PROG, args.command))
        return 130
    except BrokenPipeError:
        # The reader of our stdout went away (e.g. "| head"): nothing more to say.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except Exception as exc:             # an error of ours: still one line, no traceback
        sys.stderr.write("%s %s: internal error: %s: %s\n"
                         % (PROG, args.command, type(exc).__name__, exc))
        return 1
