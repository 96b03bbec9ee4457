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
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::tslspan {

inline constexpr std::string_view kContextName = "span";

class TransformContext {
 public:
  static constexpr std::string_view kTypeName = "tslspan.TransformContext";

  ttrace::Span GetSpan() const { return span_; }
  tcommon::InstrumentationScope GetInstrumentationScope() const { return scope_spans_.Scope(); }
  tcommon::Resource GetResource() const { return resource_spans_.Resource(); }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return ctxcommon::SchemaURLItem::Of(scope_spans_); }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return ctxcommon::SchemaURLItem::Of(resource_spans_); }
  ttrace::ResourceSpans GetResourceSpans() const { return resource_spans_; }
  ttrace::ScopeSpans GetScopeSpans() const { return scope_spans_; }
  tcommon::Map GetCache() const { return cache_.Cache(); }

  // "resource", "scope", "span", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(ttrace::ResourceSpans, ttrace::ScopeSpans,
                                                                 ttrace::Span,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  ttrace::ResourceSpans resource_spans_;
  ttrace::ScopeSpans scope_spans_;
  ttrace::Span span_;
  ctxcommon::RecordCache cache_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// span, resource, instrumentation_scope, scope, tessark.
ParserOption<TransformContext> EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           std::vector<ParserOption<TransformContext>> opts = {});

// The span kind and status code symbols.
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::SequenceOption;
inline SequenceOption WithStatementSequenceErrorMode(ErrorMode m) { return ctxcommon::WithErrorMode(std::move(m)); }
inline SequenceOption WithConditionSequenceErrorMode(ErrorMode m) { return ctxcommon::WithErrorMode(std::move(m)); }
inline StatementSequence<TransformContext> NewStatementSequence(
    std::vector<std::shared_ptr<const Statement<TransformContext>>> statements,
    const component::TelemetrySettings& settings, const std::vector<SequenceOption>& opts = {}) {
  return ctxcommon::NewStatementSequence<TransformContext>(std::move(statements), settings, opts);
}
inline ConditionSequence<TransformContext> NewConditionSequence(
    std::vector<std::shared_ptr<const Condition<TransformContext>>> conditions,
    const component::TelemetrySettings& settings, const std::vector<SequenceOption>& opts = {}) {
  return ctxcommon::NewConditionSequence<TransformContext>(std::move(conditions), settings, opts);
}

}  // namespace quarnel::tsl::tslspan
