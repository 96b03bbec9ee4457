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
//
// The factory: factory.h; the configuration: config.h; the records of each
// signal: processors.h.
#pragma once

#include "processor/filterprocessor/factory.h"
