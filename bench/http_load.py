#!/usr/bin/python3
"""Load on the HTTP service over loopback, with a client of its own.

Starts a test instance (vimo_test_instance) with the five fixture scenes
indexed and runs, in one go:

1. Mixed load: CONNECTIONS concurrent connections for SECONDS, each sending
   one request after the other, chosen at random by weight among a search
   (POST of a fixture image to "/search"), the entry list ("/list") and an
   add ("/add" of a fixture image under one of a few ids, so the index stays
   small). Every answer is checked: status 200 and the page expected (a
   search finds an entry holding the same image first). A request without
   an answer after TIMEOUT seconds is a hang. The instance's VmRSS is read
   after a warm-up run of the same load and again after the run; afterwards
   the instance must still answer a search correctly.
2. Search throughput: for each kernel count of --throughput-kernels, a new
   instance answers only searches, from --throughput-connections connections
   for --throughput-seconds, then from one connection for half as long (the
   latency of a search that does not queue); searches per second and
   latency percentiles.

Every answer of the service closes its connection (HTTP/1.0 without
Content-Length), so each request opens a connection of its own.

Exits 1 when an answer was wrong, a request hung, the memory grew past the
bound or the instance stopped answering; prints "N passed, M failed" over
those checks.

    http_load.py --instance PATH [--short] [options]
"""
import argparse
import asyncio
import os
import random
import re
import sys
import time
import uuid

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import test_instance  # noqa: E402
from test_instance import read_fixture  # noqa: E402

SCENES = ["scene%d" % i for i in range(1, 6)]
ADD_IDS = 20  # ids the adds rotate over: load-0 .. load-19, load-i holding scene (i % 5) + 1


def multipart(fields):
    boundary = "----load" + uuid.uuid4().hex
    return "multipart/form-data; boundary=" + boundary, test_instance.multipart_body(fields, boundary)


def post_request(port, path, fields):
    content_type, body = multipart(fields)
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (path, port, content_type, len(body)))
    return head.encode() + body


def get_request(port, path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


class Instance(test_instance.Instance):
    def __init__(self, path, kernels, log_path):
        super().__init__(path, ["--kernels", str(kernels)], log_path, log_mode="ab", start_timeout=120,
                         stop_timeout=120)

    def rss_kb(self):
        return self.status_number("VmRSS") or -1

    def threads(self):
        return self.status_number("Threads") or -1


async def exchange(port, request, timeout):
    """Sends one request on a new connection and reads the answer to its end.
    Returns (status, body bytes); status 0 for a connection error, -1 for a
    time-out."""
    writer = None
    try:
        async def run():
            nonlocal writer
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await writer.drain()
            return await reader.read()
        raw = await asyncio.wait_for(run(), timeout)
    except asyncio.TimeoutError:
        return -1, b""
    except OSError as e:
        return 0, str(e).encode()
    finally:
        if writer is not None:
            writer.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", head)
    return (int(m.group(1)) if m else 0), body


FIRST_ID = re.compile(rb'<span class="id">([^<]*)</span>')


class Load:
    """The requests of the mixed load, and the check of each answer."""

    def __init__(self, port, weights):
        self.port = port
        self.kinds = [k for k, w in weights.items() if w > 0]
        self.weights = [weights[k] for k in self.kinds]
        self.images = {s: read_fixture(s + ".jpg") for s in SCENES}
        self.searches = {s: post_request(port, "/search", [("fname", self.images[s], s + ".jpg")]) for s in SCENES}
        self.adds = [post_request(port, "/add", [("id", b"load-%d" % i, None), ("summary", b"load", None),
                                                 ("fname", self.images[SCENES[i % 5]], "a.jpg")])
                     for i in range(ADD_IDS)]
        self.list = get_request(port, "/list")

    def request(self, rng):
        kind = rng.choices(self.kinds, self.weights)[0]
        if kind == "search":
            scene = rng.choice(SCENES)
            return kind, scene, self.searches[scene]
        if kind == "add":
            i = rng.randrange(ADD_IDS)
            return kind, i, self.adds[i]
        return kind, None, self.list

    @staticmethod
    def wrong(kind, what, status, body):
        """Why an answer is wrong, or None."""
        if status == -1:
            return "hang"
        if status != 200:
            return "status %d %r" % (status, body[:120])
        if kind == "search":
            m = FIRST_ID.search(body)
            if not m:
                return "search without results"
            first = m.group(1).decode(errors="replace")
            same = [what] + ["load-%d" % i for i in range(ADD_IDS) if SCENES[i % 5] == what]
            if first not in same:
                return "search of %s found %s first" % (what, first)
        elif kind == "add":
            if b"SUCCESS" not in body:
                return "add without SUCCESS"
        elif not body.rstrip().endswith(b"</html>") or b"<title>VIMO: list</title>" not in body:
            return "list page cut short"
        return None


class Stats:
    def __init__(self):
        self.latencies = {}
        self.errors = {}
        self.hangs = 0

    def record(self, kind, seconds, problem):
        self.latencies.setdefault(kind, []).append(seconds)
        if problem == "hang":
            self.hangs += 1
        elif problem is not None:
            self.errors[kind + ": " + problem] = self.errors.get(kind + ": " + problem, 0) + 1

    def error_count(self):
        return sum(self.errors.values())


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[k]


async def drive(load, connections, seconds, timeout, seed, heavy_limit=0):
    """Closed loop: each connection sends its next request once the previous
    one is answered, until the time is up; requests in flight then finish
    (each bounded by timeout). With a heavy limit, once that many searches
    and adds were sent only the list is asked for."""
    stats = Stats()
    deadline = time.monotonic() + seconds
    heavy = 0

    async def worker(n):
        nonlocal heavy
        rng = random.Random(seed * 100003 + n)
        while time.monotonic() < deadline:
            kind, what, request = load.request(rng)
            if kind != "list" and heavy_limit > 0:
                if heavy >= heavy_limit:
                    kind, what, request = "list", None, load.list
                else:
                    heavy += 1
            start = time.monotonic()
            status, body = await exchange(load.port, request, timeout)
            stats.record(kind, time.monotonic() - start, Load.wrong(kind, what, status, body))

    start = time.monotonic()
    await asyncio.gather(*(worker(n) for n in range(connections)))
    return stats, time.monotonic() - start


def report_routes(stats, elapsed):
    for kind in sorted(stats.latencies):
        lat = stats.latencies[kind]
        print("  %-6s %7d requests %8.1f/s  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms"
              % (kind, len(lat), len(lat) / elapsed, 1000 * percentile(lat, 50), 1000 * percentile(lat, 99),
                 1000 * max(lat)))
    for what, n in sorted(stats.errors.items()):
        print("  error x%d: %s" % (n, what))
    if stats.hangs:
        print("  hangs: %d" % stats.hangs)


def seed_scenes(port):
    for s in SCENES:
        request = post_request(port, "/add", [("id", s.encode(), None), ("summary", s.encode(), None),
                                              ("fname", read_fixture(s + ".jpg"), s + ".jpg")])
        status, body = asyncio.run(exchange(port, request, 120))
        if status != 200:
            raise RuntimeError("seeding %s answered %d" % (s, status))


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: " + what)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mixed_phase(args, checks):
    weights = {"search": args.weight_search, "list": args.weight_list, "add": args.weight_add}
    print("== mixed load: %d connections, %g s, %d kernels, weights %s%s (load average %s, %d cores)"
          % (args.connections, args.seconds, args.kernels, weights,
             ", at most %d searches and adds" % args.heavy_limit if args.heavy_limit else "", loadavg(),
             os.cpu_count()))
    instance = Instance(args.instance, args.kernels, args.log)
    try:
        seed_scenes(instance.port)
        load = Load(instance.port, weights)
        stats, elapsed = asyncio.run(drive(load, args.connections, args.warmup, args.timeout, 1,
                                                 args.heavy_limit))
        checks.check(stats.error_count() == 0 and stats.hangs == 0, "warm-up without errors or hangs")
        time.sleep(1)
        rss_before = instance.rss_kb()
        threads_before = instance.threads()
        stats, elapsed = asyncio.run(drive(load, args.connections, args.seconds, args.timeout, 2,
                                                 args.heavy_limit))
        time.sleep(1)
        rss_after = instance.rss_kb()
        threads_after = instance.threads()
        total = sum(len(v) for v in stats.latencies.values())
        print("  %d requests in %.1f s (%.1f/s); load average after: %s" % (total, elapsed, total / elapsed, loadavg()))
        report_routes(stats, elapsed)
        print("  VmRSS after warm-up %d kB, after the run %d kB (%+d kB); threads %d then %d"
              % (rss_before, rss_after, rss_after - rss_before, threads_before, threads_after))
        checks.check(total > 0, "requests were answered")
        checks.check(stats.error_count() == 0, "no wrong answer (%d)" % stats.error_count())
        checks.check(stats.hangs == 0, "no hang (%d)" % stats.hangs)
        if args.rss_growth_mb >= 0:
            bound = rss_before + args.rss_growth_mb * 1024
            checks.check(rss_after <= bound, "memory flat: VmRSS %d kB after, bound %d kB" % (rss_after, bound))
        checks.check(threads_after == threads_before, "thread count unchanged")
        # Still answering, and right.
        after = Stats()
        for scene in SCENES:
            status, body = asyncio.run(exchange(instance.port, load.searches[scene], args.timeout))
            after.record("search", 0, Load.wrong("search", scene, status, body))
        status, body = asyncio.run(exchange(instance.port, get_request(instance.port, "/stats"), args.timeout))
        checks.check(after.error_count() == 0 and after.hangs == 0 and status == 200 and b" OK </h2>" in body,
                     "the instance still answers searches and /stats after the run")
    finally:
        status = instance.stop()
    checks.check(status == 0, "the instance stopped cleanly (status %s)" % status)


def throughput_phase(args, checks):
    for kernels in args.throughput_kernels:
        instance = Instance(args.instance, kernels, args.log)
        try:
            seed_scenes(instance.port)
            load = Load(instance.port, {"search": 1})
            asyncio.run(drive(load, args.throughput_connections, 2, args.timeout, 3))  # warm-up
            for connections, seconds in ((args.throughput_connections, args.throughput_seconds),
                                         (1, args.throughput_seconds / 2)):
                stats, elapsed = asyncio.run(drive(load, connections, seconds, args.timeout, 4))
                lat = stats.latencies.get("search", [])
                print("== search only, %d kernel%s, %d connection%s, %g s (load average %s): %.1f searches/s, "
                      "p50 %.1f ms, p99 %.1f ms"
                      % (kernels, "" if kernels == 1 else "s", connections, "" if connections == 1 else "s",
                         seconds, loadavg(), len(lat) / elapsed, 1000 * percentile(lat, 50),
                         1000 * percentile(lat, 99)))
                checks.check(stats.error_count() == 0 and stats.hangs == 0,
                             "searches with %d kernels from %d connections all answered right"
                             % (kernels, connections))
        finally:
            status = instance.stop()
        checks.check(status == 0, "the instance stopped cleanly (status %s)" % status)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--instance", required=True, help="path of vimo_test_instance")
    parser.add_argument("--short", action="store_true",
                        help="the CI run: 3 s of mixed load with at most 30 searches and adds, "
                        "no throughput phase")
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--kernels", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=120, help="seconds after which a request counts as hung")
    parser.add_argument("--weight-search", type=float, default=4)
    parser.add_argument("--weight-list", type=float, default=4)
    parser.add_argument("--weight-add", type=float, default=2)
    parser.add_argument("--heavy-limit", type=int, default=0,
                        help="searches and adds sent per run at most, then only lists (0: no limit)")
    parser.add_argument("--rss-growth-mb", type=float, default=64,
                        help="allowed VmRSS growth over the run; negative: not checked")
    parser.add_argument("--throughput-kernels", default="1,4")
    parser.add_argument("--throughput-connections", type=int, default=8)
    parser.add_argument("--throughput-seconds", type=float, default=20)
    parser.add_argument("--log", default=os.devnull, help="file for the instance's standard error")
    args = parser.parse_args()
    if args.short:
        args.seconds, args.warmup = 3, 1
        args.weight_search, args.weight_list, args.weight_add = 1, 8, 1
        args.heavy_limit = 30
        args.timeout = min(args.timeout, 120)
        args.throughput_kernels = ""
    args.throughput_kernels = [int(k) for k in args.throughput_kernels.split(",") if k]
    checks = Checks()
    start = time.monotonic()
    mixed_phase(args, checks)
    if args.throughput_kernels:
        throughput_phase(args, checks)
    print("load run: %.1f s" % (time.monotonic() - start))
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
