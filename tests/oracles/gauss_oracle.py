#!/usr/bin/python3
"""Reference values for the Gaussian tables, the cut Gaussian filters and the
1-D convolution, computed with numpy in double precision.

Prints one array per line: "name count v1 v2 ...". Images are stored row by
row, "img_WxH"; a random image is drawn from a fixed seed.

  smooth_S, dx_S          (2R+1)^2 table entries, row r, column c
  patch19                 19x19 image for the table sums
  f_KIND_X_Y              the table applied around (X, Y) of patch19
  cut_N_SIGMA_D           the 2N+1 taps of a cut filter, offsets -N..N
  h_IMG_N_SIGMA_D         rows of img correlated with that kernel, edge-clamped
  v_IMG_N_SIGMA_D         the same along the columns
"""
import numpy as np

SCALES = ['2.0', '1.8', '0.8', '0.15']
CUTS = [(n, s, d) for n in (1, 2, 3, 5) for s in ('0.8', '1.5') for d in range(4) if not (d == 2 and n == 0)]
CONVS = [(1, '0.8', 0), (2, '0.8', 1), (3, '1.5', 2), (2, '0.8', 3), (5, '1.5', 0)]
IMAGES = [(19, 19), (7, 31), (31, 7), (3, 2)]
POSITIONS = [(6, 6), (9, 9), (12, 12), (7, 10), (5, 6), (6, 5), (13, 9), (9, 13)]


def out(name, values):
    values = np.asarray(values, dtype=np.float64).ravel()
    print(name, len(values), ' '.join('%.17g' % v for v in values))


def smooth(s):
    s32 = np.float32(s)
    R = int(np.rint(3.0 * float(s32)))
    L = int(np.rint(np.float32(5.0) * s32))
    s = float(s32)
    g = np.exp(-np.arange(L + 1) ** 2 / (2.0 * s * s))
    for k in range(L - R):
        if R - 1 - k >= 0:
            g[R - 1 - k] += g[R + 1 + k]
    full = np.concatenate([g[R:0:-1], g[:R + 1]])
    t = np.outer(full, full)
    return R, t / t.sum()


def dx(s):
    R, t = smooth(s)
    s = float(np.float32(s))
    c = np.arange(-R, R + 1)
    return R, t * (-(c / (s * s)))[None, :]


def cut(n, s, d):
    s = float(np.float32(s))
    i = np.arange(n + 1, dtype=np.float64)
    g = 0.3989423 / s * np.exp(-i * i * 0.5 / (s * s))
    c = [g, -(i / s ** 2) * g, ((i * i - s * s) / s ** 4) * g, (i * (3 * s * s - i * i) / s ** 6) * g][d]
    S = c[0] + 2 * c[1:].sum()
    if d == 0:
        c = c / S
    elif d == 2:
        c = c - S / n
    if d in (0, 2):
        return np.concatenate([c[:0:-1], c])
    return np.concatenate([c[:0:-1], [-c[0]], -c[1:]])


def correlate_rows(img, k):
    n = (len(k) - 1) // 2
    padded = np.pad(img, ((0, 0), (n, n)), mode='edge')
    w = img.shape[1]
    return sum(k[n + d] * padded[:, n + d:n + d + w] for d in range(-n, n + 1))


def main():
    rng = np.random.default_rng(20240531)
    for s in SCALES:
        out('smooth_' + s, smooth(s)[1])
        out('dx_' + s, dx(s)[1])
    patch = rng.random((19, 19)).astype(np.float32).astype(np.float64)
    out('patch19', patch)
    R, ts = smooth('2.0')
    _, tx = dx('2.0')
    for x, y in POSITIONS:
        fits = x >= R and y >= R and x + R < 19 and y + R < 19
        win = patch[y - R:y + R + 1, x - R:x + R + 1] if fits else None
        for kind, t in (('smooth', ts), ('dx', tx), ('dy', tx.T)):
            out('f_%s_%d_%d' % (kind, x, y), [(win * t).sum() if fits else 0.0])
    for n, s, d in CUTS:
        out('cut_%d_%s_%d' % (n, s, d), cut(n, s, d))
    for w, h in IMAGES:
        img = rng.random((h, w)).astype(np.float32).astype(np.float64)
        name = 'img_%dx%d' % (w, h)
        out(name, img)
        for n, s, d in CONVS:
            k = cut(n, s, d)
            suffix = '%s_%d_%s_%d' % (name, n, s, d)
            out('h_' + suffix, correlate_rows(img, k))
            out('v_' + suffix, correlate_rows(img.T, k).T)


if __name__ == '__main__':
    main()
