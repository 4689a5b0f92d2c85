#!/usr/bin/env python3
"""Reference visual-word assignment, computed with numpy, for the C++ test.

Writes into the directory given as argument (float32/int32/uint8, native
little-endian):
  points.f32       3000 x 128 descriptors: even rows signed Gaussian, odd rows
                   their absolute values (non-negative, like CS-LBP vectors)
  flat_c.f32       1000 x 128 unit centroids
  flat_expect.i32  argmax over words of |C . x| per point
  flat_ok.u8       1 where the best and second-best |dot| differ by > 1e-4
  two.bin          a two-level codebook in its binary form: 200 words, 8
                   coarse cells; cell 6 has all weights NaN (linked to every
                   word), cell 7 only zero or negative weights (no word)
  two_expect.i32   the coarse cell's argmax, then the argmax over the words
                   linked to it (weight > 0 or NaN), -1 for an unlinked cell
  two_ok.u8        1 where both searches are clear of near-ties
"""
import os
import struct
import sys

import numpy as np

N, D = 3000, 128
MARGIN = 1e-4


def unit_rows(rng, n):
    m = rng.standard_normal((n, D))
    return (m / np.linalg.norm(m, axis=1, keepdims=True)).astype(np.float32)


def best(dots):
    """First index of the largest |dot| and whether it is clear of the next."""
    a = np.abs(dots.astype(np.float64))
    i = int(np.argmax(a))
    if a.size < 2:
        return i, True
    top2 = np.sort(a)[-2:]
    return i, bool(top2[1] - top2[0] > MARGIN)


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(20240607)
    pts = rng.standard_normal((N, D)).astype(np.float32)
    pts[1::2] = np.abs(pts[1::2])
    pts.tofile(os.path.join(out, "points.f32"))
    p64 = pts.astype(np.float64)

    c = unit_rows(rng, 1000)
    c.tofile(os.path.join(out, "flat_c.f32"))
    dots = p64 @ c.astype(np.float64).T
    res = [best(row) for row in dots]
    np.array([r[0] for r in res], dtype=np.int32).tofile(os.path.join(out, "flat_expect.i32"))
    np.array([r[1] for r in res], dtype=np.uint8).tofile(os.path.join(out, "flat_ok.u8"))

    s1, s2, p = 200, 8, 64
    c1 = unit_rows(rng, s1)
    c2 = unit_rows(rng, s2)
    edges = rng.uniform(-1.0, 1.0, (s1, s2)).astype(np.float32)
    edges[rng.uniform(size=(s1, s2)) < 0.6] = 0.0
    edges[:, 6] = np.nan
    edges[:, 7] = np.where(np.arange(s1) % 2 == 0, 0.0, -0.5)
    for cell in range(6):
        edges[cell, cell] = 0.75  # at least one linked word
    hp = unit_rows(rng, p)
    med = np.zeros((s1, p), dtype=np.float32)
    form = struct.pack("<iii", 1, s1, s2) + c1.tobytes() + c2.tobytes() + edges.tobytes()
    form += struct.pack("<i", p) + hp.tobytes() + med.tobytes()
    with open(os.path.join(out, "two.bin"), "wb") as f:
        f.write(form)

    expect, ok = [], []
    for x in p64:
        cell, ok1 = best(c2.astype(np.float64) @ x)
        col = edges[:, cell]
        linked = np.nonzero((col > 0) | np.isnan(col))[0]
        if linked.size == 0:
            expect.append(-1)
            ok.append(ok1)
            continue
        j, ok2 = best(c1[linked].astype(np.float64) @ x)
        expect.append(int(linked[j]))
        ok.append(ok1 and ok2)
    np.array(expect, dtype=np.int32).tofile(os.path.join(out, "two_expect.i32"))
    np.array(ok, dtype=np.uint8).tofile(os.path.join(out, "two_ok.u8"))


if __name__ == "__main__":
    main()
