"""The examples of the API reference (docs/*.md) run as shown.

Each page is one session: its ```pycon blocks run in order in one namespace, and every
output and exception must be the one the page shows.
"""

import builtins
import doctest
import glob
import os
import re

import pytest

from support import REPO_DIR

PAGES = sorted(glob.glob(os.path.join(REPO_DIR, "docs", "*.md")))
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.S | re.M)
MISSING = object()


@pytest.mark.parametrize("path", PAGES, ids=os.path.basename)
def test_page_examples_run_as_shown(path):
    with open(path, encoding="utf-8") as page:
        blocks = BLOCK.findall(page.read())
    assert blocks, "no examples in " + path
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, os.path.basename(path), path, 0)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    # The interactive display sets builtins._; the other tests expect the builtins untouched.
    underscore = vars(builtins).get("_", MISSING)
    try:
        runner.run(test, out=report.append)
    finally:
        if underscore is MISSING:
            vars(builtins).pop("_", None)
        else:
            builtins._ = underscore
    assert runner.failures == 0, "".join(report)
