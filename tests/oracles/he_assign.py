#!/usr/bin/env python3
"""Reference Hamming embedding, computed with numpy, for the C++ test.

  he_assign.py assign DIR
      writes DIR/he.bin (a flat codebook, 50 words, 64 orthonormal projection
      rows, Gaussian medians with NaN entries, all of word 3 NaN),
      DIR/points.f32 (4100 x 128), DIR/vw.i32 (words, a few -1 and one 50),
      DIR/expect.u64 (bit p set when projection p >= median p of the word;
      0 for a word outside 0..49) and DIR/mask.u64 (bits whose projection is
      at least 1e-5 from its median, the ones the test compares).
  he_assign.py medians DIR K
      reads DIR/he_p.f32 (P x 128), DIR/hb_points.f32 (n x 128) and
      DIR/hb_assign.i32, and writes DIR/medians.f32 (K x P): per word the
      median of each projection over its points (projections accumulated in
      double, stored as float32; the float32 mean of the two middle values
      for an even count), 0 for a word without points.
  he_assign.py ortho SEED P
      prints, one per line, the P x 128 floats of the random orthonormal
      projection drawn after seeding the library's generator with SEED: the
      normal variates of random_ziggurat.py rounded to float32, classical
      Gram-Schmidt in float32 with every dot product summed left to right,
      then each row divided by the float32 square root of its float32 sum of
      squares.
"""
import os
import struct
import sys

import numpy as np

D = 128


def assign(out):
    rng = np.random.default_rng(77)
    s1, p, n = 50, 64, 4100
    q, _ = np.linalg.qr(rng.standard_normal((D, p)))
    hp = q.T.astype(np.float32)
    med = (0.3 * rng.standard_normal((s1, p))).astype(np.float32)
    med[rng.uniform(size=(s1, p)) < 0.05] = np.nan
    med[3, :] = np.nan
    c1 = np.zeros((s1, D), dtype=np.float32)
    form = struct.pack("<iii", 0, s1, 0) + c1.tobytes() + struct.pack("<i", p)
    form += hp.tobytes() + med.tobytes()
    with open(os.path.join(out, "he.bin"), "wb") as f:
        f.write(form)
    pts = rng.standard_normal((n, D)).astype(np.float32)
    vw = rng.integers(0, s1, n).astype(np.int32)
    vw[[5, 4096]] = -1
    vw[100] = 50
    pts.tofile(os.path.join(out, "points.f32"))
    vw.tofile(os.path.join(out, "vw.i32"))
    proj = pts.astype(np.float64) @ hp.astype(np.float64).T
    expect = np.zeros(n, dtype=np.uint64)
    mask = np.zeros(n, dtype=np.uint64)
    for i in range(n):
        if vw[i] < 0 or vw[i] >= s1:
            mask[i] = np.uint64(0xFFFFFFFFFFFFFFFF)
            continue
        m = med[vw[i]].astype(np.float64)
        sig = 0
        msk = 0
        for b in range(p):
            if proj[i, b] >= m[b]:  # NaN compares false
                sig |= 1 << b
            if np.isnan(m[b]) or abs(proj[i, b] - m[b]) >= 1e-5:
                msk |= 1 << b
        expect[i] = np.uint64(sig)
        mask[i] = np.uint64(msk)
    expect.tofile(os.path.join(out, "expect.u64"))
    mask.tofile(os.path.join(out, "mask.u64"))


def medians(out, k):
    hp = np.fromfile(os.path.join(out, "he_p.f32"), dtype=np.float32).reshape(-1, D)
    pts = np.fromfile(os.path.join(out, "hb_points.f32"), dtype=np.float32).reshape(-1, D)
    asg = np.fromfile(os.path.join(out, "hb_assign.i32"), dtype=np.int32)
    proj = (pts.astype(np.float64) @ hp.astype(np.float64).T).astype(np.float32)
    res = np.zeros((k, hp.shape[0]), dtype=np.float32)
    for w in range(k):
        v = np.sort(proj[asg == w], axis=0)
        m = v.shape[0]
        if m == 0:
            continue
        if m % 2 == 1:
            res[w] = v[(m - 1) // 2]
        else:
            res[w] = (v[m // 2 - 1] + v[m // 2]) * np.float32(0.5)
    res.tofile(os.path.join(out, "medians.f32"))


def dot32(a, b):
    """a . b in float32, each product rounded, summed left to right."""
    return np.cumsum(a * b, dtype=np.float32)[-1]


def ortho(seed, p):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import random_ziggurat

    m = np.array(random_ziggurat.randn_values(seed, p * D), dtype=np.float64)
    m = m.astype(np.float32).reshape(p, D)
    for i in range(1, p):
        v = m[i].copy()
        acc = np.zeros(D, dtype=np.float32)
        for j in range(i):
            u = m[j]
            f = dot32(u, v) / dot32(u, u)
            acc = acc + f * u
        m[i] = m[i] - acc
    for i in range(p):
        m[i] = m[i] / np.sqrt(dot32(m[i], m[i]))
    for x in m.reshape(-1):
        print(repr(float(x)))


if __name__ == "__main__":
    if sys.argv[1] == "assign":
        assign(sys.argv[2])
    elif sys.argv[1] == "ortho":
        ortho(int(sys.argv[2]), int(sys.argv[3]))
    else:
        medians(sys.argv[2], int(sys.argv[3]))
