// The function library's helpers on their hot paths: a glob against libc's
// fnmatch on the same pattern and texts, and user-agent parsing through the
// shared rule set, uncached and through a caller's cache.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/glob/glob.h"
#include "tsl/tslfuncs/internal/useragent/useragent.h"

namespace {

// Both matching benchmarks walk these texts, so their rates compare. By fnmatch's rules two of the
// six match "*[rn]e*:*": the redis and registry.example.com ones, which have "re" before a colon.
const std::vector<std::string>& Images() {
  static const std::vector<std::string> v = {
      "library/nginx:latest",
      "docker.io/library/redis:7.2",
      "quay.io/prometheus/node-exporter:v1.7.0",
      "registry.example.com/team/service-api:2024.01.15",
      "nginx",
      "busybox:1.36",
  };
  return v;
}

void BM_GlobMatch(benchmark::State& state) {
  std::unique_ptr<quarnel::glob::Glob> g;
  // A non-empty result means the compile failed. SkipWithError does not return from this function,
  // but it makes the loop below run zero times, so g is not dereferenced then.
  if (!quarnel::glob::Glob::Compile("*[rn]e*:*", g).empty()) state.SkipWithError("compile");
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& s : Images()) hits += g->Match(s);
  }
  benchmark::DoNotOptimize(hits);
  // Items are texts, not passes: ten iterations count as 60.
  state.SetItemsProcessed(state.iterations() * Images().size());
}
BENCHMARK(BM_GlobMatch);

void BM_FnmatchReference(benchmark::State& state) {
  size_t hits = 0;
  for (auto _ : state) {
    // With flags 0 a "*" also matches "/", so the leading one can cover "docker.io/library/".
    for (const std::string& s : Images()) hits += fnmatch("*[rn]e*:*", s.c_str(), 0) == 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * Images().size());
}
BENCHMARK(BM_FnmatchReference);

const std::vector<std::string>& Agents() {
  static const std::vector<std::string> v = {
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.109 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:109.0) Gecko/20100101 Firefox/115.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
      "Mobile/15E148 Safari/604.1",
      "curl/8.4.0",
  };
  return v;
}

void BM_UserAgentParse(benchmark::State& state) {
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a parse whose result nobody reads.
    for (const std::string& s : Agents()) benchmark::DoNotOptimize(quarnel::tsl::useragent::Parse(s));
  }
  state.SetItemsProcessed(state.iterations() * Agents().size());
}
BENCHMARK(BM_UserAgentParse);

void BM_UserAgentCached(benchmark::State& state) {
  // Built once, outside the timed loop, so later passes bring the same four strings back to one
  // parser. Inside the loop, each pass would start with a new one.
  quarnel::tsl::useragent::Parser p(64);
  for (auto _ : state) {
    for (const std::string& s : Agents()) benchmark::DoNotOptimize(p.Parse(s));
  }
  state.SetItemsProcessed(state.iterations() * Agents().size());
}
BENCHMARK(BM_UserAgentCached);

}  // namespace
