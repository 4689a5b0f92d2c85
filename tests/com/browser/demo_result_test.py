#!/usr/bin/python3
"""The demo's result page (scripts/demo_result.xsl) in headless Chromium.

A test instance holds four fixture scenes under ids of the form the demo's
feed gives (" <image address>": an empty resource, one blank, the address),
their photographs on a data server, and the
demo's result stylesheet with a threshold between the scenes' own scores
(about 250) and those of a scene that is not indexed (under 60), and a ratio
of first to second score. Uploading an indexed scene shows its thumbnail
(loaded) and its address first, and marks the other results as weak matches;
uploading the scene that is not indexed reads "no match" and still shows the
closest entries under it, with their thumbnails and scores, marked weak; an
indexed scene whose first score is not far enough above the second (a second
entry of the same scene) reads "no match" too. Reuses the helpers of
browser_test.py.

    demo_result_test.py --instance PATH --out DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import unittest  # noqa: E402

THRESHOLD = 100
RATIO = 3
TITLE = "vimo_manager demo: search result"
INDEXED = ("scene1.jpg", "scene2.jpg", "scene3.jpg", "scene4.jpg")


def address(name):
    return bt.DATA_SERVER.url("/demo/images/" + name)


def entry_id(name):
    return " " + address(name)


class DemoResultPage(bt.PageTest):
    def setUp(self):
        super().setUp()
        with open(os.path.join(bt.SOURCE_DIR, "scripts", "demo_result.xsl")) as f:
            style = f.read().replace("@THRESHOLD@", str(THRESHOLD)).replace("@RATIO@", str(RATIO)).replace(
                "@MEASURED@", "Measured on the test scenes.")
        bt.DATA_SERVER.seed("/demo/result.xsl", style.encode(), "text/xml")
        for name in INDEXED:
            bt.DATA_SERVER.seed("/demo/images/" + name, bt.read_fixture(name), "image/jpeg")
            bt.add(entry_id(name), "test", name)
        bt.set_result_stylesheet(bt.DATA_SERVER.url("/demo/result.xsl"))

    def check_requests(self):
        # The thumbnails come from the data server's photographs, and only
        # from there; everything else from the instance.
        photos = bt.DATA_SERVER.url("/demo/images/")
        own = "http://127.0.0.1:%d/" % bt.INSTANCE.port
        for method, url in self.requests_made():
            self.assertTrue(url.startswith(own) or (method == "GET" and url.startswith(photos)) or
                            url.split(":", 1)[0] in ("data", "about", "blob", "chrome"),
                            "%s %s: a request to another place" % (method, url))

    def results(self):
        return self.d.find_elements(By.CSS_SELECTOR, "div.result")

    def test_a_demo_photograph_shows_its_thumbnail_and_address_first(self):
        self.search_from_home("scene2.jpg", TITLE)
        results = self.results()
        self.assertGreaterEqual(len(results), 2)
        first = results[0]
        # The id without its leading blank: the image address.
        self.assertEqual(first.find_element(By.CSS_SELECTOR, "span.id").get_attribute("textContent"),
                         address("scene2.jpg"))
        thumb = first.find_element(By.CSS_SELECTOR, "img.thumb")
        self.assertEqual(thumb.get_attribute("src"), address("scene2.jpg"))
        WebDriverWait(self.d, 60).until(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0", thumb))
        self.assertEqual(self.d.execute_script("return arguments[0].naturalWidth", thumb), 320)
        scores = [float(e.get_attribute("textContent")) for e in self.d.find_elements(By.CSS_SELECTOR, "span.score")]
        self.assertGreaterEqual(scores[0], THRESHOLD)
        self.assertGreaterEqual(scores[0], RATIO * scores[1])
        # The first is the match; every other result is marked.
        marks = [len(r.find_elements(By.CSS_SELECTOR, "span.weak")) for r in results]
        self.assertEqual(marks, [0] + [1] * (len(results) - 1))
        self.assertEqual(self.texts("span.weak")[0], "weak match")
        self.assertEqual(self.texts("span.threshold"), [str(THRESHOLD)])
        self.assertEqual(self.texts("span.ratio"), [str(RATIO)])
        self.assertEqual(self.texts("p.nomatch"), [])
        self.check_requests()

    def test_an_id_holding_markup_shows_as_text_without_a_picture(self):
        probe = '<img src=x onerror="window.__xss=1"> javascript:window.__xss=2'
        bt.add(probe, "probe", "scene3.jpg")
        self.search_from_home("scene3.jpg", TITLE)
        ids = [e.get_attribute("textContent") for e in self.d.find_elements(By.CSS_SELECTOR, "span.id")]
        self.assertEqual(sorted(ids[:2]), sorted([address("scene3.jpg"), probe]))
        self.assertEqual([i.get_attribute("src") for i in self.d.find_elements(By.CSS_SELECTOR, "img.thumb")],
                         [i for i in ids if i in [address(n) for n in INDEXED]])
        self.assert_no_injection(own_scripts=0)

    def closest_entries_marked_weak(self, scores_below=None):
        """Under "no match": the closest entries (one to three), each with
        its thumbnail (loaded), its address and score, marked weak."""
        self.assertEqual(self.texts("p.nomatch"), ["no match"])
        results = self.results()
        self.assertTrue(1 <= len(results) <= 3, len(results))
        # Shown under "no match", not above it.
        self.assertTrue(self.d.execute_script(
            "return document.querySelector('p.nomatch').compareDocumentPosition(arguments[0]) & 4", results[0]))
        for r in results:
            self.assertEqual(r.find_element(By.CSS_SELECTOR, "span.weak").get_attribute("textContent"), "weak match")
            shown = r.find_element(By.CSS_SELECTOR, "span.id").get_attribute("textContent")
            self.assertTrue(shown.startswith(address("")), shown)
            thumb = r.find_element(By.CSS_SELECTOR, "img.thumb")
            self.assertEqual(thumb.get_attribute("src"), shown)
            WebDriverWait(self.d, 60).until(lambda d: d.execute_script(
                "return arguments[0].complete && arguments[0].naturalWidth > 0", thumb))
            score = float(r.find_element(By.CSS_SELECTOR, "span.score").get_attribute("textContent"))
            if scores_below is not None:
                self.assertLess(score, scores_below)
        self.assertEqual(self.texts("span.threshold"), [str(THRESHOLD)])
        self.check_requests()
        return results

    def test_a_first_score_not_far_above_the_second_reads_no_match(self):
        # scene1 twice, under two addresses: both score alike.
        bt.DATA_SERVER.seed("/demo/images/again.jpg", bt.read_fixture("scene1.jpg"), "image/jpeg")
        bt.add(" " + address("again.jpg"), "test", "scene1.jpg")
        self.search_from_home("scene1.jpg", TITLE)
        results = self.d.find_elements(By.CSS_SELECTOR, "div.result")
        ids = [r.find_element(By.CSS_SELECTOR, "span.id").get_attribute("textContent") for r in results]
        self.assertEqual(sorted(ids[:2]), sorted([address("scene1.jpg"), address("again.jpg")]))
        self.assertEqual(self.texts("p.nomatch"), ["no match"])
        self.assertEqual(len(self.d.find_elements(By.CSS_SELECTOR, "span.weak")), len(results))

    def test_a_photograph_not_in_the_demo_reads_no_match_above_the_closest_entries(self):
        self.search_from_home("scene5.jpg", TITLE)
        self.closest_entries_marked_weak(scores_below=THRESHOLD)
        # Back to the home page from there.
        self.d.find_element(By.LINK_TEXT, "Back to home page").click()
        self.loaded("VIMO4 Instance 4.1")


def main():
    parser = bt.argparse.ArgumentParser()
    parser.add_argument("--instance", required=True)
    parser.add_argument("--out", required=True)
    bt.ARGS, rest = parser.parse_known_args()
    missing = bt.missing_tools()
    if missing:
        print("SKIPPED: not installed: " + ", ".join(missing))
        return bt.SKIPPED
    os.makedirs(bt.ARGS.out, exist_ok=True)
    start = time.time()
    bt.DATA_SERVER = bt.DataServer()
    try:
        bt.INSTANCE = bt.Instance(bt.ARGS.instance, bt.ARGS.out, "127.0.0.1:%d" % bt.DATA_SERVER.port)
    except Exception:
        bt.DATA_SERVER.stop()
        raise
    ok = False
    try:
        bt.BROWSER = bt.Browser(bt.ARGS.out)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(DemoResultPage)
        result = unittest.TextTestRunner(resultclass=bt.Result, verbosity=2, stream=sys.stdout).run(suite)
        ok = result.wasSuccessful()
    finally:
        if bt.BROWSER is not None:
            bt.BROWSER.quit()
        if bt.DATA_SERVER is not None:
            bt.DATA_SERVER.stop()
        status = bt.INSTANCE.stop()
    if status != 0:
        print("FAILED: the instance ended with status %d (log: %s)" % (status, bt.INSTANCE.log_path))
        ok = False
    print("demo result page tests: %.1f s" % (time.time() - start))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
