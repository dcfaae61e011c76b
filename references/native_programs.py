"""Builds the C++ programs that stand beside the modules (the cores' test drivers and timing
programs, and the test-only native module) with the modules' own flags, which
sources/build_flags.py holds for every build."""

import os
import runpy
import shlex
import subprocess
import sysconfig

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES_DIR = os.path.join(REPO_DIR, "sources")
FLAGS = runpy.run_path(os.path.join(SOURCES_DIR, "build_flags.py"))


def build(sources, target, extra=(), portable_build=None):
    """Compiles the C++ `sources` into `target` with the modules' flags (and the sanitizers
    of VK_SANITIZE, as the module build takes them), `extra` after them; a portable build
    when `portable_build` says so (by default as the module build decides it).  Returns the
    compiler's CompletedProcess (its output in .stdout)."""
    compiler = shlex.split(sysconfig.get_config_var("CXX") or "c++")
    command = (compiler + FLAGS["compile_flags"](portable_build) + ["-I", SOURCES_DIR] + list(extra) +
               list(sources) + ["-o", target] + FLAGS["link_flags"]())
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)


def build_program(source, target):
    """A test driver or timing program: warnings are errors."""
    return build([source], target, ["-Werror"])


def build_extension(source, target, portable_build=None):
    """A native module for the interpreter that runs this code."""
    return build([source], target, ["-shared", "-fPIC", "-I", sysconfig.get_paths()["include"]],
                 portable_build)

