#!/usr/bin/env python3
"""scripts/dataserver as an operator starts it: the credential from a file,
checked before any body is read; the read-only prefix that a browser may
read without it; the test-control API only when asked for; and --store,
which keeps every object on disk across restarts and kills."""

import base64
import http.client
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_instance import TIME_SCALE, multipart_body  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "dataserver")
USER, PASSWORD = "demo", "Zq9-pass:word"


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


AUTH = basic(USER, PASSWORD)


class Server:
    """The data server started with args; port is its first line of
    standard output, notice the second."""

    def __init__(self, *args, port=0, umask=None, preexec=None):
        if umask is not None:
            preexec = lambda: os.umask(umask)  # noqa: E731
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--port", str(port), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        out = b""
        deadline = time.monotonic() + 20 * TIME_SCALE
        while out.count(b"\n") < 2 and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        lines = out.decode().split("\n")
        if not lines[0].strip().isdigit():
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("data server did not start: " + self.proc.stderr.read().decode())
        self.port = int(lines[0])
        self.notice = lines[1] if len(lines) > 2 else ""

    def request(self, method, path, body=None, auth=False, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * TIME_SCALE)
        headers = dict(headers or {})
        if auth:
            headers["Authorization"] = auth if isinstance(auth, str) else AUTH
        # skip_host and a raw path: what a hostile client sends, unnormalised.
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body or b"")))
        try:
            conn.endheaders(body or b"")
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def request_full(self, method, path, body=b"", headers=None):
        """(status, content type, body) of one request carrying the credential."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * TIME_SCALE)
        conn.request(method, path, body, dict(headers or {}, Authorization=AUTH))
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, answer.getheader("Content-Type"), data

    def memory_kb(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError("no " + field)

    def cpu_seconds(self):
        """User and system time of the server so far, from /proc."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def threads_end(self):
        """Whether the server is down to its one thread (no connection
        served) within 10 seconds."""
        deadline = time.monotonic() + 10 * TIME_SCALE
        while self.memory_kb("Threads") > 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.memory_kb("Threads") == 1

    def peak_memory_kb(self):
        return self.memory_kb("VmHWM")

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(30 * TIME_SCALE)
        self.proc.stdout.close()
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return err


def raw_exchange(port, head, timeout=10):
    """Sends the request head alone (no body) and returns what the server
    answers within timeout seconds (b"" when nothing)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout * TIME_SCALE) as s:
        s.sendall(head)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data


class DataServerOptions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vimo-dataserver-")
        self.cred = os.path.join(self.dir.name, "credentials")
        fd = os.open(self.cred, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("%s:%s\n" % (USER, PASSWORD)).encode())
        os.close(fd)

    def tearDown(self):
        self.dir.cleanup()

    def test_public_prefix_reads_only_its_own_resources(self):
        server = Server("--credentials", self.cred, "--public-read", "/demo/images/")
        try:
            stored = {"/demo/images/a.jpg": b"photo a", "/demo/images/sub/b.jpg": b"photo b",
                      "/demo/feed.xml": b"<feed/>", "/demo/imagesX/c.jpg": b"photo c"}
            for path, data in stored.items():
                self.assertEqual(server.request("PUT", path, data, auth=True)[0], 200)
            self.assertEqual(server.request("GET", "/demo/images/a.jpg"), (200, b"photo a"))
            self.assertEqual(server.request("GET", "/demo/images/sub/b.jpg"), (200, b"photo b"))
            self.assertEqual(server.request("HEAD", "/demo/images/a.jpg"), (200, b""))
            refused = [
                ("GET", "/demo/feed.xml"),                    # another path
                ("GET", "/demo/imagesX/c.jpg"),               # a look-alike prefix
                ("GET", "/demo/images/"),                     # no listing
                ("GET", "/demo/images"),
                ("GET", "/demo/images/../feed.xml"),          # traversal, raw
                ("GET", "/demo/images/%2e%2e/feed.xml"),      # traversal, encoded
                ("GET", "/demo/images/.%2Fa.jpg"),
                ("GET", "/demo/images//a.jpg"),
                ("GET", "/demo/images/./a.jpg"),
                ("GET", "/demo/images/a.jpg?x=1"),
                ("GET", "http://127.0.0.1/demo/feed.xml"),    # absolute form
                ("PUT", "/demo/images/a.jpg"),                # writes
                ("POST", "/demo/images/"),
                ("DELETE", "/demo/images/a.jpg"),
                ("GET", "/_control/res/demo/feed.xml"),       # control API is off
            ]
            for method, path in refused:
                with self.subTest(method=method, path=path):
                    self.assertEqual(server.request(method, path, b"changed")[0], 401)
            # Nothing the refused requests sent was stored or removed.
            self.assertEqual(server.request("GET", "/demo/images/a.jpg", auth=True), (200, b"photo a"))
        finally:
            server.stop()

    def test_without_the_option_every_read_needs_the_credential(self):
        server = Server("--credentials", self.cred)
        try:
            self.assertEqual(server.request("PUT", "/demo/images/a.jpg", b"x", auth=True)[0], 200)
            self.assertEqual(server.request("GET", "/demo/images/a.jpg")[0], 401)
            self.assertEqual(server.request("GET", "/demo/images/a.jpg", auth=True), (200, b"x"))
        finally:
            server.stop()

    def test_credential_only_from_a_private_file(self):
        def start(*args):
            return subprocess.run(["/usr/bin/python3", SCRIPT, "--port", "0", *args],
                                  capture_output=True, text=True, timeout=60)
        os.chmod(self.cred, 0o644)
        r = start("--credentials", self.cred)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("chmod 600", r.stderr)
        self.assertEqual(r.stdout, "")
        # No option takes the password itself.
        r = start("--password", PASSWORD)
        self.assertEqual(r.returncode, 2)
        for bad in ("/", "demo/", "/demo", "/demo/../x/", "/_control/", "/a//b/"):
            with self.subTest(prefix=bad):
                self.assertEqual(start("--public-read", bad).returncode, 2)

    def test_control_api_only_when_asked_for_and_behind_the_credential(self):
        # As a person starts it: no control API, with or without a credential.
        for args in (("--credentials", self.cred), ()):
            server = Server(*args)
            try:
                self.assertEqual(server.request("PUT", "/a", b"x", auth=True)[0], 200)
                for method, path in (("GET", "/_control/journal"), ("GET", "/_control/res/a"),
                                     ("POST", "/_control/switch?path=/a&status=500")):
                    with self.subTest(args=args, method=method, path=path):
                        status, body = server.request(method, path, auth=True)
                        self.assertNotEqual(status, 200)
                        self.assertNotIn(b"/a", body)
                # No switch was set: /a answers as stored.
                self.assertEqual(server.request("GET", "/a", auth=True), (200, b"x"))
            finally:
                server.stop()
        # With --control (tests): the API asks for the same credential.
        server = Server("--credentials", self.cred, "--control")
        try:
            self.assertEqual(server.request("PUT", "/_control/res/a", b"seeded", auth=True)[0], 200)
            for method, path in (("GET", "/_control/journal"), ("GET", "/_control/res/a"),
                                 ("PUT", "/_control/res/a"), ("DELETE", "/_control/journal"),
                                 ("POST", "/_control/switch?path=/a&status=500")):
                with self.subTest(method=method, path=path):
                    self.assertEqual(server.request(method, path, b"changed")[0], 401)
                    self.assertEqual(server.request(method, path, b"changed",
                                                    auth=basic(USER, "guess"))[0], 401)
            self.assertEqual(server.request("GET", "/_control/res/a", auth=True), (200, b"seeded"))
            self.assertEqual(server.request("GET", "/a", auth=True), (200, b"seeded"))
        finally:
            server.stop()

    def test_the_journal_never_holds_a_password(self):
        server = Server("--credentials", self.cred, "--control")
        try:
            server.request("GET", "/a", auth=True)
            server.request("GET", "/a", auth=basic(USER, "Wrong-guess-7"))
            server.request("GET", "/a", auth="Bearer Secret-token-9")
            status, journal = server.request("GET", "/_control/journal", auth=True)
            self.assertEqual(status, 200)
            text = journal.decode()
            for secret in (PASSWORD, "Wrong-guess-7", "Secret-token-9", AUTH.split()[1],
                           basic(USER, "Wrong-guess-7").split()[1]):
                for form in (secret, urllib.parse.quote(secret, safe="")):
                    self.assertNotIn(form, text)
            notes = [dict(urllib.parse.unquote(f).split("=", 1) for f in line.split(" "))
                     .get("h.authorization") for line in text.splitlines()]
            self.assertEqual(notes, ["credential", "basic user=" + USER, "other"])
        finally:
            server.stop()

    def test_credential_is_checked_before_the_body_is_read(self):
        big = 256 << 20
        server = Server("--credentials", self.cred, "--control")
        try:
            heads = {
                "fixed length": "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % big,
                "expect 100-continue": ("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n"
                                        "Expect: 100-continue\r\n\r\n" % big),
                "chunked": "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                "multipart post": ("POST /coll HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data;"
                                   " boundary=b\r\nContent-Length: %d\r\n\r\n" % big),
                "wrong password": ("PUT /x HTTP/1.1\r\nHost: h\r\nAuthorization: %s\r\n"
                                   "Content-Length: %d\r\n\r\n" % (basic(USER, "guess"), big)),
                "control API": "PUT /_control/res/x HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % big,
            }
            for name, head in heads.items():
                with self.subTest(name):
                    answer = raw_exchange(server.port, head.encode())
                    self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:100])
            # Four clients that send 64 MiB each, at once: the server reads
            # none of it into memory (it read 256 MiB before).
            before = server.peak_memory_kb()
            block = b"\0" * (1 << 20)

            def send():
                try:
                    with socket.create_connection(("127.0.0.1", server.port),
                                                  timeout=30 * TIME_SCALE) as s:
                        s.sendall(b"PUT /y HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (64 << 20))
                        for _ in range(64):
                            s.sendall(block)
                        s.recv(4096)
                except OSError:
                    pass  # the server closed the connection after its 401
            senders = [threading.Thread(target=send) for _ in range(4)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(60 * TIME_SCALE)
            self.assertLess(server.peak_memory_kb() - before, 32 << 10)
            self.assertEqual(server.request("GET", "/y", auth=True)[0], 404)
            # Clients that never stop sending, fast or a byte at a time: the
            # server stops reading them a moment after its 401 and closes.
            def keep_sending(step, pause, cut):
                with socket.create_connection(("127.0.0.1", server.port),
                                              timeout=30 * TIME_SCALE) as s:
                    s.sendall(b"PUT /y HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
                    deadline = time.monotonic() + 30 * TIME_SCALE
                    try:
                        while time.monotonic() < deadline:
                            s.sendall(b"\0" * step)
                            time.sleep(pause)
                    except OSError:
                        cut.append(step)
            cut = []
            senders = [threading.Thread(target=keep_sending, args=(step, pause, cut))
                       for step, pause in ((1 << 16, 0), (1, 0.2))]
            for t in senders:
                t.start()
            for t in senders:
                t.join(60 * TIME_SCALE)
            self.assertEqual(sorted(cut), [1, 1 << 16])
            self.assertTrue(server.threads_end(), "a refused connection is still served")
            # A client with the credential still stores its body.
            self.assertEqual(server.request("PUT", "/y", b"z" * 100000, auth=True)[0], 200)
            self.assertEqual(server.request("GET", "/y", auth=True), (200, b"z" * 100000))
        finally:
            server.stop()

    def test_a_length_that_does_not_read_is_answered_400(self):
        # Authenticated requests whose body length is no plain number, or is
        # announced far beyond what comes: a 400 (or, for a body cut short,
        # a closed connection), nothing stored, and the server neither
        # allocates what was announced nor stops serving.
        server = Server("--credentials", self.cred)
        try:
            auth = "Authorization: %s\r\n" % AUTH
            heads = {
                "letters": "Content-Length: abc\r\n",
                "negative": "Content-Length: -5\r\n",
                "plus sign": "Content-Length: +5\r\n",
                "10^20": "Content-Length: 100000000000000000000\r\n",
                "two that differ": "Content-Length: 5\r\nContent-Length: 6\r\n",
                "chunk size in letters": "Transfer-Encoding: chunked\r\n",
                # A size line longer than the server reads (a 1 KiB chunk
                # extension): its tail is no chunk data.
                "chunk size line past 1 KiB": "Transfer-Encoding: chunked\r\n",
            }
            bodies = {"chunk size in letters": b"zz\r\nhello\r\n0\r\n\r\n",
                      "chunk size line past 1 KiB": b"1;" + b"e" * 1022 + b"X\r\n0\r\n0\r\n\r\n"}
            for name, extra in heads.items():
                with self.subTest(name):
                    body = bodies.get(name, b"hello")
                    answer = raw_exchange(server.port, ("PUT /bad HTTP/1.1\r\nHost: h\r\n%s%s\r\n"
                                                        % (auth, extra)).encode() + body)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:100])
            # 10^12 announced, five bytes sent, then the client goes.
            before = server.peak_memory_kb()
            raw_exchange(server.port, ("PUT /bad HTTP/1.1\r\nHost: h\r\n%sContent-Length: %d\r\n\r\nhello"
                                       % (auth, 10 ** 12)).encode(), timeout=1)
            self.assertEqual(server.request("GET", "/bad", auth=True)[0], 404)
            self.assertLess(server.peak_memory_kb() - before, 16 << 10)
            self.assertEqual(server.request("PUT", "/good", b"fine", auth=True)[0] // 100, 2)
        finally:
            err = server.stop()
        self.assertNotIn(b"Traceback", err)

    def test_requests_leave_nothing_behind(self):
        # Request heads of every method, with and without the credential:
        # 60 KB of headers (answered as usual) and 95 headers of 65,000
        # bytes, near what the library's header parser lets through (6 MB:
        # answered 431 once 64 KiB are read). Sent one after another and
        # from 16 clients at once; before, those 16 left 450 MB resident.
        def head(method, auth, lines):
            # PUT stores /p; nothing ever stores /x.
            path = b"/p" if method == b"PUT" else b"/x"
            return (b"%s %s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" % (method, path)
                    + (b"Authorization: %s\r\n" % auth.encode() if auth else b"")
                    + b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * size) for i, size in enumerate(lines))
                    + b"\r\n")
        small, large = [20000] * 3, [65000] * 95
        expected = {  # (method, credential) -> the answer to a head under 64 KiB
            (b"GET", None): 401, (b"GET", AUTH): 404, (b"HEAD", AUTH): 404,
            (b"PUT", None): 401, (b"PUT", AUTH): 200, (b"PUT", basic(USER, "guess")): 401,
            (b"DELETE", AUTH): 404, (b"POST", None): 401, (b"POST", AUTH): 400,
            (b"OPTIONS", AUTH): 501, (b"BREW", None): 501, (b"get", AUTH): 501,
        }

        def exchange(data):
            answer = b""
            try:
                with socket.create_connection(("127.0.0.1", server.port),
                                              timeout=30 * TIME_SCALE) as s:
                    s.sendall(data)
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
            except OSError:
                pass  # a large head: the server closed before it was all sent
            return answer

        def burst(rounds):
            for _ in range(rounds):
                for (method, auth), status in expected.items():
                    answer = exchange(head(method, auth, small))
                    self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), (method, auth, answer[:60]))
                    answer = exchange(head(method, auth, large))
                    self.assertTrue(answer.startswith(b"HTTP/1.1 431 ") or answer == b"",
                                    (method, auth, answer[:60]))

        for args in ((), ("--control",)):
            server = Server("--credentials", self.cred, *args)
            try:
                with self.subTest(args=args):
                    # The first requests raise the heap to what one of them needs.
                    burst(1)
                    before, peak = server.memory_kb("VmRSS"), server.peak_memory_kb()
                    burst(2)
                    clients = [threading.Thread(target=burst, args=(1,)) for _ in range(16)]
                    for t in clients:
                        t.start()
                    for t in clients:
                        t.join(120 * TIME_SCALE)
                    # A head over the bound was never held whole, even by 16 at once ...
                    self.assertLess(server.peak_memory_kb() - peak, 48 << 10)
                    if args:
                        # ... the journal holds what it was asked to keep (each head
                        # under the bound that reached a method), until cleared ...
                        status, journal = server.request("GET", "/_control/journal", auth=True)
                        kept = sum(1 for status in expected.values() if status != 501)
                        self.assertEqual(journal.count(b"\n"), 19 * kept)
                        self.assertEqual(server.request("DELETE", "/_control/journal", auth=True)[0], 200)
                    # ... and what the requests took was given back.
                    after = server.memory_kb("VmRSS")
                    self.assertLess(after - before, 24 << 10, (before, after))
            finally:
                server.stop()

    def test_large_objects_leave_nothing_behind(self):
        # 16 objects of 16 MiB stored, read by 16 clients at once and
        # removed, in memory and on disk: once they are gone the server is
        # back near where it started (before, the reads alone left 250 MB
        # resident in the allocator's per-thread heaps).
        size = 16 << 20
        for args in ((), ("--store", os.path.join(self.dir.name, "store"))):
            server = Server("--credentials", self.cred, *args)
            try:
                with self.subTest(args=args):
                    before = server.memory_kb("VmRSS")
                    for i in range(16):
                        self.assertEqual(server.request("PUT", "/o%d" % i, bytes([i]) * size, auth=True)[0], 200)
                    read = {}

                    def get(i):
                        status, data = server.request("GET", "/o%d" % i, auth=True)
                        read[i] = (status, data == bytes([i]) * size)
                    clients = [threading.Thread(target=get, args=(i,)) for i in range(16)]
                    for t in clients:
                        t.start()
                    for t in clients:
                        t.join(60 * TIME_SCALE)
                    self.assertEqual(read, {i: (200, True) for i in range(16)})
                    for i in range(16):
                        self.assertEqual(server.request("DELETE", "/o%d" % i, auth=True)[0], 200)
                    after = server.memory_kb("VmRSS")
                    self.assertLess(after - before, 24 << 10, (before, after))
            finally:
                server.stop()

    def test_out_of_descriptors_it_waits_without_spinning(self):
        # 64 descriptors, 100 idle clients: the server takes what it can and
        # the others wait in the queue. It waits for descriptors without
        # using the CPU (before, it tried accept() again at once, for ever, at
        # 100 %), and serves again, with no thread left over, once the
        # clients are gone.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        server = Server(preexec=limit)
        clients = []
        try:
            for _ in range(100):
                s = socket.socket()
                s.setblocking(False)
                clients.append(s)
                try:
                    s.connect(("127.0.0.1", server.port))
                except BlockingIOError:
                    pass
            fds = "/proc/%d/fd" % server.proc.pid
            deadline = time.monotonic() + 20 * TIME_SCALE
            while len(os.listdir(fds)) < 64 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(os.listdir(fds)), 64)
            time.sleep(0.5)
            busy = server.cpu_seconds()
            time.sleep(2)
            self.assertLess(server.cpu_seconds() - busy, 0.5)
            for s in clients:
                s.close()
            clients = []
            self.assertEqual(server.request("PUT", "/a", b"x"), (200, b"stored\n"))
            self.assertTrue(server.threads_end(), "a connection is still served")
        finally:
            for s in clients:
                s.close()
            server.stop()

    def test_first_lines_name_the_port_and_where_objects_are_kept(self):
        server = Server()
        try:
            self.assertIn("memory", server.notice)
            self.assertIn("lost", server.notice)
        finally:
            server.stop()
        store = os.path.join(self.dir.name, "store")
        server = Server("--store", store)
        try:
            self.assertIn(store, server.notice)
            # A second server cannot take the same port: one line, status 1.
            r = subprocess.run(["/usr/bin/python3", SCRIPT, "--port", str(server.port)],
                               capture_output=True, text=True, timeout=60 * TIME_SCALE)
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertIn("cannot listen", r.stderr)
        finally:
            server.stop()

    def test_store_keeps_every_object_across_a_restart(self):
        store = os.path.join(self.dir.name, "store")
        objects = [
            ("/configs/a.xml", b"<config/>", "text/xml"),
            ("/photos/IMG_0001.JPG", bytes(range(256)) * 100, "image/jpeg"),
            ("/photos/../escape", b"up", "text/plain"),
            ("/photos/%2e%2e/%2e%2e/escape2", b"up2", "text/plain"),
            ("/photos/caf%C3%A9%20%C3%BC.jpg", b"accents", "image/jpeg"),
            ("/" + "long/" * 200 + "x", b"long", "application/octet-stream"),
            ("/empty", b"", "text/plain; charset=utf-8"),
            ("/feed.xml", b"old", "text/plain"),
        ]
        server = Server("--credentials", self.cred, "--store", store, umask=0)
        try:
            for path, data, ctype in objects:
                with self.subTest(path=path[:40]):
                    self.assertEqual(server.request("PUT", path, data, auth=True,
                                                    headers={"Content-Type": ctype})[0], 200)
            self.assertEqual(server.request("PUT", "/feed.xml", b"<feed/>", auth=True,
                                            headers={"Content-Type": "application/atom+xml"})[0], 200)
            self.assertEqual(server.request("PUT", "/gone", b"x", auth=True)[0], 200)
            self.assertEqual(server.request("DELETE", "/gone", auth=True)[0], 200)
            posted = []
            for content in (b"first", b"second"):
                body = multipart_body([("fname", content, "f.jpg")], "bnd", "image/jpeg")
                status, _, reply = server.request_full(
                    "POST", "/images", body, {"Content-Type": "multipart/form-data; boundary=bnd"})
                self.assertEqual(status, 200)
                posted.append(reply.decode().split(">")[-4].split("<")[0])
            self.assertEqual(posted, ["/images/1", "/images/2"])
            self.assertEqual(server.request("DELETE", "/images/2", auth=True)[0], 200)
        finally:
            server.stop()
        # Owner-only, whatever the umask; nothing written outside the store.
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["credentials", "store"])
        for name in os.listdir(store):
            with self.subTest(file=name):
                self.assertEqual(os.stat(os.path.join(store, name)).st_mode & 0o777, 0o600)
        expected = [o for o in objects if o[0] != "/feed.xml"]
        expected += [("/feed.xml", b"<feed/>", "application/atom+xml"),
                     ("/images/1", b"first", "image/jpeg")]
        for sig in (signal.SIGTERM, signal.SIGKILL):
            server = Server("--credentials", self.cred, "--store", store)
            try:
                self.assertIn("(%d stored)" % len(expected), server.notice)
                for path, data, ctype in expected:
                    with self.subTest(sig=sig, path=path[:40]):
                        self.assertEqual(server.request_full("GET", path), (200, ctype, data))
                for path in ("/gone", "/images/2", "/escape", "/images"):
                    self.assertEqual(server.request("GET", path, auth=True)[0], 404)
                # POST never gives out a name again, even one deleted.
                body = multipart_body([("fname", b"third", "f.jpg")], "bnd", "image/jpeg")
                status, _, reply = server.request_full(
                    "POST", "/other", body, {"Content-Type": "multipart/form-data; boundary=bnd"})
                self.assertIn(b"/other/%d<" % (3 if sig == signal.SIGTERM else 4), reply)
                expected.append(("/other/%d" % (3 if sig == signal.SIGTERM else 4), b"third", "image/jpeg"))
            finally:
                server.stop(sig)

    def test_object_names_never_reach_outside_the_store(self):
        # Names as a hostile client sends them, raw: each is one object of
        # its own, read back as stored, in a file named by its hash; none
        # reaches a file outside the store, the POST counter or a temporary
        # file (which a start removes), before or after a restart.
        store = os.path.join(self.dir.name, "store")
        names = [b"/../../escape", b"/%2e%2e/%2e%2e/escape", b"/%2E%2E%2Fescape", b"/..%2f..%2fescape",
                 b"/a\x00b", b"/a%00b", b"/a\\..\\..\\escape", b"http://h/../../escape2",
                 b"/" + os.path.abspath(self.cred).encode().lstrip(b"/"), b"counter", b"/counter",
                 b"/.tmp-0123456789abcdef", b"/\xff\xfe", b"*", b"/" + b"n" * 60000]

        def exchange(method, name, body=b""):
            with socket.create_connection(("127.0.0.1", server.port), timeout=30 * TIME_SCALE) as s:
                s.sendall(b"%s %s HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: %s\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (method, name, AUTH.encode(), len(body), body))
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            head, _, data = answer.partition(b"\r\n\r\n")
            return int(head.split(b" ")[1]), data

        def body(n):
            return b"object %d" % n
        server = Server("--credentials", self.cred, "--store", store)
        try:
            for n, name in enumerate(names):
                with self.subTest(name=name[:40]):
                    self.assertEqual(exchange(b"PUT", name, body(n))[0], 200)
            # A name past the request line's bound: refused, nothing stored.
            self.assertEqual(exchange(b"PUT", b"/" + b"m" * 70000, b"x")[0], 414)
        finally:
            server.stop()
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["credentials", "store"])
        with open(self.cred, "rb") as f:
            self.assertEqual(f.read(), ("%s:%s\n" % (USER, PASSWORD)).encode())
        files = os.listdir(store)
        self.assertEqual(len(files), len(names))
        for name in files:
            self.assertRegex(name, r"^[0-9a-f]{64}\.obj$")
        server = Server("--credentials", self.cred, "--store", store)
        try:
            for n, name in enumerate(names):
                with self.subTest(name=name[:40]):
                    self.assertEqual(exchange(b"GET", name), (200, body(n)))
            self.assertEqual(exchange(b"GET", b"/escape")[0], 404)
            post = multipart_body([("fname", b"p", "f.jpg")], "bnd", "image/jpeg")
            status, _, reply = server.request_full(
                "POST", "/c", post, {"Content-Type": "multipart/form-data; boundary=bnd"})
            self.assertIn(b"/c/1<", reply)
        finally:
            server.stop()

    def test_a_kill_never_leaves_part_of_an_object(self):
        # An object is replaced over and over; the server is killed at the
        # moment a file of the store is seen part written. After a restart
        # the object is one whole version, and no partial file is left.
        store = os.path.join(self.dir.name, "store")
        versions = [bytes([n]) * (16 << 20) for n in (1, 2)]
        for attempt in range(3):
            server = Server("--credentials", self.cred, "--store", store)
            if attempt == 0:
                self.assertEqual(server.request("PUT", "/big", versions[1], auth=True)[0], 200)
            stop = threading.Event()

            def replace():
                n = 0
                while not stop.is_set():
                    try:
                        server.request("PUT", "/big", versions[n % 2], auth=True)
                    except OSError:
                        return
                    n += 1
            writer = threading.Thread(target=replace)
            writer.start()
            caught = False
            deadline = time.monotonic() + 30 * TIME_SCALE
            try:
                while not caught and time.monotonic() < deadline:
                    for name in os.listdir(store):
                        try:
                            size = os.stat(os.path.join(store, name)).st_size
                        except FileNotFoundError:
                            continue
                        if 0 < size < len(versions[0]):
                            os.kill(server.proc.pid, signal.SIGKILL)
                            caught = True
                            break
            finally:
                stop.set()
                server.stop(signal.SIGKILL)
            writer.join(30 * TIME_SCALE)
            self.assertTrue(caught, "no write was seen in progress")
            server = Server("--credentials", self.cred, "--store", store)
            try:
                status, data = server.request("GET", "/big", auth=True)
                self.assertEqual(status, 200)
                self.assertTrue(data in versions,
                                "attempt %d: %d bytes, not a whole version" % (attempt, len(data)))
            finally:
                server.stop()
            self.assertEqual([n for n in os.listdir(store) if n.startswith(".")], [])

    def test_a_failed_write_is_no_success(self):
        # Files of the store limited to 1 MiB (as a full disk would stop
        # them): a larger object is answered 500, and the old one stays.
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        store = os.path.join(self.dir.name, "store")
        server = Server("--credentials", self.cred, "--store", store, preexec=limit)
        try:
            self.assertEqual(server.request("PUT", "/a", b"small", auth=True)[0], 200)
            self.assertEqual(server.request("PUT", "/a", b"x" * (2 << 20), auth=True)[0], 500)
            self.assertEqual(server.request("GET", "/a", auth=True), (200, b"small"))
            body = multipart_body([("fname", b"y" * (2 << 20), "f.jpg")], "bnd", "image/jpeg")
            status, _, _ = server.request_full("POST", "/images", body,
                                               {"Content-Type": "multipart/form-data; boundary=bnd"})
            self.assertEqual(status, 500)
            self.assertEqual(server.request("GET", "/images/1", auth=True)[0], 404)
            self.assertEqual([n for n in os.listdir(store) if n.startswith(".")], [])
        finally:
            server.stop()

    def test_store_directory_open_to_others_is_refused(self):
        store = os.path.join(self.dir.name, "shared")
        os.mkdir(store, 0o755)
        os.chmod(store, 0o755)
        r = subprocess.run(["/usr/bin/python3", SCRIPT, "--port", "0", "--store", store],
                           capture_output=True, text=True, timeout=60 * TIME_SCALE)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("chmod 700", r.stderr)
        self.assertEqual(os.listdir(store), [])

    def test_help_describes_every_option(self):
        r = subprocess.run(["/usr/bin/python3", SCRIPT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        for option in ("--port", "--credentials", "--store", "--public-read", "--control"):
            self.assertIn(option, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
