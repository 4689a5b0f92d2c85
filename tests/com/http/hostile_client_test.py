#!/usr/bin/python3
"""A hostile client against a real test instance, on loopback.

Starts vimo_test_instance (log level 7, its log kept in a scratch file) and
the test data server, then sends what a hostile client would and checks the
answers the service owes: refused images with the status that says why,
forms of too many parts, large bodies repeated without the memory staying
taken, many large uploads at once within a bound of peak memory (long form
fields and part headers among them), uploads cut or refused on every route
that give back what they counted, an image
address that leads back to the instance, a page under a rebound host name,
a recursive result stylesheet, ids that would forge or flood log lines, and
clients that trickle or stop sending. Afterwards the instance must still
answer a normal search within a second.

    hostile_client_test.py --instance PATH [--peak-growth-mib N] [unittest arguments]

Standard library only; every request has a time-out and the whole run is
bounded (the slowest case waits for the instance's 10 s request time-out).
"""
import argparse
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "oracles"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import hostile_jpegs  # noqa: E402  (the fixtures' script, beside the oracles)
import test_instance  # noqa: E402
from test_instance import DataServer, read_fixture  # noqa: E402

BOUNDARY = "hostileBoundary7d1f"
ARGS = None
INSTANCE = None
DATA_SERVER = None
SCRATCH = None


class Instance(test_instance.Instance):
    def __init__(self, path, name="instance", fetch_allow=""):
        super().__init__(path, ["--kernels", "2", "--log-level", "7", "--fetch-allow", fetch_allow],
                         os.path.join(SCRATCH, name + ".log"))

    def rss_kib(self):
        return self.status_number("VmRSS") or 0


def multipart(fields):
    """A multipart/form-data body of (name, value bytes or str, file name or None)."""
    return test_instance.multipart_body(fields, BOUNDARY, "application/octet-stream")


def request(method, target, body=None, headers=None, host=None, timeout=60, port=None):
    """One raw HTTP/1.1 request; returns (status, headers text, body bytes)."""
    port = port or INSTANCE.port
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, host or "127.0.0.1:%d" % port)
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    head += "Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(head.encode("latin-1") + (body or b""))
        except OSError:  # answered (and no longer read) before the whole body went
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
    top, _, rest = data.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    return status, "\r\n".join(lines[1:]), rest


def post_form(target, fields, **kw):
    return request("POST", target, multipart(fields),
                   {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}, **kw)


def search(image):
    return post_form("/search?geomfilter=0", [("fname", image, "q.jpg")])


def add(entry_id, image, summary="s"):
    return post_form("/add", [("id", entry_id, None), ("summary", summary, None), ("fname", image, "a.jpg")])


def with_frame_size(jpeg, width, height):
    at = max(jpeg.find(b"\xff\xc0"), jpeg.find(b"\xff\xc2"))
    return jpeg[:at + 5] + bytes([height >> 8, height & 255, width >> 8, width & 255]) + jpeg[at + 9:]


class Trickle(threading.Thread):
    """A client that stops sending partway (headers, or a body shorter than
    its Content-Length) and waits: the instance must close the connection
    within its request time-out. seconds is how long that took."""

    def __init__(self, data):
        super().__init__(daemon=True)
        self.data = data
        self.seconds = None

    def run(self):
        with socket.create_connection(("127.0.0.1", INSTANCE.port), timeout=60) as s:
            start = time.monotonic()
            s.sendall(self.data)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
            self.seconds = time.monotonic() - start


class Recorder:
    """A plain HTTP server on loopback that answers 200 with a JPEG and
    records the paths asked of it: what the instance must never reach."""

    def __init__(self, image):
        import http.server

        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(image)))
                self.end_headers()
                self.wfile.write(image)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def raw_exchange(data, seconds_between=None, pieces=(), half_close=False, timeout=None, port=None):
    """Sends data, then each of pieces seconds_between apart (stopping when
    the instance has closed), optionally closes the sending side, and reads
    until the instance closes. Returns (status line, seconds from the first
    byte to the close)."""
    timeout = timeout or 60 * test_instance.TIME_SCALE
    with socket.create_connection(("127.0.0.1", port or INSTANCE.port), timeout=timeout) as s:
        start = time.monotonic()
        received = b""
        closed = False
        try:
            s.sendall(data)
        except OSError:  # the instance answered and stopped reading
            closed = True
        for piece in pieces if not closed else ():
            s.settimeout(seconds_between)
            try:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                received += chunk
            except socket.timeout:
                pass
            except OSError:
                closed = True
                break
            s.settimeout(timeout)
            try:
                s.sendall(piece)
            except OSError:
                closed = True
                break
        s.settimeout(timeout)
        if half_close and not closed:
            s.shutdown(socket.SHUT_WR)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
        return received.split(b"\r\n", 1)[0].decode("latin-1"), time.monotonic() - start


def bodies_held(port, clients=20):
    """Announces clients bodies of 32 MiB at once, sending none of them, and
    returns (held, refused): how many the instance waits for, and how many it
    refused at once, before reading them: 503, then the connection closed.
    Closes them all."""
    head = (b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: 33554432\r\n\r\n")
    scale = test_instance.TIME_SCALE
    # The held bodies are cut (400) 10 s after their headers: the answers
    # are collected before that.
    cut = time.monotonic() + 8
    held = []
    try:
        for _ in range(clients):
            c = socket.create_connection(("127.0.0.1", port), timeout=30 * scale)
            c.sendall(head)
            held.append(c)
        answers = []
        waiting = list(held)
        # Until no more answers come for a second (more under a sanitizer).
        while waiting and time.monotonic() < cut:
            ready, _, _ = select.select(waiting, [], [], min(1.0 * scale, max(0.0, cut - time.monotonic())))
            if not ready:
                break
            for c in ready:
                waiting.remove(c)
                answer = b""
                try:
                    while True:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                except OSError as e:
                    answer += repr(e).encode()
                answers.append(answer.split(b"\r\n", 1)[0])
        assert answers == [b"HTTP/1.0 503 Service Unavailable"] * len(answers), answers
        return len(waiting), len(answers)
    finally:
        for c in held:
            c.close()


class HostileClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scene = read_fixture("scene1.jpg")
        status, _, body = add("known", cls.scene, "the known scene")
        assert status == 200, body[:400]
        # A normal search before any hostile request: the bound of the one
        # afterwards is a second, or more on a build that runs slower (a
        # sanitizer's).
        start = time.monotonic()
        status, _, body = search(cls.scene)
        assert status == 200, body[:400]
        cls.search_bound = max(1.0, 5 * (time.monotonic() - start))

    def test_refused_images_say_why(self):
        hostile = hostile_jpegs.streams()
        jpeg = self.scene
        cases = [
            ("tiff", b"II*\0\x08\0\0\0" + bytes(64), 415),
            ("png", b"\x89PNG\r\n\x1a\n" + bytes(64), 415),
            ("over 40 million pixels", with_frame_size(jpeg, 8001, 5000), 413),
            ("truncated", jpeg[:len(jpeg) // 2], 400),
            # Past 4 million pixels, more than 1000 pixels per byte: refused
            # before decoding (the arithmetic-coded one took 8 s to decode).
            ("159 bytes claiming 65500 x 610", hostile["tiny_huge"], 413),
            ("125 arithmetic-coded bytes claiming 65500 x 610", hostile["arith_huge"], 413),
            ("one scan repeated 300 times", hostile["scans_300"], 400),
        ]
        for what, image, expected in cases:
            with self.subTest(what):
                start = time.monotonic()
                status, _, body = search(image)
                self.assertEqual(status, expected, body[:400])
                self.assertIn(b"FAILED", body)
                self.assertNotIn(b"No result found", body)
                status, _, body = add("refused", image)
                self.assertEqual(status, expected, body[:400])
                # Generous: the fault took 13 s per request.
                self.assertLess(time.monotonic() - start, 5.0 * test_instance.TIME_SCALE)

    def test_forms_of_too_many_parts_cost_little_and_are_given_back(self):
        status, _, _ = post_form("/delete", [("pad", "", None)] * 300 + [("id", "known", None)])
        self.assertEqual(status, 400)
        status, _, body = request("GET", "/search?id=known")
        self.assertEqual(status, 200, "the refused form deleted the entry")
        # 32 MiB bodies of empty parts, a few at once, several times over.
        part = b"--" + BOUNDARY.encode() + b"\r\n\r\n\r\n"
        body = part * ((32 * 1024 * 1024 - 1024) // len(part))
        headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}
        before = INSTANCE.rss_kib()
        for _ in range(3):
            results = []
            threads = [threading.Thread(target=lambda: results.append(request("POST", "/add", body, headers)[0]))
                       for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertEqual(results, [400] * 4)
        after = INSTANCE.rss_kib()
        sys.stderr.write("VmRSS over 12 bodies of 32 MiB: %d kB -> %d kB\n" % (before, after))
        # The fault took 740 MB per request and kept it; bodies alone are 128 MiB.
        self.assertLess(after - before, 400 * 1024, "VmRSS %d kB -> %d kB" % (before, after))

    def test_image_address_leading_back_to_the_instance(self):
        for host in ("127.0.0.1", "localhost", "127.0.0.2", "[::ffff:127.0.0.1]"):
            with self.subTest(host):
                uri = urllib.parse.quote("http://%s:%d/stop" % (host, INSTANCE.port), safe="")
                status, _, body = request("GET", "/search?uri=" + uri)
                self.assertEqual(status, 500, body[:400])
                self.assertIn(b"Error while getting data.", body)
        self.assertIsNone(INSTANCE.proc.poll(), "the instance stopped")

    def test_rebound_host_name(self):
        for path, body in (("/clear", multipart([])), ("/stop", None)):
            with self.subTest(path):
                method = "POST" if body is not None else "GET"
                headers = {"Origin": "http://evil.example"}
                if body is not None:
                    headers["Content-Type"] = "multipart/form-data; boundary=" + BOUNDARY
                status, _, _ = request(method, path, body, headers, host="evil.example")
                self.assertEqual(status, 403)
        self.assertEqual(request("GET", "/search?id=known")[0], 200)
        self.assertIsNone(INSTANCE.proc.poll(), "the instance stopped")

    def test_browser_requests_from_other_origins(self):
        own = "http://127.0.0.1:%d" % INSTANCE.port
        cases = [
            # (what, headers, refused)
            ("a page on another port: same-site", {"Sec-Fetch-Site": "same-site"}, True),
            ("another site", {"Sec-Fetch-Site": "cross-site"}, True),
            ("same-site naming the instance's origin", {"Sec-Fetch-Site": "same-site", "Origin": own}, True),
            ("an origin on another port", {"Sec-Fetch-Site": "same-origin",
                                          "Origin": "http://127.0.0.1:%d" % (INSTANCE.port + 1)}, True),
            ("an https origin", {"Sec-Fetch-Site": "same-origin", "Origin": "https://127.0.0.1:%d" % INSTANCE.port},
             True),
            ("an origin with a path", {"Sec-Fetch-Site": "same-origin", "Origin": own + "/x"}, True),
            ("an origin without Sec-Fetch-Site", {"Origin": own}, True),
            ("a null origin", {"Sec-Fetch-Site": "same-origin", "Origin": "null"}, True),
            ("the instance's own page", {"Sec-Fetch-Site": "same-origin", "Origin": own}, False),
            ("typed by the user", {"Sec-Fetch-Site": "none"}, False),
            ("a script", {}, False),
        ]
        refusals = INSTANCE.log_text().count(b"browser request refused")
        expected = refusals
        for what, headers, refused in cases:
            with self.subTest(what):
                headers = dict(headers, **{"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
                status, _, body = request("POST", "/delete", multipart([("id", "no such entry", None)]), headers)
                if refused:
                    self.assertEqual(status, 403, body[:300])
                    expected += 1
                    status, _, _ = request("GET", "/stop", None, headers)
                    self.assertEqual(status, 403)
                    expected += 1
                else:
                    self.assertNotEqual(status, 403, body[:300])
                self.assertIsNone(INSTANCE.proc.poll(), "the instance stopped")
        log = INSTANCE.log_text()
        # One level-4 line per refused request.
        self.assertEqual(log.count(b"browser request refused"), expected)
        self.assertEqual(request("GET", "/search?id=known")[0], 200)

    def test_client_named_addresses_reach_only_public_ones(self):
        recorder = Recorder(self.scene)
        other = Instance(ARGS.instance, "instance_b")
        try:
            targets = [
                "http://127.0.0.1:%d/stop" % other.port,
                "http://localhost:%d/stop" % other.port,
                "http://127.1:%d/stop" % other.port,
                "http://0.0.0.0:%d/stop" % other.port,
                "http://[::ffff:127.0.0.1]:%d/stop" % other.port,
                "http://127.0.0.1:%d/q.jpg" % recorder.port,
                "http://localhost:%d/q.jpg" % recorder.port,
                "http://2130706433:%d/q.jpg" % recorder.port,
            ]
            for target in targets:
                with self.subTest(target):
                    status, _, body = request("GET", "/search?uri=" + urllib.parse.quote(target, safe=""))
                    self.assertEqual(status, 500, body[:300])
                    self.assertIn(b"Error while getting data.", body)
            # A stylesheet address is a client-named fetch too (the value is
            # taken, the stylesheet is not).
            post_form("/config", [("shortlist_size", "10", None),
                                  ("xslt_uri", "http://127.0.0.1:%d/s.xsl" % recorder.port, None)])
            # Instance B, asked to fetch this one's "/stop", refuses as well.
            stop_here = urllib.parse.quote(INSTANCE.url("/stop"), safe="")
            self.assertEqual(request("GET", "/search?uri=" + stop_here, port=other.port)[0], 500)
            self.assertEqual(recorder.paths, [])
            self.assertIsNone(other.proc.poll(), "instance B stopped")
            self.assertIsNone(INSTANCE.proc.poll(), "the instance stopped")
            log = INSTANCE.log_text()
            self.assertIn(b"is not a public address (see fetch_allow)", log)
            # The data server is listed in fetch_allow: searching by its
            # address works.
            DATA_SERVER.seed("/img/query.jpg", self.scene, "image/jpeg")
            status, _, body = request("GET", "/search?geomfilter=0&uri=" +
                                      urllib.parse.quote(DATA_SERVER.url("/img/query.jpg"), safe=""))
            self.assertEqual(status, 200, body[:300])
            self.assertIn(b"<span class=\"id\">known</span>", body)
        finally:
            recorder.stop()
            self.assertEqual(other.stop(), 0)

    def test_bodies_received_at_once_are_bounded(self):
        # 20 bodies of 32 MiB announced and not sent: the first 16 make 512 MiB
        # being received, the other 4 are refused at once, before they are
        # read.
        self.assertEqual(bodies_held(INSTANCE.port), (16, 4))
        scale = test_instance.TIME_SCALE
        # Their bytes are given back once they are answered.
        deadline = time.monotonic() + 5 * scale
        while True:
            status, _, _ = request("POST", "/search", self.scene, {"Content-Type": "application/octet-stream"})
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)

    def test_bodies_in_flight_bound_memory(self):
        # Many 32 MiB uploads at once, slow (a MiB every 0.1 s) or fast: every
        # copy of a body the instance holds counts against the bodies in
        # flight, so its peak resident memory stays within about 600 MiB of
        # its resting size, however many come, and what they took is given
        # back afterwards.
        mib = 1 << 20
        form_type = "multipart/form-data; boundary=" + BOUNDARY

        def form(fields, last, fill=b"\0"):
            # The last field padded with fill so that the whole body is 32 MiB.
            name, value, filename = last
            size = len(multipart(fields + [last]))
            return multipart(fields + [(name, value + fill * (32 * mib - size), filename)])

        image = ("fname", self.scene, "q.jpg")
        octet = self.scene + bytes(32 * mib - len(self.scene))
        # One part whose Content-Disposition line is the whole body.
        opening = b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; name="'
        closing = b'"; filename="x"\r\n\r\nv\r\n--' + BOUNDARY.encode() + b"--\r\n"
        long_header = opening + b"n" * (32 * mib - len(opening) - len(closing)) + closing
        cases = [
            # name, target, content type, body, clients, seconds between MiBs, answers
            ("search form, slow", "/search?geomfilter=0", form_type, form([], image), 100, 0.1, ["200", "503"]),
            ("search octet, slow", "/search?geomfilter=0", "application/octet-stream", octet, 60, 0.1,
             ["200", "503"]),
            ("add form, slow", "/add", form_type, form([("id", "big", None), ("summary", "s", None)], image), 60, 0.1,
             ["200", "503"]),
            ("search form, fast", "/search?geomfilter=0", form_type, form([], image), 60, 0, ["200", "503"]),
            # Text fields the handler once copied: the fault took 836 MiB.
            ("add form of a 32 MiB summary, fast", "/add", form_type,
             form([("id", "long summary", None), image], ("summary", b"s", None), b"s"), 60, 0, ["200", "503"]),
            ("config form of a 32 MiB stylesheet address, fast", "/config", form_type,
             form([("shortlist_size", "10", None)], ("xslt_uri", b"http://127.0.0.1:1/", None), b"s"), 60, 0,
             ["500", "503"]),
            # The header line copied three times while parsed: 692 MiB.
            ("search form of a 32 MiB part header, slow", "/search", form_type, long_header, 100, 0.1,
             ["400", "503"]),
        ]
        instance = Instance(ARGS.instance, name="bodies")
        try:
            for name, target, content_type, body, clients, between, answers in cases:
                with self.subTest(name):
                    self.assertEqual(len(body), 32 * mib)
                    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                            % (target, content_type, len(body))).encode()
                    view = memoryview(body)
                    pieces = [view[at:at + mib] for at in range(0, len(body), mib)] if between else [view]
                    lines = []

                    def upload():
                        lines.append(raw_exchange(head, between or 0.01, pieces, port=instance.port)[0])

                    # The peak is measured from here.
                    with open("/proc/%d/clear_refs" % instance.proc.pid, "w") as f:
                        f.write("5")
                    resting = instance.status_number("VmRSS")
                    threads = [threading.Thread(target=upload, daemon=True) for _ in range(clients)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(120 * test_instance.TIME_SCALE)
                    growth = instance.status_number("VmHWM") - resting
                    kept = instance.status_number("VmRSS") - resting
                    sys.stderr.write("%s, %d clients: peak VmRSS %d kB above %d kB, %d kB after\n"
                                     % (name, clients, growth, resting, kept))
                    statuses = sorted(set((line.split() + ["", ""])[1] for line in lines))
                    self.assertEqual(len(lines), clients)
                    self.assertEqual(statuses, answers, lines[:3])
                    if ARGS.peak_growth_mib >= 0:
                        # The fault took 820 to 1030 MiB in each case.
                        self.assertLess(growth, ARGS.peak_growth_mib * 1024)
                        # An entry of a 32 MiB summary stays; the rest is
                        # given back.
                        self.assertLess(kept, 100 * 1024)
        finally:
            self.assertEqual(instance.stop(), 0)

    def test_uploads_cut_or_refused_give_back_their_count(self):
        # Uploads that end any way but whole, on every route that takes a
        # body, then exactly 16 bodies of 32 MiB held at once, no fewer (the
        # count kept what they took: every body refused for good) and no more
        # (it gave back more than they took).
        scale = test_instance.TIME_SCALE
        mib = 1 << 20
        form_type = b"Content-Type: multipart/form-data; boundary=" + BOUNDARY.encode() + b"\r\n"
        octet_type = b"Content-Type: application/octet-stream\r\n"
        chunks = b"".join(b"100000\r\n" + bytes(mib) + b"\r\n" for _ in range(33)) + b"0\r\n\r\n"

        def post(path, kind, length):
            return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n" % (path, kind, length)

        def chunked(path, kind):
            return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sTransfer-Encoding: chunked\r\n\r\n" % (path, kind)

        cases = [
            # what, bytes sent, then: "reset" (RST), "close" (FIN), "wait" (until answered)
            ("search octet reset after 1 MiB", post(b"/search", octet_type, 32 * mib) + bytes(mib), "reset"),
            ("add form reset after 4 MiB", post(b"/add", form_type, 32 * mib) + bytes(4 * mib), "reset"),
            ("delete form closed after 4 MiB", post(b"/delete", form_type, 32 * mib) + bytes(4 * mib), "close"),
            ("config form chunked, reset after 5 MiB", chunked(b"/config", form_type) + chunks[:5 * mib], "reset"),
            ("search octet chunked, closed after 5 MiB", chunked(b"/search", octet_type) + chunks[:5 * mib], "close"),
            ("search octet of 32 MiB and a byte", post(b"/search", octet_type, 32 * mib + 1), "wait"),
            ("add form chunked past 32 MiB", chunked(b"/add", form_type) + chunks, "wait"),
            ("search octet stopped after 1 MiB, past the time-out", post(b"/search", octet_type, 32 * mib)
             + bytes(mib), "wait"),
            ("clear with a body of 32 MiB", post(b"/clear", form_type, 32 * mib) + bytes(32 * mib), "wait"),
            ("an unknown route with a body", post(b"/nosuch", form_type, 32 * mib) + bytes(mib), "wait"),
            ("a GET with a body cut short, past the time-out", b"GET /search?id=known HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"
             + bytes(10), "wait"),
        ]
        instance = Instance(ARGS.instance, name="inflight")

        def run(data, then):
            with socket.create_connection(("127.0.0.1", instance.port), timeout=30 * scale) as s:
                try:
                    s.sendall(data)
                except OSError:  # answered, and no longer read
                    pass
                if then == "reset":
                    time.sleep(0.5)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif then == "close":
                    time.sleep(0.5)
                else:
                    try:
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass

        try:
            # Two of each at once, one case after the other, well within the
            # bound (so that none is refused as one too many); the one that
            # waits for the 10 s time-out runs beside the rest.
            def start(data, then):
                threads = [threading.Thread(target=run, args=(data, then), daemon=True) for _ in range(2)]
                for t in threads:
                    t.start()
                return threads

            slow = [c for c in cases if "time-out" in c[0]]
            background = [t for _, data, then in slow for t in start(data, then)]
            for what, data, then in cases:
                if (what, data, then) in slow:
                    continue
                for t in start(data, then):
                    t.join(30 * scale)
                    self.assertFalse(t.is_alive(), what)
            for t in background:
                t.join(30 * scale)
                self.assertFalse(t.is_alive())
            deadline = time.monotonic() + 5 * scale
            while True:
                held, refused = bodies_held(instance.port)
                if (held, refused) == (16, 4) or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual((held, refused), (16, 4))
        finally:
            self.assertEqual(instance.stop(), 0)

    def test_bodies_that_trickle_or_overrun(self):
        scale = test_instance.TIME_SCALE
        head = b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
        results = {}

        def run(name, *args, **kw):
            results[name] = raw_exchange(*args, **kw)

        cases = {
            # One byte every 2 s: the whole body would take a minute.
            "trickled": (head + b"Content-Length: 1000\r\n\r\nx", 2.0, [b"x"] * 30),
            "trickled chunked": (head + b"Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", 2.0, [b"1\r\nx\r\n"] * 30),
            # Over 32 MiB: answered at once, and closed at once.
            "too long": (head + b"Content-Length: 41943040\r\n\r\n" + bytes(65536),),
        }
        threads = [threading.Thread(target=run, args=(name,) + args, daemon=True) for name, args in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60 * scale)
        line, seconds = results["too long"]
        self.assertTrue(line.startswith("HTTP/1.0 413 "), line)
        self.assertLess(seconds, 3 * scale, "the 413 answer kept its connection")  # it took 20 s
        for name in ("trickled", "trickled chunked"):
            with self.subTest(name):
                line, seconds = results[name]
                # 10 s from the headers; the trickle would go on for a minute.
                self.assertLess(seconds, min(10 + 5 * scale, 50))
                self.assertEqual(line, "HTTP/1.0 400 Status 400")

    def test_body_cut_short_is_damaged_data(self):
        # The client sends a tenth of the body it announced, then closes its
        # sending side.
        line, _ = raw_exchange(b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                               b"Content-Length: %d\r\n\r\n" % (10 * 1000) + self.scene[:1000], half_close=True)
        self.assertEqual(line, "HTTP/1.0 400 Status 400")

    def test_recursive_result_stylesheet(self):
        style = (b"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                 b"<xsl:template name='r'><xsl:param name='n'/><xsl:if test='$n &gt; 0'>"
                 b"<xsl:call-template name='r'><xsl:with-param name='n' select='$n - 1'/></xsl:call-template>"
                 b"<xsl:call-template name='r'><xsl:with-param name='n' select='$n - 1'/></xsl:call-template>"
                 b"</xsl:if></xsl:template>"
                 b"<xsl:template match='/'><r><xsl:call-template name='r'>"
                 b"<xsl:with-param name='n' select='60'/></xsl:call-template></r></xsl:template>"
                 b"</xsl:stylesheet>")
        DATA_SERVER.seed("/xsl/recursive.xsl", style, "text/xml")

        def configure(address):
            status, _, body = post_form("/config", [("shortlist_size", "10", None), ("xslt_uri", address, None)])
            self.assertEqual(status, 301, body[:400])

        configure(DATA_SERVER.url("/xsl/recursive.xsl"))
        try:
            start = time.monotonic()
            status, _, _ = search(self.scene)
            self.assertEqual(status, 500)
            # The transform's operations are bounded, not its time: the
            # search took 0.2 s without a sanitizer, 10 s under
            # AddressSanitizer on a loaded machine; unbounded, it would not
            # end.
            self.assertLess(time.monotonic() - start, 10.0 * test_instance.TIME_SCALE)
        finally:
            configure("")
        self.assertEqual(search(self.scene)[0], 200)

    def test_ids_do_not_forge_or_flood_log_lines(self):
        forged = "x\r\n2030-01-01 FORGED-LINE level 1"
        self.assertEqual(add(forged, self.scene)[0], 200)
        self.assertEqual(request("GET", "/search?id=" + urllib.parse.quote(forged))[0], 200)
        self.assertEqual(add("L" * (1 << 20), self.scene)[0], 200)
        log = INSTANCE.log_text()
        self.assertTrue(b"x\\x0d\\x0a2030-01-01 FORGED-LINE" in log, "the id is not in the log, escaped")
        for line in log.split(b"\n"):
            self.assertFalse(line.startswith(b"2030-01-01 FORGED-LINE"), line[:200])
            self.assertLess(len(line), 2048, line[:200])

    def test_clients_that_stop_sending(self):
        clients = [
            Trickle(b"GET /search?id=known HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "),
            Trickle(b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                    b"Content-Length: 100000\r\n\r\n" + self.scene[:1000]),
        ]
        for c in clients:
            c.start()
        # Meanwhile the instance answers others.
        status, _, _ = request("GET", "/search?id=known", timeout=5)
        self.assertEqual(status, 200)
        for c in clients:
            c.join(40)
            self.assertIsNotNone(c.seconds, "the connection was still open after 40 s")
            # 10 s of request time-out; the fault held a body 90 s.
            self.assertLess(c.seconds, 17.0)

    def test_zz_normal_search_afterwards(self):
        start = time.monotonic()
        status, _, body = search(self.scene)
        self.assertEqual(status, 200)
        self.assertIn(b"<span class=\"id\">known</span>", body)
        self.assertLess(time.monotonic() - start, self.search_bound)


def main():
    global ARGS, INSTANCE, DATA_SERVER, SCRATCH
    parser = argparse.ArgumentParser()
    parser.add_argument("--instance", required=True)
    # The bound of the peak memory of many large uploads at once; negative:
    # not checked (the sanitizers' allocators hold freed memory back).
    parser.add_argument("--peak-growth-mib", type=int, default=600)
    ARGS, rest = parser.parse_known_args()
    SCRATCH = tempfile.mkdtemp(prefix="vimo_hostile_")
    ok = False
    try:
        DATA_SERVER = DataServer()
        INSTANCE = Instance(ARGS.instance, fetch_allow="127.0.0.1:%d" % DATA_SERVER.port)
        # Slow clients run beside the rest: start them first.
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostileClientTest)
        result = unittest.TextTestRunner(verbosity=2).run(suite) if not rest else \
            unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
        ok = result.wasSuccessful()
        status = INSTANCE.stop()
        if status != 0:
            print("FAILED: the instance ended with status %d" % status)
            ok = False
    finally:
        if INSTANCE is not None and INSTANCE.proc.poll() is None:
            INSTANCE.proc.kill()
            INSTANCE.proc.wait()
        if DATA_SERVER is not None:
            DATA_SERVER.stop()
        if not ok and INSTANCE is not None:
            with open(INSTANCE.log_path, "rb") as f:
                sys.stdout.write(f.read()[-4000:].decode("utf-8", "replace"))
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
