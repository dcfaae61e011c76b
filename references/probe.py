"""Decode a batch of inputs with one implementation of vk_packets and report the outcomes.

The assertion checks of the decoders only run while the interpreter's optimisation flag is
zero, so the test suite runs this script as ``python -O probe.py`` to see the other side.
It can also be imported, so the same outcome format serves in-process comparisons.

Request (JSON on stdin):
    {"module": "native" | "pure", "path": [directories to put first on sys.path],
     "cases": [{"layer": "Header", "hex": "40564b40...", "kind": "bytes" | "bytearray"}]}
The layer "VKDWPacket" is built as VKDWPacket(None, data).

Reply (JSON on stdout):
    {"optimize": sys.flags.optimize, "outcomes": [outcome, ...]}
where an outcome is {"attrs": {...}} for a decoded object, or
{"error": "IndexError", "message": "...", "partial": {...}} with the attributes the
half-built instance had when the exception left its constructor.

No assert statements here: under -O they would vanish.
"""

import importlib
import json
import sys


def plain(value):
    """Turn a decoded value into JSON-friendly data, keeping the kind of byte string."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, bytearray):
        return {"bytearray": value.hex()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return {"class": type(value).__name__, "attrs": attrs_of(value)}
    return {"repr": repr(value)}


def attrs_of(obj):
    return {name: plain(value) for name, value in vars(obj).items()}


def to_input(case):
    data = bytes.fromhex(case["hex"])
    if case.get("kind", "bytes") == "bytearray":
        return bytearray(data)
    return data


def decode(module, layer, data):
    """Build one layer (or a whole packet) from data and describe what came out."""
    cls = getattr(module, layer)
    args = (None, data) if layer == "VKDWPacket" else (data,)
    obj = cls.__new__(cls)
    try:
        obj.__init__(*args)
    except Exception as exc:
        return {"error": type(exc).__name__, "message": str(exc), "partial": attrs_of(obj)}
    return {"attrs": attrs_of(obj)}


def load(name, path=()):
    for directory in reversed(list(path)):
        sys.path.insert(0, directory)
    return importlib.import_module("vk_packets" if name == "native" else "pure_vk_packets")


def run(request):
    module = load(request["module"], request.get("path", ()))
    outcomes = [decode(module, case["layer"], to_input(case)) for case in request["cases"]]
    return {"optimize": sys.flags.optimize, "outcomes": outcomes}


def main():
    request = json.load(sys.stdin)
    json.dump(run(request), sys.stdout)


if __name__ == "__main__":
    main()
