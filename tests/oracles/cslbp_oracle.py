#!/usr/bin/python3
"""Reference CS-LBP descriptors of square patches, in numpy float32.

Written from the descriptor's definition: contrast standardisation, the
3 x 3 adaptive filter whose noise is the sum of all local variances, the
4-bit centre-symmetric codes with clamp-to-edge neighbours, and the layout
"value 8 (n cx + cy) + k counts the pixels of cell (cx, cy) whose code is the
k-th of 0, 1, 3, 7, 8, 12, 14, 15" for n cells of 16 x 16 pixels per side.

Window 64 follows the vector routines (contrast sums in four interleaved
partial sums; a NaN after contrast clips to 0; a NaN difference leaves its
bit clear); any other window the scalar ones (sums pixel by pixel; a NaN
difference sets its bit).

Output, per case, three lines:
  case NAME SIZE INDEX T
  SIZE*SIZE patch values, row by row
  128 expected values
Floats are printed as repr of the float64 value of a float32.
"""
import numpy as np

F = np.float32
KEPT = [0, 1, 3, 7, 8, 12, 14, 15]


def seq_sum(v):
    """Sum of a float32 array added one value after the other."""
    return np.cumsum(v.ravel(), dtype=F)[-1]


def contrast(p, vector):
    n = F(p.size)
    if vector:
        parts = np.cumsum(p.reshape(-1, 4), axis=0, dtype=F)[-1]
        total = ((parts[0] + parts[1]) + parts[2]) + parts[3]
    else:
        total = seq_sum(p)
    mean = F(total / n)
    d = p - mean
    if vector:
        parts = np.cumsum((d * d).reshape(-1, 4), axis=0, dtype=F)[-1]
        sq = ((parts[0] + parts[1]) + parts[2]) + parts[3]
    else:
        sq = seq_sum(d * d)
    var = F(sq / n)
    div = F(2.57) * np.sqrt(var)
    v = (p - mean) / div + F(0.5)
    if vector:
        v = np.where(np.isnan(v), F(0), v)
    v = np.where(v < 0, F(0), v)
    v = np.where(v > 1, F(1), v)
    return v.astype(F)


def shifted(p, dx, dy):
    """q[y, x] = p[clamp(y + dy), clamp(x + dx)]."""
    s = p.shape[0]
    ys = np.clip(np.arange(s) + dy, 0, s - 1)
    xs = np.clip(np.arange(s) + dx, 0, s - 1)
    return p[np.ix_(ys, xs)]


def wiener(p):
    third = F(0.11111111)
    total = np.zeros_like(p)
    sq = np.zeros_like(p)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            q = shifted(p, dx, dy)
            total = total + q
            sq = sq + q * q
    mean = total * third
    var = np.abs(sq * third - mean * mean)
    noise = seq_sum(var)
    g = np.maximum(var - noise, F(0)) / np.maximum(var, noise)
    return (g * (p - mean) + mean).astype(F)


def codes(p, T, vector):
    T = F(T)
    P = p
    N, S = shifted(p, 0, -1), shifted(p, 0, 1)
    E, W = shifted(p, 1, 0), shifted(p, -1, 0)

    def diag(d, a, b):
        return F(0.5) * d + F(0.207) * (a + b) + F(0.086) * P

    ne = diag(shifted(p, 1, -1), N, E)
    nw = diag(shifted(p, -1, -1), N, W)
    se = diag(shifted(p, 1, 1), S, E)
    sw = diag(shifted(p, -1, 1), S, W)

    def bit(first, second, value):
        d = first - second
        hit = (d <= T) if vector else ~(d > T)
        return np.where(hit, value, 0)

    return bit(N, S, 8) + bit(ne, sw, 4) + bit(E, W, 2) + bit(se, nw, 1)


def describe(patch, index, T):
    size = patch.shape[0]
    vector = size == 64
    with np.errstate(invalid="ignore", divide="ignore"):
        p = wiener(contrast(patch, vector))
        c = codes(p, T, vector)
    out = np.zeros(128, dtype=F)
    for cx in range(index):
        for cy in range(index):
            cell = c[16 * cy:16 * cy + 16, 16 * cx:16 * cx + 16]
            for k, code in enumerate(KEPT):
                out[8 * (index * cx + cy) + k] = np.count_nonzero(cell == code)
    return out


def fmt(vals):
    return " ".join(repr(float(v)) for v in np.asarray(vals, dtype=F).ravel())


def smooth_noise(rng, size, passes):
    p = rng.random((size, size)).astype(F) * F(255)
    for _ in range(passes):
        p = (p + shifted(p, 1, 0) + shifted(p, 0, 1) + shifted(p, 1, 1)) * F(0.25)
    return p.astype(F)


def blob(size, cx, cy, sx, sy):
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    return (200 * np.exp(-((x - cx) ** 2 / (2 * sx * sx) + (y - cy) ** 2 / (2 * sy * sy)))).astype(F)


def main():
    rng = np.random.default_rng(1138)
    cases = []
    for size, index in ((64, 4), (32, 2), (48, 3)):
        for i in range(4):
            cases.append(("uniform%d" % i, size, index, 0.002,
                          (rng.random((size, size)) * 255).astype(F)))
        cases.append(("levels", size, index, 0.002, rng.integers(0, 4, (size, size)).astype(F)))
        cases.append(("levels_t0", size, index, 0.0, rng.integers(0, 3, (size, size)).astype(F)))
        cases.append(("smooth", size, index, 0.002, smooth_noise(rng, size, 3)))
        cases.append(("smooth_t", size, index, 0.0002, smooth_noise(rng, size, 6)))
        cases.append(("blob", size, index, 0.002, blob(size, size * 0.4, size * 0.55, size / 5, size / 9)))
    for name, size, index, T, patch in cases:
        print("case", name, size, index, repr(float(F(T))))
        print(fmt(patch))
        print(fmt(describe(patch, index, T)))


main()
