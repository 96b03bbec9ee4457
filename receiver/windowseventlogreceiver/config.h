// The `windows_event_log` receiver's configuration: the Windows event log
// input's keys and the log receiver adapter's at the top level, then
// `resolve_sids` and `discover_domain_controllers`.
#pragma once

#include <cstdint>

#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/windows/windows.h"

namespace quarnel::windowseventlogreceiver {

// Settings for turning security identifiers into account names. Left out of the configuration, the
// section stays disabled with both cache values at zero, which passes validation.
struct ResolveSIDsConfig {
  bool enabled = false;
  // Unsigned, so unlike `cache_ttl` it cannot hold a negative value and `Validate` has no check
  // for it.
  uint64_t cache_size = 0;
  cfgmap::Duration cache_ttl{0};

  // Ties each key to a member; a new setting needs its member and an entry here.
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
    // The two squashed members add their keys to this same level, so a key added here must not
    // share a name with one of theirs. `resolve_sids` is a nested section with its own field list.
    return {cfgmap::Field(",squash", &W::input, "Config"), cfgmap::Field(",squash", &W::base, "BaseConfig"),
            cfgmap::Field("resolve_sids", &W::resolve_sids)
                .Doc("Resolution of security identifiers to account names; accepted, no effect on this system."),
            cfgmap::Field("discover_domain_controllers", &W::discover_domain_controllers)
                .Doc("Find the domain controllers and read their events too; accepted, no effect on this system.")};
  }
};

}  // namespace quarnel::windowseventlogreceiver
