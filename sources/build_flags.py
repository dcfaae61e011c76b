"""The compiler and linker flags of every C++ build of this project: the three modules
(setup.py), the cores' test drivers and timing programs, and the test-only native module.
Every build reads them from here, so none can drift from the others.

Float arithmetic must be reproducible to the last bit, so the code is always compiled with
-ffp-contract=off (no fused multiply-add) and never with fast-math.

Sanitizer builds add SANITIZE_COMPILE and SANITIZE_LINK, with the list of sanitizers given
in the environment variable VK_SANITIZE (for example "address,undefined").
"""

import os

COMPILE = [
    "-std=c++17",
    "-O2",
    "-ffp-contract=off",
    "-fno-fast-math",
    "-fno-exceptions",
    "-fno-rtti",
    # No static of the modules needs a guard (each is initialised from constants).  Should
    # one come to need it, it is initialised with the interpreter lock held, so its guard
    # needs no locking, which would otherwise be the one use of the C++ runtime library.
    "-fno-threadsafe-statics",
    "-Wall",
    "-Wextra",
    "-Wno-missing-field-initializers",
]

# Each module links against the Python runtime (and libc and libm) only: a library none of
# its symbols come from is not recorded.
LINK = ["-Wl,--as-needed"]


def sanitizers():
    """The sanitizers asked for in VK_SANITIZE, as given to -fsanitize ("" for none)."""
    return os.environ.get("VK_SANITIZE", "").strip()


def sanitize_compile(sanitize):
    return ["-fsanitize=" + sanitize, "-fno-omit-frame-pointer", "-fno-sanitize-recover=all",
            "-g", "-O1"]


def sanitize_link(sanitize):
    return ["-fsanitize=" + sanitize]


def compile_flags():
    """COMPILE, with the sanitizer flags when VK_SANITIZE asks for them."""
    sanitize = sanitizers()
    return COMPILE + (sanitize_compile(sanitize) if sanitize else [])


def link_flags():
    sanitize = sanitizers()
    return LINK + (sanitize_link(sanitize) if sanitize else [])
