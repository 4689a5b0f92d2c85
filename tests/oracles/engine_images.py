#!/usr/bin/python3
"""Writes the engine's fixture images into the directory given as argument.

The pictures are drawn with numpy from fixed seeds (random rectangles,
triangles and discs of many grey levels over a smooth gradient, so that every
picture has plenty of corners and no two look alike), written as binary PPM
and encoded by ImageMagick's convert:

  scene1.jpg .. scene5.jpg  320x240 colour JPEGs, quality 90
  scene1_rot6.jpg           scene1 stored turned a quarter counter-clockwise
                            with EXIF orientation 6 (shown upright it is scene1)
  truncated.jpg             the first 2000 bytes of scene2.jpg
  scene3.tif                scene3 as an uncompressed TIFF
  scene4.png                scene4 as a PNG
  MD5SUMS                   hashlib MD5 of every file above, "md5  name"

usage: engine_images.py OUTDIR [--convert PATH]
"""
import argparse
import hashlib
import os
import struct
import subprocess

import numpy as np

W, H = 320, 240


def draw(seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    img = np.empty((H, W, 3))
    for c in range(3):
        a, b = rng.uniform(-0.3, 0.3, 2)
        img[:, :, c] = 128 + a * (xx - W / 2) + b * (yy - H / 2)
    for _ in range(70):
        colour = rng.uniform(0, 255, 3)
        kind = rng.integers(0, 3)
        cx, cy = rng.uniform(0, W), rng.uniform(0, H)
        if kind == 0:
            w, h = rng.uniform(8, 50, 2)
            m = (abs(xx - cx) < w / 2) & (abs(yy - cy) < h / 2)
        elif kind == 1:
            r = rng.uniform(5, 25)
            m = (xx - cx) ** 2 + (yy - cy) ** 2 < r * r
        else:
            p = np.array([cx, cy]) + rng.uniform(-30, 30, (3, 2))
            m = np.ones((H, W), dtype=bool)
            sign = np.sign((p[1, 0] - p[0, 0]) * (p[2, 1] - p[0, 1]) -
                           (p[1, 1] - p[0, 1]) * (p[2, 0] - p[0, 0])) or 1.0
            for i in range(3):
                x0, y0 = p[i]
                x1, y1 = p[(i + 1) % 3]
                m &= sign * ((x1 - x0) * (yy - y0) - (y1 - y0) * (xx - x0)) >= 0
        img[m] = colour
    return np.clip(img, 0, 255).astype(np.uint8)


def exif_orientation(value):
    """An APP1 segment holding a little-endian EXIF block whose only tag is
    Orientation (0x0112, SHORT) = value."""
    ifd = struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, value, 0) + struct.pack("<I", 0)
    body = b"Exif\0\0" + b"II*\0" + struct.pack("<I", 8) + ifd
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def ppm(path, pixels):
    h, w, _ = pixels.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(pixels.tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--convert", default="/usr/bin/convert")
    a = ap.parse_args()
    out = a.outdir
    os.makedirs(out, exist_ok=True)

    def run(*args):
        subprocess.run([a.convert, *args], check=True)

    names = []
    for i in range(1, 6):
        src = os.path.join(out, "scene%d.ppm" % i)
        ppm(src, draw(1000 + i))
        jpg = os.path.join(out, "scene%d.jpg" % i)
        run(src, "-strip", "-quality", "90", jpg)
        names.append("scene%d.jpg" % i)
        if i == 1:
            # Stored turned a quarter counter-clockwise; orientation 6 asks a
            # viewer to turn it a quarter clockwise, which gives scene1 back.
            rot = os.path.join(out, "scene1_rot6.jpg")
            run(src, "-rotate", "-90", "-strip", "-quality", "90", rot)
            with open(rot, "rb") as f:
                data = f.read()
            with open(rot, "wb") as f:
                f.write(data[:2] + exif_orientation(6) + data[2:])
            names.append("scene1_rot6.jpg")
        if i == 3:
            run(src, "-compress", "None", os.path.join(out, "scene3.tif"))
            names.append("scene3.tif")
        if i == 4:
            run(src, os.path.join(out, "scene4.png"))
            names.append("scene4.png")
        os.remove(src)

    with open(os.path.join(out, "scene2.jpg"), "rb") as f:
        head = f.read(2000)
    with open(os.path.join(out, "truncated.jpg"), "wb") as f:
        f.write(head)
    names.append("truncated.jpg")

    with open(os.path.join(out, "MD5SUMS"), "w") as f:
        for n in sorted(names):
            with open(os.path.join(out, n), "rb") as g:
                f.write("%s  %s\n" % (hashlib.md5(g.read()).hexdigest(), n))


if __name__ == "__main__":
    main()
