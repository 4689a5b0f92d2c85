#!/usr/bin/env python3
"""Level sizes of the scale pyramid, worked out in numpy float32.

Usage: pyramid_sizes.py W H SCALE_FACTOR MIN_SIZE [...]
Prints one line per case: the level sizes "w x h" after resizing, separated by
spaces ("-" for no level). A level's next size along a side is
(int)(size / f + 0.5) in single precision; levels are counted while both sides
still shrink and stay at least MIN_SIZE; level 1 is resized from level 0 by f,
level i >= 2 from level i - 2 by f * f (a float32 product).
"""
import sys

import numpy as np

f32 = np.float32


def nxt(size, f):
    return int(f32(f32(size) / f) + f32(0.5))


def sizes(w, h, f, min_size):
    f = f32(f)
    if not f >= f32(1.001):
        return [(w, h)]
    if w < min_size or h < min_size:
        return []
    counted = []
    while True:
        counted.append((w, h))
        nw, nh = nxt(w, f), nxt(h, f)
        if nw >= w or nh >= h or nw < min_size or nh < min_size:
            break
        w, h = nw, nh
    actual = [counted[0]]
    if len(counted) >= 2:
        actual.append((nxt(actual[0][0], f), nxt(actual[0][1], f)))
    ff = f32(f * f)
    for i in range(2, len(counted)):
        src = actual[i - 2]
        actual.append((nxt(src[0], ff), nxt(src[1], ff)))
    return actual


def main(args):
    for k in range(0, len(args), 4):
        w, h, f, m = int(args[k]), int(args[k + 1]), float(args[k + 2]), int(args[k + 3])
        levels = sizes(w, h, f, m)
        print(" ".join("%dx%d" % s for s in levels) if levels else "-")


if __name__ == "__main__":
    main(sys.argv[1:])
