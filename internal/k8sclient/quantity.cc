/*
 * Turns quantity text into whole units, thousandths and a double. ParseQuantity reads the number
 * as an integer mantissa plus a count of fraction digits, turns the suffix into a power of ten or
 * of two, and passes these to Scale, which works in 128-bit integers so that the two integer
 * results carry no floating point error. Scale sees magnitudes only; signed_scale applies the sign
 * afterwards.
 */
#include "internal/k8sclient/quantity.h"

#include <cmath>
#include <limits>

namespace quarnel::k8sclient {
namespace {

using Int128 = __int128;

constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
// Intermediate products stay below this (a 36-digit mantissa fits).
constexpr Int128 kBig = static_cast<Int128>(1) << 120;

Error Invalid(std::string_view text) { return Errorf("invalid quantity {}", Quote(text)); }

// ceil(m × 10^pow10 × 2^pow2) for m ≥ 0, saturated at kMax.
int64_t Scale(Int128 m, int pow10, int pow2) {
  // Without this return, zero with a negative pow10 would meet d > m below and come back as 1.
  if (m == 0) return 0;
  // Multiply first (exact while it fits), then divide once, rounding up.
  for (int i = 0; i < pow2; ++i) {
    if (m > kBig) return static_cast<int64_t>(kMax);
    m *= 2;
  }
  for (int i = 0; i < pow10; ++i) {
    if (m > kBig) return static_cast<int64_t>(kMax);
    m *= 10;
  }
  if (pow10 < 0) {
    Int128 d = 1;
    for (int i = 0; i < -pow10; ++i) {
      d *= 10;
      // Stopping here also keeps d from overflowing on exponents such as -9999.
      if (d > m) return 1;  // 0 < value < 1 rounds up to 1
    }
    // Adding d - 1 makes the integer division round up: "1500m" gives (1500 + 999) / 1000 = 2.
    m = (m + d - 1) / d;
  }
  return m > kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(m);
}

}  // namespace

Result<Quantity> ParseQuantity(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Int128 mantissa = 0;
  int significant = 0, frac_digits = 0, digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (point) return Invalid(text);
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (point) ++frac_digits;
    // Leading zeros don't use up the 36 digits, but those after the point are already in
    // frac_digits: "0.05" becomes mantissa 5 with two fraction digits.
    if (mantissa == 0 && c == '0') continue;
    if (++significant > 36) return Invalid(text);
    mantissa = mantissa * 10 + (c - '0');
  }
  if (digits == 0) return Invalid(text);
  std::string_view suffix = text.substr(i);
  int pow10 = 0, pow2 = 0;
  static constexpr std::string_view kBinary[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15}, {"E", 18}};
  bool found = false;
  for (size_t b = 0; b < std::size(kBinary) && !found; ++b) {
    if (suffix == kBinary[b]) pow2 = 10 * static_cast<int>(b + 1), found = true;
  }
  for (const auto& [s, p] : kDecimal) {
    if (!found && suffix == s) pow10 = p, found = true;
  }
  // The suffix can't be empty here, because "" matches an entry of kDecimal. A lone "E" was
  // matched there too, as 10^18, so it never counts as an exponent without digits.
  if (!found && (suffix.front() == 'e' || suffix.front() == 'E')) {
    std::string_view e = suffix.substr(1);
    bool neg_exp = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) neg_exp = e[0] == '-', e.remove_prefix(1);
    if (e.empty() || e.size() > 4) return Invalid(text);
    int v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return Invalid(text);
      v = v * 10 + (c - '0');
    }
    pow10 = neg_exp ? -v : v;
    found = true;
  }
  if (!found) return Invalid(text);
  // "2.5k" has mantissa 25 and exponent 3 - 1 = 2, which gives 2500.
  int exp10 = pow10 - frac_digits;
  Quantity q;
  // Rounding up means toward positive infinity: a negative value truncates
  // its magnitude, so round the magnitude down for negatives.
  auto signed_scale = [&](int extra10) -> int64_t {
    if (!negative) return Scale(mantissa, exp10 + extra10, pow2);
    // floor of the magnitude = ceil(m) − (1 when inexact).
    int64_t up = Scale(mantissa, exp10 + extra10, pow2);
    Int128 back = up;
    // Check exactness: up × 10^-(exp10+extra10) == m × 2^pow2 when dividing.
    int p10 = exp10 + extra10;
    bool exact = true;
    if (p10 < 0 && up != static_cast<int64_t>(kMax)) {
      Int128 num = mantissa;
      for (int k = 0; k < pow2; ++k) num *= 2;
      // For "-1500m", up is 2 and back grows to 2000, past 1500, so the result is inexact and the
      // magnitude drops to 1.
      for (int k = 0; k < -p10 && back <= num; ++k) back *= 10;
      exact = back == num;
    }
    int64_t mag = exact ? up : up - 1;
    return -mag;
  };
  q.value_ = signed_scale(0);
  // Scaled from the mantissa again, not from value_, which has already lost the fraction: "1500m"
  // gives 2 and 1500.
  q.milli_ = signed_scale(3);
  q.approx_ = static_cast<double>(mantissa) * std::pow(10.0, exp10) * std::ldexp(1.0, pow2) * (negative ? -1 : 1);
  return q;
}

}  // namespace quarnel::k8sclient
