"""How the long runs (`serve`, `track`) set up Python's cycle collector.

Every packet makes short-lived containers (the tracker's tuples, paho's message records,
its dicts and conditions) that reference counting frees: the collector's default of a
young pass every 700 of them, and a full pass every 100 young ones, costs time (and
millisecond pauses under load) without freeing more, and each full pass walks every fix
that a run keeps.  Rarer passes keep the same bound on what cycles may wait: a young pass
per YOUNG_OBJECTS objects made.
"""

import gc

YOUNG_OBJECTS = 20000          # container objects made between two young passes
OLDER_PASSES = 20              # passes of one generation before one of the next


def settle():
    """Freeze what exists now (modules, the tracker's tables), which lives as long as the
    process, so that no collection walks it again (CPython 3.7 and later); then make the
    passes rarer."""
    if hasattr(gc, "freeze"):
        gc.collect()
        gc.freeze()
    gc.set_threshold(YOUNG_OBJECTS, OLDER_PASSES, OLDER_PASSES)
