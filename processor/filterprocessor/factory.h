// The filter processor's factory (type "filter"); what the processor does
// and how its conditions are configured: filterprocessor.h.
#pragma once

#include <memory>
#include <optional>

#include "component/processor/processor.h"
#include "processor/filterprocessor/functions.h"

namespace quarnel::filterprocessor {

// Registers the processor's gate (processor.filter.defaultErrorModeIgnore)
// and those of the legacy matchers it runs (filter.*.useTSLBridge) in the
// process-wide registry; the factory calls it too.
void RegisterGates();

// The factory's function tables: a table given replaces the standard one of
// its context (StandardFunctionTables), and a processor of a signal that
// reads a replaced table logs so at debug level when it is created
// ("non-default TSL log functions have been registered in the "filter"
// processor", a flag per context of the signal).
struct FactoryOptions {
  std::optional<tsl::FactoryMap<tsl::tslresource::TransformContext>> resource_functions{};
  std::optional<tsl::FactoryMap<tsl::tsldatapoint::TransformContext>> data_point_functions{};
  std::optional<tsl::FactoryMap<tsl::tsllog::TransformContext>> log_functions{};
  std::optional<tsl::FactoryMap<tsl::tslmetric::TransformContext>> metric_functions{};
  std::optional<tsl::FactoryMap<tsl::tslspanevent::TransformContext>> span_event_functions{};
  std::optional<tsl::FactoryMap<tsl::tslspan::TransformContext>> span_functions{};
  std::optional<tsl::FactoryMap<tsl::tslprofile::TransformContext>> profile_functions{};
};

// Type "filter": logs, traces and metrics Alpha, profiles Development.
std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts = {});

}  // namespace quarnel::filterprocessor
