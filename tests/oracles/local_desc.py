#!/usr/bin/python3
"""Builds descriptor files byte by byte with struct, independently of the
library, into the directory given as the only argument.

Records (all float values exactly representable in float32):
  rec(i) for i = 0, 1, 2 below; rec 1 has no vector (128 zeros on disk).
Files:
  full.bin           3 full records (576 bytes each)
  summary.bin        count 3 + 3 summary records (48 bytes each)
  full_partial.bin   2 full records + 100 trailing bytes
  summary_short.bin  count 5 but 3 records
  summary_partial.bin count 3, 2 records + 20 bytes
  summary_negative.bin count -1 + 1 record
  summary_huge.bin   count 2^31 - 1 + 2 records
  summary_nocount.bin 3 bytes
"""
import os
import struct
import sys

FULL = struct.Struct('<ii4f4f3f128fiQ')
SUMMARY = struct.Struct('<4f4ffiQ')
assert FULL.size == 576 and SUMMARY.size == 48


def rec(i):
    # (image_w, image_h, x, y, scale, angle, mi, cornerness, patch_mean,
    #  patch_var, desc or None, vw, binsign)
    if i == 0:
        return (640, 480, 12.5, -3.25, 1.5, 0.75, (1.5, -0.25, 0.125, 0.75),
                1234.5, 0.5, 2.0, [k * 0.5 + 0.25 for k in range(128)],
                -7, 0x8000000000000001)
    if i == 1:
        return (1, 2, 0.0, 0.001953125, 2.25, -3.0, (1.0, 0.0, 0.0, 1.0),
                -0.0625, 0.0, 0.0, None, 123456, 0xDEADBEEFCAFEBABE)
    return (-5, 70000, 8192.0, 4096.5, 0.0009765625, 6.25,
            (-2.0, 3.5, -4.75, 0.0078125), 65504.0, 0.0, 0.0,
            [(-1.0) ** k * k for k in range(128)], 2147483647, 0xFFFFFFFFFFFFFFFF)


def full(r):
    w, h, x, y, s, a, mi, c, pm, pv, d, vw, bs = r
    return FULL.pack(w, h, x, y, s, a, *mi, c, pm, pv, *(d or [0.0] * 128), vw, bs)


def summary(r):
    w, h, x, y, s, a, mi, c, pm, pv, d, vw, bs = r
    return SUMMARY.pack(x, y, s, a, *mi, c, vw, bs)


def count(n):
    return struct.pack('<i', n)


def main():
    out = sys.argv[1]
    files = {
        'full.bin': b''.join(full(rec(i)) for i in range(3)),
        'summary.bin': count(3) + b''.join(summary(rec(i)) for i in range(3)),
        'full_partial.bin': full(rec(0)) + full(rec(1)) + full(rec(2))[:100],
        'summary_short.bin': count(5) + b''.join(summary(rec(i)) for i in range(3)),
        'summary_partial.bin': count(3) + summary(rec(0)) + summary(rec(1)) + summary(rec(2))[:20],
        'summary_negative.bin': count(-1) + summary(rec(0)),
        'summary_huge.bin': count(2**31 - 1) + summary(rec(0)) + summary(rec(1)),
        'summary_nocount.bin': count(3)[:3],
    }
    for name, data in files.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    print('ok')


if __name__ == '__main__':
    main()
