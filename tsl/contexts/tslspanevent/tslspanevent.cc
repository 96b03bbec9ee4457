/*
 * Binds span event statements to pooled records. NewTransformContext takes a record from the pool
 * and fills it with handles to the event and what encloses it. NewParser maps each path prefix to
 * a function that runs while a statement is parsed and returns an accessor, which is later given
 * the record to read or write. The event index is state of the record, not of the telemetry, so
 * its path is handled here instead of with the event's fields.
 */
#include "tsl/contexts/tslspanevent/tslspanevent.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxspanevent/ctxspanevent.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"
#include "tsl/contexts/internal/logging/traces.h"

namespace quarnel::tsl::tslspanevent {

namespace {

using K = TransformContext;

// The pool is created on first use and lives until the program ends. Handles keep its address, so
// it has to outlive them.
ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

// event_index, else the event's own paths.
Result<GetSetterPtr<K>> EventSwitch(Path<K>* path) {
  if (path != nullptr && path->Name() == "event_index") {
    return ctxcommon::MakeAccessor<K>(
        [](K* t) -> Result<Val> {
          // The lookup happens at evaluation, so a statement naming event_index parses even if the
          // record it later runs on has no index.
          Result<int64_t> i = t->GetEventIndex();
          if (!i.ok()) return i.error();
          return Val::Int(*i);
        },
        [](K*, const Val&) -> Error { return Error::New("the 'event_index' path cannot be modified"); });
  }
  return ctxspanevent::PathGetSetter<K>(path);
}

}  // namespace

// Clearing event_index_ matters most: NewTransformContext overwrites the other members but not
// this one, so a left-over index would pass to the next event that uses the record.
void TransformContext::Reset() {
  ResetEntries();
  span_ = ttrace::Span();
  span_event_ = ttrace::SpanEvent();
  event_index_.reset();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // The callback places the span and the event among the inherited entries, ahead of the cache.
  // Errors are collected, so a failure in the span does not keep the event out.
  Error e = MarshalEntries(enc, [&](std::vector<Error>& errs) {
    errs.push_back(enc.AddObject("span", logging::Span(span_)));
    errs.push_back(enc.AddObject("spanevent", logging::SpanEvent(span_event_)));
  });
  // The stored number is written unchecked: -3 is rendered as -3, while GetEventIndex returns an
  // error for it.
  if (event_index_) enc.AddInt64("event_index", *event_index_);
  return e;
}

Result<int64_t> TransformContext::GetEventIndex() const {
  if (!event_index_) return Error::New("no 'event_index' property has been set");
  if (*event_index_ < 0) return Error::New("found invalid value for 'event_index'");
  return *event_index_;
}

void WithEventIndex(TransformContext* record, int64_t index) { record->event_index_ = index; }

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           ttrace::SpanEvent span_event, std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->SetEntries(resource_spans, scope_spans, opts);
  r->span_ = span;
  r->span_event_ = span_event;
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"spanevent", "span", "resource", "instrumentation_scope", "scope", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxspan::ParseEnum(symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  // The keys here are the same six names that EnablePathContextNames lists; keep the two in step.
  // Both scope spellings share one function.
  ctxcommon::PathMap<K> paths{
      {"spanevent", EventSwitch},
      {"span", ctxspan::PathGetSetter<K>},
      {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},
      {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(ctxspanevent::kDocs), GetCache,
                                            std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslspanevent

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslspanevent::TransformContext);
