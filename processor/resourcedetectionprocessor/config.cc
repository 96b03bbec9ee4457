/*
 * Maps the processor's configuration keys to Config members, checks one rule that spans several
 * fields, and supplies the defaults that the factory hands out. The accepted detector names are
 * taken from the factory's built-in registry, so the two cannot drift apart.
 */
#include "processor/resourcedetectionprocessor/config.h"

#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor {

using namespace std::chrono_literals;

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {
      Field("detectors", &Config::detectors).Doc("Detectors to run, in order.").OneOf([] {
        std::vector<std::string> names;
        for (const auto& [name, unused] : BuiltInDetectors()) names.push_back(name);
        return names;
      }()),
      Field("override", &Config::override).Doc("Let detected attributes replace attributes the resource already has."),
      Field(",squash", &Config::detector_config, "DetectorConfig"),
      Field(",squash", &Config::client_config, "ClientConfig"),
      Field("refresh_interval", &Config::refresh_interval)
          .Doc("Run the detectors again this often; 0 runs them once at start."),
      Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
          .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it."),
      Field("retry", &Config::retry).Doc("Retries of failed detection at start.")};
}

Error Config::Validate() const {
  // Either limit is enough. The defaults pass with a 5 s timeout and no elapsed limit; setting the
  // timeout to 0 as well leaves retries unbounded and is refused.
  if (retry.enabled && client_config.timeout.count() == 0 && retry.max_elapsed_time.count() == 0) {
    return Error::New("retry.enabled requires either timeout > 0 or retry.max_elapsed_time > 0 to bound detection");
  }
  return {};
}

Config NewDefaultConfig() {
  Config c;
  c.client_config = confighttp::NewDefaultClientConfig();
  c.client_config.timeout = 5s;
  // Before randomization the waits grow 1, 2, 4, 8, 16 s and then stay at the 30 s cap. The
  // elapsed limit of 0 passes Validate only thanks to the timeout set above.
  c.retry = configretry::BackOffConfig{.enabled = true,
                                       .initial_interval = 1s,
                                       .max_elapsed_time = 0s,
                                       .max_interval = 30s,
                                       .multiplier = 2.0,
                                       .randomization_factor = 0.5};
  return c;
}

}  // namespace quarnel::resourcedetectionprocessor
