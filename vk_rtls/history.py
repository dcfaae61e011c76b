"""`vk-rtls history STORE ...`: what the history store of `serve --store` holds.

    fixes --tag T --from TIME [--to TIME] [-o FILE.csv|.json|.geojson]
          the fixes of a time range (every tag without --tag): CSV in the layout
          of `vk-rtls track` and `serve --csv`, a JSON array of the fixes as serve
          writes them, or GeoJSON points in the anchors' frame (metres, not
          longitude and latitude)
    at TIME
          every tag's last fix at or before TIME, and how old it was then
    dwell [--zone Z] [--tag T] --from TIME [--to TIME]
          per tag and zone: the visits, the total and the longest time inside,
          from the zone events; a visit is cut to the range, and one still going
          on at its end counts up to that end
    heatmap [--tag T] --from TIME [--to TIME] --plot FILE.png [--cell 0.5] [PLAN]
          the share of the fixes in each square cell
    path --tag T --from TIME [--to TIME] --plot FILE.png [PLAN]
          one tag's path (a spaghetti diagram), in the tag's colour on the map
    replay --from TIME [--to TIME] --mqtt URL [--speed X]
          the fixes and zone events of a range published again on MQTT as serve
          published them, X times as fast as they came (vk_rtls.live.replay)

The plots draw the site as the live map does: the anchors of the layout in force at
--to, and with PLAN (--site FILE.toml, --zones FILE.json) the zones, outlined and
named, and the site file's floor plan.

TIME is ISO 8601 (2026-12-31T03:15:00Z, 2026-12-31 03:15, 2026-12-31; without a
zone it is the machine's local time) or relative to now (-1h, -30m, -2d, -90s,
now).  --to defaults to now.
"""

import calendar
import collections
import itertools
import json
import math
import re
import sys
import time

from . import scene as scenes, wire, zones
from .errors import InputError
from .store import open_backend

RELATIVE = re.compile(r"^-(\d+(?:\.\d*)?)([smhd])$")
UNIT_S = {"s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
ISO = re.compile(r"^(\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d)(\.\d+)?)?)?"
                 r"(Z|[+-]\d\d:?\d\d)?$")


def parse_time(text, now=None):
    """Unix seconds of a TIME (module docstring)."""
    now = time.time() if now is None else now
    text = text.strip()
    if text == "now":
        return now
    relative = RELATIVE.match(text)
    if relative:
        return now - float(relative.group(1)) * UNIT_S[relative.group(2)]
    m = ISO.match(text)
    if not m:
        raise InputError("time %r: expected ISO 8601 (2026-12-31T03:15:00Z) or -1h, -30m, "
                         "-2d, now" % text)
    year, month, day, hour, minute, second = (int(g or 0) for g in m.groups()[:6])
    fraction = float(m.group(7) or 0.0)
    fields = (year, month, day, hour, minute, second)
    try:
        zone = m.group(8)
        if zone is None:
            return time.mktime(fields + (0, 0, -1)) + fraction
        unix = calendar.timegm(fields + (0, 0, 0)) + fraction
    except (OverflowError, ValueError) as exc:
        raise InputError("time %r: %s" % (text, exc))
    if zone != "Z":
        sign = -1 if zone[0] == "-" else 1
        digits = zone[1:].replace(":", "")
        unix -= sign * (int(digits[:2]) * 3600 + int(digits[2:]) * 60)
    return unix


def utc_text(unix_s):
    """ISO 8601 UTC, to the millisecond."""
    from .live import clock
    return clock.iso_time(int(round(unix_s * 1e6)))


def duration_text(seconds):
    """h:mm:ss of a duration."""
    whole = int(round(seconds))
    return "%d:%02d:%02d" % (whole // 3600, whole // 60 % 60, whole % 60)


def open_store(text):
    return open_backend(text).open(create=False)


def time_range(args):
    now = time.time()
    t0 = parse_time(args.time_from, now)
    t1 = parse_time(args.to, now) if args.to else now
    if t1 <= t0:
        raise InputError("--to (%s) is not after --from (%s)" % (utc_text(t1), utc_text(t0)))
    return t0, t1


def tag_list(store, tag_text):
    if tag_text is None:
        return store.tags()
    return [scenes.parse_addr(tag_text, "--tag")]


# -- fixes

def cmd_fixes(args):
    t0, t1 = time_range(args)
    store = open_store(args.store)
    try:
        stored = []
        for tag in tag_list(store, args.tag):
            stored += store.fixes(tag, t0, t1)
    finally:
        store.close()
    stored.sort(key=lambda s: s.time)
    output = args.output or "-"
    text = fixes_text(stored, output)
    if output == "-":
        sys.stdout.write(text)
    else:
        try:
            with open(output, "w") as f:
                f.write(text)
        except OSError as exc:
            raise InputError("cannot write %s: %s" % (output, exc.strerror or exc))
        sys.stderr.write("wrote %d fixes to %s\n" % (len(stored), output))
    return 0


def fixes_text(stored, output):
    """The fixes as the file named output is written: by its suffix, CSV by default."""
    from .live import sinks
    if output.endswith(".json") or output.endswith(".geojson"):
        records = [sinks.fix_record(s.fix, s.source) for s in stored]
        if output.endswith(".geojson"):
            return json.dumps(geojson(records), indent=1) + "\n"
        return json.dumps(records, indent=1) + "\n"
    pieces = [sinks.CSV_HEADER]
    for source, run in itertools.groupby(stored, key=lambda s: s.source):
        pieces += sinks.csv_text([s.fix for s in run], source)
    return "".join(pieces)


def geojson(records):
    """Points in the anchors' frame, in metres: a FeatureCollection, one Feature per fix
    with its record as the properties (a fix without x or y is left out)."""
    return collections.OrderedDict([
        ("type", "FeatureCollection"),
        ("features", [collections.OrderedDict([
            ("type", "Feature"),
            ("geometry", {"type": "Point", "coordinates": [r["x_m"], r["y_m"]]}),
            ("properties", r)]) for r in records
            if r["x_m"] is not None and r["y_m"] is not None])])


# -- at

def cmd_at(args):
    at = parse_time(args.time)
    store = open_store(args.store)
    try:
        last = store.last_fixes(at)
    finally:
        store.close()
    sys.stdout.write("\n".join(at_lines(last, at)) + "\n")
    return 0


def at_lines(last, at):
    out = ["at %s: %d tags" % (utc_text(at), len(last)),
           "%-8s %9s %9s %11s  %s" % ("tag", "x_m", "y_m", "age", "source")]
    for s in last:
        out.append("%-8s %9.3f %9.3f %11s  %s" % (wire.format_addr(s.fix.tag), s.fix.x, s.fix.y,
                                                  age_text(at - s.time), s.source))
    return out


def age_text(seconds):
    return "%.1f s" % seconds if seconds < 60 else duration_text(seconds)


# -- dwell

Dwell = collections.namedtuple("Dwell", "zone tag visits total_s longest_s")


def visits(events, t0, t1, last_fix_time):
    """{(zone, tag): [seconds inside, one per visit]} of the StoredEvents (in time order,
    all those before t1), each visit cut to [t0, t1).  An enter while the tag is inside
    already (serve began again and forgot) ends the visit before it at the tag's last
    fix before the new enter: last_fix_time(tag, t) gives that time, or None."""
    entered = {}
    found = collections.defaultdict(list)

    def close(key, start, end):
        start, end = max(start, t0), min(end, t1)
        if end > start:
            found[key].append(end - start)
        elif end == start and start >= t0:
            found[key].append(0.0)

    for stored in events:
        e = stored.event
        key = (e.zone, e.tag)
        if e.kind == zones.ENTER:
            if key in entered:
                end = last_fix_time(e.tag, stored.time)
                start = entered[key]
                close(key, start, end if end is not None and end >= start else start)
            entered[key] = stored.time
        elif key in entered:
            close(key, entered.pop(key), stored.time)
    for key, start in entered.items():
        close(key, start, t1)
    return found


def dwell_table(found, zone=None, tag=None):
    rows = [Dwell(z, t, len(v), sum(v), max(v)) for (z, t), v in found.items()
            if (zone is None or z == zone) and (tag is None or t == tag)]
    rows.sort(key=lambda d: (d.zone, d.tag))
    return rows


def cmd_dwell(args):
    t0, t1 = time_range(args)
    tag = scenes.parse_addr(args.tag, "--tag") if args.tag else None
    store = open_store(args.store)
    try:
        def last_fix_time(tag, t):
            # the last fix strictly before t
            s = store.last_fix(tag, math.nextafter(t, -math.inf) if hasattr(math, "nextafter")
                               else t - 1e-6)
            return s.time if s is not None else None
        found = visits(store.zone_events(-math.inf, t1), t0, t1, last_fix_time)
    finally:
        store.close()
    rows = dwell_table(found, args.zone, tag)
    sys.stdout.write("\n".join(dwell_lines(rows, t0, t1)) + "\n")
    return 0


def dwell_lines(rows, t0, t1):
    out = ["dwell from %s to %s" % (utc_text(t0), utc_text(t1))]
    if not rows:
        return out + ["no visits"]
    width = max(4, max(len(d.zone) for d in rows))
    out.append("%-*s  %-6s  %6s  %10s  %10s" % (width, "zone", "tag", "visits", "total",
                                                 "longest"))
    for d in rows:
        out.append("%-*s  %-6s  %6d  %10s  %10s" % (width, d.zone, wire.format_addr(d.tag),
                                                     d.visits, duration_text(d.total_s),
                                                     duration_text(d.longest_s)))
    return out


# -- plots

def site_anchors(store, t):
    """[(addr, x, y)] of the layout in force at t (none before the first)."""
    layout = store.last_layout(t)
    if layout is None:
        return []
    return [(int(a["addr"], 16), a["x_m"], a["y_m"]) for a in layout["anchors"]]


def planar(stored):
    return [(s.fix.x, s.fix.y) for s in stored
            if math.isfinite(s.fix.x) and math.isfinite(s.fix.y)]


def occupancy(points, cell):
    """{(i, j): fixes} of the points in square cells of `cell` metres, (0, 0) at the
    origin's cell."""
    counts = collections.Counter((int(math.floor(x / cell)), int(math.floor(y / cell)))
                                 for x, y in points)
    return counts


Plan = collections.namedtuple("Plan", "anchors zones floorplan")
Plan.__doc__ = """What the plots draw under the fixes: the anchors [(addr, x, y)], the
zones (zones.Zones or None) and the floor plan ((PNG bytes, extent) or None)."""


def site_plan(args, anchors):
    """The Plan of the store's anchors and the zones and floor plan of --site, the zones
    of --zones over the site file's."""
    from . import config as configs
    from .live import web
    drawn, floorplan = None, None
    if args.site:
        plan = configs.site_plan(args.site)
        drawn = plan.zones
        if plan.floorplan:
            floorplan = (web.read_floorplan(plan.floorplan), plan.extent)
    if args.zones:
        drawn = zones.load_zones(args.zones)
    return Plan(anchors, drawn, floorplan)


def draw_heatmap(path, title, plan, counts, cell):
    from . import plot
    pyplot = plot.require_matplotlib()
    figure, axes = pyplot.subplots(figsize=(9, 6.5), dpi=110)
    corners = []
    if counts:
        i0 = min(i for i, _ in counts)
        j0 = min(j for _, j in counts)
        width = max(i for i, _ in counts) - i0 + 1
        height = max(j for _, j in counts) - j0 + 1
        grid = [[0] * width for _ in range(height)]
        for (i, j), n in counts.items():
            grid[j - j0][i - i0] = n
        total = float(sum(counts.values()))
        shares = [[100.0 * n / total if n else float("nan") for n in row] for row in grid]
        extent = (i0 * cell, (i0 + width) * cell, j0 * cell, (j0 + height) * cell)
        image = axes.imshow(shares, origin="lower", cmap="inferno_r", interpolation="nearest",
                            extent=extent, alpha=0.9, zorder=1)
        figure.colorbar(image, ax=axes, fraction=0.035, pad=0.02).set_label(
            "share of the fixes (%)")
        corners = [(extent[0], extent[2]), (extent[1], extent[3])]
    plot.draw_plan(axes, plan.anchors, plan.zones, plan.floorplan, corners)
    axes.set_title(title, fontsize=10)
    figure.tight_layout()
    plot.save(figure, path)


def draw_path(path, title, plan, tag, points):
    from . import plot
    pyplot = plot.require_matplotlib()
    figure, axes = pyplot.subplots(figsize=(9, 6.5), dpi=110)
    if points:
        axes.plot([p[0] for p in points], [p[1] for p in points], "-", color=plot.tag_colour(tag),
                  lw=1.0, alpha=0.75, label="path (%d fixes)" % len(points), zorder=3)
        axes.plot(*points[0], "o", color="tab:green", label="first fix", zorder=4)
        axes.plot(*points[-1], "s", color="black", label="last fix", zorder=4)
    plot.draw_plan(axes, plan.anchors, plan.zones, plan.floorplan, points)
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    axes.set_title(title, fontsize=10)
    figure.tight_layout()
    plot.save(figure, path)


def cmd_heatmap(args):
    from . import plot
    plot.require_matplotlib()
    t0, t1 = time_range(args)
    store = open_store(args.store)
    try:
        points = []
        for tag in tag_list(store, args.tag):
            points += planar(store.fixes(tag, t0, t1))
        anchors = site_anchors(store, t1)
    finally:
        store.close()
    plan = site_plan(args, anchors)
    title = "vk-rtls history: %d fixes from %s to %s, %g m cells" % (
        len(points), utc_text(t0), utc_text(t1), args.cell)
    draw_heatmap(args.plot, title, plan, occupancy(points, args.cell), args.cell)
    sys.stderr.write("wrote the heatmap of %d fixes to %s\n" % (len(points), args.plot))
    return 0


def cmd_path(args):
    from . import plot
    plot.require_matplotlib()
    t0, t1 = time_range(args)
    tag = scenes.parse_addr(args.tag, "--tag")
    store = open_store(args.store)
    try:
        points = planar(store.fixes(tag, t0, t1))
        anchors = site_anchors(store, t1)
    finally:
        store.close()
    plan = site_plan(args, anchors)
    title = "vk-rtls history: %s from %s to %s" % (wire.format_addr(tag), utc_text(t0),
                                                   utc_text(t1))
    draw_path(args.plot, title, plan, tag, points)
    sys.stderr.write("wrote the path of %d fixes to %s\n" % (len(points), args.plot))
    return 0


# -- the command line

def add_parser(commands):
    """`history` and its queries, on the subparsers of the vk-rtls command line."""
    from .cli import Parser
    hist = commands.add_parser(
        "history", help="query the history store of serve --store",
        description="Query the history store that vk-rtls serve --store writes.  TIME is "
                    "ISO 8601 (2026-12-31T03:15:00Z; without a zone, local time) or "
                    "relative to now (-1h, -30m, -2d, now); --to defaults to now.")
    hist.add_argument("store", metavar="STORE", help="sqlite:PATH (or PATH) or postgresql://USER@HOST[:PORT]/DB")
    queries = hist.add_subparsers(dest="query", metavar="QUERY", parser_class=Parser)
    queries.required = True
    fixes = queries.add_parser("fixes", help="the fixes of a time range")
    fixes.add_argument("--tag", metavar="ADDR", help="one tag (default every tag)")
    add_range(fixes)
    fixes.add_argument("-o", "--output", metavar="FILE.csv|.json|.geojson",
                       help="where to write them (default: CSV on stdout)")
    fixes.set_defaults(run=cmd_fixes)
    at = queries.add_parser("at", help="where every tag was at a time")
    allow_relative_times(at)
    at.add_argument("time", metavar="TIME")
    at.set_defaults(run=cmd_at)
    dwell = queries.add_parser("dwell", help="visits and time inside the zones")
    dwell.add_argument("--zone", metavar="NAME", help="one zone (default every zone)")
    dwell.add_argument("--tag", metavar="ADDR", help="one tag (default every tag)")
    add_range(dwell)
    dwell.set_defaults(run=cmd_dwell)
    heat = queries.add_parser("heatmap", help="where the tags were, as a density on the plan")
    heat.add_argument("--tag", metavar="ADDR", help="one tag (default every tag)")
    add_range(heat)
    heat.add_argument("--cell", type=cell_size, default=0.5, metavar="METRES",
                      help="side of a square cell (default 0.5)")
    heat.add_argument("--plot", required=True, metavar="FILE.png")
    add_plan(heat)
    heat.set_defaults(run=cmd_heatmap)
    walk = queries.add_parser("path", help="one tag's path on the plan")
    walk.add_argument("--tag", required=True, metavar="ADDR")
    add_range(walk)
    walk.add_argument("--plot", required=True, metavar="FILE.png")
    add_plan(walk)
    walk.set_defaults(run=cmd_path)
    add_replay_parser(queries)


def add_plan(parser):
    parser.add_argument("--site", metavar="FILE.toml",
                        help="draw the zones and the floor plan of this site file")
    parser.add_argument("--zones", metavar="FILE.json", help="draw these zones (over the "
                        "site file's)")


def cell_size(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        import argparse
        raise argparse.ArgumentTypeError("not a positive number of metres: %r" % text)
    return value


def allow_relative_times(parser):
    # A relative time (--from -1h) is a value, not an option: argparse takes an
    # argument that starts with "-" for a value only when it looks like a number.
    parser._negative_number_matcher = re.compile(r"^-\d")


def add_range(parser):
    allow_relative_times(parser)
    parser.add_argument("--from", dest="time_from", required=True, metavar="TIME")
    parser.add_argument("--to", metavar="TIME", help="(default now)")


# -- replay

def cmd_replay(args):
    from .live import endpoints, mqtt, replay
    t0, t1 = time_range(args)
    broker = endpoints.parse_mqtt(args.mqtt, wildcards=False)
    options = mqtt.Options(mqtt.read_password(args.mqtt_password_file), args.mqtt_ca, args.qos)
    open_store(args.store).close()           # a store that is none is one line, at once
    return replay.cmd_replay(args.store, t0, t1, args.speed, broker, options, args.quiet)


def add_replay_parser(queries):
    again = queries.add_parser("replay", help="publish a range again on MQTT, as serve did")
    add_range(again)
    again.add_argument("--mqtt", required=True, metavar="mqtt[s]://[USER@]HOST[:PORT]/PREFIX",
                       help="the broker and topic prefix, as serve's --mqtt")
    again.add_argument("--speed", type=speed_factor, default=1.0, metavar="X",
                       help="X times as fast as the fixes came, 0.001 to 1000 (default 1)")
    again.add_argument("--qos", type=int, choices=(0, 1), default=1,
                       help="QoS of the fixes (default 1)")
    again.add_argument("--mqtt-password-file", metavar="FILE",
                       help="the broker's password (else VK_RTLS_MQTT_PASSWORD)")
    again.add_argument("--mqtt-ca", metavar="FILE.pem",
                       help="CA certificates that verify an mqtts:// broker")
    again.add_argument("-q", "--quiet", action="store_true", help="warnings and errors only")
    again.set_defaults(run=cmd_replay)


def speed_factor(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.001 <= value <= 1000:
        import argparse
        raise argparse.ArgumentTypeError("not a speed from 0.001 to 1000: %r" % text)
    return value
