// Legacy match properties from YAML converted into conditions: each of the
// four conversions gives an expression that evaluates, or a clear error,
// never a crash. The input's first line is also written as a literal: a
// condition comparing a record's body with it holds on the record whose
// body is that text (ASCII texts; the literal must read back unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "component/component.h"
#include "internal/filter/expr/funcs.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/statements.h"

namespace {

using namespace quarnel;

struct Batches {
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  tmetric::Metrics metrics = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = metrics.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric metric = sm.Metrics().AppendEmpty();

  explicit Batches(std::string_view text) {
    rl.Resource().Attributes().PutStr("service.name", text);
    lr.Body().SetStr(text);
    lr.SetSeverityText(text);
    lr.Attributes().PutInt("code", 200);
    span.SetName(text);
    span.Attributes().PutBool("ok", true);
    metric.SetName(text);
  }
};

void RoundTrip(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return;
  }
  tsl::ErrorMode mode;
  const component::TelemetrySettings set;
  auto e = filter::expr::NewBoolExprForLogWithOptions({"body.string == " + filtertsl::Quote(text)},
                                                      filter::expr::StandardLogFuncs(), mode, set);
  if (!e.ok()) std::abort();  // every literal must parse
  Batches b(text);
  auto tc = tsl::tsllog::NewTransformContext(b.rl, b.sl, b.lr);
  Result<bool> r = (*e)->Eval(Context::Background(), tc.get());
  if (!r.ok() || !*r) std::abort();  // and read back as the text
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first = input.substr(0, input.find('\n'));
  RoundTrip(first);
  Result<cfgmap::Value> v = cfgmap::ParseYAML(input);
  if (!v.ok() || !v->IsMap()) return 0;
  filterconfig::MatchConfig mc;
  if (cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&mc)) return 0;
  Batches b(first);
  if (auto e = filtertsl::NewLogSkipExprBridge(mc); e.ok() && *e) {
    auto tc = tsl::tsllog::NewTransformContext(b.rl, b.sl, b.lr);
    (void)(*e)->Eval(Context::Background(), tc.get());
  }
  if (auto e = filtertsl::NewSpanSkipExprBridge(mc); e.ok() && *e) {
    auto tc = tsl::tslspan::NewTransformContext(b.rs, b.ss, b.span);
    (void)(*e)->Eval(Context::Background(), tc.get());
  }
  if (auto e = filtertsl::NewResourceSkipExprBridge(mc); e.ok() && *e) {
    auto tc = tsl::tslresource::NewTransformContext(b.rl.Resource(), tsl::ctxcommon::SchemaURLItem::Of(b.rl));
    (void)(*e)->Eval(Context::Background(), tc.get());
  }
  filterconfig::MetricMatchProperties mp;
  if (!cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&mp)) {
    if (auto e = filtertsl::NewMetricSkipExprBridge(mp, mp); e.ok() && *e) {
      auto tc = tsl::tslmetric::NewTransformContext(b.rm, b.sm, b.metric);
      (void)(*e)->Eval(Context::Background(), tc.get());
    }
  }
  return 0;
}
