#!/usr/bin/python3
"""Small hostile JPEG streams, built byte by byte with struct.

usage: hostile_jpegs.py DIR   writes every stream below into DIR as NAME.jpg

Every stream has one grey component, a table of ones for quantisation and
Huffman tables of a single one-bit code for symbol 0 (DC: difference 0; AC:
end of block), so each block costs two bits (baseline) or one (a DC scan).

- tiny_huge:     159 bytes whose frame claims 65500 x 610 pixels (under the
                 pixel limit) and whose scan data ends at once: a decoder
                 that fills in what is missing works on 40 million pixels.
- arith_huge:    125 bytes of an arithmetic-coded frame claiming 65500 x 610
                 pixels: that decoder reads zeros past the end of the data
                 without a warning, so it decodes all 40 million pixels.
- scans_100:     a progressive 64 x 64 image of 100 identical DC scans
                 (the most that is decoded).
- scans_101:     the same with 101 scans (refused).
- scans_300:     the same with 300 scans.
- baseline_ok:   a whole 64 x 64 baseline image, every pixel 128.
"""
import os
import struct
import sys


def segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def headers(sof, width, height, ac=True):
    out = b"\xff\xd8"
    out += segment(0xDB, b"\x00" + bytes([1] * 64))
    out += segment(sof, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = bytes([1] + [0] * 15) + b"\x00"
    out += segment(0xC4, b"\x00" + one_code)
    if ac:
        out += segment(0xC4, b"\x10" + one_code)
    return out


def baseline(width, height, data):
    sos = segment(0xDA, b"\x01\x01\x00" + bytes([0, 63, 0]))
    return headers(0xC0, width, height) + sos + data + b"\xff\xd9"


def arithmetic(width, height, data):
    out = b"\xff\xd8" + segment(0xDB, b"\x00" + bytes([1] * 64))
    out += segment(0xC9, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    sos = segment(0xDA, b"\x01\x01\x00" + bytes([0, 63, 0]))
    return out + sos + data + b"\xff\xd9"


def progressive_dc_scans(count, width=64, height=64):
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    data = bytes((blocks + 7) // 8)
    sos = segment(0xDA, b"\x01\x01\x00" + bytes([0, 0, 0]))
    return headers(0xC2, width, height, ac=False) + (sos + data) * count + b"\xff\xd9"


def streams():
    tiny = baseline(65500, 610, bytes(19))
    assert len(tiny) == 159, len(tiny)
    arith = arithmetic(65500, 610, bytes(29))
    assert len(arith) == 125, len(arith)
    return {
        "tiny_huge": tiny,
        "arith_huge": arith,
        "scans_100": progressive_dc_scans(100),
        "scans_101": progressive_dc_scans(101),
        "scans_300": progressive_dc_scans(300),
        # 64 blocks of two bits each.
        "baseline_ok": baseline(64, 64, bytes(16)),
    }


def main():
    out = sys.argv[1]
    for name, data in streams().items():
        with open(os.path.join(out, name + ".jpg"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
