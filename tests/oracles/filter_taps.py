#!/usr/bin/env python3
"""Reference taps of the filter engine's sampled Gaussian derivatives.

Every step is carried out in numpy float32 (or float64 where the rule says
double), written from the rules of the taps and independent of the C++ code.
Usage: filter_taps.py ORDER SIGMA DERIV [ORDER SIGMA DERIV ...]
Prints, per filter, one line of the taps' bit patterns in hexadecimal.
"""
import math
import sys

import numpy as np

f32 = np.float32


def taps(n, sigma, deriv):
    sigma = f32(sigma)
    norm = f32(0.3989423) / sigma
    s2 = sigma * sigma
    inv = f32(1.0) / s2
    half = f32(0.5) * inv
    right = [f32(0)] * (n + 1)
    for i in range(n + 1):
        fi = f32(i)
        i2 = fi * fi
        e = math.exp(float(-i2 * half))
        if deriv == 0:
            factor = norm
        elif deriv == 1:
            factor = fi * (norm * -inv)
        elif deriv == 2:
            factor = (i2 - s2) * (norm * (inv * inv))
        else:
            factor = ((norm * ((inv * inv) * inv)) * (f32(3.0) * s2 - i2)) * fi
        right[i] = f32(float(factor) * e)
    acc = f32(0)
    for i in range(1, n + 1):
        acc = f32(acc + right[i])
    total = f32(float(right[0]) + 2.0 * float(acc))
    if deriv == 0:
        right = [f32(r / total) for r in right]
    elif deriv == 2:
        shift = f32(total / f32(n))
        right = [f32(r - shift) for r in right]
    sign = f32(1) if deriv % 2 == 0 else f32(-1)
    left = [f32(sign * right[n - i]) for i in range(n)]
    return left + right


def main(argv):
    args = argv[1:]
    for k in range(0, len(args), 3):
        t = taps(int(args[k]), float(args[k + 1]), int(args[k + 2]))
        print(" ".join("%08x" % np.array([v], dtype=np.float32).view(np.uint32)[0] for v in t))


if __name__ == "__main__":
    main(sys.argv)
