// The transform processor's factory: type "transform"; logs, traces and
// metrics at Beta, profiles in Development. Each processor declares that it
// changes data. The factory builds the seven signal-context function maps
// once and shares them, read-only, with every default configuration and
// every processor it creates.
//
// Creation fails with "invalid config for "transform" processor %w" around
// the joined parse errors of the signal's groups.
#pragma once

#include <memory>
#include <optional>

#include "component/processor/processor.h"
#include "processor/transformprocessor/config.h"

namespace quarnel::transformprocessor {

// The factory's function maps: a map given replaces the default one of its
// context, and creating a processor of a signal whose maps were replaced
// logs a debug line naming them ("non-default TSL log functions have been
// registered in the "transform" processor").
struct FactoryOptions {
  std::optional<tsl::FactoryMap<DataPointK>> data_point_functions{};
  std::optional<tsl::FactoryMap<ExemplarK>> exemplar_functions{};
  std::optional<tsl::FactoryMap<LogK>> log_functions{};
  std::optional<tsl::FactoryMap<MetricK>> metric_functions{};
  std::optional<tsl::FactoryMap<SpanEventK>> span_event_functions{};
  std::optional<tsl::FactoryMap<SpanK>> span_functions{};
  std::optional<tsl::FactoryMap<ProfileK>> profile_functions{};
};

std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts = {});

}  // namespace quarnel::transformprocessor
