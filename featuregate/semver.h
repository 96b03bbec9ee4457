// Semantic versions as used by feature gates: an optional leading "v",
// dot-separated decimal numbers, an optional pre-release part after "-" and
// optional build metadata after "+".
//
//   auto v = ParseVersion("v0.133.0");    // v->String() == "0.133.0"
//   ParseVersion("1.2") ->String() == "1.2.0"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::featuregate {

class Version {
 public:
  // The text without a leading "v": at least three numeric segments (missing
  // trailing ones are zeros), then "-pre" and "+build" when present.
  std::string String() const;

  // Semantic order: numeric segments (missing ones count as zero), then a
  // version with a pre-release sorts before the same one without; build
  // metadata is ignored.
  int Compare(const Version& other) const;
  friend bool operator<(const Version& a, const Version& b) { return a.Compare(b) < 0; }
  friend bool operator==(const Version& a, const Version& b) { return a.Compare(b) == 0; }

 private:
  friend Result<Version> ParseVersion(std::string_view text);
  std::vector<uint64_t> segments_;
  std::string pre_;
  std::string build_;
};

Result<Version> ParseVersion(std::string_view text);

}  // namespace quarnel::featuregate
