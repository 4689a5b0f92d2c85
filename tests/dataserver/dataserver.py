#!/usr/bin/env python3
"""A small HTTP resource store on loopback, standing in for the data server.

Started by the tests (see README.md and data_server_fixture.h). Standard
library only. Prints the port it listens on, then serves until killed.

    dataserver.py [--port N] [--user U --password P]

With --user/--password every request outside /_control/ must carry that
credential with basic authentication (401 otherwise). Without them no
credential is checked (a host that is not the data server).
"""

import argparse
import base64
import hashlib
import http.server
import sys
import threading
import time
import urllib.parse

CONTROL = "/_control/"


class State:
    def __init__(self, user, password):
        self.lock = threading.Lock()
        self.resources = {}   # path -> (bytes, content type)
        self.switches = {}    # (method or "", path) -> dict
        self.journal = []     # list of dicts of str -> str
        self.counter = 0
        self.auth = None
        if user is not None:
            token = base64.b64encode(("%s:%s" % (user, password or "")).encode()).decode()
            self.auth = "Basic " + token


def quote(value):
    return urllib.parse.quote(str(value), safe="")


def parse_multipart(body, content_type):
    """Returns the list of parts (name, filename, type, bytes) of a
    multipart/form-data body, or None when it cannot be parsed."""
    boundary = None
    for item in content_type.split(";")[1:]:
        key, _, value = item.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode()
    chunks = body.split(delimiter)
    if len(chunks) < 3 or not chunks[-1].startswith(b"--"):
        return None
    parts = []
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            return None
        head, sep, content = chunk[2:-2].partition(b"\r\n\r\n")
        if not sep:
            return None
        name = filename = ptype = None
        for line in head.decode("latin-1").split("\r\n"):
            hname, _, hvalue = line.partition(":")
            hname = hname.strip().lower()
            if hname == "content-disposition":
                for item in hvalue.split(";")[1:]:
                    key, _, value = item.strip().partition("=")
                    if key == "name":
                        name = value.strip('"')
                    elif key == "filename":
                        filename = value.strip('"')
            elif hname == "content-type":
                ptype = hvalue.strip()
        parts.append((name, filename, ptype, content))
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dataserver/1"

    def log_message(self, format, *args):
        pass

    # --- body -------------------------------------------------------------
    def read_body(self):
        """Reads the request body (Content-Length or chunked). Returns
        (bytes, chunked)."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = bytearray()
            while True:
                line = self.rfile.readline()
                if not line:
                    raise ConnectionError("body cut short")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data), True
                chunk = self.rfile.read(size)
                if len(chunk) != size:
                    raise ConnectionError("body cut short")
                data += chunk
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        data = self.rfile.read(length) if length > 0 else b""
        if len(data) != length:
            raise ConnectionError("body cut short")
        return data, False

    def answer(self, status, body=b"", content_type="text/plain", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # --- dispatch ---------------------------------------------------------
    def do_GET(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        try:
            body, chunked = self.read_body()
        except (ConnectionError, ValueError):
            self.close_connection = True
            return
        if path.startswith(CONTROL):
            return self.control(path[len(CONTROL):], url.query, body)
        entry = {
            "method": self.command,
            "path": path,
            "query": url.query,
            "body_length": str(len(body)),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "chunked": "1" if chunked else "0",
        }
        for name, value in self.headers.items():
            entry["h." + name.lower()] = value
        with state.lock:
            state.journal.append(entry)
            switch = state.switches.get((self.command, path)) or state.switches.get(("", path))
        if switch and switch.get("delay"):
            time.sleep(float(switch["delay"]))
        if state.auth is not None and self.headers.get("Authorization") != state.auth:
            return self.answer(401, b"unauthorized\n",
                               headers={"WWW-Authenticate": 'Basic realm="data"'})
        if switch and switch.get("status"):
            headers = {}
            if switch.get("location"):
                headers["Location"] = switch["location"]
            return self.answer(int(switch["status"]), switch.get("body", "").encode("latin-1"),
                               switch.get("type", "text/html"), headers)
        getattr(self, "store_" + self.command.lower())(path, body, entry, switch)

    # --- the store --------------------------------------------------------
    def store_get(self, path, body, entry, switch):
        with self.server.state.lock:
            found = self.server.state.resources.get(path)
        if found is None:
            return self.answer(404, b"<html><body>not found</body></html>", "text/html")
        data, ctype = found
        cut = switch.get("truncate") if switch else None
        if cut is None:
            return self.answer(200, data, ctype)
        # Announces the whole body, sends only its first bytes, then closes.
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:int(cut)])
        self.wfile.flush()
        self.close_connection = True

    def store_put(self, path, body, entry, switch):
        with self.server.state.lock:
            self.server.state.resources[path] = (
                body, self.headers.get("Content-Type", "application/octet-stream"))
        self.answer(200, b"stored\n")

    def store_post(self, path, body, entry, switch):
        parts = parse_multipart(body, self.headers.get("Content-Type", ""))
        if parts is None or len(parts) != 1 or parts[0][0] != "fname":
            return self.answer(400, b"expected one multipart part named fname\n")
        name, filename, ptype, content = parts[0]
        entry.update({"part_name": name, "part_filename": filename or "",
                      "part_type": ptype or "", "part_length": str(len(content))})
        state = self.server.state
        with state.lock:
            state.counter += 1
            new_path = path.rstrip("/") + "/%d" % state.counter
            state.resources[new_path] = (content, ptype or "application/octet-stream")
        href = "http://%s:%d%s" % (self.server.server_address[0], self.server.server_address[1],
                                   new_path)
        entry["created"] = href
        reply = ('<html xmlns="http://www.w3.org/1999/xhtml"><head><title>created</title></head>'
                 '<body><a href="%s">%s</a></body></html>' % (href, new_path))
        self.answer(200, reply.encode(), "application/xhtml+xml")

    def store_delete(self, path, body, entry, switch):
        with self.server.state.lock:
            found = self.server.state.resources.pop(path, None)
        if found is None:
            return self.answer(404, b"not found\n")
        self.answer(200, b"deleted\n")

    # --- control API ------------------------------------------------------
    def control(self, what, query, body):
        state = self.server.state
        args = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if what.startswith("res/"):
            path = "/" + what[len("res/"):]
            with state.lock:
                if self.command == "PUT":
                    state.resources[path] = (body, args.get("type", "application/octet-stream"))
                    return self.answer(200)
                if self.command == "DELETE":
                    state.resources.pop(path, None)
                    return self.answer(200)
                found = state.resources.get(path)
            if found is None:
                return self.answer(404)
            return self.answer(200, found[0], found[1])
        if what == "switch" and self.command == "POST":
            path = args.pop("path", None)
            if not path:
                return self.answer(400, b"path missing\n")
            method = args.pop("method", "")
            if "body" not in args and body:
                args["body"] = body.decode("latin-1")
            with state.lock:
                state.switches[(method, path)] = args
            return self.answer(200)
        if what == "switch" and self.command == "DELETE":
            with state.lock:
                state.switches.clear()
            return self.answer(200)
        if what == "journal":
            with state.lock:
                if self.command == "DELETE":
                    state.journal.clear()
                    return self.answer(200)
                lines = [" ".join("%s=%s" % (quote(k), quote(v)) for k, v in e.items())
                         for e in state.journal]
            return self.answer(200, "".join(l + "\n" for l in lines).encode())
        return self.answer(404, b"unknown control request\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, aborted transfer) is no error here.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user")
    parser.add_argument("--password")
    opts = parser.parse_args()
    server = Server(("127.0.0.1", opts.port), Handler)
    server.state = State(opts.user, opts.password)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
