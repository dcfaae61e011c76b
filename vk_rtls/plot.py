"""The picture of a run: anchors (true and surveyed), the true paths and the fixes.

matplotlib is optional (pip install "vk-rtls-core[plot]"); it is imported only
here and only when a plot is asked for, with the Agg backend, so no display is
needed.
"""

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


def draw(path, title, anchors, fixes, true_anchors=(), true_paths=()):
    """Write a PNG.  anchors and true_anchors are [(addr, x, y)], fixes [(x, y)] and each
    true path a list of (x, y), all in metres in one frame."""
    pyplot = require_matplotlib()
    figure, axes = pyplot.subplots(figsize=(9, 6.5), dpi=110)
    for k, points in enumerate(true_paths):
        axes.plot([p[0] for p in points], [p[1] for p in points], "-", color="black", lw=0.8,
                  alpha=0.8, label="true path" if k == 0 else None, zorder=3)
    if fixes:
        axes.plot([p[0] for p in fixes], [p[1] for p in fixes], ".", color="tab:blue", ms=3,
                  alpha=0.6,
                  label="fixes (%d)" % len(fixes), zorder=2)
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
    axes.set_title(title, fontsize=10)
    axes.grid(True, lw=0.4, color="0.85")
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    figure.tight_layout()
    try:
        figure.savefig(path)
    except (OSError, ValueError) as exc:
        raise InputError("cannot write plot %s: %s" % (path, getattr(exc, "strerror", None)
                                                         or exc))
    finally:
        pyplot.close(figure)
