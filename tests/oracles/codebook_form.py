#!/usr/bin/env python3
"""Writes two small codebooks in their binary form, built field by field with
struct and numpy (little-endian), into the directory given as argument:

  flat.bin: type 0, size1 3, size2 written as 0, P 2
  two.bin:  type 1, size1 3, size2 2, P 2, edges with NaN, negative and zero

The values follow simple formulas that the C++ test repeats:
  centroids1[w][d] = w + d / 256
  centroids2[c][d] = -(c + 1) - d / 512
  he_p[q][d]       = (q + 1) * 0.5 + d / 1024
  medians[w][q]    = 10 * w + q + 0.125
  edges (word-major) = [0.5, 0, NaN, -1, 0, 0]
"""
import os
import struct
import sys

import numpy as np

S1, S2, P, D = 3, 2, 2, 128


def rows(f, n):
    return np.array([[f(i, d) for d in range(D)] for i in range(n)], dtype="<f4")


def form(kind):
    c1 = rows(lambda w, d: w + d / 256.0, S1)
    c2 = rows(lambda c, d: -(c + 1) - d / 512.0, S2)
    hp = rows(lambda q, d: (q + 1) * 0.5 + d / 1024.0, P)
    med = np.array([[10 * w + q + 0.125 for q in range(P)] for w in range(S1)], dtype="<f4")
    edges = np.array([0.5, 0.0, np.nan, -1.0, 0.0, 0.0], dtype="<f4")
    out = struct.pack("<iii", kind, S1, S2 if kind == 1 else 0) + c1.tobytes()
    if kind == 1:
        out += c2.tobytes() + edges.tobytes()
    out += struct.pack("<i", P) + hp.tobytes() + med.tobytes()
    return out


def main():
    d = sys.argv[1]
    flat, two = form(0), form(1)
    assert len(flat) == 16 + 4 * ((S1 + P) * 128 + S1 * P)
    assert len(two) == 16 + 4 * ((S1 + S2 + P) * 128 + S1 * S2 + S1 * P) == 3648
    with open(os.path.join(d, "flat.bin"), "wb") as f:
        f.write(flat)
    with open(os.path.join(d, "two.bin"), "wb") as f:
        f.write(two)


if __name__ == "__main__":
    main()
