#!/usr/bin/env python3
"""Reference interest points of the three detectors, in numpy.

The per-level responses come from the whole-image reference of the filter
chains (filter_chains.py, no tiles); the maxima searches are written here
from their rules, in float32 where the library works in single precision.
Usage: detect_points.py DIR
DIR/pyramid holds "SCALE_FACTOR LEVELS" then one line "WIDTH HEIGHT" per
level; DIR/level<i>.f32 the level's pixels (rows of WIDTH float32).
Prints one line per point: "DETECTOR x y scale response", in the order of
the search (level, row, column).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filter_chains  # noqa: E402

f32 = np.float32


def strict_max(a):
    """Mask of the pixels strictly greater than their eight neighbours."""
    h, w = a.shape
    m = np.zeros((h, w), dtype=bool)
    if h < 3 or w < 3:
        return m
    c = a[1:h - 1, 1:w - 1]
    inner = np.ones_like(c, dtype=bool)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy or dx:
                inner &= c > a[1 + dy:h - 1 + dy, 1 + dx:w - 1 + dx]
    m[1:h - 1, 1:w - 1] = inner
    return m


def get_value(a, x, y):
    """Bilinear sample: weights and sums in double, dx p and dy p products in
    float; one neighbour direction on the last row or column; 0 outside."""
    h, w = a.shape
    fx, fy = math.floor(x), math.floor(y)
    if not (fx >= 0 and fy >= 0 and fx <= w - 1 and fy <= h - 1):
        return f32(0)
    ix, iy = int(fx), int(fy)
    dx, dy = f32(x - f32(ix)), f32(y - f32(iy))
    p = lambda i, j: a[j, i]  # noqa: E731
    if ix < w - 1 and iy < h - 1:
        top = (1.0 - float(dx)) * float(p(ix, iy)) + float(f32(dx * p(ix + 1, iy)))
        bottom = (1.0 - float(dx)) * float(p(ix, iy + 1)) + float(f32(dx * p(ix + 1, iy + 1)))
        return f32((1.0 - float(dy)) * top + float(dy) * bottom)
    raise AssertionError("edge samples are not expected here")


def bilinear(a, x, y):
    """The comparison value of the search across levels, all in double."""
    h, w = a.shape
    assert 0 <= x < w - 1 and 0 <= y < h - 1
    ix, iy = int(x), int(y)
    dx, dy = float(f32(x - f32(ix))), float(f32(y - f32(iy)))
    v = (1 - dy) * (float(a[iy, ix]) * (1 - dx) + float(a[iy, ix + 1]) * dx) + \
        dy * (float(a[iy + 1, ix]) * (1 - dx) + float(a[iy + 1, ix + 1]) * dx)
    return f32(v)


def level_scale(sf, l):
    return f32(float(sf) ** l)


def search_old(scale, space, sf, pos_thr, scale_thr):
    out = []
    n = len(space)
    if n == 1:
        a = space[0]
        h, w = a.shape
        m = strict_max(a) & (a > pos_thr)
        for y, x in np.argwhere(m):
            if 8 <= x <= w - 9 and 8 <= y <= h - 9:
                out.append((f32(x), f32(y), f32(1), a[y, x]))
        return out
    if n < 3:
        return out
    for l in range(1, n - 1):
        sp, sc = space[l], scale[l]
        h, w = sp.shape
        if w <= 16 or h <= 16:
            continue
        k = level_scale(sf, l)
        m = (sp > pos_thr) & (sc > scale_thr) & strict_max(sp)
        for y, x in np.argwhere(m):
            if not (8 <= x <= w - 9 and 8 <= y <= h - 9):
                continue
            s = sc[y, x]
            if not s > bilinear(scale[l - 1], f32(x) * sf, f32(y) * sf):
                continue
            if not s > bilinear(scale[l + 1], f32(x) / sf, f32(y) / sf):
                continue
            out.append((f32(x) * k, f32(y) * k, k, sp[y, x]))
    return out


def erp_scale(a, b, c, i, sf):
    s0, s1, s2 = level_scale(sf, i - 1), level_scale(sf, i), level_scale(sf, i + 1)
    d = f32(0.5 * (float(a) - float(c)) / (float(a) - 2.0 * float(b) + float(c)))
    return s1 + d * (s2 - s1) if d > 0 else s1 + d * (s1 - s0)


def lap_max(scale, sf, level, x, y, min_level=2, max_level=7):
    samples = []
    f = f32(1)
    for i in range(len(scale)):
        if i >= level + max_level or len(samples) >= 100:
            break
        h, w = scale[i].shape
        lx, ly = x / f, y / f
        if not (3 < lx < f32(w - 3) and 3 < ly < f32(h - 3)):
            break
        samples.append(get_value(scale[i], lx, ly))
        f = f * sf
    L = samples
    j = max(level - min_level, 2)
    while j < level + max_level and j < len(L) - 2:
        if L[j] > 5 and L[j - 2] < L[j - 1] < L[j] and L[j] > L[j + 1] > L[j + 2]:
            return j, erp_scale(L[j - 1], L[j], L[j + 1], j, sf)
        if L[j] < -5 and L[j - 2] > L[j - 1] > L[j] and L[j] < L[j + 1] < L[j + 2]:
            return j, erp_scale(L[j - 1], L[j], L[j + 1], j, sf)
        j += 1
    return -1, f32(0)


def search_hessian(trace, det, sf, pos_thr):
    out = []
    n = len(det)
    if n == 1:
        a = det[0]
        m = strict_max(a) & (a > pos_thr)
        for y, x in np.argwhere(m):
            out.append((f32(x), f32(y), f32(1), a[y, x]))
        return out
    if n < 3:
        return out
    for l in range(1, n - 1):
        sp = det[l]
        h, w = sp.shape
        if w <= 4 or h <= 4:
            continue
        k = level_scale(sf, l)
        above = sp > pos_thr
        four = above.copy()
        four[:, 1:] &= above[:, :-1]
        four[:, :-1] &= above[:, 1:]
        four[1:, :] &= above[:-1, :]
        four[:-1, :] &= above[1:, :]
        m = four & strict_max(sp)
        for y, x in np.argwhere(m):
            if not (2 <= x <= w - 3 and 2 <= y <= h - 3):
                continue
            fx, fy = f32(x) * k, f32(y) * k
            j, s = lap_max(trace, sf, l, fx, fy)
            if j > 0:
                out.append((f32(math.trunc(float(fx))), f32(math.trunc(float(fy))), s, sp[y, x]))
    return out


def main(directory, threshold=f32(500)):
    with open(os.path.join(directory, "pyramid")) as f:
        head = f.readline().split()
        sf, n = f32(float(head[0])), int(head[1])
        sizes = [tuple(int(v) for v in f.readline().split()) for _ in range(n)]
    levels = []
    for i, (w, h) in enumerate(sizes):
        a = np.fromfile(os.path.join(directory, "level%d.f32" % i), dtype=np.float32)
        levels.append(a.reshape(h, w))
    harris = [filter_chains.harris(a)["harris"] for a in levels]
    hess = [filter_chains.hessian(a) for a in levels]
    hl = [filter_chains.harris_laplace(a) for a in levels]
    results = {
        "harris": search_old(harris, harris, sf, threshold, f32(3)),
        "hessian": search_hessian([r["trace"] for r in hess], [r["det"] for r in hess], sf,
                                  threshold),
        "harris_laplace": search_old([r["hl_scale"] for r in hl], [r["hl_space"] for r in hl], sf,
                                     threshold, f32(3)),
    }
    for name, points in results.items():
        for x, y, s, v in points:
            print("%s %.9g %.9g %.9g %.9g" % (name, x, y, s, v))


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main(sys.argv[1])
