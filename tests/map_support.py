"""Helpers of the live map's tests: a client of its WebSocket feed, and the headless
Chromium of references/headless_browser.py.

In CI (CI=true) a missing browser fails the test; elsewhere it skips.  Selenium 4 needs
CPython 3.7, so on 3.6 the browser tests skip with that reason, in CI too.
"""

import os
import sys

import pytest

import headless_browser
import payloads


def require_browser():
    """Chromium and chromedriver, or a skip (a failure in CI)."""
    if sys.version_info < (3, 7):
        pytest.skip("Selenium 4, which drives the browser, needs CPython 3.7 or newer")
    missing = headless_browser.missing_parts()
    if missing:
        if os.environ.get("CI"):
            pytest.fail("the browser tests need %s (.ci/run installs Debian's chromium and "
                        "chromium-driver)" % ", ".join(missing))
        pytest.skip("no browser: %s missing (apt-get install chromium chromium-driver)"
                    % ", ".join(missing))


def start_browser():
    require_browser()
    return headless_browser.start_browser()


# The page's state as plain data, read in the page (one call instead of one per cell).
READ_PAGE = """
const rows = [...document.querySelectorAll('#tags tbody tr')].map(tr =>
    [...tr.children].map(td => td.textContent));
const events = [...document.querySelectorAll('#events li')].map(li =>
    [li.dataset.event, li.dataset.zone, li.dataset.tag]);
const status = document.getElementById('status');
return {rows: rows, events: events, status: status.className, status_text: status.textContent};
"""

# How much of the canvas is drawn on: the share of pixels that are not the white
# background, and the number of distinct colours (a sample of the pixels).
CANVAS_INK = """
const c = document.getElementById('map');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let ink = 0, colours = new Set();
for (let i = 0; i < d.length; i += 4 * 7) {
  if (d[i] < 250 || d[i + 1] < 250 || d[i + 2] < 250) ink++;
  colours.add((d[i] >> 3) << 10 | (d[i + 1] >> 3) << 5 | (d[i + 2] >> 3));
}
return {ink: ink / (d.length / 28), colours: colours.size};
"""


class FeedClient(object):
    """A WebSocket client of the map's feed, on a thread of its own: every message, parsed,
    in the order it came, each checked against its schema (payloads.check_feed) when the
    test looks at them.  origin: the Origin header to send (a browser's), or None."""

    def __init__(self, port, origin=None, timeout=20.0):
        import asyncio
        import threading
        self.url = "ws://127.0.0.1:%d/ws" % port
        self.origin = origin
        self.messages = []
        self._checked = payloads.Checked(payloads.check_feed)
        self.error = None
        self.connected = threading.Event()
        self.done = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._stop = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self.connected.wait(timeout) and self.error is None:
            raise AssertionError("the feed client did not connect to %s" % self.url)

    def _run(self):
        import asyncio
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._read())
        self._loop.close()

    async def _read(self):
        import asyncio
        import json
        import websockets
        self._stop = asyncio.Event()
        try:
            kwargs = {"origin": self.origin} if self.origin else {}
            async with websockets.connect(self.url, max_size=None, **kwargs) as ws:
                self.connected.set()
                stopping = asyncio.ensure_future(self._stop.wait())
                try:
                    while True:
                        receiving = asyncio.ensure_future(ws.recv())
                        await asyncio.wait([receiving, stopping],
                                           return_when=asyncio.FIRST_COMPLETED)
                        if not receiving.done():
                            receiving.cancel()
                            break
                        self.messages.append(json.loads(receiving.result()))
                finally:
                    stopping.cancel()
        except Exception as exc:          # the test looks at it
            self.error = exc
        finally:
            self.connected.set()
            self.done.set()

    def of_type(self, kind):
        return [m for m in self._checked(list(self.messages)) if m["type"] == kind]

    def fixes(self):
        return [f for m in self.of_type("fixes") for f in m["fixes"]]

    def close(self):
        if self._stop is not None and not self.done.is_set():
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
        self._checked(list(self.messages))


def handshake_status(exc):
    """The HTTP status of a refused WebSocket handshake, from either websockets API."""
    response = getattr(exc, "response", None)
    if response is not None:
        return response.status_code
    return getattr(exc, "status_code", None)

# The colours the canvas has where the page put each tag's latest fix, each anchor and a
# point inside each zone (halfway from its middle to its first corner).
CANVAS_AT = """
const c = document.getElementById('map');
const g = c.getContext('2d');
function at(x, y) {
  const [px, py] = toScreen(x, y);
  return Array.from(g.getImageData(Math.round(px), Math.round(py), 1, 1).data.slice(0, 3));
}
const tags = {};
for (const [tag, t] of state.tags) tags[tag] = at(t.fix.x_m, t.fix.y_m);
const zones = {};
for (const z of state.zones) {
  let sx = 0, sy = 0;
  for (const [x, y] of z.polygon) { sx += x; sy += y; }
  const n = z.polygon.length;
  zones[z.name] = at((sx / n + z.polygon[0][0]) / 2, (sy / n + z.polygon[0][1]) / 2);
}
return {tags: tags, anchors: state.anchors.map(a => at(a.x_m, a.y_m)), zones: zones};
"""
