#!/usr/bin/python3
"""Commit-log text and recovery copies, written from the format description.

  ivf_log.py lines           prints the two lines of each record of RECORDS
  ivf_log.py old INST BASE   writes an older log (no "base" record, copies
                             named by the record's number) into the instance
                             directory INST (copies in INST/descs/temp) for an
                             index of BASE slots: adds labelled 20 and 21, an
                             unknown operation, an update of the first added
                             slot and a deletion of slot 0 (whose line 1
                             says 0,0)
"""
import struct
import sys


def esc(s):
    return s.replace("$", "$$").replace(",", "$C").replace("\n", "$L")


def digest(b):
    return "*" if b is None else ":".join("%x" % x for x in b)


def record(op, number, ident, summary, md5):
    i = "*" if ident is None else esc(ident)
    s = "*" if summary is None else esc(summary)
    return "%d,%d\n%s,%d,%s,%s,%s\n" % (len(i.encode()), len(s.encode()), op, number, i, s, digest(md5))


RECORDS = [
    ("add", 7, "a,b", "x", bytes([1, 0xAB] + [0] * 14)),
    ("add", 8, "$", "", None),
    ("upd", 1, None, "line1\nline2,$C", None),
    ("del", 0, None, None, None),
    ("add", 9, "\u00e9\n", "$L", bytes([0xFF] * 16)),
]


def copy_record(vw, x, sign):
    return (struct.pack("<ii", 640, 480) + struct.pack("<4f", x, 2.0, 1.5, 0.25)
            + struct.pack("<4f", 1, 0, 0, 1) + struct.pack("<3f", 1.0, 0, 0)
            + struct.pack("<128f", *([0.5] * 128)) + struct.pack("<iQ", vw, sign))


def old(inst, base):
    log = ""
    log += record("add", 20, "p,q", "s$1", bytes(range(16)))
    log += record("add", 21, "r", "t", None)
    log += record("xyz", 3, "*", "*", None)
    log += record("upd", base, None, "new\nsummary", None)
    # line 1 of an older writer may not count the "*" fields
    log += "0,0\n" + record("del", 0, None, None, None).split("\n", 1)[1]
    with open(inst + "/ivfCommitlog.txt", "w", encoding="utf-8", newline="") as f:
        f.write(log)
    with open(inst + "/descs/temp/20.tmp", "wb") as f:
        f.write(copy_record(1, 10.0, 0xF0) + copy_record(2, 20.0, 0xF1) + copy_record(1, 30.0, 0xF2))
    with open(inst + "/descs/temp/21.tmp", "wb") as f:
        f.write(copy_record(3, 40.0, 0xF3))


if __name__ == "__main__":
    if sys.argv[1] == "lines":
        sys.stdout.write("".join(record(*r) for r in RECORDS))
    elif sys.argv[1] == "old":
        old(sys.argv[2], int(sys.argv[3]))
