#!/usr/bin/python3
"""Reference orientation-histogram peaks, in numpy float32 / float64.

Written from the rules of the multiple-orientation normaliser: every pixel
of magnitude above 1 votes with its magnitude into the two nearest of 64
circular bins (a = ori + pi, f = a 64 / 2 pi, shares 1 - d and d), six
circular [1 1 1] / 3 smoothing passes, strict local maxima whose ratio to the
highest bin exceeds 0.8 (in double), parabola refinement in single precision
and the angle (i + 0.5 + delta) 2 pi / 64 - pi in double.

Output, per case, three lines:
  case NAME
  1024 magnitudes then 1024 orientations (32 x 32, row by row)
  the expected angles (possibly none)
"""
import numpy as np

F = np.float32
D = np.float64


def hist_angles(grad, ori):
    h = np.zeros(64, dtype=F)
    for m, o in zip(grad.ravel(), ori.ravel()):
        if not m > F(1):
            continue
        a = F(D(o) + 3.1415926535)
        f = F(D(a * F(64)) / 6.2831853072)
        lower = np.floor(f)
        d = F(f - lower)
        b = int(lower) % 64
        h[b] = F(h[b] + F((F(1) - d) * m))
        h[(b + 1) % 64] = F(h[(b + 1) % 64] + F(d * m))
    for _ in range(6):
        prev = h.copy()
        for i in range(64):
            h[i] = F(F(F(prev[(i - 1) % 64] + prev[i]) + prev[(i + 1) % 64]) / F(3))
    top = F(0)
    for v in h:
        if v > top:
            top = v
    angles = []
    for i in range(64):
        hp, hi, hn = h[(i - 1) % 64], h[i], h[(i + 1) % 64]
        if hi > hp and hi > hn and D(hi) / D(top) > 0.8:
            delta = F(F(F(0.5) * F(hp - hn)) / F(F(hp - F(F(2) * hi)) + hn))
            angles.append(F((i + 0.5 + D(delta)) * 6.2831853072 * 0.015625 - 3.1415926535))
    return angles


def fmt(vals):
    return " ".join(repr(float(v)) for v in np.asarray(vals, dtype=F).ravel())


def main():
    rng = np.random.default_rng(1135)
    for case in range(24):
        k = 1 + case % 4
        centres = rng.uniform(-np.pi, np.pi, k)
        weights = rng.uniform(0.5, 1.0, k)
        pick = rng.choice(k, size=(32, 32), p=weights / weights.sum())
        spread = 0.05 + 0.1 * (case % 3)
        ori = centres[pick] + rng.normal(0, spread, (32, 32))
        ori = F(np.arctan2(np.sin(ori), np.cos(ori)))
        grad = F(rng.uniform(0, 4, (32, 32)))
        print("case", "mix%d_%d" % (k, case))
        print(fmt(grad), fmt(ori))
        print(fmt(hist_angles(grad, ori)))


main()
