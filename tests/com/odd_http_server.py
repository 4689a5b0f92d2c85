#!/usr/bin/env python3
"""A loopback HTTP server that answers badly, for the data-client tests.

    odd_http_server.py --port 0

Prints the port it listens on (first line of standard output), then serves
until it is terminated, or for 300 seconds at most. Paths:

    /stall          reads the request, then answers nothing for 60 s
    /drip           200 without a length, then one byte every 0.1 s for 60 s
    /endless        200 without a length, then zero bytes as fast as they go,
                    until the client leaves (or 60 s)
    /declared?n=N   200 with Content-Length N, then N zero bytes
    /unsized?n=N    200 without a length, then N zero bytes, then closes
    anything else   404
"""

import argparse
import socketserver
import sys
import threading
import time
import urllib.parse

BLOCK = b"\0" * 65536


def send_all(sock, n):
    while n > 0:
        piece = BLOCK[: min(n, len(BLOCK))]
        sock.sendall(piece)
        n -= len(piece)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(70)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return
            data += chunk
        target = data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        parts = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(parts.query)
        n = int(query.get("n", ["0"])[0])
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
        try:
            if parts.path == "/stall":
                time.sleep(60)
            elif parts.path == "/drip":
                sock.sendall(head + b"\r\n")
                end = time.time() + 60
                while time.time() < end:
                    sock.sendall(b"x")
                    time.sleep(0.1)
            elif parts.path == "/endless":
                sock.sendall(head + b"\r\n")
                end = time.time() + 60
                while time.time() < end:
                    sock.sendall(BLOCK)
            elif parts.path == "/declared":
                sock.sendall(head + b"Content-Length: %d\r\n\r\n" % n)
                send_all(sock, n)
            elif parts.path == "/unsized":
                sock.sendall(head + b"\r\n")
                send_all(sock, n)
            else:
                sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass  # the client left


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    threading.Timer(300, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
