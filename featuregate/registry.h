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
//         {featuregate::WithRegisterDescription("..."),
//          featuregate::WithRegisterFromVersion("v0.1.0")});
//     return gate;
//   }
//
// Hot paths keep the returned reference and ask gate.IsEnabled() (one atomic
// load), never a lookup by id. main() calls every such accessor explicitly at
// start-up, before the command line (and so --feature-gates) is applied:
// static initialisers in static libraries are dropped by the linker when
// nothing else references their object file, so registration must not rely
// on them.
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
  friend struct GateBuilder;
  explicit Gate(std::string id, Stage stage) : id_(std::move(id)), stage_(stage) {}

  std::string id_;
  std::string description_;
  std::string reference_url_;
  std::optional<Version> from_version_;
  std::optional<Version> to_version_;
  Stage stage_;
  std::atomic<bool> enabled_{false};
};

// An option applied to a gate while it is registered; it may fail.
struct GateBuilder;
using RegisterOption = std::function<Error(GateBuilder&)>;

RegisterOption WithRegisterDescription(std::string description);
// Fails with "WithRegisterReferenceURL: invalid reference URL %q: %w".
RegisterOption WithRegisterReferenceURL(std::string url);
// Fails with "WithRegisterFromVersion: invalid version %q: %w".
RegisterOption WithRegisterFromVersion(std::string version);
// Fails with "WithRegisterToVersion: invalid version %q:  %w".
RegisterOption WithRegisterToVersion(std::string version);

// The gate under construction, as options see it.
struct GateBuilder {
  Gate& gate;
  void SetDescription(std::string d) { gate.description_ = std::move(d); }
  void SetReferenceURL(std::string u) { gate.reference_url_ = std::move(u); }
  void SetFromVersion(Version v) { gate.from_version_ = std::move(v); }
  void SetToVersion(Version v) { gate.to_version_ = std::move(v); }
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a new gate. The returned gate lives as long as the registry.
  Result<Gate*> Register(std::string_view id, Stage stage, std::vector<RegisterOption> opts = {});
  // Register, throwing MisuseError with the error's text on failure.
  Gate& MustRegister(std::string_view id, Stage stage, std::vector<RegisterOption> opts = {});

  // Switches a gate on or off.
  Error Set(std::string_view id, bool enabled);

  // Calls fn for a snapshot of the gates, sorted by id. Gates registered by
  // fn itself are not visited.
  void VisitAll(const std::function<void(const Gate&)>& fn) const;

 private:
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
