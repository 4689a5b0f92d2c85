#!/usr/bin/env python3
"""Whole-image reference of the filter engine's chains, in numpy float32.

Written from the formulas of the separable convolutions (a correlation with
2N + 1 taps, products added in tap order, image edges replicated with the taps
that land on the edge pixel summed first) and of the response operators,
without tiles. Usage: filter_chains.py DIR
DIR/manifest holds lines "NAME WIDTH HEIGHT"; DIR/NAME.f32 the image (rows of
WIDTH float32). Writes DIR/NAME.<output>.f32 for every output listed below.
"""
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from filter_taps import taps  # noqa: E402

f32 = np.float32

FIXED_M1 = [0.128, 0.216, 0.216, -0.0, -0.317, -0.485, -0.317, 0.0, 0.216, 0.216, 0.128]
FIXED_M2 = [-0.027, -0.0486, -0.0605, -0.044, 0.0, 0.044, 0.0605, 0.0486, 0.027]


def filt(order, sigma, deriv):
    if deriv == -1:
        return [f32(v) for v in FIXED_M1]
    if deriv == -2:
        return [f32(v) for v in FIXED_M2]
    return taps(order, sigma, deriv)


def conv_last_axis(a, t):
    n_taps = len(t)
    n = (n_taps - 1) // 2
    size = a.shape[-1]
    out = np.empty_like(a)
    inner = size - 2 * n
    if inner > 0:
        acc = t[0] * a[..., 0:inner]
        for k in range(1, n_taps):
            acc = acc + t[k] * a[..., k:k + inner]
        out[..., n:size - n] = acc
    for x in range(size):
        if n <= x < size - n:
            continue
        groups = []
        for k in range(n_taps):
            j = min(max(x - n + k, 0), size - 1)
            if groups and groups[-1][1] == j:
                groups[-1][0] = f32(groups[-1][0] + t[k])
            else:
                groups.append([t[k], j])
        acc = groups[0][0] * a[..., groups[0][1]]
        for w, j in groups[1:]:
            acc = acc + w * a[..., j]
        out[..., x] = acc
    return out


def H(a, order, sigma, deriv):
    return conv_last_axis(a, filt(order, sigma, deriv))


def V(a, order, sigma, deriv):
    return conv_last_axis(a.T, filt(order, sigma, deriv)).T.copy()


def harris_2(sxx, sxy, syy):
    det = syy * sxx - sxy * sxy
    tr = sxx + syy
    term = (tr * f32(0.05)) * tr
    return det - term, np.maximum(np.abs(det), np.abs(term))


def smooth(img):
    return {"level0": V(H(img, 2, 1.0, 0), 2, 1.0, 0)}


def harris(img):
    b0 = V(img, 2, 0.7, 0)
    b1 = H(img, 2, 0.7, 0)
    b2 = H(b0, 2, 0.7, 1)
    b3 = V(b1, 2, 0.7, 1)
    p0, p1, p4 = b2 * b2, b2 * b3, b3 * b3
    s0 = H(V(p0, 5, 1.8, 0), 5, 1.8, 0)
    s1 = H(V(p1, 5, 1.8, 0), 5, 1.8, 0)
    s4 = H(V(p4, 5, 1.8, 0), 5, 1.8, 0)
    resp, scale = harris_2(s0, s1, s4)
    return {"harris": resp, "harris_scale": scale}


def hessian(img):
    lxx = V(H(img, 5, 2.0, -1), 4, 2.0, 0)
    lxy = H(V(img, 4, 2.0, -2), 4, 2.0, -2)
    lyy = H(V(img, 5, 2.0, -1), 4, 2.0, 0)
    trace = lxx + lyy
    term = (lxy * f32(110.0)) * lxy
    det = lyy * lxx - term
    return {"trace": trace, "det": det, "det_scale": np.maximum(np.abs(det), np.abs(term))}


def harris_laplace(img):
    b0 = V(img, 2, 0.7, 0)
    b1 = H(img, 2, 0.7, 0)
    scale = np.abs(H(b0, 3, 0.7, 2) + V(b1, 3, 0.7, 2))
    gx = H(b0, 2, 0.7, 1)
    gy = V(b1, 2, 0.7, 1)
    s0 = H(V(gx * gx, 5, 1.8, 0), 5, 1.8, 0)
    s1 = H(V(gx * gy, 5, 1.8, 0), 5, 1.8, 0)
    s6 = H(V(gy * gy, 5, 1.8, 0), 5, 1.8, 0)
    space, space_scale = harris_2(s0, s1, s6)
    return {"hl_scale": scale, "hl_space": space, "hl_space_scale": space_scale}


def main(directory):
    with open(os.path.join(directory, "manifest")) as manifest:
        for line in manifest:
            name, width, height = line.split()
            width, height = int(width), int(height)
            img = np.fromfile(os.path.join(directory, name + ".f32"), dtype=np.float32)
            img = img.reshape(height, width)
            outputs = {}
            for chain in (smooth, harris, hessian, harris_laplace):
                outputs.update(chain(img))
            for key, value in outputs.items():
                np.ascontiguousarray(value, dtype=np.float32).tofile(
                    os.path.join(directory, "%s.%s.f32" % (name, key)))


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main(sys.argv[1])
