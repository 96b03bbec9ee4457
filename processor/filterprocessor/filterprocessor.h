// The filter processor: drops resources, scopes, log records, spans, span
// events, metrics, data points and profiles from the batches that pass it.
//
//   processors:
//     filter/drop_debug:
//       log_conditions: ['log.severity_number < SEVERITY_NUMBER_INFO']
//
// Per signal, the first style configured wins: condition groups
// (log_conditions, ...), then per-context lists (logs.log_record, ...),
// then the legacy include/exclude rules (logs.include, spans.exclude, ...;
// profiles have none). A call removes elements in place, counts what it
// removed (tessark_processor_filter_*.filtered, attribute filter = the
// component ID) and returns the batch; an emptied batch ends with
// ErrSkipRemainder(), which the caller sees as success. Under the error
// mode "propagate" a failing element stays, the rest is filtered, and the
// errors are logged ("failed processing logs", ...) and returned: the batch
// goes no further. Processors are immutable after creation and take no
// lock; several tasks may run one at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "component/processor/processor.h"
#include "processor/filterprocessor/functions.h"

namespace quarnel::filterprocessor {

// The factory's tables and which of them an option replaced (the flags
// select the debug lines logged when a processor is created).
struct FactoryRecord {
  FunctionTables functions;
  bool resource_overridden = false;
  bool data_point_overridden = false;
  bool log_overridden = false;
  bool metric_overridden = false;
  bool span_event_overridden = false;
  bool span_overridden = false;
  bool profile_overridden = false;
};
using FactoryOption = std::function<void(FactoryRecord&)>;

// Registers the processor's gate (processor.filter.defaultErrorModeIgnore)
// and those of the legacy matchers it runs (filter.*.useTSLBridge) in the
// process-wide registry; the factory calls it too.
void RegisterGates();

// Type "filter": logs, traces and metrics Alpha, profiles Development. The
// options run in order over the record filled with the standard tables.
std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options = {});

}  // namespace quarnel::filterprocessor
