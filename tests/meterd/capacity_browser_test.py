#!/usr/bin/env python3
"""The Capacity page in a real browser (headless Chromium through Debian's python3-selenium), on
the web view's ten days of history: one row per program, sortable by any column, a chart per
program of its hourly peak and demand against its licence line, the CSV it links to, and a link to it from
every other page. meterd runs in UTC, the zone the history's days are written in."""
import argparse
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import dashboard_browser_test as dashboard


class CapacityPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["TZ"] = "UTC0"
        cls.meterd = dashboard.Meterd()
        cls.profile = tempfile.mkdtemp(prefix="chromium-profile-")
        cls.browser = dashboard.chromium(cls.profile)
        cls.browser.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.meterd.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def wait(self, seconds=30):
        return WebDriverWait(self.browser, seconds, poll_frequency=0.05)

    def rows(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#capacity tbody tr')]"
            ".map(r => [...r.children].map(c => c.textContent));")

    def sort_by(self, title):
        for th in self.browser.find_elements(By.CSS_SELECTOR, "#capacity th"):
            if th.text.rstrip(" \u25b2\u25bc") == title:
                th.click()
                return th
        self.fail(f"no column {title}")

    def test_rows_sort_and_each_program_has_its_hourly_chart(self):
        b = self.browser
        b.get(self.meterd.base + "/capacity?days=30&work_days=1-7")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        rows = {r[0]: r for r in self.rows()}
        self.assertEqual({"XCLOCK", "EDIT"}, set(rows), "CALC is only reported")
        # program, licences, recommended, peak, never used, hours at limit, true refusals, ...
        self.assertEqual(["2", "2", "0"], [rows["XCLOCK"][1], rows["XCLOCK"][3], rows["XCLOCK"][4]])
        self.assertTrue(rows["XCLOCK"][5].startswith("20 ("), rows["XCLOCK"])
        self.assertEqual("10 of 10", rows["XCLOCK"][6])
        self.assertEqual(["1", "0", "0", "1"], rows["EDIT"][1:5])

        b.execute_script("window.sameDocument = true;")
        self.sort_by("hours at limit")
        self.assertEqual(["XCLOCK", "EDIT"], [r[0] for r in self.rows()])
        self.sort_by("program")
        self.assertEqual(["EDIT", "XCLOCK"], [r[0] for r in self.rows()])
        self.sort_by("program")
        self.assertEqual(["XCLOCK", "EDIT"], [r[0] for r in self.rows()])
        self.assertEqual("descending", b.execute_script(
            "return document.querySelector('#capacity th[data-key=\"name\"]').getAttribute('aria-sort');"))
        self.assertTrue(b.execute_script("return window.sameDocument === true;"), "sorting reloaded the page")

        drawn = """
          const box = document.querySelector('.chart[data-program="XCLOCK"]');
          if (!box) return null;
          const canvas = box.querySelector('canvas');
          const chart = Chart.getChart(canvas);
          if (!chart) return null;
          const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let painted = 0;
          for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++;
          const licence = chart.data.datasets.find(d => d.label === 'licences');
          const peak = chart.data.datasets.find(d => d.label === 'hourly peak');
          const demand = chart.data.datasets.find(d => d.label === 'demand');
          return {painted, licence: licence.data.map(p => p.y), highest: Math.max(...peak.data.map(p => p.y)),
                  points: peak.data.length, demand: demand ? Math.max(...demand.data.map(p => p.y)) : null};"""
        self.wait().until(lambda d: (d.execute_script(drawn) or {}).get("painted", 0) > 500)
        chart = b.execute_script(drawn)
        self.assertEqual([2, 2], chart["licence"])
        self.assertEqual(2, chart["highest"])
        self.assertGreaterEqual(chart["points"], 30 * 24)
        self.assertEqual(3, chart["demand"], "the third user, refused each day, is in the demand line")
        self.assertEqual(2, b.execute_script("return document.querySelectorAll('.chart canvas').length;"))

        link = b.find_element(By.CSS_SELECTOR, "a.csv").get_attribute("href")
        self.assertIn("/api/capacity.csv?", link)
        with urllib.request.urlopen(link, timeout=30) as answer:
            lines = answer.read().decode().split("\r\n")
        self.assertTrue(lines[0].startswith("program,licences,recommended,peak,"), lines[0])
        self.assertEqual({'"EDIT"', '"XCLOCK"'}, {line.split(",")[0] for line in lines[1:] if line})

    def test_a_wrong_option_is_said_on_the_page(self):
        b = self.browser
        b.get(self.meterd.base + "/capacity?days=30&work_hours=18-8")
        self.wait().until(lambda d: "work_hours" in d.find_element(By.ID, "state").text)

    def test_every_page_links_to_it(self):
        for page in ("/now", "/usage", "/agents"):
            with self.subTest(page=page):
                with urllib.request.urlopen(self.meterd.base + page, timeout=30) as answer:
                    self.assertIn('<a href="/capacity">Capacity</a>', answer.read().decode())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--meterd", required=True)
    parser.add_argument("--fixture", required=True)
    dashboard.ARGS, rest = parser.parse_known_args()
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    os.environ["no_proxy"] = "*"
    unittest.main(argv=[sys.argv[0], "-v", *rest])
