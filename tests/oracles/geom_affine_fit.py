#!/usr/bin/python3
"""Least-squares affine fit of point matches, the reference for the library's fit.

Reads lines "qx qy cx cy" (one match each) from the file named on the command
line and prints the map a0 a1 a2 a3 a4 a5 with cx = a0 qx + a1 qy + a2 and
cy = a3 qx + a4 qy + a5, fitted by numpy.linalg.lstsq. With more than 2000
matches only 2000 are used: the i-th is the match at position floor(i * n / 2000).
"""
import sys

import numpy as np

pts = np.loadtxt(sys.argv[1], dtype=np.float64, ndmin=2)
n = len(pts)
if n > 2000:
    pts = pts[[i * n // 2000 for i in range(2000)]]
q, c = pts[:, 0:2], pts[:, 2:4]
rows = np.zeros((2 * len(pts), 6))
rows[0::2, 0:2] = q
rows[0::2, 2] = 1
rows[1::2, 3:5] = q
rows[1::2, 5] = 1
rhs = np.empty(2 * len(pts))
rhs[0::2] = c[:, 0]
rhs[1::2] = c[:, 1]
sol = np.linalg.lstsq(rows, rhs, rcond=None)[0]
print(" ".join(repr(float(v)) for v in sol))
