#!/usr/bin/python3
"""Independent model of the inverted file's scoring, for the query tests.

Reads JSON cases (paths in argv[1:]), each describing the images of an index in slot
order, the scoring settings and a query; prints for each case the expected
results, one "vimoid score" line each, best first, then a line "===".

Case fields: nbvw, norm_type (0, 1, 2), he_dist_w, he_dist_var, he_thres,
scale_w, wgc_type, mode ("plain" or "wgc"), n, images (list of
{"deleted": bool, "desc": [[vw, scale, angle, signature], ...]}), query (the
same descriptor form). Scale and angle are float32 values.

With "what": "weights" it prints instead the list weights, image norms,
Hamming weights and the prior table of the case (one value per line, in that
order, each block preceded by its name).

With "what": "shortlists" (mode "wgc") the case holds "queries" (a list of
queries) instead of "query", and for each query it prints two lines: "raw"
and the slots of the n best raw WGC scores, then "normalised" and the slots
of the n best normalised scores (raw score / (image norm * query norm));
zero scores are left out.
"""
import json
import math
import sys

import numpy as np

LN12 = 0.1823215567939546


def f32(x):
    return float(np.float32(x))


def scale_bin(s):
    s = f32(s)
    if not s > 0:
        return 0
    q = math.log(s) / LN12 + 0.5
    if not math.isfinite(q):
        return 0
    return min(31, max(0, int(q)))


def angle_bin(a):
    a = f32(a)
    q = math.floor((a + math.pi) * 64 / (2 * math.pi))
    return min(63, max(0, q))


def popcount(x):
    return bin(x).count("1")


def he_weights(kind, var):
    out = []
    for d in range(65):
        if kind == 1:
            total = sum(math.comb(64, i) for i in range(d + 1))
            out.append(64 - math.log2(total))
        elif kind == 2:
            out.append(64 * math.exp(-(d * d) / (var * var)) if var != 0 else (64.0 if d == 0 else 0.0))
        else:
            out.append(1.0)
    return out


def prior_table(wgc_type):
    prior = wgc_type & 0xC0
    kind = wgc_type & 0x3F
    if prior == 0 or kind not in (5, 6):
        return None
    a = np.arange(64, dtype=np.float64)[:, None]
    s = np.arange(63, dtype=np.float64)[None, :] - 31
    b = np.zeros_like(a)
    if prior == 0x40:
        b = f32(0.2) * (np.exp(-(a - 16) ** 2 / 5) + np.exp(-(a - 48) ** 2 / 5)) + f32(0.4) * np.exp(-(a - 32) ** 2 / 5)
    t = 4 * (np.exp(-a ** 2 / 5) + np.exp(-(a - 64) ** 2 / 5)) + 1 + b + np.exp(-s ** 2 / 40)
    t = t.astype(np.float32).astype(np.float64)
    if kind == 6:
        return t  # [angle, scale]
    return np.concatenate([t.sum(axis=1), t.sum(axis=0)])


def best_box(v, w):
    n = len(v)
    w = min(max(w, 1), n)
    return max(v[i:i + w].sum() for i in range(n - w + 1))


def synthesis(h, wgc_type, prior):
    kind = wgc_type & 0x3F
    if kind not in (5, 6) or not h.any():
        return 0.0
    if prior is not None:
        h = h * prior
    wa, ws = (wgc_type >> 8) & 0xFF, (wgc_type >> 16) & 0xFF
    if kind == 5:
        return min(best_box(h[:64], wa), best_box(h[64:], ws))
    if wa > 1 or ws > 1:
        wa, ws = min(max(wa, 1), 64), min(max(ws, 1), 63)
        return max(h[a:a + wa, t:t + ws].sum() for a in range(64 - wa + 1) for t in range(63 - ws + 1))
    return h.max()


def main(path):
    case = json.load(open(path))
    nbvw = case["nbvw"]
    images = case["images"]
    lists = [[] for _ in range(nbvw)]  # postings: (slot, scale bin, angle bin, signature, live)
    for slot, im in enumerate(images):
        for vw, sc, an, sig in im["desc"]:
            lists[vw].append((slot, scale_bin(sc), angle_bin(an), int(sig), not im["deleted"]))
    total = sum(len(l) for l in lists)
    tfidf = [1.0 if total == 0 else f32(math.log(f32(total) if not l else f32(f32(total) / f32(len(l)))))
             for l in lists]
    norm_type = case["norm_type"]
    norms = []
    for slot, im in enumerate(images):
        counts = [sum(1 for p in l if p[0] == slot and p[4]) for l in lists]
        if norm_type == 0:
            norms.append(1.0)
        elif norm_type == 1:
            norms.append(float(sum(counts)))
        else:
            norms.append(math.sqrt(sum(c * c for c in counts)))
    hw = he_weights(case["he_dist_w"], case["he_dist_var"])
    sw = [math.exp(q * case["scale_w"]) for q in range(32)]
    wgc_type = case["wgc_type"]
    prior = prior_table(wgc_type)

    if case.get("what") == "weights":
        print("tfidf")
        for w in tfidf:
            print(repr(w))
        print("norms")
        for w in norms:
            print(repr(w))
        print("he")
        for w in hw:
            print(repr(w))
        print("prior")
        if prior is not None:
            for w in prior.reshape(-1):
                print(repr(f32(w)))
        return

    nslots = len(images)
    live = sum(1 for im in images if not im["deleted"])
    k = min(case["n"], live)

    def query_of(descs):
        return [(vw, scale_bin(sc), angle_bin(an), int(sig)) for vw, sc, an, sig in descs]

    def query_norm(query):
        qwords = [q[0] for q in query]
        if norm_type == 0:
            return 1.0
        if norm_type == 1:
            return float(len(query))
        return math.sqrt(sum(qwords.count(w) ** 2 for w in set(qwords)))

    def wgc_raw(query):
        kind = wgc_type & 0x3F
        hists = [np.zeros((64, 63)) if kind == 6 else np.zeros(127) for _ in range(nslots)]
        plain = np.zeros(nslots)
        for vw, qs, qa, sig in query:
            for slot, ps, pa, psig, alive in lists[vw]:
                h = popcount(sig ^ psig)
                if not alive or h > case["he_thres"]:
                    continue
                v = tfidf[vw] ** 2 * sw[min(qs, ps)] * hw[h] * 0.25
                ds, da = ps - qs + 31, (pa - qa) % 64
                if wgc_type == 0:
                    plain[slot] += v
                elif kind == 6:
                    hists[slot][da, ds] += v
                else:
                    hists[slot][da] += v
                    hists[slot][64 + ds] += v
        return plain if wgc_type == 0 else np.array([synthesis(h, wgc_type, prior) for h in hists])

    def best(values):
        return [s for s in sorted(range(nslots), key=lambda s: -values[s])[:k] if values[s] != 0]

    if case.get("what") == "shortlists":
        for descs in case["queries"]:
            query = query_of(descs)
            raw = wgc_raw(query)
            qnorm = query_norm(query)
            normalised = [raw[s] / (norms[s] * qnorm) if norms[s] * qnorm != 0 else 0.0 for s in range(nslots)]
            print("raw", *best(raw))
            print("normalised", *best(normalised))
        return

    query = query_of(case["query"])
    mode = case["mode"]
    qnorm = query_norm(query)

    if mode == "plain":
        score = np.zeros(nslots)
        for vw, qs, qa, sig in query:
            for slot, ps, pa, psig, alive in lists[vw]:
                h = popcount(sig ^ psig)
                if alive and h <= case["he_thres"]:
                    score[slot] += tfidf[vw] ** 2 * sw[min(qs, ps)] * hw[h]
        score = np.array([score[s] / norms[s] if norms[s] != 0 else 0 for s in range(nslots)])
        order = sorted(range(nslots), key=lambda s: -score[s])[:k]
        for s in order:
            if score[s] != 0:
                print(s, repr(score[s] / qnorm))
        return

    raw = wgc_raw(query)
    chosen = best(raw)
    out = []
    for s in chosen:
        sc = raw[s] if norm_type == 0 else raw[s] / (norms[s] * qnorm)
        out.append((sc, s))
    out.sort(key=lambda t: -t[0])
    for sc, s in out:
        if sc > 0:
            print(s, repr(sc))


for arg in sys.argv[1:]:
    main(arg)
    print("===")
