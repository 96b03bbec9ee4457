// The process environment, and the lookup that components take in its place
// so that a test can hand them another:
//
//   Result<Config> FromEnv(const LookupEnv& env = ProcessEnv);
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace quarnel {

// A variable's value, or nothing when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const char* name)>;

inline std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace quarnel
