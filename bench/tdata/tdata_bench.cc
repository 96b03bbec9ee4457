// Hot paths of the data model: building log records and attribute lookup.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "tdata/internal/pool.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace {

using namespace quarnel;

void SetPooling(bool on) {
  tdata::UseProtoPoolingGate();
  (void)featuregate::GlobalRegistry().Set("tdata.useProtoPooling", on);
}

const std::vector<std::string>& AttrKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 16; ++i) k.push_back("attribute.key." + std::to_string(i));
    return k;
  }();
  return keys;
}

// One log record with a text body and 10 attributes (mixed kinds, one map),
// appended to a batch; the record is removed again so each iteration builds
// a fresh one (and, with pooling on, returns it to the pools).
void BM_BuildLogRecord10Attrs(benchmark::State& state) {
  SetPooling(state.range(0) != 0);
  tlog::Logs logs = tlog::NewLogs();
  tlog::LogRecordSlice records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  const auto& keys = AttrKeys();
  for (auto _ : state) {
    tlog::LogRecord r = records.AppendEmpty();
    r.SetTimestamp(tcommon::Timestamp(1700000000000000000));
    r.SetSeverityNumber(tlog::SeverityNumberInfo);
    r.SetSeverityText("INFO");
    r.Body().SetStr("GET /api/v1/items 200 12ms");
    tcommon::Map attrs = r.Attributes();
    attrs.EnsureCapacity(10);
    for (int i = 0; i < 7; ++i) attrs.PutStr(keys[i], "value");
    attrs.PutInt(keys[7], 200);
    attrs.PutDouble(keys[8], 0.012);
    attrs.PutEmptyMap(keys[9]).PutStr("nested", "x");
    benchmark::DoNotOptimize(r.GetOrig());
    records.RemoveIf([](tlog::LogRecord) { return true; });
  }
  SetPooling(false);
}
BENCHMARK(BM_BuildLogRecord10Attrs)->Arg(0)->Arg(1)->ArgName("pooling");

// Get on a map of 16 pairs, cycling over present keys.
void BM_MapGet16(benchmark::State& state) {
  auto m = tcommon::NewMap();
  const auto& keys = AttrKeys();
  for (const auto& k : keys) m->PutStr(k, "v");
  size_t i = 0;
  for (auto _ : state) {
    auto [v, ok] = m->Get(keys[i++ & 15]);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MapGet16);

// Get of an absent key: a full scan of 16 pairs.
void BM_MapGet16Miss(benchmark::State& state) {
  auto m = tcommon::NewMap();
  for (const auto& k : AttrKeys()) m->PutStr(k, "v");
  const std::string absent = "attribute.key.99";
  for (auto _ : state) {
    auto [v, ok] = m->Get(absent);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MapGet16Miss);

}  // namespace
