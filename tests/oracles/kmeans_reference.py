#!/usr/bin/env python3
"""Reference spherical k-means, computed with numpy, for the C++ test.

Writes into the directory given as argument: points.f32 (1200 x 128: six
well-separated clusters of 200 points around random unit centres, in random
order except that the first six points come from six different clusters),
labels.i32 (the true cluster of each point), and for 1 and 3 iterations
centN.f32 (6 x 128) and assignN.i32: seeds = the first six points; each
iteration assigns every point to the unit-length copy of a centroid with the
largest |dot| (first on ties) and replaces each centroid by the mean of its
points; the final centroids are scaled to unit length. With balanced clusters
no re-seeding happens. errors3.txt holds the error of each of the 3
iterations, one per line: sqrt(sum |x - c|^2 / (128 n)) with c the centroid
(not unit-length) of the point's new cluster before that iteration's update.
"""
import os
import sys

import numpy as np

K, PER, D = 6, 200, 128


def kmeans(x, k, iters):
    c = x[:k].astype(np.float64).copy()
    a = np.full(x.shape[0], -1)
    errors = []
    x64 = x.astype(np.float64)
    for _ in range(iters):
        u = c / np.linalg.norm(c, axis=1, keepdims=True)
        a = np.argmax(np.abs(x64 @ u.T), axis=1)
        errors.append(np.sqrt(np.sum((x64 - c[a]) ** 2) / (128.0 * x.shape[0])))
        c = np.stack([x[a == j].astype(np.float64).mean(axis=0) for j in range(k)])
    c = c / np.linalg.norm(c, axis=1, keepdims=True)
    return c.astype(np.float32), a.astype(np.int32), errors


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((K, D))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    labels = np.repeat(np.arange(K), PER)
    pts = centres[labels] + 0.02 * rng.standard_normal((K * PER, D))
    order = rng.permutation(K * PER)
    firsts = [int(np.nonzero(labels[order] == j)[0][0]) for j in range(K)]
    head = [order[i] for i in firsts]
    rest = [o for i, o in enumerate(order) if i not in set(firsts)]
    order = np.array(head + rest)
    pts = pts[order].astype(np.float32)
    labels = labels[order].astype(np.int32)
    pts.tofile(os.path.join(out, "points.f32"))
    labels.tofile(os.path.join(out, "labels.i32"))
    for it in (1, 3):
        c, a, errors = kmeans(pts, K, it)
        c.tofile(os.path.join(out, "cent%d.f32" % it))
        a.tofile(os.path.join(out, "assign%d.i32" % it))
    with open(os.path.join(out, "errors3.txt"), "w") as f:
        f.write("".join("%.9f\n" % e for e in errors))


if __name__ == "__main__":
    main()
