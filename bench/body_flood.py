#!/usr/bin/python3
"""The peak memory of floods of large uploads, over loopback.

Starts a test instance (vimo_test_instance) and, for each kind of upload,
each number of clients of --clients and each pace of --paces, sends that
many uploads of 32 MiB at once (fast: each body in one go; slow: a MiB every
--slow-seconds), then prints the instance's peak resident memory (VmHWM)
above its resting size before the flood, what it still holds --settle
seconds after, and the answers. The bodies being received are bounded in
total by memory: the peak should stay within about 600 MiB of the resting
size however many uploads come, and what they took should be given back.

Exits 1 when a peak passes --bound MiB, when more than --kept MiB stays
taken after a flood (an added entry of a 32 MiB summary is part of the
index, not of a body), or when the instance stopped.

    body_flood.py --instance PATH [--clients 60,100] [--paces fast,slow]
                  [--kinds NAME,...]
"""
import argparse
import collections
import os
import socket
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import test_instance  # noqa: E402

MIB = 1 << 20
BOUNDARY = "floodBoundary5c2e"
FORM = "multipart/form-data; boundary=" + BOUNDARY


def multipart(fields):
    return test_instance.multipart_body(fields, BOUNDARY, "application/octet-stream")


def padded(fields, last, fill=b"\0"):
    """A form whose last field is padded with fill to make 32 MiB."""
    name, value, filename = last
    size = len(multipart(fields + [last]))
    return multipart(fields + [(name, value + fill * (32 * MIB - size), filename)])


def kinds(scene):
    """name -> (target, content type, body)."""
    image = ("fname", scene, "q.jpg")
    opening = b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; name="'
    closing = b'"; filename="x"\r\n\r\nv\r\n--' + BOUNDARY.encode() + b"--\r\n"
    return {
        "search-form": ("/search?geomfilter=0", FORM, padded([], image)),
        "search-octet": ("/search?geomfilter=0", "application/octet-stream", scene + bytes(32 * MIB - len(scene))),
        "add-form": ("/add", FORM, padded([("id", "big", None), ("summary", "s", None)], image)),
        "add-long-summary": ("/add", FORM, padded([("id", "long", None), image], ("summary", b"s", None), b"s")),
        "delete-long-id": ("/delete", FORM, padded([], ("id", b"i", None), b"i")),
        "config-long-address": ("/config", FORM, padded([("shortlist_size", "10", None)],
                                                         ("xslt_uri", b"http://127.0.0.1:1/", None), b"s")),
        "search-long-part-header": ("/search", FORM,
                                    opening + b"n" * (32 * MIB - len(opening) - len(closing)) + closing),
        "add-256-parts": ("/add", FORM, multipart([("p%d" % i, bytes(32 * MIB // 256 - 100), "f")
                                                   for i in range(255)])),
    }


def upload(port, head, pieces, between, answers):
    """Sends head, then the pieces between seconds apart (stopping once
    answered), and keeps the status of the answer."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        try:
            s.sendall(head)
            for piece in pieces:
                s.sendall(piece)
                if between:
                    time.sleep(between)
        except OSError:  # answered, and no longer read
            pass
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    line = received.split(b"\r\n", 1)[0].split()
    answers.append(line[1].decode() if len(line) > 1 else "none")


def flood(instance, target, content_type, body, clients, between, settle):
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (target, content_type, len(body))).encode()
    view = memoryview(body)
    pieces = [view[at:at + MIB] for at in range(0, len(body), MIB)] if between else [view]
    with open("/proc/%d/clear_refs" % instance.proc.pid, "w") as f:
        f.write("5")  # the peak is measured from here
    resting = instance.status_number("VmRSS")
    answers = []
    threads = [threading.Thread(target=upload, args=(instance.port, head, pieces, between, answers), daemon=True)
               for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    peak = instance.status_number("VmHWM") - resting
    time.sleep(settle)
    kept = instance.status_number("VmRSS") - resting
    return peak // 1024, kept // 1024, dict(collections.Counter(answers))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--instance", required=True)
    parser.add_argument("--clients", default="60,100")
    parser.add_argument("--paces", default="fast,slow")
    parser.add_argument("--kinds", default="", help="comma-separated; default: all")
    parser.add_argument("--slow-seconds", type=float, default=0.1)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--bound", type=int, default=600)
    parser.add_argument("--kept", type=int, default=100)
    args = parser.parse_args()
    scene = test_instance.read_fixture("scene1.jpg")
    table = kinds(scene)
    chosen = [k for k in args.kinds.split(",") if k] or list(table)
    scratch = tempfile.mkdtemp(prefix="vimo_flood_")
    instance = test_instance.Instance(args.instance, ["--kernels", "2", "--log-level", "4"],
                                      os.path.join(scratch, "instance.log"))
    failed = 0
    try:
        print("%-24s %7s %5s %9s %9s  answers" % ("kind", "clients", "pace", "peak MiB", "kept MiB"))
        for name in chosen:
            target, content_type, body = table[name]
            for clients in [int(c) for c in args.clients.split(",")]:
                for pace in args.paces.split(","):
                    between = args.slow_seconds if pace == "slow" else 0
                    peak, kept, answers = flood(instance, target, content_type, body, clients, between, args.settle)
                    bad = peak >= args.bound or kept >= args.kept
                    failed += bad
                    print("%-24s %7d %5s %9d %9d  %s%s" % (name, clients, pace, peak, kept, answers,
                                                          "  <- over the bound" if bad else ""), flush=True)
                    if instance.proc.poll() is not None:
                        print("the instance stopped (status %d)" % instance.proc.returncode)
                        return 1
    finally:
        status = instance.stop()
        os.remove(os.path.join(scratch, "instance.log"))
        os.rmdir(scratch)
    if status != 0:
        print("the instance ended with status %d" % status)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
