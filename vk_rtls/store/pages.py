"""A store's history in pages of bounded size, in time order: what the HTTP API and
`vk-rtls history replay` read a range through.

    fixes, next_t = fixes_page(backend, tags, t0, t1, limit)
    events, next_t = events_page(backend, t0, t1, limit)
    span = stored_span(backend, tags)   (first, last) fix times of the tags, or None

The rules they keep:

- A page is every row with t0 <= time < next_t (next_t None: every row up to t1), so
  the next page starts at next_t and no row is read twice or missed.  A page holds
  at most `limit` rows, but when more than limit rows share the first instant: an
  instant is never cut in two (then the rows of that instant beyond what one read of
  each tag brings are skipped; one tag has one fix an instant in practice).
- No read is unbounded: the fixes are read a tag at a time, through its (tag, time)
  key, at most m of each tag per round (m about limit / tags); everything before the
  earliest last row of a tag that filled its m is known complete.  A round that
  leaves less than half a page known reads again with m four times as large.
- The fixes come in time order, a tag's before another's at one instant by address.
"""

import math

MIN_PER_TAG = 2          # rows of each tag a round: two make the first known complete
MAX_ROUNDS = 6


def _after(t):
    """The next float after t (math.nextafter, from CPython 3.9 on)."""
    return t + max(abs(t) * 2.0 ** -52, 5e-324)


def _cut(rows, limit, end):
    """(rows, next_t) of time-ordered rows known complete before end (None: up to the
    range's end): the first limit of them, cut where an instant begins."""
    if len(rows) <= limit:
        return rows, end
    cut = rows[limit].time
    if cut == rows[0].time:              # more than limit rows at the first instant
        later = [r.time for r in rows if r.time > cut]
        cut = later[0] if later else _after(cut)
    return [r for r in rows if r.time < cut], cut


def fixes_page(backend, tags, t0, t1, limit):
    """(StoredFix of the tags with t0 <= time < next_t, in time order, next_t or None
    at the end of the range)."""
    per_tag = max(MIN_PER_TAG, limit // max(1, len(tags)) + 1)
    for round_number in range(MAX_ROUNDS):
        runs = [backend.fixes(tag, t0, t1, per_tag) for tag in tags]
        full = [run[-1].time for run in runs if len(run) >= per_tag]
        end = min(full) if full else None
        known = [s for run in runs for s in run if end is None or s.time < end]
        if end is None or len(known) * 2 >= limit or round_number == MAX_ROUNDS - 1:
            break
        per_tag *= 4
    known.sort(key=lambda s: (s.time, s.fix.tag))
    if not known and end is not None:    # one tag's per_tag rows all at one instant
        known = [s for run in runs for s in run if s.time == end]
        end = _after(end)
    return _cut(known, limit, end)


def events_page(backend, t0, t1, limit):
    """(StoredEvent with t0 <= time < next_t, in time order, next_t or None at the end
    of the range)."""
    events = backend.zone_events(t0, t1, limit + 1)
    return _cut(events, limit, events[-1].time if len(events) > limit else None)


def stored_span(backend, tags):
    """(the first fix's time, the last's) of the tags, or None before any fix."""
    first = [run[0].time for run in (backend.fixes(tag, -math.inf, math.inf, 1)
                                     for tag in tags) if run]
    wanted = set(tags)
    last = [s.time for s in backend.last_fixes(math.inf) if s.fix.tag in wanted]
    if not first or not last:
        return None
    return min(first), max(last)
