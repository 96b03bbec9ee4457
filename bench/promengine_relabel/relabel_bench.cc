// Relabelling on the scrape path: every scraped sample gets the target's
// labels merged in and passes the metric relabelling rules; every
// discovered target passes the target rules; series are keyed by hash.
#include <benchmark/benchmark.h>

#include "internal/promengine/config/config.h"
#include "internal/promengine/relabel/relabel.h"
#include "internal/promengine/relabel/target.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::promengine::relabel {
namespace {

// Times three steps on label sets by themselves: relabelling one sample, turning a group of 100
// discovered targets into scrape targets, and hashing one set. The first two share a job parsed
// from YAML, and inputs are built before each timed loop, so parsing and set-up stay out of the
// figures. If the YAML fails to load, a default ScrapeConfig stands in and these rules are absent.
config::ScrapeConfig Job() {
  auto c = config::Load(R"(
scrape_configs:
  - job_name: node
    relabel_configs:
      - {source_labels: [__meta_filepath], regex: '.*/(.*)\.json', target_label: file}
      - {source_labels: [env], regex: dev, action: drop}
      - {source_labels: [__address__], modulus: 8, target_label: shard, action: hashmod}
      - {action: labelmap, regex: 'team_(.+)', replacement: 'owner_$1'}
      - {source_labels: [__address__], regex: '([^:]+)(?::\d+)?', target_label: host}
    metric_relabel_configs:
      - {source_labels: [__name__], regex: 'go_gc_.*', action: drop}
      - {source_labels: [device], regex: 'loop\d+', action: drop}
)");
  return c.ok() ? c->scrape_configs.at(0) : config::ScrapeConfig{};
}

void BM_SampleLabels(benchmark::State& state) {
  const config::ScrapeConfig job = Job();
  const labels::Labels target{
      {"__address__", "10.0.0.1:9100"}, {"instance", "10.0.0.1:9100"}, {"job", "node"}, {"env", "prod"}};
  // Neither drop rule matches this sample: its name does not begin with go_gc_ and its device is
  // not loop plus digits. Both rules are therefore tried and the sample is kept.
  const labels::Labels sample{{"__name__", "node_disk_read_bytes_total"}, {"device", "nvme0n1"}};
  for (auto _ : state) benchmark::DoNotOptimize(MutateSampleLabels(sample, target, job));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleLabels);

void BM_TargetFromGroup(benchmark::State& state) {
  // After SkipWithError the range-for over state makes no passes, so the function may run on to
  // its end.
  if (tlslib::LoadCrypto()) state.SkipWithError("no libcrypto");
  const config::ScrapeConfig job = Job();
  // Traced through the rules: the path gives file=web, env=prod escapes the dev drop, and
  // team_core yields owner_core=x. The addresses added below have no port, which the host regex
  // allows.
  config::TargetGroup g{
      .labels = labels::Labels{{"__meta_filepath", "/etc/sd/web.json"}, {"env", "prod"}, {"team_core", "x"}},
      .source = "s"};
  for (int i = 0; i < 100; ++i) g.targets.push_back(labels::Labels{{"__address__", "10.0.0." + std::to_string(i)}});
  std::vector<Error> failures;
  for (auto _ : state) benchmark::DoNotOptimize(TargetsFromGroup(g, job, failures));
  // One pass handles the whole group, hence 100 items a pass: the rate is in targets, not groups.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TargetFromGroup);

void BM_Hash(benchmark::State& state) {
  const labels::Labels l{{"__name__", "node_disk_read_bytes_total"},
                         {"device", "nvme0n1"},
                         {"instance", "10.0.0.1:9100"},
                         {"job", "node"}};
  for (auto _ : state) benchmark::DoNotOptimize(l.Hash());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hash);

}  // namespace
}  // namespace quarnel::promengine::relabel
