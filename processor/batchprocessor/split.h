// Splitting the first N items off a batch into a new batch: spans of
// traces, log records of logs, data points of metrics and samples of
// profiles. The hierarchy (resource entry, scope entry, items) and the order
// of everything are kept; whole resource and scope entries (and whole
// metrics and profiles) are moved wherever they fit, and only the one entry
// at each level that straddles the cut is divided, its description copied
// into both halves. Nothing but those descriptions is copied.
//
//   tlog::Logs first = SplitLogs(4, pending);  // pending keeps the rest
//
// The size is the number of items to take; a source that holds no more
// items than the size is returned itself. Every function works through the
// data model's public views only (MoveTo, CopyTo, RemoveIf, AppendEmpty).
#pragma once

#include <cstdint>

#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::batchprocessor {

ttrace::Traces SplitTraces(int64_t size, const ttrace::Traces& src);
tlog::Logs SplitLogs(int64_t size, const tlog::Logs& src);
tmetric::Metrics SplitMetrics(int64_t size, const tmetric::Metrics& src);
// The result gets a copy of the source's dictionary, which its samples
// refer to.
tprofile::Profiles SplitProfiles(int64_t size, const tprofile::Profiles& src);

// Data points of one metric: those of whichever kind it holds; 0 for a
// metric without data.
int64_t MetricDPC(const tmetric::Metric& m);

// Moves the first size points of src (which holds more than size) into
// dest, an empty metric: name, description, unit, metadata and the kind's
// temporality and monotonic flag are copied. Returns size.
int64_t SplitMetric(const tmetric::Metric& src, const tmetric::Metric& dest, int64_t size);

}  // namespace quarnel::batchprocessor
