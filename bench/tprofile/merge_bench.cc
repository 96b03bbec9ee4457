// Merging profiles batches: the exporter's batching combines queued batches
// with MergeTo, so its cost per sample bounds the batcher's throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "featuregate/registry.h"
#include "tdata/internal/pool.h"
#include "tdata/tprofile/profiles.h"

namespace {

using namespace quarnel;

void SetPooling(bool on) {
  tdata::UseProtoPoolingGate();
  (void)featuregate::GlobalRegistry().Set("tdata.useProtoPooling", on);
}

// A batch shaped like a CPU profile of a busy service: `samples` samples over
// 1,000 stacks of 8 frames drawn from 500 locations, 100 functions, 10
// mappings, 20 attributes and 50 links. `salt` shifts part of the content so
// that two batches share most entries but not all.
tprofile::Profiles BuildBatch(int samples, int salt) {
  tprofile::Profiles b = tprofile::NewProfiles();
  tprofile::ProfilesDictionary d = b.Dictionary();
  auto str = [&](const std::string& s) { return tprofile::SetString(d.StringTable(), s).first; };
  str("");
  d.MappingTable().AppendEmpty();
  d.FunctionTable().AppendEmpty();
  d.LocationTable().AppendEmpty();
  d.StackTable().AppendEmpty();
  d.AttributeTable().AppendEmpty();
  d.LinkTable().AppendEmpty();
  for (int i = 0; i < 10; ++i) {
    tprofile::Mapping m = d.MappingTable().AppendEmpty();
    m.SetFilenameStrindex(str("lib" + std::to_string(i) + ".so"));
    m.SetMemoryStart(0x100000ull * i);
    m.SetMemoryLimit(0x100000ull * (i + 1));
  }
  for (int i = 0; i < 100; ++i) {
    tprofile::Function f = d.FunctionTable().AppendEmpty();
    f.SetNameStrindex(str("fn_" + std::to_string(i + (i % 4 == 0 ? salt : 0))));
    f.SetFilenameStrindex(str("src/file_" + std::to_string(i / 10) + ".cc"));
    f.SetStartLine(i * 10);
  }
  for (int i = 0; i < 500; ++i) {
    tprofile::Location l = d.LocationTable().AppendEmpty();
    l.SetMappingIndex(1 + i % 10);
    l.SetAddress(0x1000ull * i + static_cast<uint64_t>(salt));
    tprofile::Line line = l.Lines().AppendEmpty();
    line.SetFunctionIndex(1 + i % 100);
    line.SetLine(i);
  }
  for (int i = 0; i < 1000; ++i) {
    tcommon::Int32Slice locs = d.StackTable().AppendEmpty().LocationIndices();
    for (int j = 0; j < 8; ++j) locs.Append(1 + (i * 7 + j * 13) % 500);
  }
  for (int i = 0; i < 20; ++i) {
    tprofile::KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(str(i % 2 ? "thread.name" : "process.pid"));
    kv.Value().SetStr("value-" + std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    tprofile::Link l = d.LinkTable().AppendEmpty();
    l.SetTraceID(tcommon::TraceID({static_cast<uint8_t>(i), static_cast<uint8_t>(salt)}));
    l.SetSpanID(tcommon::SpanID({static_cast<uint8_t>(i)}));
  }
  tprofile::Profile p = b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  p.SampleType().SetTypeStrindex(str("cpu"));
  p.SampleType().SetUnitStrindex(str("nanoseconds"));
  tprofile::SampleSlice ss = p.Samples();
  ss.EnsureCapacity(samples);
  for (int i = 0; i < samples; ++i) {
    tprofile::Sample s = ss.AppendEmpty();
    s.SetStackIndex(1 + i % 1000);
    s.AttributeIndices().Append(1 + i % 20);
    s.SetLinkIndex(i % 51);
    s.Values().Append(int64_t{10000000});
  }
  return b;
}

// Merges a batch of N samples into a batch that shares most of its dictionary.
void BM_MergeSamples(benchmark::State& state) {
  SetPooling(state.range(1) != 0);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Building and releasing the batches costs more than the merge; only
    // the merge is timed.
    tprofile::Profiles dst = BuildBatch(n, 0);
    tprofile::Profiles src = BuildBatch(n, 1);
    auto start = std::chrono::steady_clock::now();
    Error err = src.MergeTo(dst);
    auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err.Message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeSamples)->Args({10000, 0})->Args({10000, 1})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
