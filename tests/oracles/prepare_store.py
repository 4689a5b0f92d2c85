#!/usr/bin/env python3
"""Checks the descriptor and visual-word files of a working store, reading
them byte by byte with struct and numpy, independently of the library.

    prepare_store.py STORE CODEBOOK N

STORE is the working store's root (with dsc/ and vws/), CODEBOOK a flat
codebook in its binary form, N the number of stored images. For each image
number n < N prints one line

    n desc=D vws=V same=S words=W checked=C signed=G

D and V: records of n's descriptor and visual-word files (-1: no file; a
file whose size is not a whole number of 576-byte records prints "bad");
S: 1 when both files hold the same records apart from vw and binsign, and
the descriptor file's vw and binsign are all 0; W: records of the
visual-word file whose vw is the word with the largest absolute dot product
with the descriptor vector, among the C records whose best and second-best
dot products differ by more than 1e-4; G: records with a non-zero signature.
"""
import os
import struct
import sys

import numpy as np

RECORD = 576
# image_w, image_h, 11 floats (x .. patch_var), 128 floats, vw, binsign
FULL = np.dtype([('head', '<i4', 2), ('geom', '<f4', 11), ('desc', '<f4', 128),
                 ('vw', '<i4'), ('binsign', '<u8')])
assert FULL.itemsize == RECORD


def group_path(root, n, ext):
    return os.path.join(root, '%03d' % ((n // 1000000) % 1000), '%03d' % ((n // 1000) % 1000),
                        '%03d.%s' % (n % 1000, ext))


def read_records(path):
    if not os.path.exists(path):
        return None
    data = open(path, 'rb').read()
    if len(data) % RECORD:
        return 'bad'
    return np.frombuffer(data, dtype=FULL)


def read_codebook(path):
    data = open(path, 'rb').read()
    kind, size1, _ = struct.unpack_from('<iii', data, 0)
    assert kind == 0
    return np.frombuffer(data, dtype='<f4', count=size1 * 128, offset=12).reshape(size1, 128)


def main():
    store, codebook, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    centroids = read_codebook(codebook).astype(np.float64)
    for n in range(count):
        d = read_records(group_path(os.path.join(store, 'dsc'), n, 'desc'))
        v = read_records(group_path(os.path.join(store, 'vws'), n, 'vws'))
        size = lambda r: -1 if r is None else ('bad' if isinstance(r, str) else len(r))
        same = words = checked = signed = 0
        if d is not None and v is not None and not isinstance(d, str) and not isinstance(v, str):
            if len(d) == len(v):
                same = int(np.array_equal(d['head'], v['head']) and
                           np.array_equal(d['geom'].view('<u4'), v['geom'].view('<u4')) and
                           np.array_equal(d['desc'].view('<u4'), v['desc'].view('<u4')) and
                           not d['vw'].any() and not d['binsign'].any())
            if len(v):
                dots = np.abs(v['desc'].astype(np.float64) @ centroids.T)
                order = np.sort(dots, axis=1)
                clear = order[:, -1] - order[:, -2] > 1e-4
                best = np.argmax(dots, axis=1)
                checked = int(clear.sum())
                words = int((clear & (best == v['vw'])).sum())
                signed = int((v['binsign'] != 0).sum())
        print('%d desc=%s vws=%s same=%d words=%d checked=%d signed=%d' %
              (n, size(d), size(v), same, words, checked, signed))


if __name__ == '__main__':
    main()
