"""The built modules link against the Python runtime, libc and libm only (and, in a sanitizer
build, the sanitizers' runtimes): no C++ runtime."""

import os
import re
import shutil
import subprocess

import pytest

import vk_autopos
import vk_engine
import vk_packets

ALLOWED = re.compile(r"^(libc|libm|libpython3\.\d+m?|libasan|libubsan)\.so(\.\d+)*$")


def needed_libraries(path):
    readelf = shutil.which("readelf")
    if readelf is None:
        if os.environ.get("CI"):
            pytest.fail("readelf (binutils) is needed to read the modules' dependencies")
        pytest.skip("needs readelf (binutils)")
    output = subprocess.run([readelf, "-d", path], stdout=subprocess.PIPE, check=True,
                            universal_newlines=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", output)


@pytest.mark.parametrize("module", [vk_packets, vk_engine, vk_autopos],
                         ids=lambda m: m.__name__)
def test_modules_need_no_library_beyond_the_runtime(module):
    needed = needed_libraries(module.__file__)
    assert [name for name in needed if not ALLOWED.match(name)] == []
