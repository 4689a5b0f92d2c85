#!/usr/bin/python3
"""The service's pages in a real headless Chromium.

Starts a test instance (vimo_test_instance, address prefix /vimo) and the
test data server on loopback, drives Chromium through chromedriver, and
checks what a person sees: the home page's forms, an upload and a search
from the page, the result page with and without the result stylesheet, the
list page's sorting and delete buttons, the not-found and error pages, and
that ids and summaries holding markup, scripts or invalid UTF-8 show as
text and run nothing. Every page loaded is checked for requests to any other
host (the browser's network log).

When a test fails, a screenshot of each page it loaded is written to
OUT/screenshots/<test>-<n>.png. Exits 77 (skipped) when Chromium,
chromedriver or the Python bindings are missing.

    browser_test.py --instance PATH --out DIR [unittest arguments]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

SKIPPED = 77
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import test_instance  # noqa: E402
from test_instance import DataServer, fixture, read_fixture  # noqa: E402

PREFIX = "/vimo"
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1280,1024",
]

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                            TimeoutException, WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported as a skip by main()
    webdriver = None

def gone(element):
    """A wait condition: true once the element no longer belongs to the
    shown document. While the old page is being torn down, Chromium may
    answer a query about one of its nodes with a plain inspector error
    instead of a stale-element error; both mean the same."""
    def predicate(_driver):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e) or "No node with given id" in str(e):
                return True
            raise
    return predicate


# Schemes whose requests leave the browser.
NETWORK_SCHEMES = ("http", "https", "ws", "wss", "ftp")

# Elements that a probe would create if its markup were taken as markup.
INJECTED = "iframe, svg, img[src='x'], td b, td i, span b, span i, li b, li i, p b, p i"

ARGS = None
INSTANCE = None
DATA_SERVER = None
BROWSER = None


class Instance(test_instance.Instance):
    def __init__(self, path, out_dir, fetch_allow):
        super().__init__(path, ["--kernels", "2", "--prefix", PREFIX, "--fetch-allow", fetch_allow],
                         os.path.join(out_dir, "instance.log"))


class PageServer:
    """One fixed HTML page served on another port of loopback: to the
    browser, a page of the same site as the instance but not of its origin."""

    def __init__(self, page):
        import http.server
        import threading

        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def http(method, path, fields=None, timeout=120):
    """One request to the instance (path under the prefix); fields is a list
    of (name, value bytes or str, file name or None) sent as
    multipart/form-data. Returns (status, headers, body bytes)."""
    data = None
    headers = {}
    if fields is not None:
        boundary = "----browsertest" + uuid.uuid4().hex
        data = test_instance.multipart_body(fields, boundary)
        headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
    req = urllib.request.Request(INSTANCE.url(PREFIX + path), data=data, headers=headers, method=method)
    try:
        with OPENER.open(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def add(entry_id, summary, image="scene1.jpg"):
    status, _, body = http("POST", "/add", [("id", entry_id, None), ("summary", summary, None),
                                            ("fname", read_fixture(image), "a.jpg")])
    if status != 200:
        raise AssertionError("add %r answered %d: %r" % (entry_id, status, body[:300]))


def clear():
    status, _, _ = http("POST", "/clear", [])
    if status != 200:
        raise AssertionError("clear answered %d" % status)


def set_result_stylesheet(address):
    """Sets (or, with "", removes) the result stylesheet through "/config"."""
    status, headers, body = http("POST", "/config", [("shortlist_size", "10", None), ("xslt_uri", address, None)])
    if status != 301 or headers.get("Location") != PREFIX:
        raise AssertionError("/config answered %d to %r: %r" % (status, headers.get("Location"), body[:300]))


class Browser:
    def __init__(self, out_dir):
        self.profile = tempfile.mkdtemp(prefix="vimo_chromium_")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        options.set_capability("unhandledPromptBehavior", "ignore")
        service = Service(executable_path=shutil.which("chromedriver"),
                          log_path=os.path.join(out_dir, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(120)
        # Every test starts from a blank page, not the browser's own start
        # page (which loads parts of itself in the background).
        self.driver.get("about:blank")

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def js_string(text):
    return json.dumps(text)


class PageTest(unittest.TestCase):
    """Base: page loading with the checks every page gets, and the
    screenshots kept for a failure."""

    def setUp(self):
        self.d = BROWSER.driver
        self.shots = []
        self.page = None  # the root element of the page shown, until the next navigation
        self.drain_logs()
        clear()
        set_result_stylesheet("")

    def drain_logs(self):
        self.d.get_log("performance")
        self.d.get_log("browser")

    def url(self, path):
        return INSTANCE.url(PREFIX + path)

    def open(self, path, title=None):
        self.page = None
        self.d.get(self.url(path))
        return self.loaded(title)

    def loaded(self, title=None):
        """After a navigation: waits for the new page, checks its title (when
        given), keeps a screenshot, and checks that every request the page
        made went to the instance and that no script error was logged."""
        if self.page is not None:
            WebDriverWait(self.d, 120).until(gone(self.page))
        WebDriverWait(self.d, 120).until(lambda d: d.execute_script("return document.readyState") == "complete")
        self.page = self.d.find_element(By.TAG_NAME, "html")
        self.keep_screenshot()
        if title is not None:
            self.assertEqual(self.d.title, title, "title of " + self.d.current_url)
        self.check_requests()
        return self.d

    def keep_screenshot(self):
        try:
            self.shots.append(self.d.get_screenshot_as_png())
        except Exception:  # an open dialog: nothing to take
            pass

    def save_screenshots(self):
        directory = os.path.join(ARGS.out, "screenshots")
        os.makedirs(directory, exist_ok=True)
        try:
            self.keep_screenshot()
        except Exception:
            pass
        for i, png in enumerate(self.shots):
            with open(os.path.join(directory, "%s-%02d.png" % (self._testMethodName, i + 1)), "wb") as f:
                f.write(png)

    def requests_made(self):
        """(method, url) of every request since the last call."""
        out = []
        for entry in self.d.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                request = message["params"]["request"]
                out.append((request["method"], request["url"]))
        return out

    def check_requests(self):
        own = "http://127.0.0.1:%d/" % INSTANCE.port
        requests = self.requests_made()
        self.assertTrue(any(url.startswith(own) for _, url in requests) or not requests,
                        "the network log shows no request to the instance: %r" % requests)
        for method, url in requests:
            # Only the network schemes reach a host; the browser's own
            # (chrome:, chrome-untrusted:, devtools:, about:, data:, blob: ...)
            # stay inside it.
            scheme = url.split(":", 1)[0].lower()
            self.assertTrue(url.startswith(own) or scheme not in NETWORK_SCHEMES,
                            "%s %s: a request to another host" % (method, url))
        errors = [e for e in self.d.get_log("browser")
                  if e["level"] == "SEVERE" and "favicon.ico" not in e["message"] and
                  "status of 4" not in e["message"] and "status of 5" not in e["message"]]
        self.assertEqual(errors, [], "script errors on %s" % self.d.current_url)

    def texts(self, css):
        return [e.get_attribute("textContent") for e in self.d.find_elements(By.CSS_SELECTOR, css)]

    def alert_text(self):
        try:
            alert = self.d.switch_to.alert
        except NoAlertPresentException:
            return None
        text = alert.text
        alert.accept()
        return text

    def assert_no_injection(self, own_scripts):
        """Nothing that an entry could inject ran or was built on this page."""
        self.assertIsNone(self.alert_text())
        self.assertIsNone(self.d.execute_script("return window.__xss === undefined ? null : String(window.__xss)"))
        self.assertEqual(self.d.execute_script("return document.querySelectorAll(arguments[0]).length", INJECTED), 0)
        self.assertEqual(len(self.d.find_elements(By.TAG_NAME, "script")), own_scripts)

    def search_from_home(self, image, title="VIMO Request"):
        self.open("/", "VIMO4 Instance 4.1")
        self.d.find_element(By.ID, "file1").send_keys(fixture(image))
        return self.loaded(title)

    def list_ids(self):
        return [t for t in self.texts("td.id") if t != ""]


class HomePage(PageTest):
    def test_forms_and_counts(self):
        add("e1", "one")
        add("e2", "two", "scene2.jpg")
        self.open("/", "VIMO4 Instance 4.1")
        self.assertEqual(self.d.execute_script("return jQuery.fn.jquery"), "1.9.1")
        actions = [f.get_attribute("action") for f in self.d.find_elements(By.CSS_SELECTOR, "form[action]")]
        self.assertEqual(len(actions), 7)
        for a in actions:
            self.assertTrue(a.startswith(self.url("/")), a)
        # The add form and the search forms.
        add_form = self.d.find_element(By.CSS_SELECTOR, "form[action$='/vimo/add']")
        self.assertEqual(add_form.get_attribute("method"), "post")
        self.assertEqual(add_form.get_attribute("enctype"), "multipart/form-data")
        for name in ("id", "summary", "fname"):
            self.assertEqual(len(add_form.find_elements(By.NAME, name)), 1, name)
        searches = self.d.find_elements(By.CSS_SELECTOR, "form[action$='/vimo/search']")
        self.assertEqual(sorted(f.get_attribute("method") for f in searches), ["get", "get", "get", "post"])
        self.assertEqual(self.d.find_element(By.ID, "file1").get_attribute("name"), "fname")
        body = self.d.find_element(By.TAG_NAME, "body").text
        self.assertIn("Indexed entries: 2", body)
        self.d.find_element(By.LINK_TEXT, "List index entries").click()
        self.loaded("VIMO: list")
        self.assertEqual(self.list_ids(), ["e1", "e2"])

    def test_add_from_the_page(self):
        self.open("/", "VIMO4 Instance 4.1")
        form = self.d.find_element(By.CSS_SELECTOR, "form[action$='/vimo/add']")
        submit = form.find_element(By.CSS_SELECTOR, "input[type='submit']")
        # Refused by the page itself: nothing is sent.
        submit.click()
        self.assertEqual(self.alert_text(), "Warning: missing id.")
        form.find_element(By.NAME, "id").send_keys("from-page")
        submit.click()
        self.assertEqual(self.alert_text(), "Warning: missing image.")
        self.assertEqual([r for r in self.requests_made() if r[0] == "POST"], [])
        form.find_element(By.NAME, "summary").send_keys("Vue du \u00e9t\u00e9 \u2014 <ok>")
        form.find_element(By.NAME, "fname").send_keys(fixture("scene4.jpg"))
        submit.click()
        self.loaded("VIMO4 manager")
        self.assertEqual(self.texts("span.status"), ["SUCCESS"])
        self.d.find_element(By.XPATH, "//button[text()='List VIMO4 Index']").click()
        self.loaded("VIMO: list")
        self.assertEqual(self.list_ids(), ["from-page"])
        self.assertEqual(self.texts("td.summary"), ["Vue du \u00e9t\u00e9 \u2014 <ok>", ""])


class ResultPage(PageTest):
    def add_scenes(self):
        for i in range(1, 6):
            add("scene%d" % i, "summary of scene %d" % i, "scene%d.jpg" % i)

    def test_upload_and_search_from_the_page(self):
        self.add_scenes()
        self.search_from_home("scene3.jpg")
        self.assertEqual(self.texts("span.status"), ["OK"])
        ids = self.texts("ul.vimo_results span.id")
        self.assertGreaterEqual(len(ids), 1)
        self.assertEqual(ids[0], "scene3")
        self.assertEqual(self.texts("ul.vimo_results span.summary")[0], "summary of scene 3")
        n = len(ids)
        self.assertEqual(self.texts("span.legend")[2], "%d results found: " % n)
        self.assertEqual(self.texts("li.vimo_result_count"), [" %d / %d" % (i, n) for i in range(1, n + 1)])
        scores = [float(s) for s in self.texts("span.score")]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertRegex(self.texts("span.time")[0], r"^\d+\.\d\d$")
        # The page's own style sheet is applied.
        legend = self.d.find_element(By.CSS_SELECTOR, "span.vimo_legend")
        self.assertEqual(legend.value_of_css_property("background-color"), "rgba(28, 109, 191, 1)")
        help_link = self.d.find_element(By.LINK_TEXT, "(?)")
        self.assertEqual(help_link.get_attribute("href"), "http://127.0.0.1:9/help")
        self.d.find_element(By.LINK_TEXT, "Back to home page").click()
        self.loaded("VIMO4 Instance 4.1")

    def test_search_by_address_from_the_page(self):
        self.add_scenes()
        DATA_SERVER.seed("/img/query.jpg", read_fixture("scene5.jpg"), "image/jpeg")
        self.open("/", "VIMO4 Instance 4.1")
        form = self.d.find_element(By.CSS_SELECTOR, "form[method='get'] input[name='uri']").find_element(By.XPATH, "..")
        form.find_element(By.NAME, "uri").send_keys(DATA_SERVER.url("/img/query.jpg"))
        form.find_element(By.CSS_SELECTOR, "input[type='submit']").click()
        self.loaded("VIMO Request")
        self.assertEqual(self.texts("ul.vimo_results span.id")[0], "scene5")
        # By id, from the page.
        self.open("/", "VIMO4 Instance 4.1")
        form = self.d.find_element(By.CSS_SELECTOR, "form[method='get'] input[name='id']").find_element(By.XPATH, "..")
        form.find_element(By.NAME, "id").send_keys("scene2")
        form.find_element(By.CSS_SELECTOR, "input[type='submit']").click()
        self.loaded("VIMO: search by id")
        self.assertEqual(self.texts("span.vimo-response"), ["FOUND"])
        self.assertEqual(self.texts("div p"), ["summary of scene 2"])

    def test_result_stylesheet(self):
        self.add_scenes()
        add("scene3-copy", "<script>window.__xss='s'</script><img src=x onerror=\"window.__xss='i'\">",
            "scene3.jpg")
        style = (
            b"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            b" xmlns:h='http://www.w3.org/1999/xhtml' exclude-result-prefixes='h'>"
            b"<xsl:output method='html' encoding='UTF-8'/>"
            b"<xsl:param name='lang_filter'/>"
            b"<xsl:template match='/'><html><head><title>Styled result</title></head><body>"
            b"<p id='lang'><xsl:value-of select='$lang_filter'/></p><ol>"
            b"<xsl:for-each select=\"//h:li[@class='vimo_result']\"><li>"
            b"<span class='sid'><xsl:value-of select=\"h:span[@class='id']\"/></span>"
            b"<span class='ssum'><xsl:value-of select=\"h:span[@class='summary']\"/></span></li>"
            b"</xsl:for-each></ol></body></html></xsl:template></xsl:stylesheet>")
        DATA_SERVER.seed("/xsl/result.xsl", style, "text/xml")
        set_result_stylesheet(DATA_SERVER.url("/xsl/result.xsl"))
        self.search_from_home("scene3.jpg", "Styled result")
        self.assertEqual(self.texts("#lang"), ["en"])
        ids = self.texts("span.sid")
        self.assertEqual(sorted(ids[:2]), ["scene3", "scene3-copy"])
        summaries = dict(zip(ids, self.texts("span.ssum")))
        self.assertEqual(summaries["scene3-copy"],
                         "<script>window.__xss='s'</script><img src=x onerror=\"window.__xss='i'\">")
        self.assert_no_injection(own_scripts=0)
        # Without the stylesheet the page is the service's own again.
        set_result_stylesheet("")
        self.search_from_home("scene3.jpg")
        self.assertEqual(sorted(self.texts("ul.vimo_results span.id")[:2]), ["scene3", "scene3-copy"])
        self.assert_no_injection(own_scripts=0)


class ListPage(PageTest):
    def row_colours(self):
        return [r.value_of_css_property("background-color") for r in self.d.find_elements(By.CSS_SELECTOR, "table tr")[1:]]

    def test_sorting_by_a_column(self):
        entries = [("b-2", "alpha"), ("a-3", "charlie"), ("C-1", "bravo"), ("d-0", "delta")]
        for entry_id, summary in entries:
            add(entry_id, summary)
        self.open("/list", "VIMO: list")
        self.assertEqual(self.list_ids(), ["C-1", "a-3", "b-2", "d-0"])  # byte order
        blue, light = "rgba(165, 202, 239, 1)", "rgba(185, 201, 254, 1)"
        self.assertEqual(self.row_colours(), [blue, light, blue, light, blue])
        headers = {h.text: h for h in self.d.find_elements(By.CSS_SELECTOR, "table th")}
        headers["Entry summary"].click()
        self.assertEqual([t for t in self.texts("td.summary") if t], ["alpha", "bravo", "charlie", "delta"])
        self.assertEqual(self.list_ids(), ["b-2", "C-1", "a-3", "d-0"])
        headers["Entry summary"].click()
        self.assertEqual([t for t in self.texts("td.summary") if t], ["delta", "charlie", "bravo", "alpha"])
        headers["Entry id"].click()
        self.assertEqual(self.list_ids(), ["C-1", "a-3", "b-2", "d-0"])
        headers["Entry id"].click()
        self.assertEqual(self.list_ids(), ["d-0", "b-2", "a-3", "C-1"])
        self.keep_screenshot()

    def test_delete_from_the_list(self):
        tricky = ["it's <b>x</b>", 'a"b & c', "keep"]
        for entry_id in tricky:
            add(entry_id, "summary of " + entry_id)
        self.open("/list", "VIMO: list")
        for entry_id in tricky:
            row = self.row_of(entry_id)
            self.assertEqual(row.find_element(By.CSS_SELECTOR, "input[name='id']").get_attribute("value"), entry_id)
        self.row_of("it's <b>x</b>").find_element(By.CSS_SELECTOR, "input[type='submit']").click()
        self.loaded("VIMO: delete")
        self.assertEqual(self.texts("span.status"), ["SUCCESS"])
        self.d.find_element(By.LINK_TEXT, "VIMO entry list").click()
        self.loaded("VIMO: list")
        self.assertEqual(self.list_ids(), ['a"b & c', "keep"])
        self.row_of('a"b & c').find_element(By.CSS_SELECTOR, "input[type='submit']").click()
        self.loaded("VIMO: delete")
        self.assertEqual(self.texts("span.status"), ["SUCCESS"])
        self.open("/list", "VIMO: list")
        self.assertEqual(self.list_ids(), ["keep"])
        # "Del. All" asks first; dismissed, nothing is sent.
        delete_all = self.d.find_element(By.CSS_SELECTOR, "td.deleteall input[type='submit']")
        delete_all.click()
        alert = self.d.switch_to.alert
        self.assertEqual(alert.text, "WARNING: You are about to delete all indexed data. Click OK to continue ?")
        alert.dismiss()
        self.assertEqual([r for r in self.requests_made() if r[0] == "POST"], [])
        delete_all.click()
        self.d.switch_to.alert.accept()
        self.loaded("VIMO: clear database")
        self.assertEqual(self.texts("span.status"), ["SUCCESS"])
        self.open("/list", "VIMO: list")
        self.assertEqual(self.d.find_elements(By.TAG_NAME, "table"), [])

    def row_of(self, entry_id):
        for row in self.d.find_elements(By.CSS_SELECTOR, "table tr"):
            cells = row.find_elements(By.CSS_SELECTOR, "td.id")
            if cells and cells[0].get_attribute("textContent") == entry_id:
                return row
        self.fail("no row for %r" % entry_id)


class OtherPages(PageTest):
    def test_not_found_page(self):
        path = "/nowhere/%3Cb%3Ex%3C/b%3E%22%3E%3Cscript%3Ewindow.__xss=1%3C/script%3E?q=%3Cscript%3E"
        self.open(path, "Page not found")
        self.assertEqual(self.texts("#url"), [self.d.execute_script("return location.href")])
        self.assertIn("/nowhere/", self.texts("#url")[0])
        self.assert_no_injection(own_scripts=2)
        self.assertIn("404 error", self.d.find_element(By.TAG_NAME, "h1").text)

    def test_error_pages(self):
        self.open("/add", "Not Implemented")  # a GET of a POST route
        self.assertEqual(self.texts("h2"), ["Vimo: Not Implemented"])
        self.assertEqual(self.texts("span.message"), ["Not Implemented"])
        self.d.find_element(By.LINK_TEXT, "Back to home page").click()
        self.loaded("VIMO4 Instance 4.1")
        self.open("/search?id=", "VIMO: search by id")
        self.assertEqual(self.texts("span.status"), ["416: REQUESTED RANGE NOT SATISFIABLE"])
        self.assertEqual(self.texts("span.vimo-response"), ["Empty entry id given"])
        self.d.find_element(By.LINK_TEXT, "VIMO4 entry list").click()
        self.loaded("VIMO: list")
        # An upload that is no JPEG: the 415 page, from the page's own form.
        self.open("/", "VIMO4 Instance 4.1")
        form = self.d.find_element(By.CSS_SELECTOR, "form[action$='/vimo/add']")
        form.find_element(By.NAME, "id").send_keys("png")
        form.find_element(By.NAME, "fname").send_keys(fixture("scene4.png"))
        form.find_element(By.CSS_SELECTOR, "input[type='submit']").click()
        self.loaded("VIMO4: Unsupported Media Type")
        self.assertEqual(self.texts("span.message"), ["Unsupported image type."])


def instance_answers():
    """Whether the instance still runs and answers."""
    try:
        return INSTANCE.proc.poll() is None and http("GET", "/test", timeout=30)[0] == 200
    except OSError:
        return False


class OtherLocalPages(PageTest):
    def test_a_page_on_another_local_port_drives_nothing(self):
        add("kept", "the entry the page tries to delete")
        page = ("<html><body><img src='%s'>"
                "<form id='f' method='post' enctype='multipart/form-data' action='%s'>"
                "<input name='id' value='kept'></form></body></html>") % (INSTANCE.url("/stop"), self.url("/delete"))
        server = PageServer(page)
        try:
            self.d.get(server.url)
            # The load event waits for the image: its request was answered.
            WebDriverWait(self.d, 60).until(lambda d: d.execute_script("return document.readyState") == "complete")
            self.assertTrue(instance_answers(), "the page's image stopped the instance")
            self.d.execute_script("document.getElementById('f').submit()")
            WebDriverWait(self.d, 60).until(lambda d: d.current_url.startswith(self.url("/delete")))
            WebDriverWait(self.d, 60).until(lambda d: d.execute_script("return document.readyState") == "complete")
            self.keep_screenshot()
        finally:
            server.stop()
        self.drain_logs()
        self.assertTrue(instance_answers(), "the page stopped the instance")
        self.assertEqual(http("GET", "/search?id=kept")[0], 200, "the page's form deleted the entry")


# Entries made to break out of their place on a page.
PROBES = [
    ("<img src=x onerror=\"window.__xss='id'\">".encode(), b"<script>window.__xss='summary'</script>"),
    ("x'><svg onload=\"window.__xss='attr'\">".encode(),
     b"</span></li><iframe src=\"javascript:top.__xss='frame'\"></iframe>"),
    (b"bad\xff\xfe<i>", b"\xc3(\x01 <b>bold</b> \xe2\x82"),
]


def shown(raw):
    """How a probe's bytes read on a page: each ill-formed UTF-8 sequence
    (maximal subpart), and each control character XML forbids, as U+FFFD."""
    return "".join(c if c in "\t\n\r" or ord(c) >= 0x20 else "\ufffd" for c in raw.decode("utf-8", "replace"))


class Probes(PageTest):
    def setUp(self):
        super().setUp()
        for entry_id, summary in PROBES:
            status, _, body = http("POST", "/add", [("id", entry_id, None), ("summary", summary, None),
                                                    ("fname", read_fixture("scene2.jpg"), "a.jpg")])
            self.assertEqual(status, 200, body[:300])

    def test_list_page(self):
        self.open("/list", "VIMO: list")
        self.assert_no_injection(own_scripts=1)  # the inlined SortTable
        self.assertEqual(sorted(self.list_ids()), sorted(shown(i) for i, _ in PROBES))
        self.assertEqual(sorted(t for t in self.texts("td.summary") if t), sorted(shown(s) for _, s in PROBES))
        hidden = [e.get_attribute("value") for e in self.d.find_elements(By.CSS_SELECTOR, "input[name='id']")]
        for entry_id, _ in PROBES[:2]:
            self.assertIn(entry_id.decode(), hidden)

    def test_result_page(self):
        self.search_from_home("scene2.jpg")
        self.assert_no_injection(own_scripts=0)
        self.assertEqual(sorted(self.texts("ul.vimo_results span.id")), sorted(shown(i) for i, _ in PROBES))
        self.assertEqual(sorted(self.texts("ul.vimo_results span.summary")), sorted(shown(s) for _, s in PROBES))

    def test_id_and_subid_pages(self):
        for entry_id, summary in PROBES:
            self.open("/search?id=" + urllib.parse.quote(entry_id, safe=""), "VIMO: search by id")
            self.assert_no_injection(own_scripts=0)
            self.assertEqual(self.texts("span.vimo-response"), ["FOUND"])
            self.assertEqual(self.texts("div p"), [shown(summary)])
        self.open("/search?subid=%3C", "VIMO: search by subid")
        self.assert_no_injection(own_scripts=0)
        self.assertEqual(sorted(self.texts("ul li")), sorted(shown(i) for i, _ in PROBES))


class Result(unittest.TextTestResult):
    def addFailure(self, test, err):
        test.save_screenshots()
        super().addFailure(test, err)

    def addError(self, test, err):
        if isinstance(test, PageTest):
            test.save_screenshots()
        super().addError(test, err)


def missing_tools():
    missing = [t for t in ("chromium", "chromedriver") if shutil.which(t) is None]
    if webdriver is None:
        missing.append("python3-selenium")
    return missing


def main():
    global ARGS, INSTANCE, DATA_SERVER, BROWSER
    parser = argparse.ArgumentParser()
    parser.add_argument("--instance", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = missing_tools()
    if missing:
        print("SKIPPED: not installed: " + ", ".join(missing))
        return SKIPPED
    os.makedirs(ARGS.out, exist_ok=True)
    shutil.rmtree(os.path.join(ARGS.out, "screenshots"), ignore_errors=True)
    start = time.time()
    DATA_SERVER = DataServer()
    try:
        INSTANCE = Instance(ARGS.instance, ARGS.out, "127.0.0.1:%d" % DATA_SERVER.port)
    except Exception:
        DATA_SERVER.stop()
        raise
    ok = False
    try:
        BROWSER = Browser(ARGS.out)
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__]) if rest else \
            unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        result = unittest.TextTestRunner(resultclass=Result, verbosity=2, stream=sys.stdout).run(suite)
        ok = result.wasSuccessful()
    finally:
        if BROWSER is not None:
            BROWSER.quit()
        if DATA_SERVER is not None:
            DATA_SERVER.stop()
        status = INSTANCE.stop()
    if status != 0:
        with open(INSTANCE.log_path, errors="replace") as f:
            sys.stdout.write(f.read()[-8000:])
        print("FAILED: the instance ended with status %d (log above)" % status)
        ok = False
    print("browser tests: %.1f s" % (time.time() - start))
    if not ok and os.path.isdir(os.path.join(ARGS.out, "screenshots")):
        print("screenshots: " + os.path.join(ARGS.out, "screenshots"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
