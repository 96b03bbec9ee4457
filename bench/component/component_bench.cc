// The per-batch hand-off chain: a receiver hands a batch to a fan-out over
// two consumers that do nothing. Also gate checks and status events.
#include <benchmark/benchmark.h>

#include "component/componentstatus/status.h"
#include "consumer/consumer.h"
#include "consumer/consumertest/fake_batch.h"
#include "featuregate/registry.h"
#include "internal/fanout/fanout.h"

namespace quarnel {
namespace {

using consumertest::FakeBatch;

class NopConsumer final : public consumer::Consumer<FakeBatch> {
 public:
  explicit NopConsumer(bool mutates) : mutates_(mutates) {}
  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates_}; }
  Error Consume(const Context&, FakeBatch b) override {
    benchmark::DoNotOptimize(b);
    return {};
  }

 private:
  bool mutates_;
};

// The receiver's side: one call into its next consumer per batch.
void Run(benchmark::State& state, const consumer::ConsumerPtr<FakeBatch>& next) {
  const Context ctx = Context::Background();
  FakeBatch batch = FakeBatch::Make({1, 2, 3});
  for (auto _ : state) {
    Error err = next->Consume(ctx, batch);
    benchmark::DoNotOptimize(err);
  }
  batch.Unref();
}

void BM_SingleConsumer(benchmark::State& state) {
  Run(state, fanout::New<FakeBatch>({std::make_shared<NopConsumer>(false)}));
}
BENCHMARK(BM_SingleConsumer);

void BM_FanOutTwoReadOnly(benchmark::State& state) {
  Run(state, fanout::New<FakeBatch>({std::make_shared<NopConsumer>(false), std::make_shared<NopConsumer>(false)}));
}
BENCHMARK(BM_FanOutTwoReadOnly);

void BM_FanOutMutatingAndReadOnly(benchmark::State& state) {
  // One deep copy per batch (of a three-item fake batch).
  Run(state, fanout::New<FakeBatch>({std::make_shared<NopConsumer>(true), std::make_shared<NopConsumer>(false)}));
}
BENCHMARK(BM_FanOutMutatingAndReadOnly);

void BM_GateIsEnabled(benchmark::State& state) {
  static featuregate::Registry reg;
  static const featuregate::Gate& gate = reg.MustRegister("bench.gate", featuregate::Stage::Beta);
  for (auto _ : state) benchmark::DoNotOptimize(gate.IsEnabled());
}
BENCHMARK(BM_GateIsEnabled);

// A status event as components report them, with its empty attribute map.
void BM_NewStatusEvent(benchmark::State& state) {
  for (auto _ : state) {
    componentstatus::Event e = componentstatus::NewEvent(componentstatus::Status::StatusOK);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_NewStatusEvent);

// An event with one attribute set, then copied once (as a reporter keeps it).
void BM_StatusEventWithAttribute(benchmark::State& state) {
  for (auto _ : state) {
    componentstatus::Event e = componentstatus::NewEvent(componentstatus::Status::StatusOK);
    e.Attributes().PutStr("reason", "starting");
    componentstatus::Event kept = e;
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_StatusEventWithAttribute);

}  // namespace
}  // namespace quarnel
