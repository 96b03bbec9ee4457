/*
 * Turns a positive double into its bucket index and an index back into the bucket's lower
 * boundary. Scales up to 0 shift the binary exponent, while higher scales go through logarithms.
 * MappingForScale picks between the two by the sign of the scale. Buckets include their upper end,
 * so an exact power of two belongs to the bucket below it, and both classes treat it separately.
 * Mappings live in function statics, so the pointers handed out stay valid until static
 * destruction.
 */
#include "expohisto/mapping.h"

#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>

namespace quarnel::expohisto {
namespace {

constexpr int32_t kMinNormalExponent = -1022;
constexpr int32_t kMaxNormalExponent = 1023;
constexpr uint64_t kSignificandMask = (uint64_t{1} << 52) - 1;
const double kMinNormal = std::ldexp(1.0, kMinNormalExponent);

// The unbiased binary exponent of a normal double, and whether the value is
// an exact power of two.
int32_t UnbiasedExponent(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return static_cast<int32_t>((bits >> 52) & 0x7ff) - 1023;
}
bool IsPowerOfTwo(double v) { return (std::bit_cast<uint64_t>(v) & kSignificandMask) == 0; }

Error Underflow() { return Error::New("underflow"); }
Error Overflow() { return Error::New("overflow"); }

class ExponentMappingImpl final : public Mapping {
 public:
  explicit ExponentMappingImpl(uint8_t shift) : shift_(shift) {}

  // 2^-1022 is itself an upper end and counts as exponent -1023. For shift 0 and 1 that falls one
  // bucket below -1022 >> shift; from shift 2 on both give the same index, as -256 for shift 2.
  int32_t MinIndex() const { return (kMinNormalExponent >> shift_) - (shift_ < 2 ? 1 : 0); }
  int32_t MaxIndex() const { return kMaxNormalExponent >> shift_; }

  int32_t MapToIndex(double v) const override {
    if (v < kMinNormal) return MinIndex();
    int32_t e = UnbiasedExponent(v);
    // At shift 0 the value 8 has exponent 3, lowered to 2: bucket (4, 8].
    if (IsPowerOfTwo(v)) --e;
    return e >> shift_;  // arithmetic shift: rounds toward minus infinity
  }
  Result<double> LowerBoundary(int32_t index) const override {
    if (index < MinIndex()) return Underflow();
    if (index > MaxIndex()) return Overflow();
    return std::ldexp(1.0, index * (int32_t{1} << shift_));
  }
  int32_t Scale() const override { return -static_cast<int32_t>(shift_); }

 private:
  uint8_t shift_;
};

class LogarithmMapping final : public Mapping {
 public:
  explicit LogarithmMapping(int32_t scale)
      : scale_(scale),
        scale_factor_(std::ldexp(1.0 / std::log(2.0), scale)),
        inverse_factor_(std::ldexp(std::log(2.0), -scale)) {}

  int32_t MinIndex() const { return kMinNormalExponent * (int32_t{1} << scale_); }
  // The top bucket ends at 2^1024: index 8191 at scale 3. At scale 20 it is 2^30 - 1, still within
  // int32_t.
  int32_t MaxIndex() const { return (kMaxNormalExponent + 1) * (int32_t{1} << scale_) - 1; }

  int32_t MapToIndex(double v) const override {
    if (v <= kMinNormal) return MinIndex() - 1;
    // Computed exactly, since the rounded logarithm could land on either side of the whole number.
    // 8 at scale 3 gives 3 * 8 - 1 = 23.
    if (IsPowerOfTwo(v)) return UnbiasedExponent(v) * (int32_t{1} << scale_) - 1;
    const double i = std::floor(std::log(v) * scale_factor_);
    if (i >= MaxIndex()) return MaxIndex();
    return static_cast<int32_t>(i);
  }
  Result<double> LowerBoundary(int32_t index) const override {
    const int32_t per_octave = int32_t{1} << scale_;
    if (index >= MaxIndex()) {
      if (index > MaxIndex()) return Overflow();
      // exp(index * inverse) would round past the largest double.
      return 2 * std::exp((index - per_octave) * inverse_factor_);
    }
    if (index <= MinIndex()) {
      if (index == MinIndex()) return kMinNormal;
      // Evaluates exp one octave higher, among normal doubles, and halves the result.
      if (index == MinIndex() - 1) return std::exp((index + per_octave) * inverse_factor_) / 2;
      return Underflow();
    }
    return std::exp(index * inverse_factor_);
  }
  int32_t Scale() const override { return scale_; }

 private:
  int32_t scale_;
  double scale_factor_;
  double inverse_factor_;
};

}  // namespace

const Mapping& ExponentMapping(int32_t scale) {
  static const auto kMappings = [] {
    std::array<ExponentMappingImpl, 11> m = {ExponentMappingImpl(0), ExponentMappingImpl(1), ExponentMappingImpl(2),
                                             ExponentMappingImpl(3), ExponentMappingImpl(4), ExponentMappingImpl(5),
                                             ExponentMappingImpl(6), ExponentMappingImpl(7), ExponentMappingImpl(8),
                                             ExponentMappingImpl(9), ExponentMappingImpl(10)};
    return m;
  }();
  // Scale -2 reads element 2; a scale outside -10 to 0 would index past the array.
  return kMappings[static_cast<size_t>(-scale)];
}

Result<const Mapping*> NewMapping(int32_t scale) {
  if (scale < 1 || scale > kMaxScale) return Error::New("scale out of bounds");
  static std::mutex mu;
  static std::array<std::unique_ptr<LogarithmMapping>, kMaxScale + 1> cache;
  // Held across the check and the creation, so concurrent first calls get the same object.
  std::lock_guard lock(mu);
  std::unique_ptr<LogarithmMapping>& m = cache[static_cast<size_t>(scale)];
  if (!m) m = std::make_unique<LogarithmMapping>(scale);
  return m.get();
}

Result<const Mapping*> MappingForScale(int32_t scale) {
  if (scale > 0) return NewMapping(scale);
  if (scale < kMinScale) return Error::New("scale too low");
  return &ExponentMapping(scale);
}

}  // namespace quarnel::expohisto
