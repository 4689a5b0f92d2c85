#!/usr/bin/python3
"""Step-by-step float32/float64 model of the 2x2 matrix tools whose precision
mix is fixed: eigenvalues, M^(-1/2) scaled to determinant 1, the square root
of a symmetric matrix and the polar decomposition.

Every single-precision step is a numpy float32 operation and every double
step a float64 one, in the order the library works them out, so the results
must match bit for bit. Prints one case per line: the operation, the four
input floats, then the outputs, each as the repr of a float64 that holds a
float32 exactly. Matrices mix magnitudes (1e-6 to 1e3) so that a step taken
in the wrong precision shows.
"""
import numpy as np

F = np.float32
D = np.float64
rng = np.random.default_rng(23)


def out(name, m, *vals):
    print(name, " ".join(repr(float(v)) for v in list(m) + list(vals)))


def det(m):
    return F(F(m[0] * m[3]) - F(m[1] * m[2]))


def trace(m):
    return F(m[0] + m[3])


def eigen_values(m):
    h = D(F(m[0] - m[3])) / D(2)
    delta = h * h + D(F(m[1] * m[2]))
    if delta < 0:
        return None
    a = (D(m[3]) + D(m[0])) / D(2)
    root = np.sqrt(delta)
    return F(a - root), F(a + root)


def norm_inv_sqrt(m):
    a, b, c = m[0], m[1], m[3]
    s = np.sqrt(det(m))
    q = np.sqrt(s)
    r = np.sqrt(D(trace(m)) + D(2) * D(s))
    f = F(D(1) / (D(q) * r))
    return [F(F(c + s) * f), F(-b * f), F(-b * f), F(F(a + s) * f)], q


def sym_sqrt(m):
    """The root, or m itself when det < 0 or tr + 2 sqrt(det) <= 0."""
    if det(m) < 0:
        return m
    s = np.sqrt(det(m))
    x = D(trace(m)) + D(2) * D(s)
    if not x > 0:
        return m
    r = np.sqrt(x)
    return [F((D(m[0]) + D(s)) / r), F(D(m[1]) / r), F(D(m[1]) / r), F((D(m[3]) + D(s)) / r)]


def polar(src):
    s0, s1, s2, s3 = src
    mod = [F(F(s0 * s0) + F(s1 * s1)), F(F(s0 * s2) + F(s1 * s3)), None, F(F(s2 * s2) + F(s3 * s3))]
    mod[2] = mod[1]
    mod = sym_sqrt(mod)
    theta = F(np.arctan2(D(F(F(mod[0] * s2) - F(mod[1] * s0))), D(F(F(mod[3] * s0) - F(mod[1] * s2)))))
    return mod, theta


def value():
    return F(rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(-6, 3))


def spd():
    while True:
        a, c = abs(value()), abs(value())
        b = F(value() * F(0.9) * F(np.sqrt(D(a) * D(c))) / max(abs(value()), F(1)))
        m = [a, b, b, c]
        if det(m) > 0:
            return m


with np.errstate(all="ignore"):
    out("eigen", [F(2.0 ** -30), F(0), F(0), F(1)], *eigen_values([F(2.0 ** -30), F(0), F(0), F(1)]))
    for _ in range(200):
        m = [value() for _ in range(4)]
        ev = eigen_values(m)
        if ev is not None:
            out("eigen", m, *ev)
        m = spd()
        u, q = norm_inv_sqrt(m)
        out("norm_inv_sqrt", m, *u, q)
        out("sqrt", m, *sym_sqrt(m))
        src = [value() for _ in range(4)]
        if det(src) > 0:
            mod, theta = polar(src)
            out("polar", src, *mod, theta)
