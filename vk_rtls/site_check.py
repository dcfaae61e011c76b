"""`vk-rtls site check FILE.toml`: every fault of a site file, one line each with its key
path, on stderr (exit status 2); or what the site holds, on stdout (exit status 0)."""

import sys

from . import config as configs
from . import wire
from .errors import InputError


def run(path, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    try:
        config = configs.serve_config({}, path)
    except InputError as exc:
        lines = getattr(exc, "lines", None) or [str(exc)]
        err.write("".join(line + "\n" for line in lines))
        err.write("%s: %d fault%s\n" % (path, len(lines), "" if len(lines) == 1 else "s"))
        return 2
    out.write("\n".join(summary_lines(config)) + "\n")
    return 0


def summary_lines(config):
    out = ["%s: fine%s" % (config.site_path, " (%s)" % config.name if config.name else "")]
    out.append("  sources: %s" % ", ".join(config.sources))
    if config.anchors is not None:
        out.append("  anchors: %d from %s" % (len(config.anchors), config.anchors_file))
    else:
        out.append("  anchors: surveyed once every pair has %d ranges" % config.survey_rounds)
    if config.frame is not None:
        out.append("  site frame: %s fit on %s" % (
            "similarity" if config.frame.scale else "rigid",
            ", ".join(wire.format_addr(a) for a in config.frame.points)))
        if len(config.frame.points) == 2 and config.anchors is None:
            out.append("    two points: the surveyed anchors are placed to the %s of the line "
                       "from the first to the second%s" % (
                           config.frame.side or "left",
                           "" if config.frame.side else " (frame.side not given)"))
        if config.anchors is not None:
            placement = config.frame.place(config.anchors)
            out += ["    %s residual %.3f m%s" % (wire.format_addr(a), r,
                                                    "  (above frame.max_residual)"
                                                    if a in placement.far else "")
                    for a, r in placement.residuals.items()]
    if config.geo is not None:
        out.append("  geo-reference on %d points, residuals %s m" % (
            len(config.geo.points), ", ".join("%.3f" % r for r in config.geo.residuals)))
    out.append("  tags named: %d" % len(config.tags))
    if config.zones is not None:
        out.append("  zones: %s" % ", ".join(z.name for z in config.zones.zones))
    if config.mqtt:
        out.append("  mqtt: %s" % config.mqtt)
    if config.http_address is not None:
        out.append("  map: %s:%d%s" % (config.http_address + (
            ", with a floor plan" if config.floorplan_png else "",)))
    return out
