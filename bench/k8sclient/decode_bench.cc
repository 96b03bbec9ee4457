// Decoding a list page of 500 pods (the ~8 KB fixture) into a reduced form
// of ten fields, against parsing the same page into a full tree with
// nlohmann-json (what a client keeping whole objects would pay first).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/k8sclient/decode.h"
#include "internal/k8sclient/k8stest/fake_server.h"

namespace k8s = quarnel::k8sclient;

namespace {

struct DecodedPod : k8s::Object {
  std::string ip, node, phase, start_time, owner_uid;
  bool host_network = false;
};

// Copies out just the listed paths. A missing hostNetwork counts as false, and owner_uid stays
// empty unless an owner reference is marked as controller.
k8s::ObjectPtr ReduceToDecodedPod(const k8s::ObjectView& v) {
  auto p = std::make_shared<DecodedPod>();
  k8s::FillObject(v, *p);
  p->ip = v.String({"status", "podIP"});
  p->node = v.String({"spec", "nodeName"});
  p->phase = v.String({"status", "phase"});
  p->start_time = v.String({"status", "startTime"});
  p->host_network = v.Bool({"spec", "hostNetwork"}).value_or(false);
  v.ForEachItem({"metadata", "ownerReferences"}, [&](const k8s::ObjectView& o) {
    if (o.Bool({"controller"}).value_or(false)) p->owner_uid = o.String({"uid"});
  });
  return p;
}

// Built once, on first use and before the timed loop, so both benchmarks decode the very same
// bytes.
const std::string& Page() {
  static const std::string page = [] {
    std::string items;
    for (int i = 0; i < 500; ++i) {
      // Parsing and dumping again strips the whitespace of the fixture, leaving the compact form
      // in the page.
      std::string pod = nlohmann::json::parse(k8s::k8stest::PodFixture({.name = "pod-" + std::to_string(i)})).dump();
      items += (i ? "," : "") + pod;
    }
    return R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"5"},"items":[)" + items + "]}";
  }();
  return page;
}

void BM_DecodePageReduced(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    quarnel::Result<k8s::ListPage> p = k8s::DecodeList(page, ReduceToDecodedPod, {});
    // The count check guards against a decoder that looks fast because it drops items.
    if (!p.ok() || p->items.size() != 500) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  // Counts input bytes, not output, so the throughput of both benchmarks has the same base and can
  // be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodePageReduced);

void BM_ParsePageFullTree(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    // The tree is also destroyed inside the iteration, so the time covers freeing its nodes as
    // well as building them.
    nlohmann::json tree = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParsePageFullTree);

}  // namespace
