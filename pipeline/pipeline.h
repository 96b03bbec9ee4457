// Signals and pipeline IDs.
//
//   pipeline::ID id;
//   Error err = id.UnmarshalText("logs/app");   // signal logs, name app
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::pipeline {

class Signal {
 public:
  static const Signal& Traces();
  static const Signal& Metrics();
  static const Signal& Logs();
  static const Signal& Profiles();

  Signal() = default;
  const std::string& String() const { return name_; }
  std::string MarshalText() const { return name_; }
  // Exact match of "traces", "metrics", "logs" or "profiles";
  // "unknown pipeline signal: %q" otherwise, leaving this unchanged.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const Signal&, const Signal&) = default;
  friend auto operator<=>(const Signal&, const Signal&) = default;

 private:
  explicit Signal(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class ID {
 public:
  ID() = default;
  explicit ID(pipeline::Signal signal, std::string name = {}) : signal_(std::move(signal)), name_(std::move(name)) {}

  const pipeline::Signal& Signal() const { return signal_; }
  const std::string& Name() const { return name_; }
  // The signal's text, or signal "/" name.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text form; on failure this ID is unchanged.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  pipeline::Signal signal_;
  std::string name_;
};

inline ID NewID(const Signal& s) { return ID(s); }
inline ID NewIDWithName(const Signal& s, std::string name) { return ID(s, std::move(name)); }

// "telemetry type is not supported": returned (this very value) by factories
// for a signal they do not offer. Compare with Is().
const Error& ErrUnsupportedSignal();

}  // namespace quarnel::pipeline

template <>
struct std::hash<quarnel::pipeline::ID> {
  size_t operator()(const quarnel::pipeline::ID& id) const noexcept {
    size_t h = std::hash<std::string>{}(id.Signal().String());
    return h ^ (std::hash<std::string>{}(id.Name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
