// Entries through an operator pipeline to the adapter's conversion, per
// entry: what every log receiver's chain costs before its own parsing.
//
//   pipeline/noop:     three no-op transformers, then the synchronous
//                      emitter, whose consumer converts each batch of 100
//                      entries into a logs batch (ConvertEntries).
//   pipeline/add:      three `add` transformers (one attribute each), the
//                      simplest operators that honour a condition.
//   pipeline/add_if:   the same, each with an `if` condition that holds for
//                      every entry (the no-op transformer ignores `if`).
//   pipeline/convert:  the conversion alone on the same batches (the
//                      reference: the pipeline's own cost is the difference).
//
// Entries are ~200-byte access-log lines made before timing; each iteration
// copies its batch (the copy is part of all three figures).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lumbra/adapter/converter.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/transformer/add/add.h"
#include "lumbra/operator/transformer/noop/noop.h"
#include "lumbra/pipeline/pipeline.h"

namespace quarnel::lumbra::pipeline {
namespace {

constexpr int kBatch = 100;

std::vector<entry::EntryPtr> Batch() {
  std::vector<entry::EntryPtr> out;
  for (int i = 0; i < kBatch; ++i) {
    entry::EntryPtr e = entry::New();
    e->body = "192.168.1." + std::to_string(i % 250) +
              " - frank [18/Dec/2026:03:00:00 +0000] \"GET /apache_pb.gif?id=" + std::to_string(i) +
              " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"";
    e->AddAttribute("log.file.name", "access.log");
    e->AddResourceKey("host.name", "web-1");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<entry::EntryPtr> CopyOf(const std::vector<entry::EntryPtr>& in) {
  std::vector<entry::EntryPtr> out;
  out.reserve(in.size());
  for (const auto& e : in) out.push_back(e->Copy());
  return out;
}

template <class MakeOp>
void RunPipeline(benchmark::State& state, MakeOp make_op) {
  lumbra::metadata::RegisterGates();
  component::TelemetrySettings set;
  int64_t records = 0;
  auto emitter = std::make_shared<helper::SynchronousLogEmitter>(
      set, [&records](const Context&, std::vector<entry::EntryPtr> entries) {
        tlog::Logs ld = adapter::ConvertEntries(entries, "bench", "1.0");
        records += ld.LogRecordCount();
        return Error();
      });
  std::vector<operators::BuilderPtr> ops;
  for (int i = 0; i < 3; ++i) ops.push_back(make_op(i));
  Config cfg{.default_output = emitter, .operators = std::move(ops)};
  auto pipe = Build(cfg, set);
  if (!pipe.ok()) {
    state.SkipWithError(pipe.error().Message().c_str());
    return;
  }
  operators::OperatorPtr first = (*pipe)->Operators().front();
  const std::vector<entry::EntryPtr> batch = Batch();
  for (auto _ : state) {
    if (Error err = first->ProcessBatch(Context::Background(), CopyOf(batch))) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  if (records != state.iterations() * kBatch) state.SkipWithError("entries were lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Noop(benchmark::State& state) {
  RunPipeline(state, [](int) -> operators::BuilderPtr { return std::make_unique<transformer::noop::Config>(); });
}
BENCHMARK(BM_Noop)->Name("pipeline/noop");

operators::BuilderPtr Add(int i, const std::string& cond) {
  auto c = std::make_unique<transformer::add::Config>();
  c->transformer.SetID("add" + std::to_string(i));
  c->transformer.if_expr = cond;
  c->field = entry::NewAttributeField({"k" + std::to_string(i)});
  c->value = entry::Value(std::string("v"));
  return c;
}

void BM_Add(benchmark::State& state) {
  RunPipeline(state, [](int i) { return Add(i, ""); });
}
BENCHMARK(BM_Add)->Name("pipeline/add");

void BM_AddIf(benchmark::State& state) {
  RunPipeline(state, [](int i) { return Add(i, "body contains \"GET\""); });
}
BENCHMARK(BM_AddIf)->Name("pipeline/add_if");

void BM_ConvertOnly(benchmark::State& state) {
  lumbra::metadata::RegisterGates();
  const std::vector<entry::EntryPtr> batch = Batch();
  for (auto _ : state) {
    std::vector<entry::EntryPtr> entries = CopyOf(batch);
    tlog::Logs ld = adapter::ConvertEntries(entries, "bench", "1.0");
    benchmark::DoNotOptimize(ld);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ConvertOnly)->Name("pipeline/convert");

}  // namespace
}  // namespace quarnel::lumbra::pipeline
