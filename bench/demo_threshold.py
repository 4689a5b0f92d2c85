#!/usr/bin/env python3
"""The demo's match rule, measured: how the first and second scores of a
search ("/search", as the demo's result page gets them) separate copies of the
demo photographs from pictures that are not in the demo.

    bench/demo_threshold.py BUILD_DIR [--others DIR]

Needs what `make demo` leaves in data/demo (the photographs and the
codebook) and ImageMagick. Builds an instance as scripts/demo does (same
settings, its own data server on 127.0.0.1 with a throw-away credential),
starts it on 127.0.0.1, then searches:
  - copies of each demo photograph: half size, a central crop of 60 % of
    each side, rotated 15 degrees (then cropped to 60 %), JPEG quality 15,
    and 300x200;
  - pictures that are not in the demo (DIR, default data/demo/others, made
    once from Debian packages: the python3-skimage pictures and the
    mate-backgrounds pictures the demo does not use, the gnome-backgrounds
    pictures whole and cut into tiles, 120 in all).
Prints, per kind, the lowest, median and highest first score and first/second
ratio, and for each rule (first score at least T; first at least R times the
second) the best bound and how many pictures it classifies wrongly. A copy
counts as found when its own photograph comes first.
"""

import argparse
import base64
import glob
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = {
    "half": ["-resize", "50%"],
    "crop60": ["-gravity", "center", "-crop", "60%x60%+0+0", "+repage"],
    "rot15": ["-rotate", "15", "+repage", "-gravity", "center", "-crop", "60%x60%+0+0", "+repage"],
    "q15": ["-quality", "15"],
    "300x200": ["-resize", "300x200"],
}
OTHERS = 120


def convert(src, dst, args):
    quality = [] if "-quality" in args else ["-quality", "90"]
    subprocess.run(["convert", "-quiet", src + "[0]", "-auto-orient", "-colorspace", "sRGB"] + args + quality + [dst],
                   check=True, stderr=subprocess.DEVNULL)


def make_others(out):
    """120 pictures not in the demo, from the Debian packages the demo uses."""
    if len(glob.glob(os.path.join(out, "*.jpg"))) >= OTHERS:
        return
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="others_")
    try:
        for p in ("python3-skimage", "mate-backgrounds", "gnome-backgrounds"):
            subprocess.run(["apt-get", "download", "-qq", p], cwd=tmp, check=True, stdout=subprocess.DEVNULL)
        for deb in glob.glob(os.path.join(tmp, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, os.path.join(tmp, "x")], check=True)
        whole = []
        sk = glob.glob(os.path.join(tmp, "x", "usr", "lib", "python3", "dist-packages", "skimage", "data"))
        for name in ("cell", "clock_motion", "ihc", "microaneurysms", "page", "retina", "text", "color"):
            whole += glob.glob(os.path.join(sk[0], name + ".*")) if sk else []
        bg = os.path.join(tmp, "x", "usr", "share", "backgrounds")
        whole += sorted(glob.glob(os.path.join(bg, "mate", "desktop", "*")))
        whole += [f for f in sorted(glob.glob(os.path.join(bg, "mate", "abstract", "*")))
                  if "Elephants_" not in f]  # the training pictures' source
        gnome = sorted(glob.glob(os.path.join(bg, "gnome", "*.webp")))
        # The training pictures are tiles of grid-d and adwaita-l.
        gnome = [f for f in gnome if not re.search(r"/(grid-d|adwaita-l)\.webp$", f)]
        whole += gnome
        n = 0
        for f in whole:
            name = os.path.splitext(os.path.basename(f))[0]
            convert(f, os.path.join(out, "whole-%s.jpg" % name), ["-resize", "1024x1024>"])
            n += 1
        # Tiles of 512x384 of the gnome pictures, in turn, up to 120.
        tiles = {}
        for f in gnome:
            name = os.path.splitext(os.path.basename(f))[0]
            d = os.path.join(tmp, "tiles-" + name)
            os.makedirs(d)
            subprocess.run(["convert", "-quiet", f + "[0]", "-colorspace", "sRGB", "-crop", "512x384", "+repage",
                            os.path.join(d, "t-%04d.png")], check=True)
            tiles[name] = sorted(glob.glob(os.path.join(d, "*.png")))
        i = 0
        while n < OTHERS and any(tiles.values()):
            for name in sorted(tiles):
                if tiles[name] and n < OTHERS:
                    t = tiles[name].pop(len(tiles[name]) // 2)  # from the middle out
                    convert(t, os.path.join(out, "tile-%s-%d.jpg" % (name, i)), [])
                    n += 1
            i += 1
    finally:
        shutil.rmtree(tmp)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def top_two(page):
    """(first id, first score, second score) of a raw result page."""
    ids = [m.strip() for m in re.findall(r'<span class="id">(.*?)</span>', page, re.S)]
    scores = [float(m) for m in re.findall(r'<span class="score">(.*?)</span>', page, re.S)]
    if not scores:
        return None, 0.0, 0.0
    return ids[0], scores[0], scores[1] if len(scores) > 1 else 0.0


def search(port, path):
    with open(path, "rb") as f:
        data = f.read()
    boundary = "----bench" + secrets.token_hex(8)
    body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q.jpg\"\r\n"
             "Content-Type: image/jpeg\r\n\r\n" % boundary).encode() + data +
            ("\r\n--%s--\r\n" % boundary).encode())
    req = urllib.request.Request("http://127.0.0.1:%d/search" % port, data=body, method="POST",
                                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    return urllib.request.urlopen(req, timeout=120).read().decode("utf-8", "replace")


def ratio(first, second):
    return first / second if second > 0 else float("inf")


def summary(values):
    v = sorted(values)
    return "%.4g / %.4g / %.4g" % (v[0], v[len(v) // 2], v[-1]) if v else "-"


def best_bound(pos, neg):
    """The bound b for 'value >= b' with fewest errors (positives below it,
    negatives at or above it): (errors of positives, of negatives, highest
    negative below b, lowest positive at or above b)."""
    best = None
    for b in sorted(set(pos + neg)):
        miss = sum(1 for p in pos if p < b)
        false = sum(1 for n in neg if n >= b)
        if best is None or miss + false < best[0] + best[1]:
            below = max([n for n in neg if n < b], default=0.0)
            above = min([p for p in pos if p >= b], default=float("inf"))
            best = (miss, false, below, above)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--others", default=os.path.join(ROOT, "data", "demo", "others"))
    ap.add_argument("--dump", help="writes every search: kind, picture, found, first, second")
    opts = ap.parse_args()
    program = os.path.join(ROOT, opts.build, "vimo_manager")
    demo = os.path.join(ROOT, "data", "demo")
    photos = sorted(glob.glob(os.path.join(demo, "photos", "*.jpg")))
    codebook = os.path.join(demo, "codebook.bin")
    if not photos or not os.path.exists(codebook):
        sys.exit("demo_threshold: run make demo first (data/demo)")
    make_others(opts.others)
    others = sorted(glob.glob(os.path.join(opts.others, "*.jpg")))

    work = tempfile.mkdtemp(prefix="demo_threshold_")
    os.chmod(work, 0o700)
    queries = os.path.join(work, "queries")
    os.makedirs(queries)
    copies = []  # (kind, photograph name, path)
    for p in photos:
        name = os.path.basename(p)
        for kind, args in KINDS.items():
            q = os.path.join(queries, "%s__%s" % (kind, name))
            convert(p, q, args)
            copies.append((kind, name, q))

    password = secrets.token_urlsafe(12)
    cred = os.path.join(work, "credentials")
    with open(os.open(cred, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("bench:%s\n" % password)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "dataserver"), "--port", "0",
                               "--credentials", cred, "--no-control"], stdout=subprocess.PIPE, text=True)
    instance = None
    try:
        origin = "http://127.0.0.1:%s" % server.stdout.readline().strip()
        with open(os.open(os.path.join(work, "vimo_manager.conf"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("data_server = %s\nuser = bench\npassword = %s\n" % (origin, password))
        auth = "Basic " + base64.b64encode(("bench:" + password).encode()).decode()

        def put(path, data, kind):
            req = urllib.request.Request(origin + path, data=data, method="PUT",
                                         headers={"Authorization": auth, "Content-Type": kind})
            urllib.request.urlopen(req).read()

        feed = ['<?xml version="1.0" encoding="utf-8"?>', '<feed xmlns="http://www.w3.org/2005/Atom"><title>t</title>']
        for p in photos:
            name = os.path.basename(p)
            with open(p, "rb") as f:
                put("/demo/images/" + name, f.read(), "image/jpeg")
            feed.append('<entry><link rel="alternate" href="%s/demo/images/%s"/></entry>' % (origin, name))
        feed.append("</feed>")
        put("/demo/feed.xml", "\n".join(feed).encode(), "application/atom+xml")
        with open(codebook, "rb") as f:
            put("/demo/codebook.bin", f.read(), "application/octet-stream")

        def run(*args):
            r = subprocess.run([program] + list(args), cwd=work, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("demo_threshold: %s failed: %s" % (args[0], r.stderr.strip().splitlines()[-1:]))
            return r.stdout

        config = run("create_new", origin + "/demo/configs", "Demo", "threshold").strip()
        # The settings of scripts/demo.
        for key, value in [("kernel_ivf_query_type", "1"), ("kernel_cluster_size_1", "1000"),
                           ("rsc_cluster_uri", origin + "/demo/codebook.bin"),
                           ("rsc_ressource_name_image_uri", origin + "/demo/feed.xml"),
                           ("rsc_ressource_name_ivf_uri", origin + "/demo/indexes"),
                           ("global_temp_dir_path", os.path.join(work, "store")),
                           ("global_nb_threads", "2"), ("kernel_detector_threshold", "10"),
                           ("kernel_image_in_max_width", "1024")]:
            run("set_param", config, key, value)
        run("build_ivf", config)
        port = free_port()
        log = open(os.path.join(work, "instance.log"), "w")
        instance = subprocess.Popen([program, "start", config, "127.0.0.1", str(port)], cwd=work, stderr=log)
        for _ in range(600):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=5).read()
                break
            except OSError:
                time.sleep(0.2)

        rows = {}  # kind -> list of (found, first, ratio)
        dump = []
        for kind, name, q in copies:
            first_id, first, second = top_two(search(port, q))
            found = first_id is not None and first_id.endswith("/demo/images/" + name)
            rows.setdefault(kind, []).append((found, first, ratio(first, second)))
            dump.append((kind, name, found, first, second))
        for q in others:
            _, first, second = top_two(search(port, q))
            rows.setdefault("not in the demo", []).append((False, first, ratio(first, second)))
            dump.append(("other", os.path.basename(q), False, first, second))
    finally:
        if instance is not None:
            instance.terminate()
            instance.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(work)

    if opts.dump:
        with open(opts.dump, "w") as f:
            for d in dump:
                f.write("%s\t%s\t%d\t%g\t%g\n" % d)
    print("%-16s %5s %6s  %-28s %s" % ("kind", "n", "found", "first score min/median/max",
                                       "first/second min/median/max"))
    for kind, r in rows.items():
        print("%-16s %5d %6d  %-28s %s" % (kind, len(r), sum(1 for x in r if x[0]), summary([x[1] for x in r]),
                                           summary([x[2] for x in r])))
    # A found copy should read as a match, and every other search as none.
    pos = [x for k, r in rows.items() if k != "not in the demo" for x in r if x[0]]
    neg = [x for r in rows.values() for x in r if not x[0]]
    for what, i in (("first >= T", 1), ("first >= R x second", 2)):
        miss, false, below, above = best_bound([x[i] for x in pos], [x[i] for x in neg])
        print("rule %s: bound between %.4g and %.4g: %d of %d found copies under it, %d of %d others over it" %
              (what, below, above, miss, len(pos), false, len(neg)))
    print("highest first score of a picture not in the demo or a copy found wrongly: %.4g" %
          max(x[1] for x in neg))
    print("highest first/second of those: %.4g" % max(x[2] for x in neg))


if __name__ == "__main__":
    main()
