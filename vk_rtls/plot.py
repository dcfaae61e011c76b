"""The picture of a run: anchors (true and surveyed), the true paths and the fixes; and
the plan of a site as the live map draws it (draw_plan), under the history's plots.

matplotlib is optional (pip install "vk-rtls-core[plot]"); it is imported only
here and only when a plot is asked for, with the Agg backend, so no display is
needed.
"""

import colorsys
import io

from . import wire
from .errors import InputError


def require_matplotlib():
    """Import matplotlib for drawing to a file, or explain in one line how to get it."""
    try:
        import matplotlib
    except ImportError:
        raise InputError('--plot needs matplotlib: pip install "vk-rtls-core[plot]" '
                         '(or pip install matplotlib)')
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    return pyplot


ZOOM_M = 1.0        # the side of the zoom's square, at least (metres)
ERROR_COLOURS = "plasma"


def draw(path, title, anchors, fixes, true_anchors=(), true_paths=(), truths=None):
    """Write a PNG.  anchors and true_anchors are [(addr, x, y)], fixes [(x, y)] and each
    true path a list of (x, y), all in metres in one frame.  truths, one per fix, is
    where its tag truly was (or None): the fixes are then coloured by their error, and
    a zoom beside the map shows the worst, where centimetres can be seen."""
    pyplot = require_matplotlib()
    errors = fix_errors(fixes, truths) if truths else None
    if errors and any(e is not None for e in errors):
        figure = pyplot.figure(figsize=(11, 6.5), dpi=110)
        grid = figure.add_gridspec(2, 2, width_ratios=[3, 1], height_ratios=[1, 1.3],
                                   left=0.06, right=0.98, bottom=0.08, top=0.93,
                                   wspace=0.12, hspace=0.1)
        axes = figure.add_subplot(grid[:, 0])
        dots = draw_fixes_by_error(axes, fixes, errors, zorder=4)
        zoom = figure.add_subplot(grid[1, 1])
        draw_zoom(axes, zoom, fixes, errors, truths, true_paths)
        bar = figure.colorbar(dots, ax=zoom, orientation="horizontal", fraction=0.05,
                              pad=0.1)
        bar.set_label("fix error (m)", fontsize=8)
        bar.ax.tick_params(labelsize=7)
        legend = figure.add_subplot(grid[0, 1])
        legend.axis("off")
    else:
        figure, axes = pyplot.subplots(figsize=(9, 6.5), dpi=110)
        legend = None
        if fixes:
            axes.plot([p[0] for p in fixes], [p[1] for p in fixes], ".", color="tab:blue",
                      ms=3, alpha=0.6, label="fixes (%d)" % len(fixes), zorder=2)
    draw_site(axes, anchors, true_anchors, true_paths)
    axes.set_title(title, fontsize=10)
    if legend is None:
        axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
        figure.tight_layout()
    else:
        legend.legend(*axes.get_legend_handles_labels(), loc="upper left", fontsize=8,
                      frameon=False)
    save(figure, path)


def draw_site(axes, anchors, true_anchors, true_paths):
    """The true paths, the anchors (surveyed, and true where known), the grid in metres."""
    for k, points in enumerate(true_paths):
        axes.plot([p[0] for p in points], [p[1] for p in points], "-", color="black", lw=0.8,
                  alpha=0.8, label="true path" if k == 0 else None, zorder=3)
    if true_anchors:
        axes.plot([a[1] for a in true_anchors], [a[2] for a in true_anchors], "^", ms=11,
                  mfc="none", mec="tab:green", mew=1.8, label="anchors (true)", zorder=3)
    axes.plot([a[1] for a in anchors], [a[2] for a in anchors], "x", ms=8, color="tab:red",
              mew=1.8, label="anchors (surveyed)" if true_anchors else "anchors", zorder=4)
    for addr, x, y in anchors:
        axes.annotate(wire.format_addr(addr), (x, y), textcoords="offset points", xytext=(6, 6),
                      fontsize=7, color="tab:red")
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.grid(True, lw=0.4, color="0.85")


# The live map's colours (vk_rtls/live/page/app.js), so a plot reads as the map does.
MAP_GRID = "#e6e6e6"
MAP_ANCHOR = "#37474f"
MAP_ZONE = "#3f51b5"
MAP_ZONE_FILL = (63 / 255.0, 81 / 255.0, 181 / 255.0, 0.10)
MAP_FLOORPLAN_ALPHA = 0.8
MARGIN_M = 1.0


def tag_colour(tag):
    """The colour the map gives a tag (hue by its address): an (r, g, b)."""
    return colorsys.hls_to_rgb((tag * 137.508) % 360 / 360.0, 0.42, 0.70)


def draw_plan(axes, anchors, zones=None, floorplan=None, points=()):
    """The site as the map draws it: the floor plan (floorplan: (PNG bytes, [X0, Y0, X1,
    Y1]) or None) under the grid, the zones (a zones.Zones or None) outlined and named,
    the anchors [(addr, x, y)] as labelled triangles; the view holds all of it and the
    points [(x, y)] drawn on it."""
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    if floorplan is not None:
        x0, y0, x1, y1 = floorplan[1]
        image = require_matplotlib().imread(io.BytesIO(floorplan[0]), format="png")
        axes.imshow(image, extent=(x0, x1, y0, y1), origin="upper", alpha=MAP_FLOORPLAN_ALPHA,
                    zorder=0)
        xs += [x0, x1]
        ys += [y0, y1]
    from matplotlib import patheffects
    from matplotlib.patches import Polygon
    halo = [patheffects.withStroke(linewidth=3, foreground="white")]   # a name over cells
    for zone in (zones.zones if zones is not None else ()):
        axes.add_patch(Polygon(zone.points, closed=True, facecolor=MAP_ZONE_FILL,
                               edgecolor=MAP_ZONE, lw=1.5, zorder=2))
        cx = sum(p[0] for p in zone.points) / len(zone.points)
        cy = sum(p[1] for p in zone.points) / len(zone.points)
        axes.text(cx, cy, zone.name, color=MAP_ZONE, fontsize=10, fontweight="bold",
                  ha="center", va="center", path_effects=halo, zorder=5)
        xs += [p[0] for p in zone.points]
        ys += [p[1] for p in zone.points]
    axes.plot([a[1] for a in anchors], [a[2] for a in anchors], "^", ms=9, color=MAP_ANCHOR,
              label="anchors", zorder=6)
    for addr, x, y in anchors:
        axes.annotate(wire.format_addr(addr), (x, y), textcoords="offset points",
                      xytext=(7, -3), fontsize=7, color=MAP_ANCHOR, zorder=6)
    xs += [a[1] for a in anchors]
    ys += [a[2] for a in anchors]
    if xs:
        axes.set_xlim(min(xs) - MARGIN_M, max(xs) + MARGIN_M)
        axes.set_ylim(min(ys) - MARGIN_M, max(ys) + MARGIN_M)
    axes.set_aspect("equal", adjustable="box")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.grid(True, lw=0.6, color=MAP_GRID, zorder=0.5)
    axes.set_axisbelow(True)


def save(figure, path):
    """Write the figure, closed after; InputError of one line where it cannot be."""
    pyplot = require_matplotlib()
    try:
        figure.savefig(path)
    except (OSError, ValueError) as exc:
        raise InputError("cannot write plot %s: %s" % (path, getattr(exc, "strerror", None)
                                                         or exc))
    finally:
        pyplot.close(figure)


def fix_errors(fixes, truths):
    """Each fix's distance from its truth (None where it has none)."""
    return [None if t is None else ((f[0] - t[0]) ** 2 + (f[1] - t[1]) ** 2) ** 0.5
            for f, t in zip(fixes, truths)]


def draw_fixes_by_error(axes, fixes, errors, **style):
    """The fixes that have a truth, coloured by their error from 0 to the largest (drawn
    last, on top)."""
    known = sorted((e, f) for f, e in zip(fixes, errors) if e is not None)
    return axes.scatter([f[0] for _, f in known], [f[1] for _, f in known],
                        c=[e for e, _ in known], cmap=ERROR_COLOURS, vmin=0.0,
                        vmax=max(known[-1][0], 1e-9), s=7, lw=0,
                        label="fixes (%d), coloured by error" % len(known), **style)


def draw_zoom(axes, zoom, fixes, errors, truths, true_paths):
    """On zoom, the worst fix: a square of ZOOM_M (or four times its error) with the true
    path, the fixes in it and a line from each to where its tag was; on axes, the square."""
    worst = max((e, k) for k, e in enumerate(errors) if e is not None)[1]
    cx, cy = truths[worst]
    half = max(ZOOM_M, 4.0 * errors[worst]) / 2.0
    for points in true_paths:
        zoom.plot([p[0] for p in points], [p[1] for p in points], "-", color="black", lw=0.8,
                  alpha=0.8)
    for f, t in zip(fixes, truths):
        if t is not None and abs(t[0] - cx) <= half and abs(t[1] - cy) <= half:
            zoom.plot([f[0], t[0]], [f[1], t[1]], "-", color="0.55", lw=0.7)
    draw_fixes_by_error(zoom, fixes, errors, zorder=3)
    zoom.set_xlim(cx - half, cx + half)
    zoom.set_ylim(cy - half, cy + half)
    zoom.set_aspect("equal")
    zoom.tick_params(labelsize=7)
    zoom.grid(True, lw=0.4, color="0.85")
    zoom.set_title("the square on the map: the worst fix, %.0f cm off\n(grey: each fix to "
                   "where its tag was)" % (errors[worst] * 100), fontsize=8)
    axes.indicate_inset((cx - half, cy - half, 2 * half, 2 * half), edgecolor="0.2",
                        alpha=0.9)
