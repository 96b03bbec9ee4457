// Showing a configuration without giving its secrets away: the print-config
// output (opaque values "[REDACTED]" unless asked otherwise), and the
// configuration as written, masked where the decoded one is redacted, for
// the snapshot handed to extensions.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cfgmap/conf.h"
#include "internal/base/context.h"
#include "tessark/collector.h"

namespace quarnel::tessark {

inline constexpr std::string_view kRedacted = "[REDACTED]";

struct PrintContext {
  Context ctx = Context::Background();
  std::ostream* out = nullptr;
  CollectorSettings set{};
  std::string format{};  // "yaml" (also when empty) or "json", any case
  bool validate = true;
};

Error PrintRedactedConfig(const PrintContext& pc);
Error PrintUnredactedConfig(const PrintContext& pc);
// The resolved and decoded configuration, with the resolved map (its sources).
Result<ResolvedConfig> GetPrintableConfig(const PrintContext& pc);
Error PrintConfigData(const PrintContext& pc, const Plain& data);

// The decoded configuration encoded back into a map ("::" paths); opaque
// values redacted unless `unredacted`. In the redacted form a password
// inside the URL of an "endpoint" or "proxy_url" text is masked too.
Result<cfgmap::Conf> EffectiveConfig(const Config& cfg, bool unredacted);

// The unexpanded configuration with every value the effective one redacts
// redacted too, except a text that is one whole reference ("${...}"). An
// absent input gives the unexpanded one back unchanged.
std::optional<cfgmap::Conf> RedactByMirroring(const std::optional<cfgmap::Conf>& unexpanded,
                                              const std::optional<cfgmap::Conf>& effective);
Plain ApplyMask(Plain value, const Plain* mask);

}  // namespace quarnel::tessark
