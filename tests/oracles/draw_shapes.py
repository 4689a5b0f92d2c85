#!/usr/bin/python3
"""Pixels drawn by the line and rectangle primitives, by a literal
transcription of the integer Bresenham they are defined by.

Prints one case per line:
    line X1 Y1 X2 Y2 | x y x y ...
    rec X Y W H | x y x y ...
    poly X Y X Y ... | x y x y ...      (lines from each corner to the one before)
listing, sorted, the distinct pixels that fall inside a WIDTH x HEIGHT image.
"""
import random

WIDTH, HEIGHT = 24, 16


def line(x1, y1, x2, y2):
    """The pixels of the segment, in the order they are drawn."""
    if x2 < x1:
        x1, y1, x2, y2 = x2, y2, x1, y1
    x, y, xe, ye = x1, y1, x2, y2
    dx, dy = abs(xe - x), abs(ye - y)
    step = 1 if y <= ye else -1
    out = [(x, y)]
    if dx > dy:
        p = 2 * dy - dx
        while x != xe:
            x += 1
            if p >= 0:
                y += step
                p += 2 * (dy - dx)
            else:
                p += 2 * dy
            out.append((x, y))
    else:
        p = 2 * dx - dy
        while y != ye:
            y += step
            if p >= 0:
                x += 1
                p += 2 * (dx - dy)
            else:
                p += 2 * dx
            out.append((x, y))
    return out


def rec(x, y, w, h):
    return (line(x, y, x + w, y) + line(x, y + h, x + w, y + h) + line(x, y, x, y + h)
            + line(x + w, y, x + w, y + h))


def inside(pixels):
    return sorted({(x, y) for x, y in pixels if 0 <= x < WIDTH and 0 <= y < HEIGHT})


def show(kind, args, pixels):
    print(kind, *args, "|", *[v for p in inside(pixels) for v in p])


def main():
    rng = random.Random(5)
    fixed = [(0, 0, 4, 1), (5, 5, 1, 1), (1, 1, 5, 5), (3, 3, 3, 3), (0, 15, 23, 0), (23, 0, 0, 15),
             (2, 0, 2, 15), (0, 4, 23, 4), (1, 6, 4, 0), (4, 0, 1, 6), (-3, -2, 30, 19), (30, 3, -5, 4)]
    lines = fixed + [(rng.randint(-6, 30), rng.randint(-6, 22), rng.randint(-6, 30), rng.randint(-6, 22))
                     for _ in range(300)]
    for c in lines:
        show("line", c, line(*c))
    recs = [(2, 3, 0, 0), (1, 1, 3, 2), (-2, -2, 5, 4), (20, 12, 6, 6), (0, 0, 23, 15), (3, 2, -2, 3)]
    recs += [tuple(rng.randint(-4, 26) for _ in range(2)) + tuple(rng.randint(-5, 12) for _ in range(2))
             for _ in range(100)]
    for c in recs:
        show("rec", c, rec(*c))
    # The corners of the ellipse of centre (10, 10), semi-axes 5 and 3, not
    # turned, in four steps, worked out in single precision by hand:
    # (15, 10) (10, 13) (5, 10) (10, 7) (15, 10). At the second corner
    # 10 + 5 cos(1.5707964f) is 10 - 2.2e-7, which is 10 in float (it would
    # truncate to 9 in double).
    corners = [(15, 10), (10, 13), (5, 10), (10, 7), (15, 10)]
    pixels = []
    for t in range(1, len(corners)):
        pixels += line(*corners[t], *corners[t - 1])
    show("poly", [v for p in corners for v in p], pixels)


if __name__ == "__main__":
    main()
