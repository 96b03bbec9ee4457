// Feature gates: named process-wide switches that let behaviour change
// across releases.
//
// Stages: an Alpha gate is off unless switched on, a Beta gate on unless
// switched off, a Stable gate always on and a Deprecated gate always off.
//
// Convention for declaring a gate. Each package that owns a gate exposes an
// accessor with a function-local static that registers the gate in the
// global registry on first call and throws MisuseError with the registration
// error's text when that fails:
//
//   const featuregate::Gate& UseProtoPoolingGate() {
//     static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
//         "tdata.useProtoPooling", featuregate::Stage::Alpha,
//         {.description = "...", .from_version = "v0.1.0"});
//     return gate;
//   }
//
// Hot paths keep the returned reference and ask gate.IsEnabled() (one atomic
// load), never a lookup by id. components::RegisterGates()
// (components/gates.cc), which main() calls first, calls every such accessor
// (or its package's RegisterGates) explicitly, before the command line (and
// so --feature-gates) is applied: static initialisers in static libraries are
// dropped by the linker when nothing else references their object file, so
// registration must not rely on them, and a gate first registered when its
// component is made would be unknown to the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "featuregate/semver.h"
#include "internal/base/error.h"

namespace quarnel::featuregate {

enum class Stage : int8_t { Alpha = 0, Beta = 1, Stable = 2, Deprecated = 3 };

// "Alpha", "Beta", "Stable", "Deprecated"; "Unknown" for any other value.
std::string_view StageString(Stage s);

class Gate {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
  const std::string& ID() const { return id_; }
  const std::string& Description() const { return description_; }
  const std::string& ReferenceURL() const { return reference_url_; }
  Stage GetStage() const { return stage_; }
  // "v" followed by the version's text, or "" when the gate has none.
  std::string FromVersion() const;
  std::string ToVersion() const;

 private:
  friend class Registry;
  explicit Gate(std::string id, Stage stage) : id_(std::move(id)), stage_(stage) {}

  std::string id_;
  std::string description_;
  std::string reference_url_;
  std::optional<Version> from_version_;
  std::optional<Version> to_version_;
  Stage stage_;
  std::atomic<bool> enabled_{false};
};

// What a gate is registered with besides its id and stage; an empty text
// is not set. The settings are checked in field order, and the first one
// that fails ends the registration with "failed to apply option: %w"
// around its error (the texts keep the names of the registry's option
// functions):
//   reference_url  "WithRegisterReferenceURL: invalid reference URL %q: %w"
//   from_version   "WithRegisterFromVersion: invalid version %q: %w"
//   to_version     "WithRegisterToVersion: invalid version %q:  %w"
struct RegisterOptions {
  std::string description{};
  std::string reference_url{};  // must parse as a URL
  std::string from_version{};   // a semantic version, "v" optional
  std::string to_version{};     // the version that removes the gate
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a new gate. The returned gate lives as long as the registry.
  Result<Gate*> Register(std::string_view id, Stage stage, const RegisterOptions& opts = {});
  // Register, throwing MisuseError with the error's text on failure.
  Gate& MustRegister(std::string_view id, Stage stage, const RegisterOptions& opts = {});

  // Switches a gate on or off.
  Error Set(std::string_view id, bool enabled);

  // Calls fn for a snapshot of the gates, sorted by id. Gates registered by
  // fn itself are not visited.
  void VisitAll(const std::function<void(const Gate&)>& fn) const;

 private:
  // Sets the gate's fields from opts, in field order; the first failure is
  // returned and the rest are not applied.
  static Error ApplyOptions(Gate& gate, const RegisterOptions& opts);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Gate>, std::less<>> gates_;
};

// The process-wide registry.
Registry& GlobalRegistry();

// The --feature-gates flag; RegisterFlags (featuregate/flags.h) adds it to a
// command line.
inline constexpr std::string_view kFlagName = "feature-gates";
inline constexpr std::string_view kFlagUsage =
    "Comma-delimited list of feature gate identifiers. Prefix with '-' to disable the feature. '+' or no "
    "prefix will enable the feature.";

// The value of the --feature-gates flag, bound to a registry. The flag may be
// given several times; Set is called once per occurrence, in order.
class FlagValue {
 public:
  explicit FlagValue(Registry* reg = nullptr) : reg_(reg) {}
  // Every gate id in sorted order, "-" before each disabled one, joined by
  // ","; empty when no registry is bound.
  std::string String() const;
  // Applies one occurrence: comma-separated ids, "-" disables, "+" or no
  // prefix enables. Every item is applied; the errors are combined.
  Error Set(std::string_view value);

 private:
  Registry* reg_;
};

}  // namespace quarnel::featuregate
