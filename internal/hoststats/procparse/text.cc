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
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumberStatus::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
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
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumberStatus::kOk;
}

}  // namespace quarnel::procparse
