// `set(datapoint.attributes["k"], "v") where metric.name == "x"` over a
// batch of 10,000 points (two sums of 5,000 points, "x" and "y"), in the
// data point context, against a hand-written walk doing the same test and
// write on the same points. Per point both take and close the transform
// context. "allocs/point" counts heap allocations after a warm-up pass.
//
// Beside it, profile attribute writes against a dictionary of 10,000
// strings and 10,000 attributes (the lookups are linear scans).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/common/run_counted.h"
#include "component/component.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/attributes.h"

namespace quarnel::tsl {
namespace {

using K = tsldatapoint::TransformContext;

constexpr int kPoints = 10000;

struct Batch {
  tmetric::Metrics metrics = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = metrics.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  Batch() {
    for (const char* name : {"x", "y"}) {
      tmetric::Metric m = sm.Metrics().AppendEmpty();
      m.SetName(name);
      tmetric::NumberDataPointSlice pts = m.SetEmptySum().DataPoints();
      for (int i = 0; i < kPoints / 2; ++i) pts.AppendEmpty().SetIntValue(i);
    }
  }
};

Batch& SharedBatch() {
  static Batch b;
  return b;
}

FactoryMap<K> SetOnly() {
  using F = ExprFunc<K>;
  std::vector<FactoryPtr<K>> fs;
  fs.push_back(NewFactory<K>("set", std::vector<ParamSpec>{{"Target", "Setter"}, {"Value", "Getter"}},
                             [](const FunctionContext&, Arguments* a) -> Result<F> {
                               auto target = a->Get<GetSetterPtr<K>>(0);
                               auto value = a->Get<GetterPtr<K>>(1);
                               std::optional<Val> fixed = GetLiteralValue(*value);
                               if (!fixed) return Error::New("the benchmark sets a literal");
                               return F([target, v = std::move(*fixed)](const Context& c, K* t) -> Result<Val> {
                                 if (Error e = target->Set(c, t, v)) return e;
                                 return Val();
                               });
                             }));
  return CreateFactoryMap<K>(std::move(fs));
}

void BM_DataPointStatement(benchmark::State& state) {
  component::TelemetrySettings settings;
  auto parser = tsldatapoint::NewParser(SetOnly(), settings);
  if (!parser.ok()) {
    state.SkipWithError(parser.error().Message().c_str());
    return;
  }
  auto stmt = parser->ParseStatement(R"(set(datapoint.attributes["k"], "v") where metric.name == "x")");
  if (!stmt.ok()) {
    state.SkipWithError(stmt.error().Message().c_str());
    return;
  }
  const Statement<K>& s = **stmt;
  Batch& b = SharedBatch();
  Context ctx = Context::Background();
  auto run = [&] {
    int errors = 0;
    for (auto [i, m] : b.sm.Metrics().All()) {
      for (auto [j, p] : m.Sum().DataPoints().All()) {
        tsldatapoint::Record r = tsldatapoint::NewTransformContext(b.rm, b.sm, m, p);
        errors += s.Execute(ctx, r.get()).error ? 1 : 0;
      }
    }
    return errors;
  };
  benchutil::RunCounted(state, run, kPoints, "allocs/point");
}
BENCHMARK(BM_DataPointStatement)->Unit(benchmark::kMillisecond);

void BM_DataPointHandWritten(benchmark::State& state) {
  Batch& b = SharedBatch();
  auto run = [&] {
    int n = 0;
    for (auto [i, m] : b.sm.Metrics().All()) {
      for (auto [j, p] : m.Sum().DataPoints().All()) {
        tsldatapoint::Record r = tsldatapoint::NewTransformContext(b.rm, b.sm, m, p);
        if (r->GetMetric().Name() == "x") {
          r->GetDataPoint().Number()->Attributes().PutStr("k", "v");
          ++n;
        }
      }
    }
    return n;
  };
  benchutil::RunCounted(state, run, kPoints, "allocs/point");
}
BENCHMARK(BM_DataPointHandWritten)->Unit(benchmark::kMillisecond);

// One attribute write on a profile whose batch dictionary holds 10,000
// strings and 10,000 attributes; the key is the last string, so the scans
// run the whole tables.
void BM_ProfileAttributeWrite(benchmark::State& state) {
  constexpr int kEntries = 10000;
  auto dict = tprofile::NewProfilesDictionary();
  auto profile = tprofile::NewProfile();
  dict->StringTable().Append("");
  dict->AttributeTable().AppendEmpty();
  for (int i = 1; i < kEntries; ++i) {
    dict->StringTable().Append("key" + std::to_string(i));
    tprofile::KeyValueAndUnit kv = dict->AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(i);
    kv.Value().SetInt(i);
  }
  std::string key = "key" + std::to_string(kEntries - 1);
  int64_t n = 0;
  for (auto _ : state) {
    Error e = ctxprofilecommon::WriteAttribute(*dict, profile->AttributeIndices(), key, [&](tcommon::Value v) {
      v.SetInt(n++ % 4);  // four values: the entries exist after the first round
      return Error();
    });
    benchmark::DoNotOptimize(e);
  }
  state.counters["strings"] = static_cast<double>(dict->StringTable().Len());
  state.counters["attributes"] = static_cast<double>(dict->AttributeTable().Len());
}
BENCHMARK(BM_ProfileAttributeWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::tsl
