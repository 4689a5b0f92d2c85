#!/usr/bin/env python3
"""Reference cluster assignment, computed with numpy, for the C++ test.

Writes into the directory given as argument (float32/int32/uint8, native
little-endian):
  points.f32    N x 128 points: even rows signed Gaussian, odd rows their
                absolute values
  centroids.f32 K x 128 unit centroids
  expect.i32    per point, the first centroid of largest |dot| (float64)
  ok.u8         1 where the best and second-best |dot| differ by > 1e-4
  counts.i32    per centroid, how many points expect.i32 gives it
"""
import os
import sys

import numpy as np

N, K, D = 2600, 50, 128
MARGIN = 1e-4


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(4109)
    pts = rng.standard_normal((N, D)).astype(np.float32)
    pts[1::2] = np.abs(pts[1::2])
    c = rng.standard_normal((K, D))
    c = (c / np.linalg.norm(c, axis=1, keepdims=True)).astype(np.float32)
    pts.tofile(os.path.join(out, "points.f32"))
    c.tofile(os.path.join(out, "centroids.f32"))

    a = np.abs(pts.astype(np.float64) @ c.astype(np.float64).T)
    expect = np.argmax(a, axis=1).astype(np.int32)
    top2 = np.sort(a, axis=1)[:, -2:]
    ok = (top2[:, 1] - top2[:, 0] > MARGIN).astype(np.uint8)
    expect.tofile(os.path.join(out, "expect.i32"))
    ok.tofile(os.path.join(out, "ok.u8"))
    np.bincount(expect, minlength=K).astype(np.int32).tofile(os.path.join(out, "counts.i32"))


if __name__ == "__main__":
    main()
