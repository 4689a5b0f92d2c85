#!/usr/bin/env python3
"""Index build and scoring figures of the program on the demo photographs.

    bench/manager_bench.py BUILD_DIR [--threads 1,4]

Needs what `make demo` leaves in data/demo (the photographs and the
codebook). Starts scripts/dataserver on 127.0.0.1 with a throw-away
credential, stores the photographs, their Atom feed and the codebook, then for
each thread count: create_new, set_param (as the demo does), build_ivf timed;
and with the last index a score run whose ground truth expects every
photograph to be found as itself. Prints one line per thread count and the
hit rate.
"""

import argparse
import base64
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--threads", default="1,4")
    opts = ap.parse_args()
    program = os.path.join(ROOT, opts.build, "vimo_manager")
    demo = os.path.join(ROOT, "data", "demo")
    photos = sorted(f for f in os.listdir(os.path.join(demo, "photos")) if f.endswith(".jpg"))
    codebook = os.path.join(demo, "codebook.bin")
    if not photos or not os.path.exists(codebook):
        sys.exit("manager_bench: run make demo first (data/demo)")

    work = tempfile.mkdtemp(prefix="manager_bench_")
    os.chmod(work, 0o700)
    password = secrets.token_urlsafe(12)
    cred = os.path.join(work, "credentials")
    with open(os.open(cred, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("bench:%s\n" % password)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "dataserver"), "--port", "0",
                               "--credentials", cred], stdout=subprocess.PIPE, text=True)
    try:
        origin = "http://127.0.0.1:%s" % server.stdout.readline().strip()
        conf = os.path.join(work, "vimo_manager.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("data_server = %s\nuser = bench\npassword = %s\n" % (origin, password))
        auth = "Basic " + base64.b64encode(("bench:" + password).encode()).decode()

        def put(path, data, kind):
            req = urllib.request.Request(origin + path, data=data, method="PUT",
                                         headers={"Authorization": auth, "Content-Type": kind})
            urllib.request.urlopen(req).read()

        def get(path):
            req = urllib.request.Request(origin + path, headers={"Authorization": auth})
            return urllib.request.urlopen(req).read().decode()

        feed = ['<?xml version="1.0" encoding="utf-8"?>', '<feed xmlns="http://www.w3.org/2005/Atom"><title>bench</title>']
        for name in photos:
            with open(os.path.join(demo, "photos", name), "rb") as f:
                put("/b/images/" + name, f.read(), "image/jpeg")
            feed.append('<entry><title>%s</title><link rel="alternate" href="%s/b/images/%s"/></entry>' % (name, origin, name))
        feed.append("</feed>")
        put("/b/feed.xml", "\n".join(feed).encode(), "application/atom+xml")
        with open(codebook, "rb") as f:
            put("/b/codebook.bin", f.read(), "application/octet-stream")

        def run(*args):
            r = subprocess.run([program] + list(args), cwd=work, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("manager_bench: %s failed: %s" % (args[0], r.stderr.strip().splitlines()[-1:]))
            return r.stdout

        config = None
        for threads in [int(t) for t in opts.threads.split(",")]:
            config = run("create_new", origin + "/b/configs", "bench", "bench").strip()
            for key, value in [("kernel_ivf_query_type", "1"), ("kernel_cluster_size_1", "1000"),
                               ("rsc_cluster_uri", origin + "/b/codebook.bin"),
                               ("rsc_ressource_name_image_uri", origin + "/b/feed.xml"),
                               ("rsc_ressource_name_ivf_uri", origin + "/b/indexes"),
                               ("global_temp_dir_path", os.path.join(work, "store")),
                               ("global_network_port", "0"),
                               ("kernel_detector_threshold", "10"),
                               ("global_nb_threads", str(threads))]:
                run("set_param", config, key, value)
            start = time.monotonic()
            run("build_ivf", config)
            seconds = time.monotonic() - start
            print("threads=%d images=%d build_s=%.2f build_images_per_s=%.2f" %
                  (threads, len(photos), seconds, len(photos) / seconds), flush=True)

        items = []
        for i, name in enumerate(photos):
            url = "%s/b/images/%s" % (origin, name)
            put("/b/gt/%d" % i, ('<html xmlns="http://www.w3.org/1999/xhtml"><body><img src="%s"/>'
                                 '<ul><li><img src="%s"/></li></ul></body></html>' % (url, url)).encode(),
                "application/xhtml+xml")
            items.append("<li><a>%s/b/gt/%d</a></li>" % (origin, i))
        put("/b/gt/list", ('<html xmlns="http://www.w3.org/1999/xhtml"><body><ul>%s</ul></body></html>'
                           % "".join(items)).encode(), "application/xhtml+xml")
        run("score", config, origin + "/b/gt/list", origin + "/b/reports/1")
        report = get("/b/reports/1")
        score = re.search(r"Score = ([0-9.e+-]+)", report).group(1)
        print("score_pairs=%d score=%s" % (len(photos), score))
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
