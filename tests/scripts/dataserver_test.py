#!/usr/bin/env python3
"""scripts/dataserver as an operator starts it: the credential from a file,
and the read-only prefix that a browser may read without it."""

import base64
import http.client
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "dataserver")
USER, PASSWORD = "demo", "Zq9-pass:word"


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.kill()
            raise RuntimeError("data server did not start: " + self.proc.stderr.read())
        self.port = int(line)

    def request(self, method, path, body=None, auth=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {}
        if auth:
            headers["Authorization"] = "Basic " + base64.b64encode(
                ("%s:%s" % (USER, PASSWORD)).encode()).decode()
        # skip_host and a raw path: what a hostile client sends, unnormalised.
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body or b"")))
        conn.endheaders(body or b"")
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()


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
        server = Server("--credentials", self.cred, "--no-control", "--public-read", "/demo/images/")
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
        server = Server("--credentials", self.cred, "--no-control")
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

    def test_help_describes_every_option(self):
        r = subprocess.run(["/usr/bin/python3", SCRIPT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        for option in ("--port", "--credentials", "--no-control", "--public-read"):
            self.assertIn(option, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
