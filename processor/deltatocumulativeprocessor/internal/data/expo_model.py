#!/usr/bin/env python3
"""A small model of the exponential histogram addition, written from the
bucket rules directly. Reads one case per line (the state point, then the
delta point: scale, zero threshold as a hexadecimal float, zero count,
count, then offset, length and counts of the positive and of the negative
set) and prints the accumulated point per line in the same form."""
import math
import sys

I32_MIN, I32_MAX = -2**31, 2**31 - 1
LIM = 2**62
MAX_BUCKETS = 160


def idx(v, s):
    if v != v or v <= 0:
        return -LIM
    if math.isinf(v):
        return LIM
    f, x = math.frexp(v)
    if f == 0.5:
        k = x - 1
        if s >= 0:
            return max(-LIM, min(LIM, k * 2**s - 1))
        return (k - 1) >> -s
    i = math.floor(math.log(v) * math.ldexp(1.4426950408889634, s))
    return max(-LIM, min(LIM, i))


def upper(i, s):
    g = math.ldexp(0.6931471805599453, -s)
    try:
        return math.exp((i + 1) * g)
    except OverflowError:
        return math.inf


def collapse(b):
    off, c = b
    n = len(c)
    out = {}
    for p, v in enumerate(c):
        j = (off + p) >> 1
        out[j] = out.get(j, 0) + v
    new_off = off >> 1
    vals = [out.get(new_off + i, 0) for i in range(n)]
    return [new_off, vals]


def downscale(b, frm, to):
    for _ in range(min(frm - to, 64)):
        b = collapse(b)
    return b


def nonzero(b):
    off, c = b
    idxs = [off + p for p, v in enumerate(c) if v]
    return (min(idxs), max(idxs) + 1) if idxs else None


def trimmed(a, b):
    sa, sb = nonzero(a), nonzero(b)
    if not sa and not sb:
        up = max(a[0] + len(a[1]), b[0] + len(b[1]))
        return up, up
    spans = [x for x in (sa, sb) if x]
    return min(x[0] for x in spans), max(x[1] for x in spans)


def limit(a, b, s):
    lo, up = trimmed(a, b)
    while up - lo > MAX_BUCKETS:
        lo >>= 1
        up = (up + 1) >> 1
        s -= 1
    return s


def absv(b, i):
    p = i - b[0]
    return b[1][p] if 0 <= p < len(b[1]) else 0


def merge(a, b):
    if not b[1]:
        return a
    if not a[1]:
        return [b[0], list(b[1])]
    lo, up = trimmed(a, b)
    if lo == up:
        up = min(up, I32_MAX)
    lo = min(lo, I32_MAX)
    return [lo, [(absv(a, i) + absv(b, i)) % 2**64 for i in range(lo, up)]]


def widen(p, width):
    z = idx(width, p["scale"])
    for side in ("pos", "neg"):
        off, c = p[side]
        upp = off + len(c)
        cut = max(off, min(upp, z + 1))
        p["zero_count"] = (p["zero_count"] + sum(c[: cut - off])) % 2**64
        if cut <= I32_MAX:
            p[side] = [cut, c[cut - off:]]
        elif cut == upp:
            p[side] = [I32_MAX, []]
        else:
            keep = c[I32_MAX - off:]
            zeros = cut - I32_MAX
            p[side] = [I32_MAX, [0] * zeros + keep[zeros:]]
    p["zt"] = upper(z, p["scale"])


def before(a, b):
    if a != a:
        return b == b
    return b == b and a < b


def add(st, dp):
    if st["scale"] != dp["scale"]:
        hi, lo = (dp, st) if st["scale"] < dp["scale"] else (st, dp)
        for side in ("pos", "neg"):
            hi[side] = downscale(hi[side], hi["scale"], lo["scale"])
        hi["scale"] = lo["scale"]
    s = st["scale"]
    t = min(limit(st["pos"], dp["pos"], s), limit(st["neg"], dp["neg"], s))
    if t != s:
        for p in (st, dp):
            for side in ("pos", "neg"):
                p[side] = downscale(p[side], s, t)
            p["scale"] = t
    if not (st["zt"] == dp["zt"]):
        hi, lo = (dp, st) if before(st["zt"], dp["zt"]) else (st, dp)
        widen(lo, hi["zt"])
    st["pos"] = merge(st["pos"], dp["pos"])
    st["neg"] = merge(st["neg"], dp["neg"])
    st["count"] = (st["count"] + dp["count"]) % 2**64
    st["zero_count"] = (st["zero_count"] + dp["zero_count"]) % 2**64
    return st


def read_point(f):
    p = {"scale": int(next(f)), "zt": float.fromhex(next(f)), "zero_count": int(next(f)), "count": int(next(f))}
    for side in ("pos", "neg"):
        off, n = int(next(f)), int(next(f))
        p[side] = [off, [int(next(f)) for _ in range(n)]]
    return p


def write_point(p):
    out = [p["scale"], p["zt"].hex(), p["zero_count"], p["count"]]
    for side in ("pos", "neg"):
        out += [p[side][0], len(p[side][1])] + p[side][1]
    return " ".join(str(x) for x in out)


for line in sys.stdin:
    fields = iter(line.split())
    st = read_point(fields)
    dp = read_point(fields)
    print(write_point(add(st, dp)))
