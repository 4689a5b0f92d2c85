"""Fixtures and a layout parser for the in-memory TIFF tests.

usage:
  upload_tiff.py library DIR   TIFF files written by ImageMagick, each with the
                               grey levels (R + G + B) / 3 in float32 that
                               ImageMagick's own decoding of it gives
                               (NAME.f32); prints "NAME WIDTH HEIGHT".
  upload_tiff.py minimal DIR   files in the program's minimal layout built
                               with struct, good and damaged; prints
                               "NAME ok|null WIDTH HEIGHT" and writes the
                               expected grey bytes of the good ones (NAME.gray).
  upload_tiff.py layout FILE SOURCE.gray WIDTH HEIGHT
                               parses a file written by the program: prints
                               the header, the 14 entries, the bytes after the
                               directory, and how far ImageMagick's decoding
                               of the JPEG strip is from SOURCE mirrored.
"""
import os
import struct
import subprocess
import sys

import numpy as np


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout


def write_pnm(path, pixels):
    h, w = pixels.shape[:2]
    magic = b"P6" if pixels.ndim == 3 else b"P5"
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n255\n" % (w, h) + pixels.astype(np.uint8).tobytes())


def library(out):
    w, h = 40, 30
    y, x = np.mgrid[0:h, 0:w]
    grey = (x * 5 + y * 2) % 256          # rises to the right and down
    grey[0:4, 0:6] = 255                 # a bright top-left corner
    rgb = np.stack([(x * 6) % 256, (y * 8) % 256, ((x + y) * 3) % 256], axis=-1)
    rgb[0:3, 0:3] = (250, 10, 10)
    write_pnm(os.path.join(out, "grey.pgm"), grey)
    write_pnm(os.path.join(out, "rgb.ppm"), rgb)
    cases = [
        ("grey_none", "grey.pgm", ["-compress", "none"]),
        ("grey_lzw_strips", "grey.pgm", ["-compress", "lzw", "-define", "tiff:rows-per-strip=4"]),
        ("grey_tiled", "grey.pgm", ["-define", "tiff:tile-geometry=32x32"]),
        ("rgb_zip", "rgb.ppm", ["-compress", "zip"]),
        ("rgb_palette", "rgb.ppm", ["-colors", "16", "-type", "palette", "-compress", "none"]),
    ]
    for name, source, options in cases:
        path = os.path.join(out, name + ".tif")
        run(["convert", os.path.join(out, source)] + options + [path])
        dec = np.frombuffer(run(["convert", path, "-depth", "8", "rgb:-"]), dtype=np.uint8)
        dec = dec.reshape(h, w, 3).astype(np.int64)
        expected = dec.sum(axis=2).astype(np.float32) / np.float32(3.0)
        expected.astype("<f4").tofile(os.path.join(out, name + ".f32"))
        print(name, w, h)


def minimal_file(width, height, strip, entries_override=None, extra=b"", diroff=None,
                 count=None):
    """The minimal layout with a plain strip; entries may be replaced."""
    entries = {256: (3, width), 257: (3, height), 258: (3, 8), 259: (3, 1), 262: (3, 1),
               273: (4, 8), 274: (3, 7), 277: (3, 1), 278: (3, height),
               279: (4, len(strip)), 282: (5, 0), 283: (5, 0), 284: (3, 1), 296: (3, 3)}
    order = sorted(entries)
    for tag, value in (entries_override or {}).items():
        if value is None:
            del entries[tag]
            order.remove(tag)
        else:
            if tag not in entries:
                order.append(tag)
            entries[tag] = value
    body = strip + extra
    off = 8 + len(body) if diroff is None else diroff
    n = len(order) if count is None else count
    out = b"II" + struct.pack("<HI", 42, off) + body + struct.pack("<H", n)
    for tag in order:
        kind, value = entries[tag]
        out += struct.pack("<HHII", tag, kind, 1, value)
    return out


def minimal(out):
    w, h = 5, 3
    stored = np.arange(w * h, dtype=np.uint8).reshape(h, w) * 10 + 7
    strip = stored.tobytes()
    upright = stored[:, ::-1]            # every stored row is mirrored
    files = [
        ("plain", "ok", minimal_file(w, h, strip)),
        ("plain_unknown_tag", "ok", minimal_file(w, h, strip, {999: (3, 1)})),
        ("plain_no_compression_entry", "ok", minimal_file(w, h, strip, {259: None})),
        ("orientation_1", "null", minimal_file(w, h, strip, {274: (3, 1)})),
        ("bits_16", "null", minimal_file(w, h, strip, {258: (3, 16)})),
        ("three_samples", "null", minimal_file(w, h, strip, {277: (3, 3)})),
        ("rows_per_strip", "null", minimal_file(w, h, strip, {278: (3, 1)})),
        ("no_entries", "null", minimal_file(w, h, strip, count=0)),
        ("no_strip_offset", "null", minimal_file(w, h, strip, {273: None})),
        ("strip_past_end", "null", minimal_file(w, h, strip, {273: (4, 180)})),
        ("area_overflow", "null",
         minimal_file(w, h, strip, {256: (3, 65536), 257: (3, 65536), 278: (3, 65536)})),
        ("strip_offset_huge", "null", minimal_file(w, h, strip, {273: (4, 0xFFFFFFF0)})),
        ("width_huge", "null", minimal_file(w, h, strip, {256: (3, 0xFFFFFFFF)})),
        ("directory_past_end", "null", minimal_file(w, h, strip, diroff=4000)),
        ("directory_huge", "null", minimal_file(w, h, strip, diroff=0xFFFFFFFF)),
        ("entries_past_end", "null", minimal_file(w, h, strip, count=40)),
        ("jpeg_strip_past_end", "null",
         minimal_file(w, h, strip, {259: (3, 7), 279: (4, 0x7FFFFFFF)})),
        ("jpeg_strip_not_jpeg", "null", minimal_file(w, h, strip, {259: (3, 7)})),
    ]
    for name, verdict, data in files:
        with open(os.path.join(out, name + ".tif"), "wb") as f:
            f.write(data)
        if verdict == "ok":
            with open(os.path.join(out, name + ".gray"), "wb") as f:
                f.write(upright.tobytes())
        print(name, verdict, w, h)


def layout(path, source, width, height):
    data = open(path, "rb").read()
    magic, version, diroff = struct.unpack_from("<2sHI", data, 0)
    (count,) = struct.unpack_from("<H", data, diroff)
    print("header", magic.decode(), version, diroff, count)
    pos = diroff + 2
    values = {}
    for _ in range(count):
        tag, kind, n, value = struct.unpack_from("<HHII", data, pos)
        print("entry", tag, kind, n, value)
        values[tag] = value
        pos += 12
    print("after", len(data) - pos)
    strip = data[values[273]:values[273] + values[279]]
    strip_path = path + ".strip.jpg"
    with open(strip_path, "wb") as f:
        f.write(strip)
    dec = np.frombuffer(run(["convert", strip_path, "-depth", "8", "gray:-"]), dtype=np.uint8)
    dec = dec.reshape(height, width).astype(int)
    src = np.fromfile(source, dtype=np.uint8).reshape(height, width).astype(int)
    print("strip_vs_mirrored", int(np.abs(dec - src[:, ::-1]).max()))
    print("strip_vs_unmirrored", int(np.abs(dec - src).max()))


def main():
    mode = sys.argv[1]
    if mode == "library":
        library(sys.argv[2])
    elif mode == "minimal":
        minimal(sys.argv[2])
    elif mode == "layout":
        layout(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
