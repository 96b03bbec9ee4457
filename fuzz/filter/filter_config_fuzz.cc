// Any YAML given as include/exclude properties must decode and build the
// legacy skip expressions of all three signals, or fail with an error,
// without crashing; what builds must evaluate a small batch of each signal.
// The same text is also decoded (with the condition-group rewriting) and
// validated as a filter processor configuration, whose log rules are built
// too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "internal/filter/filterlog/filterlog.h"
#include "internal/filter/filtermetric/filtermetric.h"
#include "internal/filter/filterspan/filterspan.h"
#include "processor/filterprocessor/config.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace {

using namespace quarnel;

// Builds the skip expression for mc and evaluates it on a single log record; Spans and Metrics
// follow the same pattern for their signals. A build error and an ok result holding null both end
// here, since neither leaves anything to evaluate.
void Logs(const filterconfig::MatchConfig& mc) {
  auto skip = filterlog::NewSkipExpr(mc);
  if (!skip.ok() || *skip == nullptr) return;
  tlog::Logs ld = tlog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("lib");
  auto lr = sl.LogRecords().AppendEmpty();
  // The body is a map and the attribute below a double beyond the int64 range, so matchers written
  // for text meet other kinds of value.
  lr.Body().SetEmptyMap().PutInt("code", 200);
  lr.SetSeverityNumber(static_cast<tlog::SeverityNumber>(9));
  lr.Attributes().PutDouble("d", 1e21);
  auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr);
  (void)(*skip)->Eval(Context::Background(), tc.get());
}

// The span carries a list attribute, so attribute matching also meets a value that is not a
// scalar.
void Spans(const filterconfig::MatchConfig& mc) {
  auto skip = filterspan::NewSkipExpr(mc);
  if (!skip.ok() || *skip == nullptr) return;
  ttrace::Traces td = ttrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  auto ss = rs.ScopeSpans().AppendEmpty();
  auto span = ss.Spans().AppendEmpty();
  span.SetName("GET /");
  span.SetKind(ttrace::SpanKindServer);
  span.Attributes().PutEmptySlice("l").AppendEmpty().SetStr("x");
  auto tc = tsl::tslspan::NewTransformContext(rs, ss, span);
  (void)(*skip)->Eval(Context::Background(), tc.get());
}

// Metrics have their own property type, so both sides of mc are converted first, and one failed
// conversion stops the check.
void Metrics(const filterconfig::MatchConfig& mc) {
  auto include = filterconfig::CreateMetricMatchPropertiesFromDefault(mc.include);
  auto exclude = filterconfig::CreateMetricMatchPropertiesFromDefault(mc.exclude);
  if (!include.ok() || !exclude.ok()) return;
  auto skip = filtermetric::NewSkipExpr(*include, *exclude);
  if (!skip.ok() || *skip == nullptr) return;
  tmetric::Metrics md = tmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  auto m = sm.Metrics().AppendEmpty();
  m.SetName("cpu");
  // One data point with an attribute gives conditions on data points something to visit.
  m.SetEmptySum().DataPoints().AppendEmpty().Attributes().PutStr("state", "idle");
  auto tc = tsl::tslmetric::NewTransformContext(rm, sm, m);
  (void)(*skip)->Eval(Context::Background(), tc.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounds the work spent on one input.
  if (size > 4096) return 0;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both decodings below start from a string map, so a YAML scalar or list stops here.
  if (!v.ok() || !v->IsMap()) return 0;
  filterprocessor::Config fc;
  // Unmarshal and Validate return an error that tests true on failure, so the block runs only when
  // both succeed. A failure does not end the run: the same text is still tried as plain match
  // properties.
  if (!cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&fc) && !fc.Validate()) {
    filterconfig::MatchConfig logs;
    // A side that is absent or empty stays unset in logs, so the builder sees it as not given.
    if (fc.logs.include && !fc.logs.include->IsEmpty()) logs.include = fc.logs.include->MatchProperties();
    if (fc.logs.exclude && !fc.logs.exclude->IsEmpty()) logs.exclude = fc.logs.exclude->MatchProperties();
    Logs(logs);
  }
  filterconfig::MatchConfig mc;
  if (cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&mc)) return 0;
  // The results of the validators are dropped on purpose: the three builders below run either way,
  // and so also receive properties that validation refused.
  for (const auto* side : {&mc.include, &mc.exclude}) {
    if (*side) {
      (void)(*side)->ValidateForSpans();
      (void)(*side)->ValidateForLogs();
      (void)(*side)->ValidateForMetrics();
    }
  }
  // The second use of Logs: here the properties come straight from the YAML, not through the
  // processor configuration.
  Logs(mc);
  Spans(mc);
  Metrics(mc);
  return 0;
}
