// The log context: statements run on one log record, with its scope and
// resource entries in reach.
//
//   auto tc = tsllog::NewTransformContext(rl, sl, record);
//   Error e = seq.Execute(ctx, tc.get());
//
// Paths: log (the default), resource, scope and instrumentation_scope,
// tessark, cache. Enum symbols: the severity numbers
// (SEVERITY_NUMBER_UNSPECIFIED, SEVERITY_NUMBER_TRACE .. SEVERITY_NUMBER_FATAL4).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tlog/logs.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/entry_record.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tsllog {

inline constexpr std::string_view kContextName = "log";

class TransformContext : public ctxcommon::EntryRecord<tlog::ResourceLogs, tlog::ScopeLogs> {
 public:
  static constexpr std::string_view kTypeName = "tsllog.TransformContext";

  tlog::LogRecord GetLogRecord() const { return log_record_; }

  // "resource", "scope", "log_record", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tlog::ResourceLogs, tlog::ScopeLogs, tlog::LogRecord,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  tlog::LogRecord log_record_;
};

// The rendering of one log record.
class LogRecord final : public logging::ObjectMarshaler {
 public:
  explicit LogRecord(tlog::LogRecord r) : r_(r) {}
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override;

 private:
  tlog::LogRecord r_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tlog::ResourceLogs resource_logs, tlog::ScopeLogs scope_logs, tlog::LogRecord log_record,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// log, instrumentation_scope, scope, resource, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tsllog

// The statement language for this context is compiled once, in tsllog.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tsllog::TransformContext);
