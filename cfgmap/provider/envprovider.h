// The "env" provider: env:NAME reads an environment variable, env:NAME:-text
// falls back to text when NAME is unset.
#pragma once

#include <string_view>

#include "cfgmap/provider.h"

namespace quarnel::cfgmap::envprovider {

inline constexpr std::string_view kSchemeName = "env";
// Valid environment variable names.
inline constexpr std::string_view kValidationPattern = "^[a-zA-Z_][a-zA-Z0-9_]*$";
bool IsValidName(std::string_view name);

ProviderFactory NewFactory();

}  // namespace quarnel::cfgmap::envprovider
