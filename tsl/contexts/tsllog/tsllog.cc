/*
 * Connects the shared statement machinery to log records. NewTransformContext takes a pooled
 * object, fills it with the resource, scope and record, and returns it in a handle that knows the
 * pool. NewParser sends each path to the resolver of its context name and resolves symbols through
 * ParseEnum, while the two MarshalLogObject methods render a record for logging.
 */
#include "tsl/contexts/tsllog/tsllog.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxlog/ctxlog.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tsllog {

namespace {

using K = TransformContext;

// One pool for the whole process, built on first use; the language makes that first use safe
// across threads.
ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

const ctxcommon::EnumTable& Symbols() {
  static const ctxcommon::EnumTable table = [] {
    ctxcommon::EnumTable t{{"SEVERITY_NUMBER_UNSPECIFIED", 0}};
    // The counter runs on across levels, four numbers each: TRACE is 1, TRACE2 to TRACE4 are 2 to
    // 4, DEBUG is 5, WARN is 13 and FATAL4 ends at 24. The order of the levels therefore fixes the
    // values.
    int64_t n = 1;
    for (const char* level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}) {
      std::string base = std::string("SEVERITY_NUMBER_") + level;
      t[base] = n++;
      for (const char* suffix : {"2", "3", "4"}) t[base + suffix] = n++;
    }
    return t;
  }();
  return table;
}

}  // namespace

// Swaps in an empty record, so that an idle object doesn't go on referring to the last batch.
void TransformContext::Reset() {
  ResetEntries();
  log_record_ = tlog::LogRecord();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  return MarshalEntries(
      enc, [&](std::vector<Error>& errs) { errs.push_back(enc.AddObject("log_record", LogRecord(log_record_))); });
}

Error LogRecord::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // The error is kept until the end, so the remaining fields are written even if an attribute
  // fails.
  Error e = enc.AddObject("attributes", logging::Map(r_.Attributes()));
  enc.AddString("body", r_.Body().AsString());
  enc.AddUint32("dropped_attribute_count", r_.DroppedAttributesCount());
  enc.AddUint32("flags", r_.Flags().AsUint32());
  enc.AddUint64("observed_time_unix_nano", static_cast<uint64_t>(r_.ObservedTimestamp()));
  enc.AddInt32("severity_number", static_cast<int32_t>(r_.SeverityNumber()));
  enc.AddString("severity_text", r_.SeverityText());
  enc.AddString("span_id", ctxcommon::HexOf(r_.SpanID()));
  enc.AddUint64("time_unix_nano", static_cast<uint64_t>(r_.Timestamp()));
  enc.AddString("trace_id", ctxcommon::HexOf(r_.TraceID()));
  enc.AddString("event_name", r_.EventName());
  return e;
}

Record NewTransformContext(tlog::ResourceLogs resource_logs, tlog::ScopeLogs scope_logs, tlog::LogRecord log_record,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->SetEntries(resource_logs, scope_logs, opts);
  // Set here because SetEntries covers only the resource, the scope and the cache options.
  r->log_record_ = log_record;
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"log", "instrumentation_scope", "scope", "resource", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxcommon::LookupEnum(Symbols(), symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  // Both scope names lead to the same resolver.
  ctxcommon::PathMap<K> paths{
      {"log", ctxlog::PathGetSetter<K>},         {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},     {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(std::move(functions), settings,
                                 ctxcommon::NewPathExpressionParser<K>(
                                     std::string(kContextName), std::string(ctxlog::kDocs), GetCache, std::move(paths)),
                                 ParseEnum, opts);
}

}  // namespace quarnel::tsl::tsllog

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tsllog::TransformContext);
