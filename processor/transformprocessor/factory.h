// The transform processor's factory: type "transform"; logs, traces and
// metrics at Beta, profiles in Development. Each processor declares that it
// changes data. The factory builds the seven signal-context function maps
// once and shares them, read-only, with every default configuration and
// every processor it creates.
//
// Creation fails with "invalid config for "transform" processor %w" around
// the joined parse errors of the signal's groups.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "component/processor/processor.h"
#include "processor/transformprocessor/config.h"

namespace quarnel::transformprocessor {

struct FactoryRecord {
  FunctionMaps functions;
  bool default_data_point_functions_overridden = false;
  bool default_exemplar_functions_overridden = false;
  bool default_log_functions_overridden = false;
  bool default_metric_functions_overridden = false;
  bool default_span_event_functions_overridden = false;
  bool default_span_functions_overridden = false;
  bool default_profile_functions_overridden = false;
};
using FactoryOption = std::function<void(FactoryRecord&)>;

// Replace one context's map (and mark it replaced: creation then logs a
// debug line naming the signal's replaced maps).
FactoryOption WithDataPointFunctions(tsl::FactoryMap<DataPointK> functions);
FactoryOption WithExemplarFunctions(tsl::FactoryMap<ExemplarK> functions);
FactoryOption WithLogFunctions(tsl::FactoryMap<LogK> functions);
FactoryOption WithMetricFunctions(tsl::FactoryMap<MetricK> functions);
FactoryOption WithSpanEventFunctions(tsl::FactoryMap<SpanEventK> functions);
FactoryOption WithSpanFunctions(tsl::FactoryMap<SpanK> functions);
FactoryOption WithProfileFunctions(tsl::FactoryMap<ProfileK> functions);

std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options);
inline std::shared_ptr<xprocessor::Factory> NewFactory() { return NewFactoryWithOptions({}); }

}  // namespace quarnel::transformprocessor
