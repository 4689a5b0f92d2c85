"""Builds the JPEG fixtures of the upload decoding tests in a directory.

usage: upload_fixtures.py DIR

The upright picture is a 32 x 24 pattern of twelve flat 8 x 8 grey blocks,
different everywhere, so any turn or mirror moves some block. For each EXIF
orientation 1 to 8 and each byte order, ImageMagick writes the picture as it
would be stored for that orientation, and an EXIF segment built here with
struct (not by the code under test) carries the Orientation tag. Every
fixture's tag is read back by ImageMagick, and ImageMagick's own upright decoding
(-auto-orient) is written beside it as the expected grey bytes. For
orientation 6 the tag is also placed in IFD 1 and in the EXIF directory
alone, and once in the EXIF directory behind an IFD 0 that says 1.

Prints one line per fixture: "name width height" of the expected image.
"""
import os
import struct
import subprocess
import sys

import numpy as np

W, H = 32, 24
# Block grey levels: none of them is moved by the decoder's grey weights.
LEVELS = np.array([[15, 35, 65, 95],
                   [125, 145, 175, 195],
                   [215, 235, 250, 0]], dtype=np.uint8)

# ImageMagick operation that stores the upright picture for an orientation
# (the inverse of the turn a viewer applies).
STORE_OP = {1: [], 2: ["-flop"], 3: ["-rotate", "180"], 4: ["-flip"],
            5: ["-transpose"], 6: ["-rotate", "270"], 7: ["-transverse"],
            8: ["-rotate", "90"]}


def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def orientation_entry(e, orientation):
    # Orientation, SHORT, one value, stored in the first two value bytes.
    return struct.pack(e + "HHI", 0x0112, 3, 1) + struct.pack(e + "H", orientation) + b"\0\0"


def exif_segment(orientation, order, where="ifd0", first=None):
    """An APP1 segment whose Orientation tag sits in IFD 0, in IFD 1 (IFD 0
    then holds only an image description), or in the EXIF directory that
    IFD 0 points to. With first set, IFD 0 also holds an Orientation tag of
    that value."""
    e = "<" if order == "le" else ">"
    tiff = (b"II" if order == "le" else b"MM") + struct.pack(e + "HI", 42, 8)
    if where == "ifd0":
        tiff += struct.pack(e + "H", 1) + orientation_entry(e, orientation) + struct.pack(e + "I", 0)
    else:
        entries = [orientation_entry(e, first)] if first is not None else []
        if where == "exif":
            # ExifIFDPointer (LONG) to the directory after IFD 0.
            entries.append(struct.pack(e + "HHI", 0x8769, 4, 1) + b"@ptr")
        else:
            entries.append(struct.pack(e + "HHI", 0x010E, 2, 4) + b"abc\0")
        after = 8 + 2 + 12 * len(entries) + 4
        ifd0 = struct.pack(e + "H", len(entries)) + b"".join(entries)
        ifd0 = ifd0.replace(b"@ptr", struct.pack(e + "I", after))
        tiff += ifd0 + struct.pack(e + "I", after if where == "ifd1" else 0)
        tiff += struct.pack(e + "H", 1) + orientation_entry(e, orientation) + struct.pack(e + "I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def gray_bytes(path, extra=()):
    return run(["convert", path] + list(extra) + ["-depth", "8", "gray:-"])


def main():
    out = sys.argv[1]
    picture = np.kron(LEVELS, np.ones((8, 8), dtype=np.uint8))
    assert picture.shape == (H, W)
    pgm = os.path.join(out, "picture.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (W, H) + picture.tobytes())

    lines = []
    for orientation in range(1, 9):
        stored = run(["convert", pgm] + STORE_OP[orientation] +
                     ["-quality", "100", "jpg:-"])
        assert stored[:2] == b"\xff\xd8"
        for order in ("le", "be"):
            name = "orient%d_%s" % (orientation, order)
            path = os.path.join(out, name + ".jpg")
            with open(path, "wb") as f:
                f.write(stored[:2] + exif_segment(orientation, order) + stored[2:])
            gray_path = os.path.join(out, name + ".gray")
            # One call: the tag as ImageMagick reads it, then its upright
            # decoding.
            tag = run(["convert", path, "-format", "%[EXIF:Orientation]", "-write", "info:-",
                       "-auto-orient", "-depth", "8", "gray:" + gray_path]).decode()
            assert tag == str(orientation), (name, tag)
            with open(gray_path, "rb") as f:
                upright = f.read()
            # The fixture really shows the picture once turned upright.
            got = np.frombuffer(upright, dtype=np.uint8).reshape(H, W).astype(int)
            assert np.abs(got - picture).max() <= 1, name
            lines.append("%s %d %d" % (name, W, H))
            if orientation != 6:
                continue
            # The tag found in the later directories (IFD 1, EXIF): the
            # same upright picture.
            for where in ("ifd1", "exif"):
                name = "orient6_%s_%s" % (where, order)
                with open(os.path.join(out, name + ".jpg"), "wb") as f:
                    f.write(stored[:2] + exif_segment(6, order, where) + stored[2:])
                with open(os.path.join(out, name + ".gray"), "wb") as f:
                    f.write(upright)
                lines.append("%s %d %d" % (name, W, H))
            # IFD 0 is looked at first: its orientation 1 wins over the 6 of
            # the EXIF directory, and the stored picture comes back as it is.
            name = "first_ifd0_%s" % order
            path = os.path.join(out, name + ".jpg")
            with open(path, "wb") as f:
                f.write(stored[:2] + exif_segment(6, order, "exif", first=1) + stored[2:])
            with open(os.path.join(out, name + ".gray"), "wb") as f:
                f.write(gray_bytes(path))
            lines.append("%s %d %d" % (name, H, W))

    # The picture without EXIF data, and progressive.
    for name, extra in (("plain", []), ("progressive", ["-interlace", "Plane"])):
        path = os.path.join(out, name + ".jpg")
        run(["convert", pgm] + extra + ["-quality", "100", path])
        with open(os.path.join(out, name + ".gray"), "wb") as f:
            f.write(gray_bytes(path))
        lines.append("%s %d %d" % (name, W, H))

    # Colour blocks, full chroma resolution; the expected grey applies the
    # decoder's weights to ImageMagick's RGB decoding of the same file.
    colours = np.array([[[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]],
                        [[0, 255, 255], [255, 0, 255], [100, 150, 200], [200, 100, 50]]],
                       dtype=np.uint8)
    rgb = np.kron(colours, np.ones((8, 8, 1), dtype=np.uint8))
    ppm = os.path.join(out, "colour.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n32 16\n255\n" + rgb.tobytes())
    path = os.path.join(out, "colour.jpg")
    run(["convert", ppm, "-quality", "100", "-sampling-factor", "1x1", path])
    dec = np.frombuffer(run(["convert", path, "-depth", "8", "rgb:-"]),
                        dtype=np.uint8).reshape(16, 32, 3).astype(np.int64)
    grey = (dec[..., 0].astype(np.float32) * np.float32(0.3)).astype(np.float64) \
        + dec[..., 1] * 0.59 + dec[..., 2] * 0.11
    with open(os.path.join(out, "colour.gray"), "wb") as f:
        f.write(np.minimum(np.trunc(grey), 255).astype(np.uint8).tobytes())
    lines.append("colour 32 16")

    # Files that are not JPEG.
    run(["convert", pgm, os.path.join(out, "picture.png")])
    run(["convert", pgm, os.path.join(out, "picture.tif")])
    print("\n".join(lines))


if __name__ == "__main__":
    main()
