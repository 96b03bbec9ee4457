// The container engine's connection settings, squashed into the Docker stats
// receiver's section, and the engine API version rules.
//
//   docker::Config cfg;                       // endpoint unix:///var/run/docker.sock
//   Result<std::string> v = NewAPIVersion(" 01.044 ");  // "1.44"
//   VersionIsValidAndGTE("1.24", "1.25");     // "\"api_version\" 1.24 must be at least 1.25"
//
// Texts: "endpoint must be specified", "invalid tls configuration: %w",
// "invalid version %q", "invalid version %q: %w", and the decoding hint for
// an api_version written as a number: "%w.\n\nHint: You may want to wrap the
// 'api_version' value in quotes (api_version: \"%1.2f\")".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"

namespace quarnel::docker {

inline constexpr std::string_view kDefaultEndpoint = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultAPIVersion = "1.44";
inline constexpr std::string_view kMinimumAPIVersion = "1.25";

struct Config {
  std::string endpoint = std::string(kDefaultEndpoint);
  // Limit of each list, inspection and one-shot stats request; not of the
  // event subscription or of stats streams.
  cfgmap::Duration timeout{std::chrono::seconds(5)};
  // Image patterns whose containers are not monitored (see matcher.h).
  std::vector<std::string> excluded_images{};
  // "major.minor"; empty: the client's own default.
  std::string docker_api_version = std::string(kDefaultAPIVersion);
  configoptional::Optional<configtls::ClientConfig> tls{};
  bool stream_stats = false;

  static cfgmap::FieldList<Config> Fields();
  // Decodes its own keys only (the section holds the receiver's too).
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

// "major.minor" with both numbers in decimal; a missing minor is 0.
Result<std::string> NewAPIVersion(std::string_view version);

// Success when version normalises and is not below minimum.
Error VersionIsValidAndGTE(std::string_view version, std::string_view minimum);

// Whether the endpoint is plain TCP ("tcp://" or "http://", any case).
bool IsTCPEndpoint(std::string_view endpoint);

}  // namespace quarnel::docker
