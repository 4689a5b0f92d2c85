#!/usr/bin/python3
"""Writes the seed corpus of every fuzz harness into OUT/<harness>/.

usage: make_corpus.py OUT

The seeds are small valid and damaged inputs built with the byte-layout
builders of tests/oracles (and ImageMagick for the images); the inputs of
faults found earlier, kept in fuzz/regressions/<harness>/, are copied in
beside them.
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLES = os.path.join(HERE, "..", "tests", "oracles")
sys.path.insert(0, ORACLES)

import ivf_file  # noqa: E402
import ivf_log  # noqa: E402


def put(out, harness, name, data):
    d = os.path.join(out, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# The oracles need numpy: Debian's interpreter has it.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def oracle(*args):
    subprocess.run([PYTHON, os.path.join(ORACLES, args[0])] + list(args[1:]),
                   check=True, stdout=subprocess.DEVNULL)


def from_dir(out, harness, src, pattern):
    for p in sorted(glob.glob(os.path.join(src, pattern))):
        with open(p, "rb") as f:
            put(out, harness, os.path.basename(p), f.read())


def codebooks(out, tmp):
    oracle("codebook_form.py", tmp)
    from_dir(out, "codebook", tmp, "*.bin")


def index_files(out, tmp):
    oracle("ivf_file.py", "fixtures", tmp)
    from_dir(out, "ivf_read", tmp, "*.bin")


def fingerprint_of_empty_index():
    """The fingerprint a "base" record carries for an index of no slot:
    two FNV-1a-style hashes of the slot and live counts (0, 0)."""
    out = b""
    for h in (0xcbf29ce484222325, 0x84222325cbf29ce4):
        for b in struct.pack("<ii", 0, 0):
            h ^= b
            h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        out += struct.pack("<Q", h)
    return out


def commit_logs(out):
    rec = ivf_log.record
    copy = (ivf_log.copy_record(1, 10.0, 0xF0) + ivf_log.copy_record(2, 20.0, 0xF1)
            + ivf_log.copy_record(7, 30.0, 0xF2))
    older = (rec("add", 0, "p,q", "s$1", bytes(range(16))) + rec("add", 1, "r", "t", None)
             + rec("xyz", 3, "*", "*", None) + rec("upd", 1, None, "new\nsummary", None)
             + rec("del", 0, None, None, None))
    put(out, "commitlog", "older", older.encode() + b"\0" + copy)
    base = rec("base", 0, None, None, fingerprint_of_empty_index())
    based = base + rec("add", 0, "a", "x layer", None) + rec("add", 1, "b", "y", bytes([0xAB] * 16)) \
        + rec("upd", 0, None, "z", None) + rec("del", 1, None, None, None)
    put(out, "commitlog", "based", based.encode() + b"\0" + copy)
    put(out, "commitlog", "records", "".join(rec(*r) for r in ivf_log.RECORDS).encode("utf-8"))
    put(out, "commitlog", "damaged", b"4,1\nadd,7,a$Cb\n3\n" + b"\0" + copy[:100])


def descriptor_files(out, tmp):
    oracle("local_desc.py", tmp)
    from_dir(out, "desc_files", tmp, "*.bin")


def configs(out, tmp):
    with open(os.path.join(HERE, "..", "tests", "core", "fixtures", "config2_feed.xml"), "rb") as f:
        feed = f.read()
    variants = {
        "full": ["--set", "ressource_name_image_uri=@FEED@",
                 "--set", "ressource_name_xslt_uri=@FEED@"],
        "no_feed": [],
        "no_ns": ["--no-ns", "--set", "ressource_name_image_uri=@FEED@"],
        "dup": ["--dup", "nb_threads", "--drop", "shortlist_size",
                "--set", "ressource_name_image_uri=@FEED@"],
    }
    for name, opts in variants.items():
        path = os.path.join(tmp, name + ".xhtml")
        oracle("config2_document.py", "gen", path, *opts)
        with open(path, "rb") as f:
            put(out, "config", name, f.read() + b"\0" + feed)


def jpegs(out, tmp):
    d = os.path.join(tmp, "jpeg")
    os.makedirs(d)
    oracle("upload_fixtures.py", d)
    keep = ["orient1_le.jpg", "orient6_be.jpg", "orient6_exif_le.jpg", "first_ifd0_be.jpg",
            "plain.jpg", "progressive.jpg"]
    for name in keep:
        p = os.path.join(d, name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                put(out, "jpeg", name, f.read())


def tiffs(out, tmp):
    d = os.path.join(tmp, "tiff")
    os.makedirs(d)
    oracle("upload_tiff.py", "library", d)
    oracle("upload_tiff.py", "minimal", d)
    from_dir(out, "tiff", d, "*.tif")
    from_dir(out, "tiff", d, "*.tiff")


def multipart_bodies(out):
    b = "vimoBoundary42"
    parts = [
        ("text", '--%s\r\nContent-Disposition: form-data; name="id"\r\n\r\nentry-1\r\n--%s--\r\n' % (b, b)),
        ("file", '--%s\r\nContent-Disposition: form-data; name="summary"\r\n\r\na summary\r\n'
                 '--%s\r\nContent-Disposition: form-data; name="fname"; filename="a.jpg"\r\n'
                 'Content-Type: image/jpeg\r\n\r\n\xff\xd8\xff\xe0 bytes\r\n--%s--\r\n' % (b, b, b)),
        ("empty", "--%s--\r\n" % b),
        ("no-blank-line", '--%s\r\nContent-Disposition: form-data; name="x"\r\n--%s--\r\n' % (b, b)),
    ]
    for name, body in parts:
        put(out, "multipart", name, (b + "\n" + body).encode("latin-1"))


def regressions(out):
    for src in sorted(glob.glob(os.path.join(HERE, "regressions", "*", "*"))):
        harness = os.path.basename(os.path.dirname(src))
        with open(src, "rb") as f:
            put(out, harness, "regression-" + os.path.basename(src), f.read())


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with tempfile.TemporaryDirectory() as tmp:
        for i, step in enumerate((codebooks, index_files, descriptor_files, configs, jpegs, tiffs)):
            sub = os.path.join(tmp, str(i))
            os.makedirs(sub)
            step(out, sub)
    commit_logs(out)
    multipart_bodies(out)
    regressions(out)
    for h in sorted(os.listdir(out)):
        print("%-12s %d seeds" % (h, len(os.listdir(os.path.join(out, h)))))


if __name__ == "__main__":
    main()
