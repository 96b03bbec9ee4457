// Adds one exponential histogram point into another, both read from the
// input (any scale, offset and zero threshold, NaN included), and checks
// what must hold whatever the input: no abort, no count lost, and each
// bucket set of the result within the bucket limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "processor/deltatocumulativeprocessor/internal/data/add.h"

namespace {

using quarnel::deltatocumulative::data::Adder;
using quarnel::deltatocumulative::data::kMaxBuckets;
using quarnel::tmetric::ExponentialHistogramDataPoint;

struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T Get() {
    T v{};
    size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

int32_t Offset(Reader& r) {
  // Mostly near the ends of the 32-bit range or near zero.
  auto sel = r.Get<uint8_t>();
  auto v = r.Get<int32_t>();
  switch (sel % 4) {
    case 0: return INT32_MIN + static_cast<int32_t>(static_cast<uint32_t>(v) % 512);
    case 1: return INT32_MAX - static_cast<int32_t>(static_cast<uint32_t>(v) % 512);
    case 2: return v % 1024;
    default: return v;
  }
}

void Fill(Reader& r, const ExponentialHistogramDataPoint& p) {
  p.SetScale(static_cast<int32_t>(r.Get<int8_t>()) * (r.Get<uint8_t>() % 2 == 0 ? 1 : 1 << 24));
  double zt = 0;
  switch (r.Get<uint8_t>() % 4) {
    case 0: zt = 0; break;
    case 1: zt = __builtin_nan(""); break;
    default: zt = r.Get<double>();
  }
  p.SetZeroThreshold(zt);
  p.SetZeroCount(r.Get<uint16_t>());
  for (auto b : {p.Positive(), p.Negative()}) {
    b.SetOffset(Offset(r));
    size_t len = r.Get<uint8_t>();
    std::vector<uint64_t> counts;
    for (size_t i = 0; i < len && r.n > 0; ++i) counts.push_back(r.Get<uint8_t>() % 4);
    b.BucketCounts().FromRaw(counts);
  }
}

uint64_t Total(const ExponentialHistogramDataPoint& p) {
  uint64_t t = p.ZeroCount();
  for (auto b : {p.Positive(), p.Negative()})
    for (uint64_t c : b.BucketCounts().AsRaw()) t += c;
  return t;
}

int64_t Span(const quarnel::tmetric::ExponentialHistogramDataPointBuckets& b) {
  auto c = b.BucketCounts().AsRaw();
  size_t i = 0, j = c.size();
  while (i < j && c[i] == 0) ++i;
  while (j > i && c[j - 1] == 0) --j;
  return static_cast<int64_t>(j - i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  auto state = quarnel::tmetric::NewExponentialHistogramDataPoint();
  auto dp = quarnel::tmetric::NewExponentialHistogramDataPoint();
  Fill(r, *state);
  Fill(r, *dp);
  uint64_t want = Total(*state) + Total(*dp);
  Adder add;
  if (add.Exponential(*state, *dp)) __builtin_trap();
  if (Total(*state) != want) __builtin_trap();
  if (Span(state->Positive()) > kMaxBuckets || Span(state->Negative()) > kMaxBuckets) __builtin_trap();
  return 0;
}
