"""The live map's login in a real browser: with --http-token-file the page asks for a
token once, keeps it for the session and follows a zone changed over the REST API."""

import json
import urllib.request

import pytest

from live_support import wait_until
from map_support import READ_PAGE
from test_map_browser import browser  # noqa: F401  (the headless Chromium)
from test_rest_access import ADMIN, READ, guarded  # noqa: F401  (serve with tokens)

pytest.importorskip("websockets")

DOCK = {"name": "Dock", "polygon": [[18, 2], [22, 2], [22, 6], [18, 6]]}
PAGE_STATE = """
return {login: !document.getElementById('login').hidden,
        zones: state.zones.map(z => z.name),
        kept: sessionStorage.getItem('vk-rtls-token'),
        status: document.getElementById('status').className};
"""


def test_the_page_asks_for_the_token_once_and_follows_the_zones(guarded, browser):  # noqa: F811
    address = guarded[1]
    try:
        state = lambda: browser.execute_script(PAGE_STATE)           # noqa: E731
        browser.get("http://%s/" % address)
        wait_until(lambda: state()["login"], 10, "the login form")
        assert state()["status"] == "down"
        field = browser.find_element("id", "token")
        field.send_keys(READ)
        field.submit()
        wait_until(lambda: state()["status"] == "live", 10, "the feed, signed in")
        assert state() == {"login": False, "zones": ["Gate"], "kept": READ, "status": "live"}
        urllib.request.urlopen(urllib.request.Request(
            "http://%s/api/v1/zones/Dock" % address, data=json.dumps(DOCK).encode(),
            method="PUT", headers={"Authorization": "Bearer " + ADMIN}))
        wait_until(lambda: state()["zones"] == ["Gate", "Dock"], 10, "the new zone on the map")
        browser.refresh()                   # the same session: no second login
        wait_until(lambda: state()["status"] == "live", 10, "the feed after a reload")
        assert not state()["login"]
        assert "refused" not in browser.execute_script(READ_PAGE)["status_text"]
    finally:
        browser.execute_script("sessionStorage.clear()")
