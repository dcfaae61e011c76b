"""The compiler and linker flags of every C++ build of this project: the three modules
(setup.py), the cores' test drivers and timing programs, and the test-only native module.
Every build reads them from here, so none can drift from the others.

Every symbol is hidden: a module exports its PyInit_ function alone (VK_MODULE_INIT of
glue/module.hpp marks it), as a test of the built modules checks.

Float arithmetic must be reproducible to the last bit, so the code is always compiled with
-ffp-contract=off (no fused multiply-add) and never with fast-math.

A portable build (VK_RTLS_PORTABLE=1) compiles the modules on the public, documented C API
alone: the speed shortcuts that read or write interpreter internals (a dictionary's version
tag or watchers, a type slot written after the type is made) give way to their generic
twins, which behave the same, only slower.  It is the default on a CPython newer than
NEWEST_TESTED, the newest the project is tested on; VK_RTLS_PORTABLE=0 refuses it there.

Sanitizer builds add SANITIZE_COMPILE and SANITIZE_LINK, with the list of sanitizers given
in the environment variable VK_SANITIZE (for example "address,undefined").
"""

import os
import sys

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
    # Each module stands alone: it exports its PyInit_ function and nothing else, so that
    # two modules (of different releases, say) loaded in one process never bind each
    # other's glue.  The glue's inline functions and variables would otherwise be weak or
    # GNU unique symbols, which the dynamic loader makes one object across the process.
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    "-fno-gnu-unique",
    "-Wall",
    "-Wextra",
    "-Wno-missing-field-initializers",
]

# The newest CPython the test suite runs on (tools/matrix.sh); newer ones build portable.
NEWEST_TESTED = (3, 13)

# What a portable build adds: glue/python.hpp reads it.
PORTABLE_COMPILE = ["-DVK_PORTABLE=1"]

# Each module links against the Python runtime (and libc and libm) only: a library none of
# its symbols come from is not recorded.
LINK = ["-Wl,--as-needed"]


def portable(environ=None, version=None):
    """True for a portable build: as VK_RTLS_PORTABLE says ("1" or "0"), and without it on
    a CPython newer than NEWEST_TESTED."""
    environ = os.environ if environ is None else environ
    version = sys.version_info[:2] if version is None else tuple(version[:2])
    setting = environ.get("VK_RTLS_PORTABLE", "").strip()
    if setting in ("0", "1"):
        return setting == "1"
    if setting:
        raise ValueError("VK_RTLS_PORTABLE is 1 (the portable build) or 0 (not), not %r" % setting)
    return version > NEWEST_TESTED


def sanitizers():
    """The sanitizers asked for in VK_SANITIZE, as given to -fsanitize ("" for none)."""
    return os.environ.get("VK_SANITIZE", "").strip()


def sanitize_compile(sanitize):
    return ["-fsanitize=" + sanitize, "-fno-omit-frame-pointer", "-fno-sanitize-recover=all",
            "-g", "-O1"]


def sanitize_link(sanitize):
    return ["-fsanitize=" + sanitize]


def compile_flags(portable_build=None):
    """COMPILE, with PORTABLE_COMPILE for a portable build (by default as portable() says)
    and the sanitizer flags when VK_SANITIZE asks for them."""
    if portable_build is None:
        portable_build = portable()
    sanitize = sanitizers()
    return (COMPILE + (PORTABLE_COMPILE if portable_build else []) +
            (sanitize_compile(sanitize) if sanitize else []))


def link_flags():
    sanitize = sanitizers()
    return LINK + (sanitize_link(sanitize) if sanitize else [])
