// ToExplicit on arbitrary points: the input gives the scale, offsets,
// counts, zero bucket, bounds and mode. A conversion either fails or keeps
// every count: the explicit counts add up to the point's count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "expohisto/conversion.h"

using namespace quarnel::expohisto;

namespace {

// Hands out the fuzz input front to back as raw values. The order of the Take calls fixes what
// each input byte means, so moving one call changes the meaning of every saved input.
class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  template <class T>
  T Take() {
    // Short input is no error: with 3 bytes left, a uint64_t takes those 3, its other bytes stay
    // zero, and later calls return zero.
    T v{};
    const size_t k = std::min(sizeof(T), n_);
    std::memcpy(&v, d_, k);
    d_ += k;
    n_ -= k;
    return v;
  }
  bool Empty() const { return n_ == 0; }

 private:
  const uint8_t* d_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  static const char* kModes[] = {"upper", "midpoint", "uniform", "random", "bogus"};
  const uint8_t head = r.Take<uint8_t>();
  const char* mode = kModes[head % 5];
  const bool small_counts = (head & 0x80) != 0;
  ExpPoint p;
  // The cast keeps the sign: byte 200 reads as -56 and gives scale -8, so scales run from -23 to
  // 23.
  p.scale = static_cast<int8_t>(r.Take<uint8_t>()) % 24;
  p.positive.offset = r.Take<int32_t>() % 4096;
  p.negative.offset = r.Take<int32_t>() % 4096;
  p.zero_count = r.Take<uint8_t>();
  p.zero_threshold = r.Take<uint8_t>() / 16.0;
  std::vector<uint64_t> pos(r.Take<uint8_t>() % 24), neg(r.Take<uint8_t>() % 24);
  std::vector<double> bounds(r.Take<uint8_t>() % 12);
  // Full 64-bit counts may wrap the total; sum below wraps modulo 2^64 in the same way, so the
  // comparison still holds.
  for (uint64_t& c : pos) c = small_counts ? r.Take<uint8_t>() : r.Take<uint64_t>();
  for (uint64_t& c : neg) c = small_counts ? r.Take<uint8_t>() : r.Take<uint64_t>();
  for (double& b : bounds) b = r.Take<double>();
  p.positive.counts = pos;
  p.negative.counts = neg;
  uint64_t total = p.zero_count;
  for (uint64_t c : pos) total += c;
  for (uint64_t c : neg) total += c;
  p.count = total;
  uint64_t draw = r.Take<uint64_t>();
  // The generator is seeded from the input, so a failing input replays with the same draws.
  quarnel::Result<std::vector<uint64_t>> got = ToExplicit(p, bounds, mode,
                                                          [&draw] { return draw = draw * 6364136223846793005u + 1; });
  if (!got.ok()) return 0;
  if (got->size() != bounds.size() + 1) std::abort();
  uint64_t sum = 0;
  for (uint64_t c : *got) sum += c;
  if (sum != total) std::abort();
  return 0;
}
