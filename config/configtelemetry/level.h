// How much of its own telemetry the agent produces: None, Basic, Normal or
// Detailed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::configtelemetry {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int32_t v) : v_(v) {}
  constexpr int32_t value() const { return v_; }

  // "None", "Basic", "Normal", "Detailed"; "" for any other number.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Any letter case; fails with "unknown metrics level %q" (lower-cased)
  // and the texts accepted.
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(Level a, Level b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(Level a, Level b) { return a.v_ <=> b.v_; }

 private:
  int32_t v_ = 0;
};

inline constexpr Level kLevelNone{-1};
inline constexpr Level kLevelBasic{0};
inline constexpr Level kLevelNormal{1};
inline constexpr Level kLevelDetailed{2};

}  // namespace quarnel::configtelemetry
