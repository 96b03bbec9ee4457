#include "processor/deltatocumulativeprocessor/internal/data/expo/expo.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/misuse.h"

namespace quarnel::deltatocumulative::expo {

namespace {

constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();
constexpr int64_t kIdxLimit = int64_t{1} << 62;
// After 32 collapses any 32-bit offset is 0 or -1, and after 32 more every
// stored count lies in one of the buckets -1 and 0: a fixed point.
constexpr int64_t kMaxCollapses = 64;

// The absolute indices of the first and one past the last non-zero count of
// a set; empty (first == last) when it holds none.
struct Span {
  int64_t first = 0;
  int64_t last = 0;
  bool Empty() const { return first == last; }
};

Span NonZero(Buckets b) {
  const auto& c = *b.BucketCounts().GetOrig();
  size_t n = c.size();
  size_t i = 0;
  while (i < n && c[i] == 0) ++i;
  if (i == n) return {};
  size_t j = n;
  while (c[j - 1] == 0) --j;
  return {int64_t{b.Offset()} + static_cast<int64_t>(i), int64_t{b.Offset()} + static_cast<int64_t>(j)};
}

// [lo, up): the union of both sets' ranges with the buckets zero in both
// dropped at either end; lo == up == the larger upper bound when every count
// is zero.
std::pair<int64_t, int64_t> Trimmed(Buckets a, Buckets b) {
  Span sa = NonZero(a);
  Span sb = NonZero(b);
  if (sa.Empty() && sb.Empty()) {
    int64_t up = std::max(Absolute(a).Upper(), Absolute(b).Upper());
    return {up, up};
  }
  if (sa.Empty()) return {sb.first, sb.last};
  if (sb.Empty()) return {sa.first, sa.last};
  return {std::min(sa.first, sb.first), std::max(sa.last, sb.last)};
}

tdata::Arena* ArenaOf(Buckets b) { return &b.GetState()->GetArena(); }

}  // namespace

uint64_t Absolute::Abs(int64_t i) const {
  int64_t p = i - b_.Offset();
  auto counts = b_.BucketCounts();
  if (p < 0 || p >= counts.Len()) return 0;
  return counts.At(static_cast<int>(p));
}

void Absolute::Slice(int64_t from, int64_t to) const {
  if (from > to) Misuse(fmt::format("bad bounds: must be from<=to (got {}<={})", from, to));
  int64_t lower = Lower();
  int64_t upper = Upper();
  if (from < lower || to > upper) Misuse(fmt::format("{}:{} is out of bounds for {}:{}", from, to, lower, upper));
  b_.GetState()->AssertMutable();
  auto* c = b_.BucketCounts().GetOrig();
  c->Assign(c->data() + (from - lower), static_cast<size_t>(to - from), ArenaOf(b_));
  b_.SetOffset(static_cast<int32_t>(from));
}

void Merge(Buckets a, Buckets b) {
  auto bc = b.BucketCounts();
  if (bc.Len() == 0) return;
  auto ac = a.BucketCounts();
  if (ac.Len() == 0) {
    b.CopyTo(a);
    return;
  }
  auto [lo, up] = Trimmed(a, b);
  if (lo == up) up = std::min(up, kMaxOffset);
  lo = std::min(lo, kMaxOffset);
  Absolute aa(a), ab(b);
  a.GetState()->AssertMutable();
  tdata::ArenaVector<uint64_t> fresh;
  fresh.resize(static_cast<size_t>(up - lo), ArenaOf(a));
  for (int64_t k = 0; k < up - lo; ++k) fresh[static_cast<size_t>(k)] = aa.Abs(lo + k) + ab.Abs(lo + k);
  auto* orig = ac.GetOrig();
  orig->swap(fresh);
  fresh.Release(ArenaOf(a));
  a.SetOffset(static_cast<int32_t>(lo));
}

int64_t Scale::Idx(double v) const {
  if (std::isnan(v) || v <= 0) return -kIdxLimit;
  if (std::isinf(v)) return kIdxLimit;
  int x = 0;
  double f = std::frexp(v, &x);
  if (f == 0.5) {
    int64_t k = x - 1;
    if (s >= 0) {
      // k * 2^s - 1, saturated: |k| <= 1075, so shifts up to 50 stay exact.
      if (k == 0) return -1;
      if (s > 50) return k > 0 ? kIdxLimit : -kIdxLimit;
      return std::clamp(k * (int64_t{1} << s) - 1, -kIdxLimit, kIdxLimit);
    }
    int64_t shift = -int64_t{s};
    if (shift >= 63) return k - 1 < 0 ? -1 : 0;
    return (k - 1) >> shift;
  }
  double factor = std::ldexp(1.4426950408889634, s);
  double idx = std::floor(std::log(v) * factor);
  if (std::isnan(idx)) return -kIdxLimit;
  return static_cast<int64_t>(std::clamp(idx, static_cast<double>(-kIdxLimit), static_cast<double>(kIdxLimit)));
}

std::pair<double, double> Scale::Bounds(int64_t i) const {
  // ldexp saturates long before 4096, so the exponent is clamped first.
  double g = std::ldexp(0.6931471805599453, static_cast<int>(std::clamp<int64_t>(-int64_t{s}, -4096, 4096)));
  auto d = static_cast<double>(i);
  return {std::exp(d * g), std::exp((d + 1) * g)};
}

void Collapse(Buckets b) {
  auto* c = b.BucketCounts().GetOrig();
  int64_t n = static_cast<int64_t>(c->size());
  int64_t o = b.Offset();
  int64_t size = n / 2 + ((n % 2 != 0 || o % 2 != 0) ? 1 : 0);
  int64_t shift = 0;
  if (o % 2 != 0) {
    o -= 1;
    shift = -1;
  }
  b.SetOffset(static_cast<int32_t>(o / 2));
  if (n == 0) return;
  for (int64_t i = 0; i < size; ++i) {
    int64_t k = 2 * i + shift;
    if (i == 0 && k == -1) continue;  // its left partner lies before the stored range
    uint64_t v = (*c)[static_cast<size_t>(k)];
    if (k + 1 < n) v += (*c)[static_cast<size_t>(k + 1)];
    (*c)[static_cast<size_t>(i)] = v;
  }
  for (int64_t i = size; i < n; ++i) (*c)[static_cast<size_t>(i)] = 0;
}

void Downscale(Buckets b, int64_t from, int64_t to) {
  if (from == to) return;
  if (from < to) Misuse(fmt::format("cannot upscale without introducing error ({} -> {})", from, to));
  int64_t steps = std::min(from - to, kMaxCollapses);
  for (int64_t i = 0; i < steps; ++i) Collapse(b);
}

int64_t Limit(int64_t maximum, int64_t scale, Buckets a, Buckets b) {
  auto [lo, up] = Trimmed(a, b);
  while (up - lo > maximum) {
    lo >>= 1;
    up = (up + 1) >> 1;
    --scale;
  }
  return scale;
}

void WidenZero(DataPoint dp, double width) {
  double t = dp.ZeroThreshold();
  if (width == t) return;
  if (width < t) Misuse(fmt::format("min must be larger than current threshold ({:f})", t));
  dp.GetState()->AssertMutable();
  Scale sc{dp.Scale()};
  int64_t z = sc.Idx(width);
  uint64_t zero = dp.ZeroCount();
  for (Buckets b : {dp.Positive(), dp.Negative()}) {
    auto* c = b.BucketCounts().GetOrig();
    int64_t lower = b.Offset();
    int64_t n = static_cast<int64_t>(c->size());
    int64_t upper = lower + n;
    // Only the stored counts up to z are summed.
    int64_t cut = std::clamp(z + 1, lower, upper);
    for (int64_t p = 0; p < cut - lower; ++p) zero += (*c)[static_cast<size_t>(p)];
    if (cut <= kMaxOffset) {
      Absolute(b).Slice(cut, upper);
    } else if (cut == upper) {
      Absolute(b).Slice(kMaxOffset, kMaxOffset);
    } else {
      // The cut lies above the largest offset: zeros stand in up to it.
      for (int64_t p = 0; p < cut - lower; ++p) (*c)[static_cast<size_t>(p)] = 0;
      Absolute(b).Slice(kMaxOffset, upper);
    }
  }
  dp.SetZeroCount(zero);
  dp.SetZeroThreshold(sc.Bounds(z).second);
}

}  // namespace quarnel::deltatocumulative::expo
