"""Build of the three extension modules.

Every module is one C++17 translation unit under sources/ (its bindings) that includes the
Python-free numerical cores of sources/cores/ and the glue of sources/glue/.  Adding a
module is one line in MODULES.  The compiler and linker flags are those of
sources/build_flags.py, which every other C++ build of the project reads too.

Sanitizer builds go through this same build: set VK_SANITIZE to the list given to
-fsanitize, for example

    VK_SANITIZE=address,undefined pip install .

and run the interpreter with the sanitizer runtime preloaded (see README).

A portable build, on the public C API alone, is asked for with VK_RTLS_PORTABLE=1 and is
the default on a CPython newer than the newest the project is tested on (see
sources/build_flags.py):

    VK_RTLS_PORTABLE=1 pip install .
"""

import glob
import os
import runpy

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
FLAGS = runpy.run_path(os.path.join(HERE, "sources", "build_flags.py"))

# (module name, source file)
MODULES = [
    ("vk_packets", "sources/vk_packets.cpp"),
    ("vk_engine", "sources/engine_levmar.cpp"),
    ("vk_autopos", "sources/engine_autopos.cpp"),
]

sanitize = FLAGS["sanitizers"]()
portable = FLAGS["portable"]()
# Each kind of build in a directory of its own: setuptools would otherwise find another
# kind's objects up to date and install them.
kind = (["portable"] if portable else []) + (["sanitize-" + sanitize.replace(",", "-")] if sanitize else [])
BUILD_OPTIONS = {"build": {"build_base": "build/" + "-".join(kind)}} if kind else {}


def extension(name, source):
    return Extension(
        name,
        sources=[source],
        depends=sorted(glob.glob("sources/glue/*.hpp") + glob.glob("sources/cores/*.hpp")) +
        ["sources/build_flags.py"],
        include_dirs=["sources"],
        language="c++",
        extra_compile_args=FLAGS["compile_flags"](portable),
        extra_link_args=FLAGS["link_flags"](),
    )


setup(ext_modules=[extension(name, source) for name, source in MODULES], options=BUILD_OPTIONS)
