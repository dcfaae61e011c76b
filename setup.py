"""Build of the three extension modules.

Every module is one C++17 translation unit under sources/ that includes the
shared glue header sources/vk_binding.hpp.  Adding a module is one line in
MODULES.

Float arithmetic must be reproducible to the last bit, so the code is always
compiled with -ffp-contract=off (no fused multiply-add) and never with
fast-math.

Sanitizer builds go through this same build: set VK_SANITIZE to the list
given to -fsanitize, for example

    VK_SANITIZE=address,undefined pip install .

and run the interpreter with the sanitizer runtime preloaded (see README).
"""

import os

from setuptools import Extension, setup

# (module name, source file)
MODULES = [
    ("vk_packets", "sources/vk_packets.cpp"),
    ("vk_engine", "sources/engine_levmar.cpp"),
    ("vk_autopos", "sources/engine_autopos.cpp"),
]

COMPILE_ARGS = [
    "-std=c++17",
    "-O2",
    "-ffp-contract=off",
    "-fno-fast-math",
    "-fno-exceptions",
    "-fno-rtti",
    # Every static of the modules is initialised with the interpreter lock held,
    # so the guards of function-local statics need no locking, which would be
    # the one use of the C++ runtime library.
    "-fno-threadsafe-statics",
    "-Wall",
    "-Wextra",
    "-Wno-missing-field-initializers",
]
# Each module links against the Python runtime (and libc and libm) only: a
# library none of its symbols come from is not recorded.
LINK_ARGS = ["-Wl,--as-needed"]

sanitize = os.environ.get("VK_SANITIZE", "").strip()
if sanitize:
    COMPILE_ARGS += ["-fsanitize=" + sanitize, "-fno-omit-frame-pointer",
                     "-fno-sanitize-recover=all", "-g", "-O1"]
    LINK_ARGS += ["-fsanitize=" + sanitize]
    # A build directory of its own: setuptools would otherwise find the ordinary build's
    # objects up to date and install them unsanitized.
    BUILD_OPTIONS = {"build": {"build_base": "build/sanitize-" + sanitize.replace(",", "-")}}
else:
    BUILD_OPTIONS = {}


def extension(name, source):
    return Extension(
        name,
        sources=[source],
        depends=["sources/vk_binding.hpp", "sources/autopos_core.hpp"],
        include_dirs=["sources"],
        language="c++",
        extra_compile_args=COMPILE_ARGS,
        extra_link_args=LINK_ARGS,
    )


setup(ext_modules=[extension(name, source) for name, source in MODULES], options=BUILD_OPTIONS)
