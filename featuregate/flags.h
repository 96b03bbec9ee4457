// The --feature-gates flag on a CLI11 command. Kept apart from registry.h so
// that only the code that builds a command line pays for the CLI11 include.
#pragma once

#include <CLI/CLI.hpp>

#include "featuregate/registry.h"

namespace quarnel::featuregate {

// The options of RegisterFlags. None is defined yet.
struct RegisterFlagsOptions {};

// Adds the flag "--feature-gates" (usage text kFlagUsage) to app, bound to
// reg through FlagValue. The flag may be given several times; the
// occurrences are applied in order when the command line is parsed, and the
// first one whose value fails makes parsing fail with CLI::ValidationError,
// whose text is "--feature-gates: " followed by that value's (combined)
// error. reg must outlive app's parsing.
CLI::Option* RegisterFlags(Registry& reg, CLI::App& app, const RegisterFlagsOptions& opts = {});

}  // namespace quarnel::featuregate
