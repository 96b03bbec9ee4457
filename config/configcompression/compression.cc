/*
 * Checks compression names against one fixed table and a level against the chosen name. Reading
 * from text rejects an unknown name at once, but the constructors accept anything, so Validate
 * repeats the check on the stored name.
 */
#include "config/configcompression/compression.h"

#include <array>

#include "internal/base/hint.h"

namespace quarnel::configcompression {

namespace {
// The empty name must stay last: the error text below drops the final entry.
constexpr std::array<std::string_view, 9> kKnown = {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed",
                                                    "zstd", "lz4",  "none",    ""};
bool Known(std::string_view t) {
  for (std::string_view k : kKnown) {
    if (k == t) return true;
  }
  return false;
}
}  // namespace

Error Type::UnmarshalText(std::string_view text) {
  if (!Known(text)) {
    // Every name but the empty one, which is told apart.
    return Errorf("unsupported compression type {} {}", Quote(text),
                  AcceptedValues(text, std::vector<std::string>(kKnown.begin(), kKnown.end() - 1), "or empty"));
  }
  // Reached only for a known name, so a failed read keeps the earlier one.
  name_ = std::string(text);
  return {};
}

Error Type::Validate() const {
  if (Known(name_)) return {};
  return Join({Error::New("type must be one of [gzip, zlib, deflate, snappy, x-snappy-framed, zstd, lz4, none]")});
}

Error Type::ValidateParams(const CompressionParams& p) const {
  if (name_ == "gzip" || name_ == "zlib" || name_ == "deflate") {
    if (p.level >= -2 && p.level <= 9) return {};
  } else if (name_ == "zstd") {
    return {};
  }
  // Also reached by gzip, zlib and deflate with a level out of range, which is never 0: gzip with
  // 10 falls through to here and fails, as does snappy with 1.
  if (p.level == 0) return {};
  return Errorf("unsupported parameters {{Level:{}}} for compression type {}", p.level, Quote(name_));
}

}  // namespace quarnel::configcompression
