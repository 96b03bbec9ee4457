// The canonical hash of attribute sets: the key of every attribute-keyed
// table (metric streams, resources, scopes).
#include <benchmark/benchmark.h>

#include <string>

#include "tdata/tcommon/value.h"
#include "tdata/xtdata/xhash/hash.h"

namespace {

using namespace quarnel;

// A typical attribute set: ten pairs of mixed kinds, stored out of key order.
void FillTen(const tcommon::Map& m) {
  // The puts write through a const reference, so a const Map& does not keep the caller's map from
  // changing.
  m.PutStr("service.name", "checkout");
  m.PutStr("http.request.method", "GET");
  m.PutInt("http.response.status_code", 200);
  m.PutStr("url.path", "/api/v1/cart/items");
  m.PutStr("server.address", "cart.internal.example");
  m.PutInt("server.port", 8443);
  m.PutDouble("sample.ratio", 0.25);
  m.PutBool("error", false);
  m.PutStr("k8s.pod.name", "checkout-6d9f7c9b8-x2k4q");
  m.PutStr("deployment.environment", "production");
}

void BM_MapHash10(benchmark::State& state) {
  // Built and filled before the loop, so only the hashing is timed.
  auto m = tcommon::NewMap();
  FillTen(*m);
  for (auto _ : state) benchmark::DoNotOptimize(xtdata::xhash::MapHash(*m));
}
BENCHMARK(BM_MapHash10);

void BM_Hash64ThreeMaps(benchmark::State& state) {
  auto res = tcommon::NewMap();
  auto scope = tcommon::NewMap();
  auto point = tcommon::NewMap();
  FillTen(*point);
  res->PutStr("service.name", "checkout");
  res->PutStr("host.name", "node-17");
  scope->PutStr("library", "http");
  for (auto _ : state) {
    // The list of three wrapped maps, holding 2, 1 and 10 pairs, is made anew in each iteration,
    // so wrapping them is part of the measured time.
    benchmark::DoNotOptimize(xtdata::xhash::Hash64(
        {xtdata::xhash::WithMap(*res), xtdata::xhash::WithMap(*scope), xtdata::xhash::WithMap(*point)}));
  }
}
BENCHMARK(BM_Hash64ThreeMaps);

void BM_MapHash10Parallel(benchmark::State& state) {
  // Each benchmark thread runs this function, but a static local is initialized once while the
  // others wait, so they all hash one map. The fill stays ahead of MarkReadOnly, and nothing here
  // writes to the map afterwards.
  static auto m = [] {
    auto owned = tcommon::NewMap();
    FillTen(*owned);
    owned->GetState()->MarkReadOnly();
    return owned;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(xtdata::xhash::MapHash(*m));
}
BENCHMARK(BM_MapHash10Parallel)->Threads(4);

}  // namespace
