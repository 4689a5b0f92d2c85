#!/usr/bin/python3
"""Index files built and parsed with struct, from the format description alone.

  ivf_file.py fixtures DIR   writes the fixtures the index-file tests read:
      v3.bin, v2.bin, v1.bin       one content in the three versions
      v3_zero_md5.bin              v3 of that content with zero digests (the
                                   form a version-1 file takes once loaded)
      v2_expected.bin              the v2 form a v2 writer gives for v3.bin
      geo.bin, geo_folded.bin      a file laid out in 2x1 geo cells, and the v3
                                   file of the same index with each word's cells
                                   joined into one list, query_type 0
      empty3.bin                   an empty index of 3 words
      bad_<name>.bin               damaged variants of v3.bin (each must be refused)
  ivf_file.py check FILE NBVW  parses a version 3 file, checks its structure
      and prints "ok slots=<n> live=<n> postings=<n> descs=<n> tombstones=<n>
      digests=<hex of each listed slot, ':'-joined> angles=<sorted distinct
      posting angles 0..63>"
"""
import struct
import sys

TAG = None


def buildparams_tag():
    h = 17
    for c in b"LOG_SCALE_QUANTIZATION_STEP":
        h = (h * 753 + c) & 0xFFFFFFFF
    h = (h * 987 + 23895) & 0xFFFFFFFF
    return struct.unpack("<i", struct.pack("<I", h))[0]


TAG = buildparams_tag()
assert TAG == -36639680  # 0xFDD0EC40


def desc_record(d):
    """80-byte record: image size 0, x, y, scale, angle, mi, cornerness,
    patch mean/var 0, padding, no vector, vw, padding, binsign."""
    return (struct.pack("<ii", 0, 0)
            + struct.pack("<4f", d["x"], d["y"], d["scale"], d["angle"])
            + struct.pack("<4f", *d["mi"])
            + struct.pack("<3f", d["corner"], 0.0, 0.0)
            + b"\0" * 4 + b"\0" * 8
            + struct.pack("<i", d["vw"]) + b"\0" * 4
            + struct.pack("<Q", d["sign"]))


def text(s):
    if s is None:
        return struct.pack("<i", 0)
    b = s.encode("utf-8") + b"\0"
    return struct.pack("<i", len(b)) + b


def posting(p, version):
    slot, scale, angle, sign = p
    a = angle - 64 if angle >= 32 else angle  # the signed 6-bit field
    if version == 3:
        return struct.pack("<iBbQ", slot, scale, a, sign)
    return struct.pack("<iBbiiQ", slot, scale, a, slot, slot, sign)


def build(ix, version=3, tag=TAG, marker=None):
    """ix: dict with nbvw, norm_type, query_type, gx, gy, slots (list of dicts
    label, nbdesc, id, summary, md5 (bytes or None), w, h, norm, descs) and
    lists (list of posting lists)."""
    slots = ix["slots"]
    n = len(slots)
    live = sum(1 for s in slots if s["label"] != -1)
    out = b""
    if version == 3:
        out += struct.pack("<i", -3 if marker is None else marker)
    elif version == 2:
        out += struct.pack("<i", -2 if marker is None else marker)
    out += struct.pack("<7i", ix["nbvw"], ix.get("nbvec", n), ix.get("nbvec_real", live),
                       ix["norm_type"], ix["query_type"], ix["gx"], ix["gy"])
    out += b"".join(struct.pack("<i", ix.get("counts", {}).get(i, len(l)))
                    for i, l in enumerate(ix["lists"]))
    out += b"".join(struct.pack("<f", s["norm"]) for s in slots)
    out += b"".join(struct.pack("<i", s["label"]) for s in slots)
    if version == 3:
        out += b"".join(struct.pack("<i", s["nbdesc"]) for s in slots)
        listed = [s for s in slots if s["nbdesc"] >= 0]
    else:
        listed = slots
    out += b"".join(s.get("raw_id", text(s["id"])) for s in listed)
    out += b"".join(text(s["summary"]) for s in listed)
    if version != 1:
        out += b"".join(s["md5"] or b"\0" * 16 for s in listed)
    out += b"".join(struct.pack("<i", s["w"]) for s in slots)
    out += b"".join(struct.pack("<i", s["h"]) for s in slots)
    for l in ix["lists"]:
        out += b"".join(posting(p, version) for p in l)
    out += struct.pack("<i", ix.get("slot_count", n))
    for s in listed:
        out += struct.pack("<i", s.get("m", len(s["descs"])))
        out += b"".join(desc_record(d) for d in s["descs"])
    out += struct.pack("<i", tag)
    return out


def D(vw, x, y, scale, angle, corner, sign, mi=(1.0, 0.0, 0.0, 1.0)):
    return dict(vw=vw, x=x, y=y, scale=scale, angle=angle, corner=corner, sign=sign, mi=mi)


def content():
    """Four slots: two live with descriptors, one deleted, one live with no
    descriptor; strings with separators, UTF-8 and a missing summary;
    postings with angles on both sides of 32 and high signature bits."""
    slots = [
        dict(label=10, nbdesc=3, id="img,0", summary="first$ line\nsecond",
             md5=bytes(range(1, 17)), w=640, h=480, norm=1.7320508,
             descs=[D(0, 1.5, 2.25, 1.2, -3.0, 9.5, 0xFFFFFFFF00000001),
                    D(2, 100.0, 50.0, 3.5, 0.5, 7.25, 0x8000000000000000, (1.5, 0.25, -0.5, 0.75)),
                    D(5, 639.0, 479.0, 31.0, 3.1, 1.0, 12345)]),
        dict(label=-1, nbdesc=-1, id=None, summary=None, md5=None, w=-1, h=-1,
             norm=1.0, descs=[]),
        dict(label=12, nbdesc=2, id="caf\u00e9 \u20ac", summary=None, md5=None, w=320, h=200,
             norm=1.4142135, descs=[D(1, 3.0, 4.0, 2.0, 1.0, 2.0, 7),
                                    D(1, 5.0, 6.0, 2.5, -1.0, 1.5, 8)]),
        dict(label=3, nbdesc=0, id="", summary="s", md5=bytes([0xAB] * 16), w=10, h=10,
             norm=1.0, descs=[]),
    ]
    lists = [
        [(0, 3, 63, 0xFFFFFFFF00000001)],
        [(2, 0, 0, 7), (2, 31, 32, 8), (3, 5, 31, 0)],
        [(0, 7, 33, 0x8000000000000000)],
        [],
        [(3, 1, 1, 1)],
        [(0, 30, 40, 12345)],
    ]
    return dict(nbvw=6, norm_type=2, query_type=0, gx=1, gy=1, slots=slots, lists=lists)


def geo_content():
    c = content()
    c["nbvw"] = 3
    c["query_type"] = 2
    c["gx"] = 2
    c["gy"] = 1
    for s in c["slots"]:
        for d in s["descs"]:
            d["vw"] %= 3
    # list (cx) * 3 + w for cells cx = 0, 1
    c["lists"] = [[(0, 1, 2, 11)], [(2, 3, 4, 12)], [],
                  [(2, 5, 40, 13), (3, 6, 50, 14)], [(0, 7, 60, 15)], [(3, 8, 1, 16)]]
    return c


def geo_folded():
    c = geo_content()
    l = c["lists"]
    c["lists"] = [l[0] + l[3], l[1] + l[4], l[2] + l[5]]
    c["query_type"] = 0
    return c


def damaged():
    """Variants that a reader must refuse, by name."""
    out = {}

    def variant(name, edit=None, **kw):
        c = content()
        if edit:
            edit(c)
        out[name] = build(c, **kw)

    variant("tag", tag=TAG + 1)
    variant("marker_m1", marker=-1)
    variant("marker_m4", marker=-4)
    variant("id_past_end", lambda c: c["lists"][0].append((4, 0, 0, 0)))
    variant("id_negative", lambda c: c["lists"][0].append((-2, 0, 0, 0)))
    variant("id_deleted", lambda c: c["lists"][0].append((1, 0, 0, 0)))
    variant("nbvw_zero", lambda c: c.update(nbvw=0))
    variant("nbvw_huge", lambda c: c.update(nbvw=1 << 30))
    variant("lists_overflow", lambda c: c.update(nbvw=1 << 24, query_type=2, gx=256, gy=256))
    variant("grid_huge", lambda c: c.update(query_type=2, gx=65536, gy=65536))
    variant("grid_negative", lambda c: c.update(gx=-1))
    variant("nbvec_huge", lambda c: c.update(nbvec=0x7FFFFFFF))
    variant("nbvec_negative", lambda c: c.update(nbvec=-1))
    variant("live_above_slots", lambda c: c.update(nbvec_real=5))
    variant("norm_type", lambda c: c.update(norm_type=9))
    variant("count_negative", lambda c: c.update(counts={3: -1}))
    variant("count_huge", lambda c: c.update(counts={3: 1 << 30}))
    variant("count_max", lambda c: c.update(counts={3: 0x7FFFFFFF}))
    variant("slot_count", lambda c: c.update(slot_count=3))
    variant("strlen_negative", lambda c: c["slots"][0].update(raw_id=struct.pack("<i", -5)))
    variant("strlen_huge", lambda c: c["slots"][0].update(raw_id=struct.pack("<i", 1 << 30) + b"ab"))
    variant("str_no_end", lambda c: c["slots"][0].update(raw_id=struct.pack("<i", 3) + b"abc"))
    variant("m_negative", lambda c: c["slots"][0].update(m=-1))
    variant("m_huge", lambda c: c["slots"][0].update(m=0x7FFFFFFF))
    variant("vw_out", lambda c: c["slots"][2]["descs"][0].update(vw=6))
    variant("vw_negative", lambda c: c["slots"][2]["descs"][0].update(vw=-1))
    variant("nbdesc_bad", lambda c: c["slots"][1].update(nbdesc=-5))
    out["html"] = b"<html><body>Not found</body></html>\n"
    out["empty"] = b""
    out["marker_only"] = struct.pack("<i", -3)
    return out


def fixtures(d):
    c = content()
    files = {
        "v3.bin": build(c, 3),
        "v2.bin": build(c, 2),
        "v1.bin": build(c, 1),
        "geo.bin": build(geo_content(), 3),
        "geo_folded.bin": build(geo_folded(), 3),
        "empty3.bin": build(dict(nbvw=3, norm_type=2, query_type=0, gx=1, gy=1, slots=[],
                                 lists=[[], [], []]), 3),
    }
    z = content()
    for s in z["slots"]:
        if s["label"] != -1:
            s["md5"] = None
    files["v3_zero_md5.bin"] = build(z, 3)
    # A v2 writer gives zero-length strings, zero digests and m = 0 for the
    # deleted slot, and zero digests where the index holds none.
    files["v2_expected.bin"] = build(c, 2)
    for name, b in damaged().items():
        files["bad_" + name + ".bin"] = b
    for name, b in files.items():
        with open(d + "/" + name, "wb") as f:
            f.write(b)


class Reader:
    def __init__(self, b):
        self.b = b
        self.p = 0

    def take(self, n):
        if self.p + n > len(self.b):
            raise ValueError("short file")
        r = self.b[self.p:self.p + n]
        self.p += n
        return r

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]


def check(path, nbvw_expected):
    r = Reader(open(path, "rb").read())
    assert r.i32() == -3
    nbvw, nbvec, real, norm, qt, gx, gy = (r.i32() for _ in range(7))
    assert nbvw == nbvw_expected
    nl = nbvw * gx * gy if qt == 2 and gx and gy else nbvw
    counts = [r.i32() for _ in range(nl)]
    [r.take(4) for _ in range(nbvec)]
    labels = [r.i32() for _ in range(nbvec)]
    nbdesc = [r.i32() for _ in range(nbvec)]
    listed = [s for s in range(nbvec) if nbdesc[s] >= 0]
    for _ in range(2):
        for s in listed:
            n = r.i32()
            if n:
                t = r.take(n)
                assert t[-1] == 0
    digests = [r.take(16).hex() for s in listed]
    [r.take(8) for _ in range(nbvec)]
    tomb = 0
    angles = set()
    for c in counts:
        for _ in range(c):
            slot, scale, angle, sign = struct.unpack("<iBbQ", r.take(14))
            if slot == -1:
                tomb += 1
            else:
                assert 0 <= slot < nbvec and labels[slot] != -1
            assert scale < 32 and -32 <= angle < 32
            angles.add(angle & 63)
    assert r.i32() == nbvec
    descs = 0
    for s in listed:
        m = r.i32()
        for _ in range(m):
            rec = r.take(80)
            assert rec[0:8] == b"\0" * 8 and rec[44:64] == b"\0" * 20 and rec[68:72] == b"\0" * 4
            assert 0 <= struct.unpack("<i", rec[64:68])[0] < nbvw
        descs += m
    assert r.i32() == TAG
    assert r.p == len(r.b)
    live = sum(1 for l in labels if l != -1)
    assert live == real
    print("ok slots=%d live=%d postings=%d descs=%d tombstones=%d digests=%s angles=%s" % (
        nbvec, live, sum(counts), descs, tomb, ":".join(digests),
        ",".join(str(a) for a in sorted(angles))))


if __name__ == "__main__":
    if sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
    elif sys.argv[1] == "check":
        check(sys.argv[2], int(sys.argv[3]))
