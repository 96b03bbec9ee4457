// The span context: statements run on one span, with its scope and resource
// entries in reach.
//
//   auto tc = tslspan::NewTransformContext(rs, ss, span);
//   Error e = seq.Execute(ctx, tc.get());
//
// Paths: span (the default), resource, scope and instrumentation_scope,
// tessark, cache. Enum symbols: SPAN_KIND_* and STATUS_CODE_*.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/entry_record.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tslspan {

inline constexpr std::string_view kContextName = "span";

class TransformContext : public ctxcommon::EntryRecord<ttrace::ResourceSpans, ttrace::ScopeSpans> {
 public:
  static constexpr std::string_view kTypeName = "tslspan.TransformContext";

  ttrace::Span GetSpan() const { return span_; }

  // "resource", "scope", "span", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(ttrace::ResourceSpans, ttrace::ScopeSpans,
                                                                 ttrace::Span,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  ttrace::Span span_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// span, resource, instrumentation_scope, scope, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// The span kind and status code symbols.
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslspan

// The statement language for this context is compiled once, in tslspan.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslspan::TransformContext);
