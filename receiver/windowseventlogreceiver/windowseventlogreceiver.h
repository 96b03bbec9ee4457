// The `windows_event_log` receiver (deprecated alias `windowseventlog`).
// Its configuration decodes and validates here, so that configurations
// written for several platforms load everywhere, but it cannot be created
// on this platform.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "featuregate/registry.h"
#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/windows/windows.h"

namespace quarnel::windowseventlogreceiver {

inline constexpr std::string_view kType = "windows_event_log";
inline constexpr std::string_view kDeprecatedType = "windowseventlog";

struct ResolveSIDsConfig {
  bool enabled = false;
  uint64_t cache_size = 0;
  cfgmap::Duration cache_ttl{0};

  static cfgmap::FieldList<ResolveSIDsConfig> Fields() {
    return {cfgmap::Field("enabled", &ResolveSIDsConfig::enabled)
                .Doc("Replace security identifiers in events by account names; accepted, no effect on this system."),
            cfgmap::Field("cache_size", &ResolveSIDsConfig::cache_size)
                .Doc("Most resolved identifiers remembered; accepted, no effect on this system."),
            cfgmap::Field("cache_ttl", &ResolveSIDsConfig::cache_ttl)
                .Doc("Time a resolved identifier is remembered; accepted, no effect on this system.")};
  }
  // "cache_ttl must not be negative, got: %s".
  Error Validate() const;
};

struct WindowsLogConfig {
  input::windows::Config input{};
  adapter::BaseConfig base{};
  ResolveSIDsConfig resolve_sids{};
  bool discover_domain_controllers = false;

  static cfgmap::FieldList<WindowsLogConfig> Fields() {
    using W = WindowsLogConfig;
    return {cfgmap::Field(",squash", &W::input, "Config"), cfgmap::Field(",squash", &W::base, "BaseConfig"),
            cfgmap::Field("resolve_sids", &W::resolve_sids)
                .Doc("Resolution of security identifiers to account names; accepted, no effect on this system."),
            cfgmap::Field("discover_domain_controllers", &W::discover_domain_controllers)
                .Doc("Find the domain controllers and read their events too; accepted, no effect on this system.")};
  }
};

// domainControllers.autodiscovery (nothing reads it on this platform).
const featuregate::Gate& DomainControllersAutodiscoveryGate();

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::windowseventlogreceiver
