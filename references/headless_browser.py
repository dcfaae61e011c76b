"""Debian's Chromium, headless, driven through Debian's chromedriver by Selenium: the
one launcher of the live map's browser tests and its benchmark.

No browser is downloaded: the driver and the browser are the system's (.ci/run installs
`chromium` and `chromium-driver`).  The browser may reach loopback only: every other
host name resolves to nothing, and its own background traffic (updates, sync, safe
browsing) is switched off.
"""

import os
import shutil

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox",           # tests run as root in CI
    "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,820",
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-default-apps",
    "--disable-domain-reliability", "--disable-client-side-phishing-detection",
    "--disable-features=OptimizationHints,MediaRouter,Translate",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
]


def missing_parts():
    """What the browser needs and this machine lacks, as words (empty when nothing)."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("selenium (pip install \".[test]\")")
    return missing


def start_browser():
    """A headless Chromium under Selenium's control; quit() it when done."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    # Selenium's own driver lookup would reach out to the network: the path is given,
    # and it is told to stay offline.
    os.environ["SE_OFFLINE"] = "true"
    # The browser is no part of what a sanitizer run checks: it starts without the
    # sanitizer runtimes that tools/sanitize.sh preloads into this process's children.
    env = dict((k, v) for k, v in os.environ.items() if k not in SANITIZER_VARIABLES)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver
