// Compression algorithm names and their parameters for HTTP and gRPC
// clients and servers.
#pragma once

#include <string>
#include <string_view>

#include "cfgmap/conf.h"

namespace quarnel::configcompression {

using Level = int;

struct CompressionParams {
  Level level = 0;  // 0: not given
  static cfgmap::FieldList<CompressionParams> Fields() {
    return {cfgmap::Field("level", &CompressionParams::level)
                .Doc("Compression level of the chosen codec; 0 takes the codec's default.")};
  }
};

// One of "gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd",
// "lz4", "none", or "" (no compression).
class Type {
 public:
  static constexpr bool kTextKind = true;
  Type() = default;
  Type(const char* name) : name_(name) {}  // NOLINT
  explicit Type(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  std::string MarshalText() const { return name_; }
  // Fails with "unsupported compression type %q".
  Error UnmarshalText(std::string_view text);
  Error Validate() const;
  bool IsCompressed() const { return !name_.empty() && name_ != "none"; }
  Error ValidateParams(const CompressionParams& p) const;
  bool IsZero() const { return name_.empty(); }

  friend bool operator==(const Type& a, const Type& b) { return a.name_ == b.name_; }

 private:
  std::string name_;
};

}  // namespace quarnel::configcompression
