"""The portable build: when it is chosen, and that it compiles on the public C API alone (the
glue poisons the interpreter internals the shortcuts use, so any use left is a compile error).
The whole suite runs on a portable build in CI (tools/matrix.sh --portable)."""

import glob
import os
import runpy

import pytest

import native_programs
from support import REPO_DIR

FLAGS = runpy.run_path(os.path.join(REPO_DIR, "sources", "build_flags.py"))
NEWEST = FLAGS["NEWEST_TESTED"]
NEWER = (NEWEST[0], NEWEST[1] + 1)


@pytest.mark.parametrize("setting, version, expected", [
    (None, (3, 6), False),
    (None, NEWEST, False),
    (None, NEWER, True),
    ("1", (3, 6), True),
    ("1", NEWEST, True),
    ("0", NEWER, False),
    (" 1 ", (3, 11), True),
])
def test_portable_build_is_chosen_by_the_variable_then_the_version(setting, version, expected):
    environ = {} if setting is None else {"VK_RTLS_PORTABLE": setting}
    assert FLAGS["portable"](environ, version) is expected


def test_an_unknown_setting_is_refused():
    with pytest.raises(ValueError, match="VK_RTLS_PORTABLE"):
        FLAGS["portable"]({"VK_RTLS_PORTABLE": "yes"}, NEWEST)


@pytest.mark.parametrize("source", sorted(glob.glob(os.path.join(REPO_DIR, "sources", "*.cpp"))),
                         ids=os.path.basename)
def test_each_module_compiles_portable(source, tmp_path):
    built = native_programs.build_extension(source, str(tmp_path / "module.so"), portable_build=True)
    assert built.returncode == 0, built.stdout
