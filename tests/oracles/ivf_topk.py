#!/usr/bin/python3
"""The top-k selection of the queries, computed with numpy.

  ivf_topk.py SCORES K...   SCORES: little-endian float32 values, one per
      slot. Prints, for each K, one line with the selected slots separated by
      spaces: the slots whose score is not 0, higher score first, exactly
      equal scores by ascending slot, NaN below every number; at most K.
"""
import sys

import numpy as np


def select(v, k):
    slots = np.nonzero(v != 0)[0]          # NaN != 0 holds: NaN slots stay
    key = np.where(np.isnan(v[slots]), -np.inf, v[slots]).astype(np.float64)
    nan = np.isnan(v[slots])
    # primary: not NaN first; then score descending; then slot ascending
    order = np.lexsort((slots, -key, nan))
    return slots[order][:k]


def main():
    v = np.fromfile(sys.argv[1], dtype="<f4")
    for k in sys.argv[2:]:
        print(" ".join(str(s) for s in select(v, int(k))))


if __name__ == "__main__":
    main()
