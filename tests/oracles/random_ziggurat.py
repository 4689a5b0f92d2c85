#!/usr/bin/python3
"""Reference for the library's random numbers, built without the library.

The ziggurat tables are computed from their defining formulas in 40-digit
decimal arithmetic (no libm involved); the Mersenne Twister comes from
Python's own generator, given the reference seeding's state.

  random_ziggurat.py ctables
      prints the three tables as C initialisers, values to 14 significant
      digits (the form the library keeps them in, with the STORED rows);
  random_ziggurat.py check FILE
      FILE holds 256 lines "zkn zwn zfn" (%.17g); exits 1 and lists the rows
      that differ from the formulas (zkn exactly, zwn and zfn to 1e-11
      relative);
  random_ziggurat.py randn SEED N
      prints, one per line (%.17g), the first N normal variates after seeding
      with SEED (or without seeding when SEED is "none").
"""
import decimal
import math
import random
import sys
from decimal import Decimal as D

decimal.getcontext().prec = 40
R = D('3.6554204190269')
Q = D('3.9289867630772504')
TWO32 = D(2) ** 32


def f(x):
    return (-(x * x) / 2).exp()


def xs():
    v = Q * f(R)
    x = [D(0)] * 256
    x[255] = R
    for i in range(255, 1, -1):
        x[i - 1] = (-2 * (v / x[i] + f(x[i])).ln()).sqrt()
    return x


def tables():
    x = xs()
    zkn = [int((R / Q) * TWO32)] + [int((x[i] / x[i + 1]) * TWO32) for i in range(1, 255)] + [0]
    zwn = [Q / TWO32] + [x[i] / TWO32 for i in range(1, 256)]
    zfn = [D(1)] + [f(x[i]) for i in range(1, 256)]
    return zkn, zwn, zfn


# Two rows as the library stores them: they were computed from a slightly
# different rounding of r than the one printed above (differences near 1e-12).
STORED = {('zfn', 1): D('0.97710143059782'), ('zfn', 255): D('0.0012544610762767')}


def stored_tables():
    zkn, zwn, zfn = tables()
    for (name, i), value in STORED.items():
        {'zwn': zwn, 'zfn': zfn}[name][i] = value
    return zkn, zwn, zfn


def sig14(d):
    return float('%.13e' % d)


def ctables():
    zkn, zwn, zfn = stored_tables()
    print('const uint32_t zkn[256] = {')
    for i in range(0, 256, 6):
        print('    ' + ' '.join('%du,' % k for k in zkn[i:i + 6]))
    print('};')
    for name, vals in (('zwn', zwn), ('zfn', zfn)):
        print('const double %s[256] = {' % name)
        for i in range(0, 256, 4):
            print('    ' + ' '.join('%.13e,' % v for v in vals[i:i + 4]))
        print('};')


def check(path):
    zkn, zwn, zfn = tables()
    bad = 0
    with open(path) as fh:
        rows = [line.split() for line in fh if line.strip()]
    if len(rows) != 256:
        print('expected 256 rows, got %d' % len(rows))
        return 1
    for i, (k, w, g) in enumerate(rows):
        if int(k) != zkn[i]:
            print('zkn[%d] = %s, expected %d' % (i, k, zkn[i]))
            bad += 1
        for name, got, want in (('zwn', w, zwn[i]), ('zfn', g, zfn[i])):
            if abs(D(got) - want) > abs(want) * D('1e-11'):
                print('%s[%d] = %s, expected %s' % (name, i, got, want))
                bad += 1
    print('%d mismatches' % bad)
    return 1 if bad else 0


def mt_seeded(seed):
    """Python's MT19937 set to the reference seeding's state."""
    mt = [seed & 0xFFFFFFFF]
    for k in range(1, 624):
        prev = mt[-1]
        mt.append((1812433253 * (prev ^ (prev >> 30)) + k) & 0xFFFFFFFF)
    gen = random.Random()
    gen.setstate((3, tuple(mt) + (624,), None))
    return gen


def randn_values(seed, n):
    zkn, zwn, zfn = stored_tables()
    zwn = [sig14(v) for v in zwn]
    zfn = [sig14(v) for v in zfn]
    gen = mt_seeded(5489 if seed is None else seed)

    def real3():
        return (gen.getrandbits(32) + 0.5) * 2.3283064365386963e-10

    out = []
    while len(out) < n:
        u = gen.getrandbits(32)
        i = u & 0xFF
        s = 1.0 if u & 0x800 else -1.0
        x = u * zwn[i]
        if u < zkn[i]:
            out.append(s * x)
            continue
        if i == 0:
            while True:
                a = -math.log(real3()) * 0.2735663440503
                b = -2.0 * math.log(real3())
                if a * a <= b:
                    break
            out.append(s * (a + 3.6554204190269))
            continue
        y = real3() * (zfn[i - 1] - zfn[i])
        if math.exp(-0.5 * x * x) - zfn[i] > y:
            out.append(s * x)
    return out


def main():
    mode = sys.argv[1]
    if mode == 'ctables':
        ctables()
        return 0
    if mode == 'check':
        return check(sys.argv[2])
    if mode == 'randn':
        seed = None if sys.argv[2] == 'none' else int(sys.argv[2])
        for v in randn_values(seed, int(sys.argv[3])):
            print('%.17g' % v)
        return 0
    return 2


if __name__ == '__main__':
    sys.exit(main())
