"""Expected grey levels of RGB pixels for the upload decoder, in numpy.

Prints "r g b grey" lines: the hand-worked triples, every pure grey, then
random triples from a fixed seed. The weights: red times 0.3 in single
precision, widened to double, plus green times 0.59 and blue times 0.11 in
double; truncated towards zero and capped at 255.
"""
import numpy as np

HAND = [(255, 255, 255), (100, 150, 200), (200, 100, 50), (0, 0, 9), (0, 0, 10)]

triples = np.array(HAND + [(v, v, v) for v in range(256)], dtype=np.int64)
rng = np.random.default_rng(20130305)
triples = np.concatenate([triples, rng.integers(0, 256, size=(5000, 3))])
r, g, b = triples[:, 0], triples[:, 1], triples[:, 2]
red = (r.astype(np.float32) * np.float32(0.3)).astype(np.float64)
grey = np.minimum(np.trunc(red + g * 0.59 + b * 0.11), 255).astype(np.int64)
for (tr, tg, tb), v in zip(triples, grey):
    print(tr, tg, tb, v)
