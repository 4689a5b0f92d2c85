#!/usr/bin/python3
"""Reference results for the image geometry operations, in numpy.

Each float32 operation is done on numpy float32 scalars so that rounding
happens where single precision is used; the mixed steps of the bilinear
sample use float64. Prints a stream of records, one per line:

  image ID W H v...                      an input image (row by row)
  get_value ID x y expected
  resize ID scale W H v...               whole resize (both passes)
  horiz ID scale W H v...  / vert ...    one pass
  rotate ID ori W H v...
  decimate ID k W H v...
  interp ID PW PH m0 m1 m2 m3 tx ty path v...   path: fast or checked
  normalize ID W H v...

Floats are printed with repr of the float64 value of a float32, so the C++
side reads them back exactly.
"""
import numpy as np

F = np.float32
D = np.float64
rng = np.random.default_rng(11)
images = {}


def fmt(vals):
    return " ".join(repr(float(v)) for v in vals)


def emit_image(name, img):
    images[name] = img
    h, w = img.shape
    print("image", name, w, h, fmt(img.ravel()))


def emit(kind, name, params, img):
    h, w = img.shape
    print(kind, name, " ".join(str(p) for p in params), w, h, fmt(img.ravel()))


def get_value(img, x, y):
    x, y = F(x), F(y)
    h, w = img.shape
    fx, fy = np.floor(x), np.floor(y)
    if not (fx >= 0 and fy >= 0 and fx <= w - 1 and fy <= h - 1):
        return F(0)
    ix, iy = int(fx), int(fy)
    dx, dy = F(x - F(ix)), F(y - F(iy))
    p = lambda i, j: img[j, i]
    if ix < w - 1 and iy < h - 1:
        r0 = (D(1) - D(dx)) * D(p(ix, iy)) + D(F(dx * p(ix + 1, iy)))
        r1 = (D(1) - D(dx)) * D(p(ix, iy + 1)) + D(F(dx * p(ix + 1, iy + 1)))
        return F((D(1) - D(dy)) * r0 + D(dy) * r1)
    if iy < h - 1:
        return F((D(1) - D(dy)) * D(p(ix, iy)) + D(F(dy * p(ix, iy + 1))))
    if ix < w - 1:
        return F((D(1) - D(dx)) * D(p(ix, iy)) + D(F(dx * p(ix + 1, iy))))
    return p(ix, iy)


def size(n, scale):
    return int(F(F(F(n) / F(scale)) + F(0.5)))


def pass_1d(line, n_out):
    n = len(line)
    out = np.zeros(n_out, dtype=np.float32)
    if n_out == 0:
        return out
    r = F(F(n) / F(n_out))
    for x in range(n_out):
        f = F(F(x) * r)
        i = int(np.floor(f))
        if i >= n - 1:
            out[x] = line[n - 1]
        else:
            a = F(f - F(i))
            out[x] = F(F(F(1) - a) * line[i]) + F(a * line[i + 1])
    return out


def horiz(img, scale):
    h, w = img.shape
    return np.array([pass_1d(img[y], size(w, scale)) for y in range(h)], dtype=np.float32).reshape(h, size(w, scale))


def vert(img, scale):
    return horiz(img.T.copy(), scale).T.copy()


def resize(img, scale):
    h, w = img.shape
    dw, dh = size(w, scale), size(h, scale)
    if dw * h < w * dh:
        return vert(horiz(img, scale), scale)
    return horiz(vert(img, scale), scale)


def bilinear(img, x, y):
    ix, iy = int(x), int(y)
    dx, dy = F(x - F(ix)), F(y - F(iy))
    one = F(1)
    r0 = F(F(F(one - dx) * img[iy, ix]) + F(dx * img[iy, ix + 1]))
    r1 = F(F(F(one - dx) * img[iy + 1, ix]) + F(dx * img[iy + 1, ix + 1]))
    return F(F(F(one - dy) * r0) + F(dy * r1))


def interpolate(img, pw, ph, m, tx, ty):
    h, w = img.shape
    m0, m1, m2, m3 = (F(v) for v in m)
    tx, ty = F(tx), F(ty)
    hw, hh = F(F(0.5) * F(pw)), F(F(0.5) * F(ph))
    start = lambda cx, cy: (F(F(cx - F(hw * m0)) - F(hh * m1)), F(F(cy - F(hw * m2)) - F(hh * m3)))
    px, py = start(tx, ty)
    wl, hl = F(pw - 1), F(ph - 1)
    cx = [px, F(px + F(m0 * wl)), F(px + F(m1 * hl)), F(F(px + F(m1 * hl)) + F(m0 * wl))]
    cy = [py, F(py + F(m2 * wl)), F(py + F(m3 * hl)), F(F(py + F(m3 * hl)) + F(m2 * wl))]
    fast = all(10 <= a < F(w - 10) for a in cx) and all(10 <= b < F(h - 10) for b in cy)
    if fast:
        px, py = start(np.trunc(tx), np.trunc(ty))
    out = np.zeros((ph, pw), dtype=np.float32)
    for j in range(ph):
        x, y = px, py
        for i in range(pw):
            if fast or (x >= 10 and y >= 10 and x < w - 10 and y < h - 10):
                out[j, i] = bilinear(img, x, y)
            x, y = F(x + m0), F(y + m2)
        px, py = F(px + m1), F(py + m3)
    return ("fast" if fast else "checked"), out


def rotate(img, ori):
    return {90: np.rot90(img, -1), 180: np.rot90(img, 2), 270: np.rot90(img, 1)}.get(ori, img).copy()


small = (rng.random((23, 37)) * 255).astype(np.float32)
emit_image("small", small)
h, w = small.shape
for x, y in [(0, 0), (3.25, 4.75), (w - 1, h - 1), (w - 0.5, 2.5), (5.5, h - 1), (w - 1.001, h - 1.001),
             (-0.5, 3), (3, -0.01), (w, 1), (1, h), (w - 1 + 1e-3, h - 1 + 1e-3), (17.9, 0.1)]:
    print("get_value small", repr(float(F(x))), repr(float(F(y))), repr(float(get_value(small, x, y))))
for _ in range(300):
    x, y = rng.uniform(-1, w + 0.5), rng.uniform(-1, h + 0.5)
    print("get_value small", repr(float(F(x))), repr(float(F(y))), repr(float(get_value(small, x, y))))
for scale in [1.2, 2.0, 0.8, 1.0, 3.7]:
    emit("resize", "small", [repr(float(F(scale)))], resize(small, scale))
    emit("horiz", "small", [repr(float(F(scale)))], horiz(small, scale))
    emit("vert", "small", [repr(float(F(scale)))], vert(small, scale))
# A tall image makes the vertical pass go first.
tall = (rng.random((41, 9)) * 255).astype(np.float32)
emit_image("tall", tall)
emit("resize", "tall", [repr(float(F(1.5)))], resize(tall, 1.5))
# A square image: a tie, which runs the vertical pass first.
square = (rng.random((30, 30)) * 255).astype(np.float32)
emit_image("square", square)
for scale in [1.3, 0.7]:
    emit("resize", "square", [repr(float(F(scale)))], resize(square, scale))

for ori in [90, 180, 270, 0, 45]:
    emit("rotate", "small", [ori], rotate(small, ori))
for k in [2, 4, 8]:
    emit("decimate", "small", [k], small[::k, ::k][: h // k, : w // k])

big = (rng.random((48, 52)) * 255).astype(np.float32)
emit_image("big", big)
c, s = np.cos(0.4), np.sin(0.4)
cases = [
    (8, 8, (1, 0, 0, 1), 26, 24),            # plain crop, fast
    (9, 7, (1, 0, 0, 1), 26.7, 24.4),        # fractional centre, fast: truncated
    (9, 7, (1, 0, 0, 1), 13.7, 24.4),        # same fraction near the border: checked, not truncated
    (8, 8, (1, 0, 0, 1), 13.5, 24),          # first corner at 9.5: checked path, column 0 is 0
    (12, 10, (1.3 * c, -0.7 * s, 1.3 * s, 0.7 * c), 25.3, 23.8),  # rotated, anisotropic, fast
    (16, 16, (1.5 * c, -1.5 * s, 1.5 * s, 1.5 * c), 40.2, 8.6),    # half outside: checked
    (6, 6, (0.5, 0.2, -0.1, 0.6), 51.0, 47.0),                     # centre on the last pixel
    (5, 5, (-1, 0, 0, -1), 30, 30),                                 # mirrored frame
]
for pw, ph, m, tx, ty in cases:
    path, out = interpolate(big, pw, ph, m, tx, ty)
    emit("interp", "big", [pw, ph] + [repr(float(F(v))) for v in m] + [repr(float(F(tx))), repr(float(F(ty))), path], out)

norm = (rng.random((5, 7)) * 3).astype(np.float32)
emit_image("norm", norm)
emit("normalize", "norm", [], (norm / norm.max() * F(255)).astype(np.float32))
