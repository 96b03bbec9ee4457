// What a parsed statement group is to the processors: an operation that
// applies the group to a whole batch, and the context the group runs in.
//
//   Error err = group->ConsumeLogs(ctx, batch, &shared_cache);  // or nullptr
//
// A consumer walks the batch depth first in list order and runs the group's
// statements on every item of its context whose condition holds. The first
// error ends the walk and comes back unchanged; what was changed before it
// stays. A list read again at each step lets the statements append to it:
// an item that a statement appends to the list of the group's own items
// (metrics, records, spans, profiles) is visited by the later statements of
// the group only, so no statement visits what it appended. On the lists
// above them (and below, for the contexts whose items are data points, span
// events or exemplars) what visiting the items of the walk's start appends
// is visited too, what visiting an appended item appends is not (logged
// once per group).
// Consumers are immutable and may run on several batches at once.
#pragma once

#include <memory>

#include "processor/transformprocessor/internal/common/config.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::transformprocessor::common {

class LogsConsumer {
 public:
  virtual ~LogsConsumer() = default;
  virtual Error ConsumeLogs(const quarnel::Context& ctx, tlog::Logs ld, tcommon::Map* cache) const = 0;
  virtual ContextID Context() const = 0;
};

class MetricsConsumer {
 public:
  virtual ~MetricsConsumer() = default;
  virtual Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const = 0;
  virtual ContextID Context() const = 0;
};

class ProfilesConsumer {
 public:
  virtual ~ProfilesConsumer() = default;
  virtual Error ConsumeProfiles(const quarnel::Context& ctx, tprofile::Profiles pd, tcommon::Map* cache) const = 0;
  virtual ContextID Context() const = 0;
};

class TracesConsumer {
 public:
  virtual ~TracesConsumer() = default;
  virtual Error ConsumeTraces(const quarnel::Context& ctx, ttrace::Traces td, tcommon::Map* cache) const = 0;
  virtual ContextID Context() const = 0;
};

using LogsConsumerPtr = std::shared_ptr<const LogsConsumer>;
using MetricsConsumerPtr = std::shared_ptr<const MetricsConsumer>;
using ProfilesConsumerPtr = std::shared_ptr<const ProfilesConsumer>;
using TracesConsumerPtr = std::shared_ptr<const TracesConsumer>;

}  // namespace quarnel::transformprocessor::common
