/*
 * Removes from a trace batch what the configured conditions select, at the resource, scope, span
 * and span event levels. A parser collection turns a condition group into ParsedTraces, and
 * ToConsumer wraps each of its lists as one expression. ConsumeTraces then applies those
 * expressions to a batch in place and collects evaluation errors as it goes.
 */
#include "tdata/ttrace/traces.h"
#include "processor/filterprocessor/internal/condition/levels.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace quarnel::filterprocessor::condition {

// The order of the contexts fixes their indices: 0 resource, 1 scope, 2 span, 3 span event.
// ToConsumer and the WithLevelParser calls below rely on these numbers, so moving a context means
// changing both.
struct ParsedTraceConditions
    : internal::Levels<ResourceK, ScopeK, tsl::tslspan::TransformContext, tsl::tslspanevent::TransformContext> {};

using ParsedTraces = ParsedTraceConditions;

// Found by the collection's ParseContextConditions.
TracesConsumer ToConsumer(ParsedTraces r) {
  // r is taken by value because its lists are moved out one by one, while r itself is still handed
  // to each Sequence call.
  TracesConsumer c;
  c.resource_expr = internal::Sequence(std::move(std::get<0>(r.lists)), r);
  c.scope_expr = internal::Sequence(std::move(std::get<1>(r.lists)), r);
  c.span_expr = internal::Sequence(std::move(std::get<2>(r.lists)), r);
  c.span_event_expr = internal::Sequence(std::move(std::get<3>(r.lists)), r);
  return c;
}

template class SignalParserCollection<ParsedTraces, TracesConsumer>;

Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                       const TraceCollectionOptions& opts) {
  // Span and span event parsers are registered here under their indices; resource and scope come
  // with WithCommonParsers.
  return internal::NewCollection<ParsedTraces, TracesConsumer>(
      settings, {internal::WithLevelParser<ParsedTraces, 2, tsl::tslspan::TransformContext>(
                     "span", &tsl::tslspan::NewParser, opts.span_functions, tsl::tslspan::EnablePathContextNames()),
                 internal::WithLevelParser<ParsedTraces, 3, tsl::tslspanevent::TransformContext>(
                     "spanevent", &tsl::tslspanevent::NewParser, opts.span_event_functions,
                     tsl::tslspanevent::EnablePathContextNames()),
                 internal::WithErrorMode<ParsedTraces>(opts.error_mode),
                 internal::WithCommonParsers<ParsedTraces>(opts.resource_functions)});
}

Error TracesConsumer::ConsumeTraces(const Context& ctx, ttrace::Traces& traces) const {
  std::vector<Error> errs;
  // Passing span_expr || span_event_expr tells the walk whether there is work below the scopes at
  // all.
  internal::WalkEntries(
      ctx, traces.ResourceSpans(), resource_expr, scope_expr, span_expr || span_event_expr,
      [](ttrace::ResourceSpans rs) { return rs.ScopeSpans(); },
      [&](ttrace::ResourceSpans rs, ttrace::ScopeSpans ss) {
        ss.Spans().RemoveIf([&](ttrace::Span span) {
          if (span_expr) {
            // On an error the span is kept and its events are not examined, since the callback
            // returns at once; the following spans are still evaluated.
            Result<bool> r = span_expr->Eval(ctx, tsl::tslspan::NewTransformContext(rs, ss, span).get());
            if (!r.ok()) {
              errs.push_back(r.error());
              return false;
            }
            // A dropped span takes its events with it, so this comes before any event is
            // evaluated.
            if (*r) return true;
          }
          if (span_event_expr) {
            internal::RemoveDecided(span.Events(), [&](ttrace::SpanEvent ev) {
              return internal::Drops(span_event_expr, ctx, tsl::tslspanevent::NewTransformContext(rs, ss, span, ev),
                                     errs);
            });
          }
          return false;  // a span never goes for having lost its events
        });
        // Read after the removal: true when no span is left in the scope, also when it came in
        // without spans.
        return ss.Spans().Len() == 0;
      },
      errs);
  // The count of resources is taken after the walk, so it reflects what was removed.
  return internal::ConsumeResult(traces.ResourceSpans().Len(), errs);
}

}  // namespace quarnel::filterprocessor::condition
