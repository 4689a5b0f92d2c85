#!/usr/bin/python3
"""Writes a minimal little-endian 8-bit grey TIFF with one strip, laid out by
hand with struct, so the reader is tested on files no TIFF library wrote.

usage: image_tiff_fixture.py OUT WIDTH HEIGHT [--bytes N] [--count N] [--no-width]
  pixels are (7 x + 13 y) mod 256, row by row, top row first
  --bytes N   write only the first N pixel bytes (a truncated file)
  --count N   declare N strip bytes instead of the true count (a lying header)
  --no-width  leave out the ImageWidth tag
"""
import argparse
import struct

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("width", type=int)
ap.add_argument("height", type=int)
ap.add_argument("--bytes", type=int)
ap.add_argument("--count", type=int)
ap.add_argument("--no-width", action="store_true")
a = ap.parse_args()
out, width, height, no_width = a.out, a.width, a.height, a.no_width

npix = width * height
shown = min(npix, 1 << 20)
pixels = bytes((7 * (i % width) + 13 * (i // width)) % 256 for i in range(shown))
nbytes = len(pixels) if a.bytes is None else a.bytes
count = npix if a.count is None else a.count

tags = [
    (256, 4, 1, width),    # ImageWidth, LONG
    (257, 4, 1, height),   # ImageLength
    (258, 3, 1, 8),        # BitsPerSample, SHORT
    (259, 3, 1, 1),        # Compression: none
    (262, 3, 1, 1),        # Photometric: BlackIsZero
    (273, 4, 1, 0),        # StripOffsets, filled below
    (277, 3, 1, 1),        # SamplesPerPixel
    (278, 4, 1, height),   # RowsPerStrip
    (279, 4, 1, count),    # StripByteCounts
]
if no_width:
    tags = tags[1:]
ifd_size = 2 + 12 * len(tags) + 4
data_offset = 8 + ifd_size
ifd = struct.pack("<H", len(tags))
for tag, typ, n, value in tags:
    if tag == 273:
        value = data_offset
    if typ == 3:
        ifd += struct.pack("<HHIHH", tag, typ, n, value, 0)
    else:
        ifd += struct.pack("<HHII", tag, typ, n, value)
ifd += struct.pack("<I", 0)
with open(out, "wb") as f:
    f.write(b"II" + struct.pack("<HI", 42, 8) + ifd + pixels[:nbytes])
