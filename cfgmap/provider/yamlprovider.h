// The "yaml" provider: yaml:TEXT parses TEXT as YAML
// (yaml:processors::batch::timeout: 2s).
#pragma once

#include <string_view>

#include "cfgmap/provider.h"

namespace quarnel::cfgmap::yamlprovider {

inline constexpr std::string_view kSchemeName = "yaml";

ProviderFactory NewFactory();

}  // namespace quarnel::cfgmap::yamlprovider
