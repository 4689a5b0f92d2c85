#!/usr/bin/python3
"""Reference values for the 2x2 matrix tools, computed with numpy in double.

Prints one case per line: an operation name, the four input floats, then the
expected outputs. Inputs are rounded to float32 first so both sides start
from the same matrix.
"""
import numpy as np

rng = np.random.default_rng(7)


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def out(name, m, *vals):
    print(name, " ".join(repr(float(v)) for v in list(m.ravel()) + list(vals)))


def spd():
    a = rng.normal(size=(2, 2))
    m = a @ a.T + 0.2 * np.eye(2)
    m = f32(m)
    m[1, 0] = m[0, 1]
    return m


def sym_fn(m, fn):
    w, v = np.linalg.eigh(m)
    return v @ np.diag(fn(w)) @ v.T


for _ in range(100):
    m = spd()
    out("sqrt", m, *sym_fn(m, np.sqrt).ravel())
    q = np.linalg.det(m) ** 0.25
    out("norm_inv_sqrt", m, *(sym_fn(m, lambda w: w ** -0.5) * q).ravel(), q)
    out("pow", m, *sym_fn(m, lambda w: w ** 0.7).ravel())
    w, v = np.linalg.eigh(m)
    # direction of the larger eigenvalue's eigenvector, modulo pi
    out("eigen_space", m, w[0], w[1], np.arctan2(v[1, 1], v[0, 1]) % np.pi)

for _ in range(100):
    m = f32(rng.normal(size=(2, 2)) * 3)
    if abs(np.linalg.det(m)) < 0.05:
        continue
    out("inv", m, *np.linalg.inv(m).ravel())
    ev = np.linalg.eigvals(m)
    if abs(ev.imag).max() > 0:
        out("eigen_complex", m)
    else:
        ev = np.sort(ev.real)
        out("eigen", m, ev[0], ev[1])
    if np.linalg.det(m) > 0:
        p = sym_fn(m @ m.T, np.sqrt)
        r = np.linalg.inv(p) @ m
        out("polar", m, *p.ravel(), np.arctan2(r[1, 0], r[0, 0]))
