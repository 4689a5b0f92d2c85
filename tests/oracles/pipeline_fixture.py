#!/usr/bin/python3
"""Writes the grey fixture images that pin the image-to-descriptors pipeline.

Integer arithmetic only, so the bytes are the same on every machine:
  pipeline_fixture.py OUT_DIR
writes OUT_DIR/scene.pgm (320 x 240: a lit gradient, filled discs, squares
and triangles of many sizes, a checkerboard, a grating and a fine texture
from a linear congruential generator) and OUT_DIR/corners.pgm (97 x 131,
odd sizes: a few large shapes near the borders, with flat areas).
"""
import sys


def lcg(seed):
    state = seed
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state >> 16


def scene(w, h):
    rnd = lcg(20261217)
    img = [[40 + (x * 90) // w + (y * 50) // h for x in range(w)] for y in range(h)]

    def disc(cx, cy, r, v):
        for y in range(max(0, cy - r), min(h, cy + r + 1)):
            for x in range(max(0, cx - r), min(w, cx + r + 1)):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    img[y][x] = v

    def square(x0, y0, s, v):
        for y in range(max(0, y0), min(h, y0 + s)):
            for x in range(max(0, x0), min(w, x0 + s)):
                img[y][x] = v

    def triangle(x0, y0, s, v):  # right angle at (x0, y0 + s)
        for y in range(max(0, y0), min(h, y0 + s)):
            for x in range(max(0, x0), min(w, x0 + (y - y0) + 1)):
                img[y][x] = v

    for i in range(40):
        kind = next(rnd) % 3
        size = 3 + next(rnd) % 28
        x = next(rnd) % w
        y = next(rnd) % h
        v = next(rnd) % 256
        if kind == 0:
            disc(x, y, size // 2, v)
        elif kind == 1:
            square(x, y, size, v)
        else:
            triangle(x, y, size, v)
    for y in range(150, 200):  # checkerboard, 5-pixel cells
        for x in range(20, 80):
            img[y][x] = 220 if ((x // 5) + (y // 5)) % 2 else 30
    for y in range(30, 90):  # grating along a diagonal
        for x in range(230, 300):
            img[y][x] = 128 + (100 if ((x + 2 * y) // 4) % 2 else -100)
    for y in range(h):  # fine texture
        for x in range(w):
            img[y][x] = min(255, max(0, img[y][x] + next(rnd) % 9 - 4))
    return img


def corners(w, h):
    img = [[200 for _ in range(w)] for _ in range(h)]
    for y in range(h):
        for x in range(w):
            if x < 30 and y < 40:
                img[y][x] = 20
            elif x + y > 150:
                img[y][x] = 90
            elif (x - 60) ** 2 + (y - 50) ** 2 < 15 * 15:
                img[y][x] = 10
    for k in range(12):  # small squares hugging the borders
        s = 3 + k % 5
        for y0, x0 in ((2 + 11 * k, 9 + k % 4), (2 + 11 * k, w - s - 9 - k % 4),
                       (9 + k % 4, 4 + 8 * k), (h - s - 9 - k % 4, 4 + 8 * k)):
            for y in range(max(0, y0), min(h, y0 + s)):
                for x in range(max(0, x0), min(w, x0 + s)):
                    img[y][x] = 255 - img[y][x]
    return img


def write_pgm(path, img):
    h, w = len(img), len(img[0])
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(bytes(v for row in img for v in row))


def main():
    out = sys.argv[1]
    write_pgm(out + "/scene.pgm", scene(320, 240))
    write_pgm(out + "/corners.pgm", corners(97, 131))


main()
