#!/usr/bin/env python3
"""How long each page of the web view takes to draw in headless Chromium (Debian's chromium and
python3-selenium), how many elements it has, and the longest main-thread task while it then
polls for 6 s. Usage: page_draw.py BASE_URL. Run by `bench_dashboard --scale`."""
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# Set before any of the page's scripts: when the page is drawn, and the longest task.
WATCH = """
window.__long = 0;
new PerformanceObserver(list => { for (const e of list.getEntries()) window.__long = Math.max(window.__long, e.duration); })
  .observe({type: 'longtask', buffered: true});
const ready = () => location.pathname === '/usage' ? document.body && document.body.dataset.loaded === 'yes'
  : !!document.getElementById('state') && document.getElementById('state').textContent.startsWith('updated');
const timer = setInterval(() => { if (ready()) { window.__drawn = performance.now(); clearInterval(timer); } }, 10);
"""

PAGES = ["/now", "/agents", "/usage?period=month"]


def main():
    base = sys.argv[1]
    profile = tempfile.mkdtemp(prefix="chromium-bench-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-extensions",
                 "--disable-dev-shm-usage", "--window-size=1280,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        browser.set_page_load_timeout(300)
        browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        for page in PAGES:
            browser.get(base + page)
            deadline = time.monotonic() + 300
            drawn = None
            while time.monotonic() < deadline:
                drawn = browser.execute_script("return window.__drawn || null;")
                if drawn is not None:
                    break
                time.sleep(0.05)
            if drawn is None:
                print(f"page {page:<22}: not drawn within 300 s", flush=True)
                continue
            first_long = browser.execute_script("return window.__long;")
            browser.execute_script("window.__long = 0;")
            time.sleep(6)
            nodes, polling_long = browser.execute_script(
                "return [document.getElementsByTagName('*').length, window.__long];")
            print(f"page {page:<22}: drawn in {drawn / 1000:6.2f} s, {nodes:6d} elements, longest task "
                  f"{first_long:6.0f} ms while loading, {polling_long:6.0f} ms in the next 6 s of polls", flush=True)
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
