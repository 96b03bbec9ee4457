// The agent's command line: the root command runs the collector; the
// sub-commands featuregate, components, validate and print-config inspect
// the gates, the distribution and a configuration.
//
//   CollectorSettings set = ...;
//   return RunCommand(set, argc, argv);   // exit status: 0, or 1 after any error
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "tessark/collector.h"

namespace quarnel::tessark {

// The value behind --config: the locations in command-line order and the
// converted --set sources.
struct ConfigFlagValue {
  std::vector<std::string> values;
  std::vector<std::string> sets;
  std::string String() const;
};

// "missing equal sign" without "="; otherwise the yaml: source
// "yaml:" + key + ": " + value, the "."s of the key turned into "::" and
// both parts trimmed. The value is YAML as written: "0750" stays text, null
// is null, [{type: json_parser}] a list of maps, "# ..." a comment.
//
//   ConvertSetFlag("processors.batch.timeout=2s")  // yaml:processors::batch::timeout: 2s
Result<std::string> ConvertSetFlag(std::string_view arg);

// Folds the flags into the settings: "at least one config flag must be
// provided", "at least one Provider must be supplied".
Error UpdateSettingsUsingFlags(CollectorSettings& set, const ConfigFlagValue& flags);

// The components document as YAML.
Result<std::string> ComponentsOutput(const CollectorSettings& set);

// The gate table, or one gate's details ("feature %q not found").
Error PrintFeatureGates(std::ostream& out, const featuregate::Registry& reg, const std::vector<std::string>& args);

// Text-table layout: cells of each line separated by tabs, every column but
// the last padded to its widest cell plus `padding` blanks.
std::string AlignColumns(std::string_view text, size_t padding);

struct IO {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Parses argv (argv[0] is the program) and runs the chosen command; errors
// are printed as "Error: <message>" on io.err. Returns the exit status.
int RunCommand(const CollectorSettings& set, const std::vector<std::string>& args, const IO& io);

}  // namespace quarnel::tessark
