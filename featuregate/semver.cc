/*
 * Parses version text, and compares and prints the result. ParseVersion cuts the text from the
 * right: build metadata first, then the pre-release, then the dotted numbers, and a bad piece ends
 * the parse with an error. Compare orders by the numbers and then by the pre-release, and ignores
 * the build metadata. Missing trailing numbers count as zero both there and in String, so "0.5"
 * equals "0.5.0" and prints as such.
 */
#include "featuregate/semver.h"

#include <algorithm>
#include <limits>

namespace quarnel::featuregate {

namespace {

// An empty text is refused, which is how ParseVersion rejects "" and "1..2": SplitDots hands it an
// empty part.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Returns -1, 0 or 1. Parts are compared pairwise, and when one list is the start of the other the
// shorter sorts first: "rc" before "rc.1".
int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release sorts after its pre-releases
  if (b.empty()) return -1;
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = IsDigits(pa[i]), nb = IsDigits(pb[i]);
    if (na && nb) {
      // Compares digit runs without converting them, so no length can overflow: "9" is before "10"
      // because it is shorter.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else {
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  auto invalid = [&](std::string_view why) { return Errorf("invalid semantic version {}: {}", Quote(text), why); };
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  // Must come before the search for '-', since build metadata may contain one: "1.0+a-b" has no
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    if (!ValidIdentifiers(build)) return invalid("bad build metadata");
    v.build_ = std::string(build);
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (!ValidIdentifiers(pre)) return invalid("bad pre-release");
    v.pre_ = std::string(pre);
    s = s.substr(0, dash);
  }
  for (std::string_view seg : SplitDots(s)) {
    if (!IsDigits(seg)) return invalid("version numbers must be decimal");
    if (seg.size() > 1 && seg.front() == '0') return invalid("version numbers must not have leading zeros");
    uint64_t n = 0;
    for (char c : seg) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, as n * 10 + d would wrap silently. With n = 1844674407370955161,
      // d = 5 gives the largest uint64_t and passes, while d = 6 lowers the limit to
      // 1844674407370955160 and is refused.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return invalid("version number out of range");
      n = n * 10 + d;
    }
    v.segments_.push_back(n);
  }
  return v;
}

std::string Version::String() const {
  std::string out;
  size_t n = std::max<size_t>(segments_.size(), 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(i < segments_.size() ? segments_[i] : 0);
  }
  if (!pre_.empty()) out += "-" + pre_;
  if (!build_.empty()) out += "+" + build_;
  return out;
}

int Version::Compare(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = i < segments_.size() ? segments_[i] : 0;
    uint64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return ComparePre(pre_, other.pre_);
}

}  // namespace quarnel::featuregate
