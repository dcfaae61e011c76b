"""Timing shared by the benchmark scripts."""

import math


def best_times(timers, number, repeat):
    """Best time per call of each timeit.Timer.  The timers take turns, one timing each per
    round, so that a slow spell of the machine falls on all of them alike instead of on
    whichever was running."""
    best = [math.inf] * len(timers)
    for _ in range(repeat):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(number) / number)
    return best


def number_for(timers, seconds):
    """Calls per timing so that a timing of the slowest timer lasts about `seconds`."""
    slowest = max(t.timeit(10) / 10 for t in timers)
    return max(1, int(seconds / slowest))
