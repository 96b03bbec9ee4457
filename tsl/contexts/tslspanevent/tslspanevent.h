// The span event context: statements run on one event of a span, with the
// span, its scope and its resource entries in reach.
//
//   auto tc = tslspaneventevent::NewTransformContext(rs, ss, span, event);
//   Error e = seq.Execute(ctx, tc.get());
//
// Paths: spanevent (the default; event_index and the event's fields), span
// (the span's paths), resource, scope and instrumentation_scope, tessark,
// cache. Enum symbols: the span context's (SPAN_KIND_*, STATUS_CODE_*).
//
// The event's position in its span is not supplied by any caller:
// event_index reads "no 'event_index' property has been set" unless a
// record holds one (WithEventIndex).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/entry_record.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tslspanevent {

inline constexpr std::string_view kContextName = "spanevent";

class TransformContext : public ctxcommon::EntryRecord<ttrace::ResourceSpans, ttrace::ScopeSpans> {
 public:
  static constexpr std::string_view kTypeName = "tslspanevent.TransformContext";

  ttrace::SpanEvent GetSpanEvent() const { return span_event_; }
  ttrace::Span GetSpan() const { return span_; }
  // The index, or "no 'event_index' property has been set", or for a
  // negative one "found invalid value for 'event_index'".
  Result<int64_t> GetEventIndex() const;

  // "resource", "scope", "span", "spanevent", "cache", then "event_index" when set.
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend void WithEventIndex(TransformContext*, int64_t);
  friend ctxcommon::Handle<TransformContext> NewTransformContext(ttrace::ResourceSpans, ttrace::ScopeSpans,
                                                                 ttrace::Span, ttrace::SpanEvent,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  ttrace::Span span_;
  ttrace::SpanEvent span_event_;
  std::optional<int64_t> event_index_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           ttrace::SpanEvent span_event, std::initializer_list<ctxcommon::CacheOption> opts = {});
// Gives the record its event's index (no caller of the system does).
void WithEventIndex(TransformContext* record, int64_t index);

// spanevent, span, resource, instrumentation_scope, scope, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// The span kind and status code symbols.
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslspanevent

// The statement language for this context is compiled once, in tslspanevent.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslspanevent::TransformContext);
