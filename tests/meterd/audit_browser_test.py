#!/usr/bin/env python3
"""The Audit page in a real browser (headless Chromium through Debian's python3-selenium): the
changes meterctl made, newest first, 50 a page, paged and searched by meterd; an admin's odd text
shown as text, not read as HTML; a link to it from every other page."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import dashboard_browser_test as dashboard

METERCTL = None
ODD = "J\u00fcrgen <b>&amp;</b>@Sales@Acme"


class AuditPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.meterd = dashboard.Meterd(history=False)
        cls.profile = tempfile.mkdtemp(prefix="chromium-profile-")
        cls.browser = dashboard.chromium(cls.profile)
        cls.browser.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.meterd.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def ctl(self, *args):
        subprocess.run([METERCTL, "--socket", os.path.join(self.meterd.data, "meterd.sock"), *args],
                       check=True, capture_output=True, timeout=60)

    def texts(self, selector):
        return self.browser.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", selector)

    def wait(self, seconds=30):
        return WebDriverWait(self.browser, seconds, poll_frequency=0.05)

    def test_changes_are_paged_searched_and_shown_as_text(self):
        self.ctl("apps", "add", "EDIT", "--seats", "1")
        for seats in range(2, 57):
            self.ctl("apps", "seats", "EDIT", str(seats))
        self.ctl("rules", "deny", ODD, "--app", "EDIT")
        b = self.browser
        b.get(self.meterd.base + "/audit")
        self.wait().until(lambda d: d.execute_script("return document.body.dataset.loaded === 'yes';"))
        count = ".pager .count"
        self.wait(10).until(lambda d: self.texts(count) == ["1\u201350 of 57"])
        rows = b.execute_script(
            "return [...document.querySelectorAll('#audit tbody tr')]"
            ".map(r => [...r.children].map(c => c.textContent));")
        self.assertEqual(50, len(rows))
        # time, who, what, before, after, instance: the newest first
        self.assertEqual(["rules add 1", "-", f"deny {ODD} program=EDIT"], rows[0][2:5])
        self.assertEqual(["apps seats EDIT", "seats=55", "seats=56"], rows[1][2:5])
        self.assertIn("(uid ", rows[0][1])
        self.assertEqual([], self.texts("td *"), "an admin's text was read as HTML")

        b.find_element(By.CSS_SELECTOR, "button.next").click()
        self.wait(10).until(lambda d: self.texts(count) == ["51\u201357 of 57"])
        self.assertEqual(["apps add EDIT", "-", "seats=1"],
                         self.texts("#audit tbody tr:last-child td")[2:5])

        b.find_element(By.CSS_SELECTOR, "input.search").send_keys("<b>")
        self.wait(10).until(lambda d: self.texts(count) == ["1\u20131 of 1"])

    def test_every_page_links_to_it(self):
        for page in ("/now", "/usage", "/agents", "/capacity"):
            with self.subTest(page=page):
                with urllib.request.urlopen(self.meterd.base + page, timeout=30) as answer:
                    self.assertIn('<a href="/audit">Audit</a>', answer.read().decode())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--meterd", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--meterctl", required=True)
    dashboard.ARGS, rest = parser.parse_known_args()
    METERCTL = dashboard.ARGS.meterctl
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    os.environ["no_proxy"] = "*"
    unittest.main(argv=[sys.argv[0], "-v", *rest])
