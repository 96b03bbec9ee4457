/*
 * Turns duration text into a count of nanoseconds and back. ParseDuration reads number and unit
 * pairs from left to right and adds them up as an unsigned magnitude, applying the sign only at
 * the end. FormatDuration also works on the magnitude, picks the units by its size and puts the
 * sign in front.
 */
#include "cfgmap/duration.h"

#include <cstdint>
#include <limits>

#include "internal/base/hint.h"

namespace quarnel::cfgmap {

namespace {

// What a duration is written as, said after each of the errors below.
Error Explained(Error err, std::string_view text) {
  return WithHint(std::move(err), "",
                  "value " + Quote(text) +
                      " is not a duration; accepted: a number and a unit (ns, us, ms, s, m, h), "
                      "several in a row allowed, e.g. \"10s\", \"1m30s\", \"250ms\"");
}

Error Invalid(std::string_view text) { return Explained(Errorf("time: invalid duration {}", Quote(text)), text); }

// Unit length in nanoseconds, or 0 when unknown.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  // Only one sign is taken: in "+-5s" the "-" is left over and fails the digit check below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  constexpr uint64_t kMax = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Up to |min int64| itself: the sign is applied at the end.
      if (!overflow && (whole > kMax / 10 || whole * 10 + uint64_t(s[i] - '0') > kMax)) overflow = true;
      if (!overflow) whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that would no longer fit are read but dropped, and scale stops with them, so a
        // very long fraction loses precision instead of failing.
        if (frac < (kMax - 9) / 10) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // "1.s" and ".5s" pass; a lone "." has digits on neither side.
    if (!pre && !post) return Invalid(orig);
    // The unit is everything up to the next digit or point, so blanks count: "1 s" has the unknown
    // unit " s".
    size_t ustart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == ustart) return Explained(Errorf("time: missing unit in duration {}", Quote(orig)), orig);
    std::string_view unit = s.substr(ustart, i - ustart);
    uint64_t u = UnitOf(unit);
    if (u == 0) return Explained(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)), orig);
    // Checked by division, since whole * u could wrap: for "h" the largest whole is 2562047.
    if (whole > kMax / u) return Invalid(orig);
    uint64_t v = whole * u;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so v is 3600000000000 + 5 * 360000000000 =
      // 5400000000000.
      v += uint64_t(double(frac) * (double(u) / scale));
      if (v > kMax) return Invalid(orig);
    }
    total += v;
    if (total > kMax) return Invalid(orig);
    s.remove_prefix(i);
  }
  if (!neg && total > kMax - 1) return Invalid(orig);
  // Handled apart because 2^63 does not fit a positive int64, so there is no r to negate.
  if (total == kMax) return Duration(std::numeric_limits<int64_t>::min());  // negative: checked above
  int64_t r = int64_t(total);
  return Duration(neg ? -r : r);
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string Fraction(uint64_t v, int prec) {
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  std::string out = std::to_string(v / p);
  uint64_t f = v % p;
  if (f == 0) return out;
  std::string fs = std::to_string(f);
  // Restores the zeros to_string lost: 1050000 with prec 6 has f = 50000, padded to "050000",
  // which ends as "1.05".
  fs = std::string(size_t(prec) - fs.size(), '0') + fs;
  while (!fs.empty() && fs.back() == '0') fs.pop_back();
  return out + "." + fs;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because -n overflows for the smallest int64; here that one gives 2^63.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    // 5400000000000 ns gives secs_ns 0 and mins 90, hence "1h30m0s": lower units are written even
    // when zero.
    uint64_t secs_ns = u % (60ULL * 1000000000ULL);
    uint64_t mins = u / (60ULL * 1000000000ULL);
    out = Fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace quarnel::cfgmap
