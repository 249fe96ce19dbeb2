#!/usr/bin/env python3
"""Saves a picture of meterd's Usage page: headless Chromium (Debian's python3-selenium)
opens the page, waits for its charts, and writes a PNG.
Usage: usage_screenshot.py BASE_URL OUTPUT.png [period]"""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def main():
    base, output = sys.argv[1], sys.argv[2]
    period = sys.argv[3] if len(sys.argv) > 3 else "day"
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--no-default-browser-check",
                 "--disable-extensions", "--disable-dev-shm-usage", "--window-size=1280,1800",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        browser.get(f"{base}/usage?period={period}")
        WebDriverWait(browser, 30).until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        browser.save_screenshot(output)
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
