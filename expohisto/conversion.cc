/*
 * Converts an exponential histogram point into counts for explicit bucket bounds. ToExplicit
 * validates its input, then feeds the zero bucket, the negative buckets and the positive buckets
 * to one Distributor, which adds to a single output vector. Within each group the intervals must
 * arrive in rising order, because the Distributor's cursor moves only forward until Reset.
 * RoundedPrefix turns the covered fraction of an interval into a whole count.
 */
#include "expohisto/conversion.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "expohisto/mapping.h"

namespace quarnel::expohisto {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr double kMaxDouble = std::numeric_limits<double>::max();

enum class Mode { kUpper, kMidpoint, kUniform, kRandom };

bool ModeByName(std::string_view name, Mode* out) {
  if (name == "upper") *out = Mode::kUpper;
  else if (name == "midpoint") *out = Mode::kMidpoint;
  else if (name == "uniform") *out = Mode::kUniform;
  else if (name == "random") *out = Mode::kRandom;
  else return false;
  return true;
}

// Each thread seeds its own generator on first use, so calls from several threads need no lock.
uint64_t ThreadRandom() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen();
}

Error ValidateBounds(std::span<const double> bounds) {
  if (bounds.empty()) return Error::New("explicit bounds cannot be empty");
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i])) return Errorf("explicit bound {} is NaN", i);
    if (i > 0 && !(bounds[i] > bounds[i - 1])) {
      return Errorf("explicit bounds are not strictly increasing at index {}: {} <= {}", i, FormatShortest(bounds[i]),
                    FormatShortest(bounds[i - 1]));
    }
  }
  return {};
}

// The walk over the explicit buckets for the intervals of one sign (and the
// zero bucket), which arrive in rising order.
class Distributor {
 public:
  // Keeps a reference to random and the out pointer, so both must outlive the object. The vector
  // needs bounds.size() + 1 entries, as the cursor may end one past the last bound.
  Distributor(std::span<const double> bounds, Mode mode, const Random64& random, std::vector<uint64_t>* out)
      : bounds_(bounds), mode_(mode), random_(random), out_(out) {}

  void Reset() { cursor_ = 0; }

  Error Distribute(uint64_t count, double lo, double hi) {
    if (lo > hi) return Errorf("invalid bucket interval ({}, {}]", FormatShortest(lo), FormatShortest(hi));
    // A zero threshold of 0 arrives as (-0, 0], which compares equal and is placed as a point in
    // every mode; Weighted would reject its zero width.
    if (lo == hi) return Point(count, lo);
    switch (mode_) {
      case Mode::kUpper: return Point(count, hi);
      case Mode::kMidpoint: return Point(count, lo * 0.5 + 0.5 * hi);
      default: return Weighted(count, lo, hi);
    }
  }

 private:
  double EdgeAt(size_t c) const { return c < bounds_.size() ? bounds_[c] : std::numeric_limits<double>::infinity(); }

  Error Add(size_t pos, uint64_t n) {
    uint64_t& c = (*out_)[pos];
    if (c > kMaxU64 - n) return Errorf("explicit histogram bucket {} count overflow", pos);
    c += n;
    return {};
  }

  // A value equal to a bound belongs to that bound's bucket: with bounds {1, 2}, x = 2 stops at
  // index 1 and x = 2.5 goes on to index 2.
  Error Point(uint64_t count, double x) {
    while (cursor_ < bounds_.size() && x > bounds_[cursor_]) ++cursor_;
    return Add(cursor_, count);
  }

  // Splits count by width over the explicit buckets that (lo, hi] crosses. Each step rounds the
  // running total m and adds m - given, and the last step sets m to count, so the parts sum
  // exactly. In uniform mode, 5 over (2, 4] with the bound 3 gives 3 below and 2 above.
  Error Weighted(uint64_t count, double lo, double hi) {
    const double width = hi - lo;
    if (!(width > 0) || std::isinf(width)) {
      return Errorf("cannot distribute bucket interval ({}, {}]", FormatShortest(lo), FormatShortest(hi));
    }
    while (cursor_ < bounds_.size() && lo >= bounds_[cursor_]) ++cursor_;
    double e = EdgeAt(cursor_);
    if (hi <= e) return Add(cursor_, count);
    // One r serves every cut of the interval: kMaxU64 rounds each fractional prefix up, while a
    // random r does so with a chance near its fractional part.
    const uint64_t r = mode_ == Mode::kRandom ? (random_ ? random_() : ThreadRandom()) : kMaxU64;
    uint64_t given = 0;
    double fraction = 0;
    double a = lo;
    while (true) {
      const double l = std::min(hi, e);
      uint64_t m = count;
      if (l != hi) {
        fraction += (l - a) / width;
        m = std::max(given, RoundedPrefix(count, r, fraction));
      }
      if (Error err = Add(cursor_, m - given)) return err;
      if (l == hi) return {};
      ++cursor_;
      e = EdgeAt(cursor_);
      given = m;
      a = l;
    }
  }

  std::span<const double> bounds_;
  Mode mode_;
  const Random64& random_;
  std::vector<uint64_t>* out_;
  size_t cursor_ = 0;
};

Result<double> BucketBoundary(const Mapping& m, int64_t index, bool overflow_to_max) {
  if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max()) {
    return Errorf("bucket boundary index {}: {}", index, Error::New(index < 0 ? "underflow" : "overflow"));
  }
  Result<double> b = m.LowerBoundary(static_cast<int32_t>(index));
  if (b.ok()) return b;
  // The match relies on the mapping's error text being exactly "overflow".
  if (overflow_to_max && b.error().Message() == "overflow") return kMaxDouble;
  return Errorf("bucket boundary index {}: {}", index, b.error());
}

// Negative buckets are walked from the highest index down with their edges negated, so the
// intervals rise toward zero: offset 3 with two counts uses edges 5, 4 and 3. Only the outermost
// edge may be capped at kMaxDouble. Reset is needed because the zero bucket, handled first, may
// have moved the cursor past negative bounds.
Error DistributeBuckets(Distributor& d, const Mapping& m, const ExpBuckets& b, bool negative) {
  d.Reset();
  const size_t n = b.counts.size();
  if (n == 0) return {};
  const int64_t off = b.offset;
  if (!negative) {
    Result<double> lower = BucketBoundary(m, off, false);
    if (!lower.ok()) return lower.error();
    for (size_t j = 0; j < n; ++j) {
      Result<double> upper = BucketBoundary(m, off + static_cast<int64_t>(j) + 1, j == n - 1);
      if (!upper.ok()) return upper.error();
      if (b.counts[j] > 0) {
        if (Error err = d.Distribute(b.counts[j], *lower, *upper)) return err;
      }
      lower = *upper;
    }
    return {};
  }
  Result<double> outer = BucketBoundary(m, off + static_cast<int64_t>(n), true);
  if (!outer.ok()) return outer.error();
  for (size_t j = n; j-- > 0;) {
    Result<double> inner = BucketBoundary(m, off + static_cast<int64_t>(j), false);
    if (!inner.ok()) return inner.error();
    if (b.counts[j] > 0) {
      if (Error err = d.Distribute(b.counts[j], -*outer, -*inner)) return err;
    }
    outer = *inner;
  }
  return {};
}

Error AddCounts(uint64_t* total, std::span<const uint64_t> counts) {
  for (uint64_t c : counts) {
    if (*total > kMaxU64 - c) return Error::New("source histogram bucket count overflow");
    *total += c;
  }
  return {};
}

}  // namespace

// Computes count * fraction in 64-bit fixed point, with r deciding the carry. For count 10 and
// fraction 0.25 the product is 2.5, so hi is 2 and lo is 2^63: kMaxU64 carries to 3, and a random
// r carries when it is at least 2^63.
uint64_t RoundedPrefix(uint64_t count, uint64_t r, double fraction) {
  if (!(fraction > 0)) return 0;
  if (fraction >= 1) return count;
  const double scaled = fraction * 0x1p64;
  const uint64_t q = scaled >= 0x1p64 ? kMaxU64 : static_cast<uint64_t>(scaled);
  const unsigned __int128 prod = static_cast<unsigned __int128>(count) * q;
  uint64_t hi = static_cast<uint64_t>(prod >> 64);
  const uint64_t lo = static_cast<uint64_t>(prod);
  if (lo + r < lo && hi != kMaxU64) ++hi;
  return std::min(hi, count);
}

Result<std::vector<uint64_t>> ToExplicit(const ExpPoint& p, std::span<const double> bounds, std::string_view mode,
                                         const Random64& random) {
  if (Error err = ValidateBounds(bounds)) return err;
  Mode m;
  if (!ModeByName(mode, &m)) return Errorf("invalid distribution {}", Quote(mode));
  if (!std::isfinite(p.zero_threshold) || p.zero_threshold < 0) {
    return Errorf("invalid zero threshold: {}", FormatShortest(p.zero_threshold));
  }
  Result<const Mapping*> mapping = MappingForScale(p.scale);
  if (!mapping.ok()) return Errorf("invalid exponential histogram scale {}: {}", p.scale, mapping.error());
  uint64_t total = p.zero_count;
  if (Error err = AddCounts(&total, p.negative.counts)) return err;
  if (Error err = AddCounts(&total, p.positive.counts)) return err;
  if (total != p.count) return Errorf("source histogram count {} does not match bucket count {}", p.count, total);

  std::vector<uint64_t> out(bounds.size() + 1, 0);
  Distributor d(bounds, m, random, &out);
  if (p.zero_count > 0) {
    if (Error err = d.Distribute(p.zero_count, -p.zero_threshold, p.zero_threshold)) return err;
  }
  if (Error err = DistributeBuckets(d, **mapping, p.negative, true)) return Errorf("negative buckets: {}", err);
  if (Error err = DistributeBuckets(d, **mapping, p.positive, false)) return Errorf("positive buckets: {}", err);
  return out;
}

// The scientific form supplies the exponent that picks the layout. Exponents -4 to 5 print as
// fixed, so 123456 stays as it is, while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
std::string FormatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = s.find('e');
  const int exp = std::stoi(std::string(s.substr(epos + 1)));
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, epos));
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace quarnel::expohisto
