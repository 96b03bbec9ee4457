/*
 * Splits lines into fields, turns fields into numbers and gathers the errors of lines into one.
 * The fields are views into the caller's line, so its text must outlive them. The number parsers
 * answer with a status and write their result only on success.
 */
#include "internal/hoststats/procparse/text.h"

#include <limits>

namespace quarnel::procparse {

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && IsSpace(line[i])) ++i;
    if (i == n) break;
    size_t start = i;
    while (i < n && !IsSpace(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
}

NumberStatus ParseUint64(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumberStatus::kSyntax;
  uint64_t v = 0;
  // The scan goes on after an overflow, so a bad character gives kSyntax even behind too many
  // digits.
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumberStatus::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying: with v = 1844674407370955161 a digit 5 just fits, while 6 lowers
    // the bound to 1844674407370955160 and sets overflow.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return NumberStatus::kRange;
  out = v;
  return NumberStatus::kOk;
}

NumberStatus ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  NumberStatus st = ParseUint64(s, u);
  if (st != NumberStatus::kOk) return st;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (u > limit) return NumberStatus::kRange;
  // Negated as unsigned, since 2^63 has no positive int64_t; u = 2^63 becomes the smallest value.
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumberStatus::kOk;
}

}  // namespace quarnel::procparse

namespace quarnel::procparse {

NumberStatus ParseHex64(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumberStatus::kSyntax;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return NumberStatus::kSyntax;
    }
    // The next shift would push out a used top digit; leading zeros do not trip this.
    if (v >> 60) return NumberStatus::kRange;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return NumberStatus::kOk;
}

void LineErrors::Add(size_t line, std::string_view what) {
  if (errs_.size() >= kMaxKept) {
    ++dropped_;
    return;
  }
  errs_.push_back(Errorf("{}:{}: {}", path_, line, what));
}

Error LineErrors::Take() {
  // Eleven errors leave eight kept and "... and 3 more".
  if (dropped_ > 0) errs_.push_back(Errorf("... and {} more", dropped_));
  Error err = Join(std::move(errs_), kErrorListSeparator);
  errs_.clear();
  dropped_ = 0;
  return err;
}

}  // namespace quarnel::procparse
