#!/usr/bin/env python3
"""Expected results of the exponential-to-explicit conversion and of the
bucket mappings, in exact rational arithmetic (fractions.Fraction).

Writes the two tables that conversion_test.cc includes:
  python3 expohisto/gen_conversion_cases.py conversion > expohisto/conversion_cases.inc
  python3 expohisto/gen_conversion_cases.py mapping > expohisto/mapping_cases.inc

Bucket boundaries: at scales up to 0 they are powers of two, exact. Above 0
they are irrational; the boundary the code computes, exp(i * ln2 * 2^-s) in
double precision, is taken as an exact rational, and every later step
(interval widths, overlap fractions, rounding) is done exactly. A case whose
double-precision fractions would round to another result than the exact
ones is left out, so that the table states what exact arithmetic gives.
"""
import math
import random
from decimal import Decimal, getcontext
from fractions import Fraction as F

getcontext().prec = 60
TWO64 = 1 << 64
MAX_DOUBLE = F(1.7976931348623157e308)


def boundary(s, i):
    """The lower boundary of bucket i at scale s (exact rational)."""
    if s <= 0:
        shift = -s
        if i > (1023 >> shift):
            return None
        return F(2) ** (i * (1 << shift))
    max_index = (1024 << s) - 1
    if i > max_index:
        return None
    inv = math.ldexp(math.log(2), -s)
    if i == max_index:
        return F(2 * math.exp((i - (1 << s)) * inv))
    return F(math.exp(i * inv))


def rounded_prefix(count, r, frac):
    if frac <= 0:
        return 0
    if frac >= 1:
        return count
    q = frac * TWO64
    q = TWO64 - 1 if q >= TWO64 else math.floor(q)
    prod = count * q
    hi, lo = prod >> 64, prod & (TWO64 - 1)
    if lo + r >= TWO64 and hi != TWO64 - 1:
        hi += 1
    return min(hi, count)


class Dist:
    def __init__(self, bounds, mode, draws, as_double):
        self.b = bounds
        self.mode = mode
        self.draws = list(draws)
        self.dbl = as_double  # fractions in double precision (the code's way)
        self.out = [0] * (len(bounds) + 1)
        self.cursor = 0

    def edge(self):
        return self.b[self.cursor] if self.cursor < len(self.b) else None

    def point(self, count, x):
        while self.cursor < len(self.b) and x > self.b[self.cursor]:
            self.cursor += 1
        self.out[self.cursor] += count

    def distribute(self, count, lo, hi):
        assert lo <= hi
        if lo == hi:
            return self.point(count, lo)
        if self.mode == "upper":
            return self.point(count, hi)
        if self.mode == "midpoint":
            mid = F(float(lo) * 0.5 + 0.5 * float(hi)) if self.dbl else lo / 2 + hi / 2
            return self.point(count, mid)
        while self.cursor < len(self.b) and lo >= self.b[self.cursor]:
            self.cursor += 1
        e = self.edge()
        if e is None or hi <= e:
            self.out[self.cursor] += count
            return
        r = TWO64 - 1 if self.mode == "uniform" else self.draws.pop(0)
        given, frac, a = 0, (0.0 if self.dbl else F(0)), lo
        width = hi - lo
        while True:
            l = hi if e is None else min(hi, e)
            if l != hi:
                if self.dbl:
                    frac += (float(l) - float(a)) / float(width)
                    m = max(given, rounded_prefix(count, r, F(frac)))
                else:
                    frac += (l - a) / width
                    m = max(given, rounded_prefix(count, r, frac))
            else:
                m = count
            self.out[self.cursor] += m - given
            if l == hi:
                return
            self.cursor += 1
            e = self.edge()
            given, a = m, l


def to_explicit(case, as_double):
    s = case["scale"]
    bounds = [F(b) for b in case["bounds"]]
    d = Dist(bounds, case["mode"], case.get("draws", []), as_double)
    z, t = case.get("zero", 0), F(case.get("threshold", 0.0))
    if z:
        d.distribute(z, -t, t)
    off, counts = case.get("neg", (0, []))
    d.cursor = 0
    n = len(counts)
    for j in reversed(range(n)):
        if counts[j]:
            outer = boundary(s, off + j + 1)
            outer = MAX_DOUBLE if outer is None or outer > MAX_DOUBLE else outer
            d.distribute(counts[j], -outer, -boundary(s, off + j))
    off, counts = case.get("pos", (0, []))
    d.cursor = 0
    n = len(counts)
    for j in range(n):
        if counts[j]:
            upper = boundary(s, off + j + 1)
            if upper is None or upper > MAX_DOUBLE:
                upper = MAX_DOUBLE
            d.distribute(counts[j], boundary(s, off + j), upper)
    case["used"] = len(case.get("draws", [])) - len(d.draws)
    return d.out


def cases():
    out = []
    # The worked examples: one bucket (8, 16] against bounds 0 and 10.
    for count in (4, 3):
        for mode in ("upper", "midpoint", "uniform"):
            out.append(dict(scale=0, pos=(3, [count]), bounds=[0.0, 10.0], mode=mode))
        # Count 3 of which a quarter lies at or below 10: 0.75 rounds up
        # when the draw carries (r >= 2^62), down otherwise.
        for r in (0, (1 << 62) - 1, 1 << 62, TWO64 - 1):
            out.append(dict(scale=0, pos=(3, [count]), bounds=[0.0, 10.0], mode="random", draws=[r]))
    # The zero bucket at threshold 0 lands where 0 is.
    out.append(dict(scale=0, zero=5, bounds=[-1.0, 0.0, 1.0], mode="uniform"))
    out.append(dict(scale=0, zero=5, threshold=2.0, bounds=[-1.0, 0.0, 1.0], mode="uniform"))
    # Every scale: buckets of both signs and a zero bucket against bounds
    # drawn inside their range, in every mode.
    rng = random.Random(20261228)
    for s in range(-10, 21):
        for trial in range(2):
            if s <= 0:
                shift = -s
                lo_ok, hi_ok = (-1022 >> shift) - (1 if shift < 2 else 0), 1023 >> shift
                span = max(1, min(6, hi_ok - max(lo_ok, -4) + 1))
                poff = rng.randint(max(lo_ok, -4), hi_ok - span + 1)
                noff = rng.randint(max(lo_ok, -4), hi_ok - min(span, 3) + 1)
                pos = [rng.randint(0, 9) for _ in range(span)]
                neg = [rng.randint(0, 9) for _ in range(min(span, 3))]
            else:
                lo_idx = -(3 << s) // 4
                poff = rng.randint(lo_idx, lo_idx + 8)
                noff = rng.randint(lo_idx, lo_idx + 8)
                pos = [rng.randint(0, 9) for _ in range(6)]
                neg = [rng.randint(0, 9) for _ in range(3)]
            pb = [boundary(s, poff + j) for j in range(len(pos) + 1)]
            pb = [MAX_DOUBLE if b is None or b > MAX_DOUBLE else b for b in pb]
            nb = [boundary(s, noff + j) for j in range(len(neg) + 1)]
            nb = [MAX_DOUBLE if b is None or b > MAX_DOUBLE else b for b in nb]
            cands = set()
            for j in range(len(pb) - 1):
                if rng.random() < 0.7:
                    w = rng.choice([F(1, 4), F(1, 2), F(3, 4), F(rng.randint(1, 99), 100)])
                    cands.add(float(pb[j] + (pb[j + 1] - pb[j]) * w))
            for j in range(len(nb) - 1):
                if rng.random() < 0.5:
                    cands.add(-float(nb[j] + (nb[j + 1] - nb[j]) * F(1, 3)))
            # Bounds on bucket edges.
            cands.add(float(pb[1]))
            cands.add(0.0)
            bounds = sorted(c for c in cands if math.isfinite(c))
            zero = rng.randint(0, 3)
            thr = float(min(pb[0], nb[0]) / 2)
            for mode in ("upper", "midpoint", "uniform", "random"):
                c = dict(scale=s, pos=(poff, pos), neg=(noff, neg), zero=zero, threshold=thr, bounds=bounds,
                         mode=mode)
                if mode == "random":
                    c["draws"] = [rng.getrandbits(64) for _ in range(40)]
                out.append(c)
    return out


def cpp_double(v):
    return float(v).hex()


def exact_boundary(s, i):
    """2^(i * 2^-s) rounded to the nearest double, from 60 decimal digits."""
    if s <= 0:
        return float(F(2) ** (i << -s))
    return float(Decimal(2) ** (Decimal(i) / Decimal(1 << s)))


def mapping_main():
    print("// Generated by expohisto/gen_conversion_cases.py; do not edit.")
    print("// {scale, value, its bucket index} and {scale, index, exact lower boundary or 0 for an error}")
    print("#ifdef QUARNEL_EXPOHISTO_INDEX_CASES")
    for s in range(-10, 21):
        rows = []
        for e in (-1022, -1, 0, 1, 3, 100, 1023):
            # Powers of two are the upper edges of their buckets.
            idx = ((e << s) - 1) if s > 0 else ((e - 1) >> -s)
            if s > 0 and e == -1022:
                idx = (-1022 << s) - 1
            if s <= 0 and e == -1022:
                idx = (-1022 >> -s) - (1 if -s < 2 else 0)
            rows.append((float(F(2) ** e), idx))
        # Just above 1: the first bucket above the edge.
        rows.append((1.0 + 2.0 ** -52, 0))
        # Geometric middles of buckets, far from their edges.
        for k in (-5, 0, 7, (3 << max(s, 0)) + 1):
            if s > 0:
                v = float(Decimal(2) ** ((Decimal(k) + Decimal("0.5")) / Decimal(1 << s)))
            else:
                v = float(F(3, 2) * F(2) ** (k << -s)) if (k << -s) < 1023 else None
            if v is not None and math.isfinite(v) and v >= 2.0 ** -1022:
                rows.append((v, k))
        for v, idx in rows:
            print("{%d, %s, %d}," % (s, v.hex(), idx))
    print("#else")
    for s in range(-10, 21):
        if s <= 0:
            lo, hi = (-1022 >> -s) - (1 if -s < 2 else 0), 1023 >> -s
        else:
            lo, hi = (-1022 << s) - 1, (1024 << s) - 1
        for i in sorted({lo - 1, lo, lo + 1, -1, 0, 1, hi - 1, hi, hi + 1}):
            if i < lo or i > hi:
                print("{%d, %d, 0.0, true}," % (s, i))
                continue
            if s > 0 and i == hi:
                # The last boundary: 2^(1024 - 2^-s), just below the largest double.
                b = float(Decimal(2) ** (Decimal(1024) - Decimal(1) / Decimal(1 << s)))
            elif s > 0 and i == lo + 1:
                b = float(F(2) ** -1022)
            elif s > 0 and i == lo:
                b = float(Decimal(2) ** (Decimal(-1022) - Decimal(1) / Decimal(1 << s)))
            else:
                b = exact_boundary(s, i)
            print("{%d, %d, %s, false}," % (s, i, b.hex()))
    print("#endif")


def main():
    print("// Generated by expohisto/gen_conversion_cases.py (exact rational arithmetic); do not edit.")
    print("// {scale, zero count, zero threshold, positive offset, positive counts, negative offset,")
    print("//  negative counts, bounds, mode, random draws, expected counts}")
    kept = dropped = 0
    for c in cases():
        exact = to_explicit(c, False)
        c["draws"] = c.get("draws", [])[:c["used"]]
        if to_explicit(dict(c), True) != exact:
            dropped += 1
            continue
        kept += 1
        poff, pos = c.get("pos", (0, []))
        noff, neg = c.get("neg", (0, []))
        lst = lambda xs: "{" + ", ".join(str(x) + "u" for x in xs) + "}"
        print("{%d, %du, %s, %d, %s, %d, %s, {%s}, \"%s\", %s, %s}," % (
            c["scale"], c.get("zero", 0), cpp_double(c.get("threshold", 0.0)), poff, lst(pos), noff, lst(neg),
            ", ".join(cpp_double(b) for b in c["bounds"]), c["mode"], lst(c.get("draws", [])), lst(exact)))
    print("// %d cases; %d left out where double rounding departs from exact arithmetic." % (kept, dropped))


if __name__ == "__main__":
    import sys
    mapping_main() if sys.argv[1:] == ["mapping"] else main()
