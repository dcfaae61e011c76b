"""The scene of the live benchmarks: many tags in the built-in hall at once."""

import json
import random

from vk_rtls import scene as scenes, wire


def crowd_scene(tags, seconds, rate=10.0, seed=1):
    """The built-in hall with `tags` tags, each walking a small loop of its own, ranged
    `rate` times a second; no outliers, so every packet makes a fix."""
    rng = random.Random(seed)
    obj = json.loads(json.dumps(scenes.DEFAULT_SCENE))
    obj["tags"] = []
    for i in range(tags):
        x, y = rng.uniform(3, 24), rng.uniform(3, 14)
        obj["tags"].append({"addr": wire.format_addr(0x2000 + i), "speed": rng.uniform(0.5, 1.5),
                            "path": [[x, y], [x + 3, y], [x + 3, y + 3], [x, y + 3]]})
    obj.update(rate_hz=float(rate), duration_s=float(seconds), seed=seed, outliers=0.0)
    return scenes.Scene(obj, "benchmark hall")
