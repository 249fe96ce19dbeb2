#!/usr/bin/env python3
"""The web view in a real browser (headless Chromium through Debian's python3-selenium): the
Now page's summary follows a seat being taken without a reload and without remaking its rows,
and shows a program's holders on demand; the Agents page pages and searches on the server; the
Usage page draws its chart with the licence line, and a chart only as it comes near the screen; an agent's odd name is shown as text, and a
guarded address answers 401."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
ODD_USER = "J\u00fcrgen <b>&amp;</b>@Sales@Acme"  # sent by the fixture in Windows-1252


class Meterd:
    """A meterd of the test's own: a temporary data folder, loopback ports, a web view."""

    def __init__(self, http="127.0.0.1:0", extra=(), history=True):
        self.folder = tempfile.mkdtemp(prefix="meterd-browser-")
        self.data = os.path.join(self.folder, "data")
        os.mkdir(self.data, 0o700)
        if history:
            subprocess.run([ARGS.fixture, "history", self.data], check=True)
        self.process = subprocess.Popen(
            [ARGS.meterd, "--data", self.data, "--http", http, *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        words = line.split()
        if "http" not in words:
            self.stop()
            raise RuntimeError(f"meterd did not start: {line!r}")
        self.rpc = words[words.index("rpc") + 1]
        self.http = words[words.index("http") + 1]
        self.port = int(self.http.rsplit(":", 1)[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions", "--disable-default-apps",
                 "--disable-dev-shm-usage", "--window-size=1280,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class DashboardInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.meterd = Meterd()
        cls.profile = tempfile.mkdtemp(prefix="chromium-profile-")
        cls.browser = chromium(cls.profile)
        cls.browser.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.meterd.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def texts(self, selector):
        # The Now page draws itself anew every second: read in one script, not element by element.
        return self.browser.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", selector)

    def wait(self, seconds=30):
        return WebDriverWait(self.browser, seconds, poll_frequency=0.05)

    def test_now_page_follows_a_seat_without_reload_and_shows_names_as_text(self):
        b = self.browser
        b.get(self.meterd.base + "/now")
        in_use = '[data-program="XCLOCK"] .in-use'
        self.wait().until(lambda d: self.texts(in_use))
        self.assertEqual(["0"], self.texts(in_use))
        b.execute_script("window.sameDocument = true;"
                         "window.row = document.querySelector('tr[data-program=\"XCLOCK\"]');")
        taker = subprocess.Popen([ARGS.fixture, "take", self.meterd.rpc, "odd", "XCLOCK"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("verdict 0", taker.stdout.readline().strip())
            taken = time.monotonic()
            # The page polls every second; the deadline leaves room for a busy machine.
            self.wait(10).until(lambda d: self.texts(in_use) == ["1"])
            print(f"the Now page showed the seat {time.monotonic() - taken:.2f} s after the grant")
            self.assertTrue(b.execute_script("return window.sameDocument === true;"), "the page was reloaded")
            self.assertTrue(b.execute_script(
                "return window.row.isConnected &&"
                " window.row === document.querySelector('tr[data-program=\"XCLOCK\"]');"),
                "the row was made anew, not updated")
            # Holders on demand: a click on the program.
            b.find_element(By.CSS_SELECTOR, 'tr[data-program="XCLOCK"]').click()
            self.wait(10).until(lambda d: ODD_USER in self.texts("#holders td"))
            self.assertEqual(["XCLOCK"], self.texts("#holders h2"))
            self.assertEqual([], self.texts("td *"), "an agent's name was read as HTML")
        finally:
            taker.stdin.close()
            taker.wait(timeout=30)
            taker.stdout.close()
        self.wait().until(lambda d: self.texts(in_use) == ["0"])
        self.wait().until(lambda d: ODD_USER not in self.texts("#holders td"))

    def test_now_summary_is_searched_and_puts_the_pressed_first(self):
        b = self.browser
        b.get(self.meterd.base + "/now")
        names = "tr[data-program] td.name"
        self.wait().until(lambda d: len(self.texts(names)) == 2)
        self.assertEqual({"XCLOCK", "EDIT"}, set(self.texts(names)), "CALC is only reported")
        taker = subprocess.Popen([ARGS.fixture, "take", self.meterd.rpc, "plain", "EDIT"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("verdict 0", taker.stdout.readline().strip())
            # EDIT's one seat is taken: the program at its limit comes first.
            self.wait(10).until(lambda d: self.texts(names) == ["EDIT", "XCLOCK"])
            box = b.find_element(By.CSS_SELECTOR, "input.search")
            box.send_keys("xcl")
            self.wait(10).until(lambda d: self.texts(names) == ["XCLOCK"])
            box.clear()
            box.send_keys("nothing-of-that-name")
            self.wait(10).until(lambda d: self.texts(names) == [])
        finally:
            taker.stdin.close()
            taker.wait(timeout=30)
            taker.stdout.close()

    def test_agents_page_pages_and_searches_on_the_server(self):
        b = self.browser
        registered = subprocess.run([ARGS.fixture, "register", self.meterd.rpc, "120"],
                                    capture_output=True, text=True, timeout=120)
        self.assertEqual("registered 120", registered.stdout.strip(), registered.stderr)
        b.get(self.meterd.base + "/agents")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        box = b.find_element(By.CSS_SELECTOR, "input.search")
        box.send_keys("pager-")
        count = ".pager .count"
        self.wait(10).until(lambda d: self.texts(count) == ["1\u2013100 of 120"])
        self.assertEqual(100, len(self.texts(".pager tbody tr")), "a page is 100 rows")
        b.find_element(By.CSS_SELECTOR, "button.next").click()
        self.wait(10).until(lambda d: self.texts(count) == ["101\u2013120 of 120"])
        self.assertEqual(20, len(self.texts(".pager tbody tr")))
        box.send_keys("11")
        self.wait(10).until(lambda d: self.texts(count) == ["1\u201311 of 11"])
        users = self.texts(".pager tbody tr td:first-child")
        self.assertEqual(sorted(["pager-11@Sales@Acme"] + [f"pager-11{i}@Sales@Acme" for i in range(10)]),
                         sorted(users))
        # Sorted by meterd, whole names compared ("pager-110@" before "pager-11@"): a click on the
        # user column's head, then again for the other way.
        first = ".pager tbody tr td:first-child"
        b.find_element(By.CSS_SELECTOR, 'th[data-sort="user"]').click()
        self.wait(10).until(lambda d: self.texts(first)[:2] == ["pager-110@Sales@Acme", "pager-111@Sales@Acme"])
        b.find_element(By.CSS_SELECTOR, 'th[data-sort="user"]').click()
        self.wait(10).until(lambda d: self.texts(first)[:2] == ["pager-11@Sales@Acme", "pager-119@Sales@Acme"])
        # The instance is named, not numbered.
        with urllib.request.urlopen(self.meterd.base + "/api/agents?search=pager-&size=1", timeout=30) as answer:
            instance = json.load(answer)["rows"][0]["instance"]
        self.assertTrue(instance)
        self.assertEqual({instance}, set(self.texts(".pager td.instance")))

    def test_usage_page_draws_a_chart_as_it_comes_near_the_screen(self):
        b = self.browser
        drawn = "return !!Chart.getChart(document.getElementById('peaks'));"
        try:
            b.set_window_size(1280, 500)
            b.get(self.meterd.base + "/usage?period=month")
            self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
            # The most pressed program's chart first: XCLOCK was at its two seats, EDIT never used.
            titles = self.texts("#seats h3")
            self.assertEqual(["XCLOCK: seats in use", "EDIT: seats in use"], titles)
            self.wait().until(lambda d: d.execute_script(
                "return !!Chart.getChart(document.querySelector('#seats canvas'));"))
            self.assertFalse(b.execute_script(drawn), "a chart far below the screen waits")
            b.execute_script("document.getElementById('peaks').scrollIntoView();")
            self.wait(10).until(lambda d: d.execute_script(drawn))
        finally:
            b.set_window_size(1280, 1000)

    def test_usage_page_draws_seats_against_the_licence_line(self):
        b = self.browser
        b.get(self.meterd.base + "/usage?period=month")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        # The chart of XCLOCK: its canvas has pixels drawn, and a licence line at its two seats.
        drawn = """
          for (const canvas of document.querySelectorAll('canvas[id^="seats-"]')) {
            if (!canvas.closest('.chart').textContent.startsWith('XCLOCK')) continue;
            const chart = Chart.getChart(canvas);
            const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            let painted = 0;
            for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++;
            const licence = chart.data.datasets.find(d => d.label === 'licence');
            const used = chart.data.datasets.find(d => d.label === 'in use');
            return {painted, licence: licence ? licence.data.map(p => p.y) : null,
                    highest: Math.max(...used.data.map(p => p.y))};
          }
          return null;"""
        self.wait().until(lambda d: (d.execute_script(drawn) or {}).get("painted", 0) > 1000)
        chart = b.execute_script(drawn)
        self.assertEqual([2, 2], chart["licence"])
        self.assertEqual(2, chart["highest"])
        for canvas in ("denials", "peaks"):
            b.execute_script(f"document.getElementById('{canvas}').scrollIntoView();")
            self.wait(10).until(lambda d: d.execute_script(
                f"return !!Chart.getChart(document.getElementById('{canvas}'));"))
        cells = self.texts("#results td")
        self.assertIn(ODD_USER, cells)
        self.assertIn("C:\\TOOLS\\NOTEPAD.EXE", cells)
        links = [a.get_attribute("href") for a in b.find_elements(By.CSS_SELECTOR, "a.csv")]
        self.assertEqual(5, len(links))
        # A program and a user filter every table, on the server.
        b.get(self.meterd.base + "/usage?period=month&user=alice")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        cells = self.texts("#results td")
        self.assertIn("alice@Sales@Acme", cells)
        self.assertNotIn(ODD_USER, cells)
        # Colours differ between programs; the time axis ticks at local midnights.
        b.execute_script("window.scrollTo(0, 0);")
        self.wait(10).until(lambda d: d.execute_script(
            "return !!Chart.getChart(document.querySelector('canvas[id^=\"seats-\"]'));"))
        ticks = b.execute_script("""
          const chart = Chart.getChart(document.querySelector('canvas[id^="seats-"]'));
          return chart.scales.x.ticks.map(t => { const d = new Date(t.value * 1000);
                                                return d.getHours() * 60 + d.getMinutes(); });""")
        self.assertTrue(ticks)
        self.assertEqual({0}, set(ticks), "ticks fall on whole days")
        colours = b.execute_script("return [...Array(40).keys()].map(i => Meter.colour(i));")
        self.assertEqual(40, len(set(colours)))


    def test_a_long_unbroken_path_wraps_and_the_page_keeps_its_width(self):
        b = self.browser
        path = "C:\\" + "L" * 250 + ".EXE"  # 257 characters, no place to break
        taker = subprocess.Popen([ARGS.fixture, "take", self.meterd.rpc, "plain", path],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("verdict 0", taker.stdout.readline().strip())
        finally:
            taker.stdin.close()
            taker.wait(timeout=30)
            taker.stdout.close()
        b.get(self.meterd.base + "/usage?period=day")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        self.assertTrue(any("L" * 250 in t for t in self.texts("td")), "the path is on the page")
        scroll, view = b.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
        self.assertLessEqual(scroll, view, "the page grew wider than the window")


class GuardedAddress(unittest.TestCase):
    def test_every_url_needs_the_token(self):
        folder = tempfile.mkdtemp(prefix="meterd-token-")
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("a-token-of-the-test-0123456789\n")
        # 0.0.0.0 is not loopback alone, so the token rule holds; the test talks to 127.0.0.1.
        meterd = Meterd("0.0.0.0:0", ["--http-token-file", token_file], history=False)
        try:
            for path in ("/", "/now", "/usage", "/agents", "/static/usage.js", "/static/chart.min.js",
                         "/api/status", "/api/usage", "/api/usage.csv?table=days", "/metrics", "/elsewhere"):
                with self.subTest(path=path):
                    with self.assertRaises(urllib.error.HTTPError) as refused:
                        urllib.request.urlopen(meterd.base + path, timeout=30)
                    self.assertEqual(401, refused.exception.code)
            request = urllib.request.Request(meterd.base + "/api/status",
                                             headers={"Authorization": "Bearer a-token-of-the-test-0123456789"})
            with urllib.request.urlopen(request, timeout=30) as answer:
                self.assertEqual(200, answer.status)
        finally:
            meterd.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--meterd", required=True)
    parser.add_argument("--fixture", required=True)
    ARGS, rest = parser.parse_known_args()
    # Nothing of this test may leave loopback, proxies included.
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    os.environ["no_proxy"] = "*"
    unittest.main(argv=[sys.argv[0], "-v", *rest])
