/*
 * Times handing ints through a bounded queue to a second thread, and quoting a short string.
 */
#include <benchmark/benchmark.h>

#include <thread>

#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace quarnel {
namespace {

void BM_QueueHandOff(benchmark::State& state) {
  BoundedQueue<int> q(1024);
  std::jthread consumer([&] {
    while (q.Pop()) {
    }
  });
  for (auto _ : state) q.Push(1);
  // Ends the consumer's Pop loop; without it the jthread's destructor would wait forever in its
  // join.
  q.Close();
}
BENCHMARK(BM_QueueHandOff);

void BM_Quote(benchmark::State& state) {
  std::string s = "service.name=checkout \xe2\x82\xac\n\x01";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
}
BENCHMARK(BM_Quote);

}  // namespace
}  // namespace quarnel
