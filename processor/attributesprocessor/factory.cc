/*
 * Builds the processors that apply the configured attribute actions to spans, log records and
 * metric points. A create call fetches the configuration record, makes the action list and then
 * the skip expression, and returns the first fault it meets. The finished processor is a const
 * object held by the function given to processorhelper, which calls its Process for a batch.
 * Process walks resources, scopes and items, asks the skip expression about each item, edits the
 * attributes of the rest in place and hands the batch on.
 */
#include "processor/attributesprocessor/factory.h"

#include <utility>

#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/filter/filterlog/filterlog.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filtermetric/filtermetric.h"
#include "internal/filter/filterspan/filterspan.h"
#include "processor/processorhelper/processorhelper.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::attributesprocessor {

// The local static is made on the first call, so it does not depend on the initialization order of
// other files, and the returned reference stays valid for later callers.
const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("attributes");
  return type;
}

namespace {

// A null pointer means that there is no filter. Skip dereferences it without a check, so callers
// test it first.
template <class K>
using SkipExpr = filter::expr::BoolExprPtr<K>;

// Whether the item is left as it is; a failing expression fails the batch.
template <class K>
Result<bool> Skip(const SkipExpr<K>& skip, const Context& ctx, K* tctx) {
  return skip->Eval(ctx, tctx);
}

// Only the span's own attributes are passed to the actions; those of its resource, scope and
// events are left alone.
struct SpanAttributesProcessor {
  Logger logger;
  attraction::AttrProc attr_proc;
  SkipExpr<tsl::tslspan::TransformContext> skip_expr;

  Result<ttrace::Traces> Process(const Context& ctx, ttrace::Traces td) const {
    auto rss = td.ResourceSpans();
    for (int i = 0; i < rss.Len(); ++i) {
      auto rs = rss.At(i);
      auto sss = rs.ScopeSpans();
      for (int j = 0; j < sss.Len(); ++j) {
        auto ss = sss.At(j);
        auto spans = ss.Spans();
        for (int k = 0; k < spans.Len(); ++k) {
          ttrace::Span span = spans.At(k);
          if (skip_expr) {
            // The filter may ask about the service or library as well as the span, so the context
            // is given all three levels. It is built only when there is a filter to read it.
            auto tc = tsl::tslspan::NewTransformContext(rs, ss, span);
            Result<bool> skip = Skip(skip_expr, ctx, tc.get());
            // Spans before this one have already been changed, but the batch is dropped in favour
            // of the error, so no half-processed batch is returned.
            if (!skip.ok()) return skip.error();
            if (*skip) continue;
          }
          attr_proc.Process(ctx, logger, span.Attributes());
        }
      }
    }
    return td;
  }
};

// The same walk as for spans, with the record's resource and scope in the context so that filters
// on resource attributes can be answered.
struct LogAttributesProcessor {
  Logger logger;
  attraction::AttrProc attr_proc;
  SkipExpr<tsl::tsllog::TransformContext> skip_expr;

  Result<tlog::Logs> Process(const Context& ctx, tlog::Logs ld) const {
    auto rls = ld.ResourceLogs();
    for (int i = 0; i < rls.Len(); ++i) {
      auto rl = rls.At(i);
      auto sls = rl.ScopeLogs();
      for (int j = 0; j < sls.Len(); ++j) {
        auto sl = sls.At(j);
        auto records = sl.LogRecords();
        for (int k = 0; k < records.Len(); ++k) {
          tlog::LogRecord lr = records.At(k);
          if (skip_expr) {
            auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr);
            Result<bool> skip = Skip(skip_expr, ctx, tc.get());
            if (!skip.ok()) return skip.error();
            if (*skip) continue;
          }
          attr_proc.Process(ctx, logger, lr.Attributes());
        }
      }
    }
    return ld;
  }
};

// The filter decides once per metric, the actions run once per data point: a skipped metric keeps
// all its points as they were.
struct MetricAttributesProcessor {
  Logger logger;
  attraction::AttrProc attr_proc;
  SkipExpr<tsl::tslmetric::TransformContext> skip_expr;

  // The five point types are unrelated; the template needs no more of them than Len, At and
  // Attributes. Exemplars inside a point are not visited.
  template <class Points>
  void ProcessPoints(const Context& ctx, const Points& points) const {
    for (int i = 0; i < points.Len(); ++i) attr_proc.Process(ctx, logger, points.At(i).Attributes());
  }

  void ProcessMetricAttributes(const Context& ctx, const tmetric::Metric& m) const {
    switch (m.Type()) {
      case tmetric::MetricTypeGauge: ProcessPoints(ctx, m.Gauge().DataPoints()); break;
      case tmetric::MetricTypeSum: ProcessPoints(ctx, m.Sum().DataPoints()); break;
      case tmetric::MetricTypeHistogram: ProcessPoints(ctx, m.Histogram().DataPoints()); break;
      case tmetric::MetricTypeExponentialHistogram: ProcessPoints(ctx, m.ExponentialHistogram().DataPoints()); break;
      case tmetric::MetricTypeSummary: ProcessPoints(ctx, m.Summary().DataPoints()); break;
      // A metric without data has no points to change and passes through as it is. A new kind of
      // metric would also end up here, unchanged, until it gets a case.
      default: break;
    }
  }

  Result<tmetric::Metrics> Process(const Context& ctx, tmetric::Metrics md) const {
    auto rms = md.ResourceMetrics();
    for (int i = 0; i < rms.Len(); ++i) {
      auto rm = rms.At(i);
      auto sms = rm.ScopeMetrics();
      for (int j = 0; j < sms.Len(); ++j) {
        auto sm = sms.At(j);
        auto metrics = sm.Metrics();
        for (int k = 0; k < metrics.Len(); ++k) {
          tmetric::Metric m = metrics.At(k);
          if (skip_expr) {
            auto tc = tsl::tslmetric::NewTransformContext(rm, sm, m);
            Result<bool> skip = Skip(skip_expr, ctx, tc.get());
            if (!skip.ok()) return skip.error();
            if (*skip) continue;
          }
          ProcessMetricAttributes(ctx, m);
        }
      }
    }
    return md;
  }
};

Result<const Config*> ConfigOf(const component::ConfigPtr& cfg) {
  const Config* c = component::RecordOf<Config>(cfg);
  // RecordOf gives null when the configuration is not this Config. The pointer returned otherwise
  // owns nothing, so it is used within the create call only, while cfg is held.
  if (c == nullptr) return Error::New("configuration is not an attributes processor configuration record");
  return c;
}

// Each create call builds its own action list and skip expression.
Result<attraction::AttrProc> NewAttrProc(const Config& c) {
  // The local copy is what NewAttrProc gets the address of, so the const configuration, which all
  // three signals may be created from, cannot be altered through it.
  attraction::Settings s = c.settings;
  return attraction::NewAttrProc(&s);
}

// P must be an aggregate whose members stand in the order logger, action list, skip expression,
// since they are filled by position. The callable turns a MatchConfig into a Result of the skip
// expression for P's signal.
template <class P>
Result<std::shared_ptr<const P>> MakeProcessor(const processor::Settings& set, const Config& c, auto new_skip_expr) {
  Result<attraction::AttrProc> ap = NewAttrProc(c);
  // The actions are checked before the filter, so a configuration with faults in both reports the
  // one in the actions.
  if (!ap.ok()) return ap.error();
  auto skip = new_skip_expr(c.match_config);
  if (!skip.ok()) return skip.error();
  return std::make_shared<const P>(P{set.telemetry.logger, std::move(ap).value(), std::move(skip).value()});
}

// The lambda holds its own share of the processor, which keeps it alive as long as the function
// is, after the create call has returned.
template <class B, class P>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const P> p) {
  return [p](const Context& ctx, B b) { return p->Process(ctx, std::move(b)); };
}

// Process edits the batch it receives, so this must be declared: a consumer that mutates data may
// not be given a batch that others are reading.
const processorhelper::Options kMutates{.capabilities = consumer::Capabilities{.mutates_data = true}};

// Metrics need a step the other signals do not: the shared include and exclude are first converted
// to metric properties, which refuses fields such as span_names. Include is converted first, so
// its fault is the one reported when both are bad.
Result<SkipExpr<tsl::tslmetric::TransformContext>> NewMetricSkipExpr(const filterconfig::MatchConfig& mc) {
  auto include = filterconfig::CreateMetricMatchPropertiesFromDefault(mc.include);
  if (!include.ok()) return include.error();
  auto exclude = filterconfig::CreateMetricMatchPropertiesFromDefault(mc.exclude);
  if (!exclude.ok()) return exclude.error();
  return filtermetric::NewSkipExpr(*include, *exclude);
}

}  // namespace

// This can run many times in one process, as the tests do for each configuration, so the gate
// registration has to bear repetition.
std::shared_ptr<processor::Factory> NewFactory() {
  // The include/exclude matchers read these gates.
  filtermatcher::RegisterGates();
  auto traces = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                   consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    // The first star unwraps the Result, the second the pointer, giving the Config itself.
    auto p = MakeProcessor<SpanAttributesProcessor>(set, **c, filterspan::NewSkipExpr);
    if (!p.ok()) return p.error();
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next), Fn<ttrace::Traces>(*p), kMutates);
  };
  auto logs = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                 consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    auto p = MakeProcessor<LogAttributesProcessor>(set, **c, filterlog::NewSkipExpr);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next), Fn<tlog::Logs>(*p), kMutates);
  };
  auto metrics = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                    consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    auto p = MakeProcessor<MetricAttributesProcessor>(set, **c, NewMetricSkipExpr);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), Fn<tmetric::Metrics>(*p), kMutates);
  };
  // The default configuration has no actions and so does not pass Validate; a user has to supply
  // at least one.
  return processor::NewFactory(ComponentType(), {[] { return component::NewConfig(Config{}); }},
                               {.traces = {traces, component::StabilityLevel::Beta},
                                .metrics = {metrics, component::StabilityLevel::Beta},
                                .logs = {logs, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::attributesprocessor
