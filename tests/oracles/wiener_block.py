#!/usr/bin/python3
"""The 3 x 3 adaptive filter of one 64 x 64 float32 block, in numpy float32.

    wiener_block.py SRC OUT

SRC holds the 4096 source floats (little-endian, row by row); OUT receives
three blocks of 4096 floats: the filtered block, the local means and the
local variances. Every operation is one float32 operation in the order the
filter defines:
  row sums     (v[x-1] + v[x]) + v[x+1];  first 2 v[0] + v[1], last v[62] + 2 v[63]
  column sums  the same rule over the row sums (and over the squares' sums)
  mean         sum * 0.11111111f
  variance     |sqsum * 0.11111111f - mean * mean|
  noise        sum of all variances: for each column group of four, row by
               row, total += (v0 + v1) + (v2 + v3)
  output       m = max(var, noise), g = max(m - noise, 0) / m,
               g * (src - mean) + mean
where max(a, b) is a if a > b else b (so a NaN first operand gives b).
"""
import sys

import numpy as np

f32 = np.float32


def three_sums(a, axis):
    """Three-term sums along axis with the border counted twice."""
    a = np.moveaxis(a, axis, -1)
    out = np.empty_like(a)
    out[..., 1:-1] = (a[..., :-2] + a[..., 1:-1]) + a[..., 2:]
    out[..., 0] = (a[..., 0] + a[..., 0]) + a[..., 1]
    out[..., -1] = a[..., -2] + (a[..., -1] + a[..., -1])
    return np.moveaxis(out, -1, axis)


def vmax(a, b):
    return np.where(a > b, a, b)


def main():
    src = np.fromfile(sys.argv[1], dtype="<f4").reshape(64, 64)
    ninth = f32(0.11111111)
    with np.errstate(all="ignore"):
        sums = three_sums(three_sums(src, 1), 0)
        sqs = three_sums(three_sums(src * src, 1), 0)
        mean = sums * ninth
        var = np.abs(sqs * ninth - mean * mean)
        noise = f32(0)
        for g in range(16):
            for y in range(64):
                v = var[y, 4 * g:4 * g + 4]
                noise = f32(noise + f32(f32(v[0] + v[1]) + f32(v[2] + v[3])))
        m = vmax(var, noise)
        gain = vmax(m - noise, f32(0)) / m
        dest = gain * (src - mean) + mean
    np.concatenate([dest.ravel(), mean.ravel(), var.ravel()]).astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
