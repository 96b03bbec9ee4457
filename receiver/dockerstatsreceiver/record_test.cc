/*
 * Checks how one container's decoded sample and description turn into metric points, a resource
 * and per-state counts. Most tests follow the same path: decode a fixture or fill a sample by
 * hand, call RecordContainerStats on a MetricsBuilder, emit, and flatten the batch into entries
 * whose points are keyed by metric name and attributes. State counts gather in a map owned by the
 * test and become points only through RecordStateCounts, which must run before Emit. The tests of
 * kept resources run that path with and without a ContainerResources and demand equal results.
 * CalculateCPULimit is also tested directly, without a builder.
 */
#include "receiver/dockerstatsreceiver/record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/docker/decode.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tmetric/testing/flatten.h"

namespace quarnel::dockerstatsreceiver {
namespace {

// The fixed scrape time, so that uptimes are exact: a container started at 07:00:00Z has an uptime
// of 10 s.
constexpr int64_t kNow = 1798441210000000000;  // 2026-12-28T07:00:10Z

// A file that cannot be opened leaves the stream empty, so the one emptiness check reports missing
// and empty fixtures alike, by name. The check does not stop the test; the empty text then goes on
// to the decoder.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(DOCKER_TESTDATA_DIR) + "/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// A failed decode is reported with EXPECT and a default sample is returned, because gtest's ASSERT
// macros work only in functions returning void. The later checks of the test then run on that
// empty sample.
docker::StatsJSON Stats(std::string_view name) {
  Result<docker::StatsJSON> s = docker::DecodeStats(Fixture(name));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? *s : docker::StatsJSON{};
}

// The environment map is derived from the description just stored, so inspect has to be set first.
// Each call allocates a new description, which matters to tests that depend on a description
// staying the same object.
docker::Container Inspected() {
  Result<docker::ContainerJSON> c = docker::DecodeInspect(Fixture("inspect.json"));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  docker::Container out;
  out.inspect = std::make_shared<const docker::ContainerJSON>(c.ok() ? *c : docker::ContainerJSON{});
  out.env_map = std::make_shared<const docker::EnvMap>(docker::ContainerEnvToMap(out.inspect->config.env));
  return out;
}

using Entry = tmetric::testing::FlatEntry;
using tmetric::testing::Flatten;

// Builds on the default configuration. A metric not named here keeps its default, so a test that
// expects another optional metric has to enable it itself.
metadata::MetricsBuilderConfig AllOn() {
  metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
  cfg.metrics.container_cpu_limit.enabled = true;
  cfg.metrics.container_cpu_usage_percpu.enabled = true;
  cfg.metrics.container_state_health_status.enabled = true;
  cfg.metrics.container_state_status.enabled = true;
  cfg.metrics.container_uptime.enabled = true;
  cfg.metrics.container_pids_count.enabled = true;
  cfg.metrics.container_pids_limit.enabled = true;
  cfg.metrics.container_restarts.enabled = true;
  cfg.metrics.container_cpu_logical_count.enabled = true;
  cfg.metrics.container_memory_total_rss.enabled = true;
  cfg.metrics.container_network_io_usage_rx_errors.enabled = true;
  cfg.resource_attributes.container_command_line.enabled = true;
  cfg.resource_attributes.container_image_id.enabled = true;
  return cfg;
}

TEST(RecordTest, CgroupV1SampleGivesThePinnedValues) {
  metadata::MetricsBuilder mb(AllOn(), scraper::Settings{});
  StateCounts counts;
  // TEAM and the maintainer label both map to the key "team", which sets up the collision checked
  // below. EMPTY and NONE must leave no attribute: neither "empty" nor "none" appears in the
  // expected resource.
  const std::map<std::string, std::string> env = {{"TEAM", "team"}, {"EMPTY", "empty"}, {"NONE", "none"}};
  const std::map<std::string, std::string> labels = {{"maintainer", "team"}, {"com.example.team", "label.team"}};
  Error err = RecordContainerStats(mb, kNow, Stats("stats_cgroupv1.json"), Inspected(),
                                   {.env_vars = &env, .container_labels = &labels}, counts);
  EXPECT_FALSE(err) << err.Message();
  // Called after the container is recorded, since only then does the map hold its state. The
  // counts belong to no single container and so come out as an entry of their own.
  RecordStateCounts(mb, kNow, counts);
  std::vector<Entry> out = Flatten(mb.Emit());
  ASSERT_EQ(out.size(), 2u);
  const Entry& c = out[0];
  // The label wins over the environment variable for the same key; only the
  // configured environment names reach the resource.
  EXPECT_EQ(c.resource,
            (std::map<std::string, std::string>{
                {"container.command_line", "nginx -g daemon off;"},
                {"container.hostname", "a1b2c3d4e5f6"},
                {"container.id", "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"},
                {"container.image.id", "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                {"container.image.name", "nginx:1.25"},
                {"container.name", "web"},
                {"container.runtime", "docker"},
                {"label.team", "payments"},
                {"team", "ops"}}));
  // Worked values: utilization is 0.2 / 4 * 4 CPUs * 100 = 20, and memory percent is 94371840 /
  // 524288000 * 100 = 18, taken after the inactive file pages are subtracted. Health gives one
  // point per known state, 1 for the current one and 0 for the others. Only the keys listed are
  // checked, so further points do not fail the test.
  const std::map<std::string, double> want = {
      {"container.cpu.utilization", 20.0},  // 0.2 s of 4 s system time on 4 CPUs
      {"container.cpu.usage.total", 400000000},
      {"container.cpu.usage.kernelmode", 100000000},
      {"container.cpu.usage.usermode", 300000000},
      {"container.cpu.usage.percpu{core=cpu0}", 100000000},
      {"container.cpu.usage.percpu{core=cpu3}", 100000000},
      {"container.cpu.logical.count", 4},
      {"container.cpu.limit", 5},                  // 0-3,8
      {"container.memory.usage.total", 94371840},  // usage less total_inactive_file
      {"container.memory.usage.limit", 524288000},
      {"container.memory.percent", 18.0},
      {"container.memory.total_cache", 20971520},
      {"container.memory.total_rss", 80000000},
      {"container.blockio.io_service_bytes_recursive{device_major=8,device_minor=0,operation=read}", 4096},
      {"container.blockio.io_service_bytes_recursive{device_major=8,device_minor=0,operation=write}", 8192},
      {"container.blockio.io_service_bytes_recursive{device_major=8,device_minor=0,operation=total}", 12288},
      {"container.network.io.usage.rx_bytes{interface=eth0}", 5000},
      {"container.network.io.usage.rx_bytes{interface=eth1}", 700},
      {"container.network.io.usage.tx_dropped{interface=eth0}", 4},
      {"container.network.io.usage.rx_errors{interface=eth0}", 1},
      {"container.pids.count", 12},
      {"container.pids.limit", 4096},
      {"container.restarts", 2},
      {"container.state.health.status{container.state.health.state=starting}", 1},
      {"container.state.health.status{container.state.health.state=healthy}", 0},
      {"container.state.health.status{container.state.health.state=unhealthy}", 0},
      {"container.uptime", 69.5},
  };
  for (const auto& [key, value] : want) {
    // A lookup with find lets a missing point fail with its key in the message; at() would throw
    // without saying which one.
    auto it = c.points.find(key);
    ASSERT_NE(it, c.points.end()) << key;
    EXPECT_DOUBLE_EQ(it->second, value) << key;
  }
  EXPECT_EQ(c.points.count("container.memory.file"), 0u);  // absent on v1 hosts: not recorded
  // The sample has four CPUs, cpu0 to cpu3, so a fifth series would mean the per-CPU list was
  // overrun.
  EXPECT_EQ(c.points.count("container.cpu.usage.percpu{core=cpu4}"), 0u);
  // The state counts form the last entry, without resource attributes.
  EXPECT_TRUE(out[1].resource.empty());
  EXPECT_EQ(out[1].points,
            (std::map<std::string, double>{{"container.state.status{container.state.status=running}", 1}}));
}

TEST(RecordTest, CgroupV2SampleFallsBackWhereFieldsAreMissing) {
  metadata::MetricsBuilder mb(AllOn(), scraper::Settings{});
  StateCounts counts;
  // Empty mappings leave both map pointers null, which has to be accepted as nothing configured.
  Error err = RecordContainerStats(mb, kNow, Stats("stats_cgroupv2.json"), Inspected(), {}, counts);
  EXPECT_FALSE(err);
  std::vector<Entry> out = Flatten(mb.Emit());
  // Just the container's entry, because RecordStateCounts is not called here; the state stays in
  // the counts map and is checked there at the end.
  ASSERT_EQ(out.size(), 1u);
  const std::map<std::string, double>& p = out[0].points;
  // Reading with at() also demands that the point exists: a utilization that cannot be computed is
  // recorded as 0, not left out.
  EXPECT_EQ(p.at("container.cpu.utilization"), 0);            // online_cpus 0 and no per-CPU list
  EXPECT_EQ(p.at("container.memory.usage.total"), 45000000);  // less inactive_file
  EXPECT_EQ(p.at("container.memory.percent"), 0);             // no limit
  EXPECT_EQ(p.at("container.memory.file"), 15000000);
  EXPECT_EQ(p.at("container.blockio.io_service_bytes_recursive{device_major=259,device_minor=0,operation=write}"),
            2097152);
  EXPECT_EQ(p.count("container.pids.count"), 0u);  // current 0: neither pids metric
  EXPECT_EQ(p.count("container.pids.limit"), 0u);
  // A sample without network data must give no network points at all, not points of 0.
  for (const auto& [key, unused] : p) EXPECT_FALSE(key.starts_with("container.network.")) << key;
  EXPECT_EQ(counts, (StateCounts{{"running", 1}}));
}

TEST(RecordTest, UtilizationAndMemoryRules) {
  struct Case {
    const char* name;
    uint32_t online;
    size_t percpu;
    uint64_t total, pre_total, system, pre_system;
    double want;
  };
  // The rule is CPU delta / system delta * CPUs * 100. The first case gives 200 / 1000 * 2 * 100 =
  // 40, with online_cpus winning over the list of 4; the second falls back to the list and gives
  // 80. The counters are unsigned, so in the last case a plain 100 - 300 would wrap to a huge
  // number; the result has to be 0 instead.
  const std::vector<Case> cases = {
      {"online CPUs", 2, 4, 300, 100, 2000, 1000, 40.0},
      {"per-CPU list when online is 0", 0, 4, 300, 100, 2000, 1000, 80.0},
      {"no CPU count", 0, 0, 300, 100, 2000, 1000, 0.0},
      {"system delta 0", 2, 0, 300, 100, 1000, 1000, 0.0},
      {"counter went back", 2, 0, 100, 300, 2000, 1000, 0.0},
  };
  for (const Case& c : cases) {
    docker::StatsJSON s;
    s.cpu_stats.online_cpus = c.online;
    // For utilization only the length of the list counts, as the fallback CPU count; the value 1
    // is filler.
    s.cpu_stats.cpu_usage.percpu_usage.assign(c.percpu, 1);
    s.cpu_stats.cpu_usage.total_usage = c.total;
    s.precpu_stats.cpu_usage.total_usage = c.pre_total;
    s.cpu_stats.system_cpu_usage = c.system;
    s.precpu_stats.system_cpu_usage = c.pre_system;
    metadata::MetricsBuilder mb(metadata::NewDefaultMetricsBuilderConfig(), scraper::Settings{});
    // A fresh builder and map per case keep points of one case out of the next.
    StateCounts counts;
    (void)RecordContainerStats(mb, kNow, s, Inspected(), {}, counts);
    std::vector<Entry> out = Flatten(mb.Emit());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].points.at("container.cpu.utilization"), c.want) << c.name;
  }

  struct MemCase {
    const char* name;
    uint64_t usage, limit;
    std::map<std::string, uint64_t, std::less<>> stats;
    double total, percent;
  };
  // The first of total_inactive_file and inactive_file that is strictly below usage is subtracted:
  // 1000 - 200 = 800, and 800 / 4000 is 20 percent. A value equal to usage does not qualify, so
  // the second case moves on to inactive_file: 900, or 22.5 percent. With neither below, usage
  // stands as it is. A limit of 0 gives 0 percent instead of a division by zero.
  const std::vector<MemCase> mem = {
      {"total_inactive_file below usage", 1000, 4000, {{"total_inactive_file", 200}, {"inactive_file", 100}}, 800, 20},
      {"total_inactive_file not below: inactive_file",
       1000,
       4000,
       {{"total_inactive_file", 1000}, {"inactive_file", 100}},
       900,
       22.5},
      {"neither below", 1000, 2000, {{"inactive_file", 1000}}, 1000, 50},
      {"no limit", 1000, 0, {}, 1000, 0},
  };
  for (const MemCase& c : mem) {
    docker::StatsJSON s;
    s.memory_stats.usage = c.usage;
    s.memory_stats.limit = c.limit;
    s.memory_stats.stats.assign(c.stats.begin(), c.stats.end());
    metadata::MetricsBuilder mb(metadata::NewDefaultMetricsBuilderConfig(), scraper::Settings{});
    StateCounts counts;
    (void)RecordContainerStats(mb, kNow, s, Inspected(), {}, counts);
    std::vector<Entry> out = Flatten(mb.Emit());
    ASSERT_EQ(out.size(), 1u);
    // The total is compared exactly, as it is a whole number; the percentage comes from a division
    // and gets the tolerant comparison.
    EXPECT_EQ(out[0].points.at("container.memory.usage.total"), c.total) << c.name;
    EXPECT_DOUBLE_EQ(out[0].points.at("container.memory.percent"), c.percent) << c.name;
  }
}

TEST(RecordTest, CPULimit) {
  struct Case {
    docker::HostConfig hc;
    double want;
    std::string_view err;
  };
  // NanoCpus wins over a cpuset: 1500000000 / 1e9 = 1.5. In a cpuset a range counts both ends, so
  // "0-3,8" is 4 + 1 = 5. An element after a trailing comma counts as one CPU, and an element with
  // more than two parts counts as none, so "1-2-3,4" is 1. In "-1" the text before the dash is
  // empty and fails to parse. A quota of 50000 is 0.5 over the default period and 0.25 over
  // 200000.
  const std::vector<Case> cases = {
      {{.nano_cpus = 1500000000}, 1.5, ""},
      {{.nano_cpus = 1500000000, .cpuset_cpus = "0-7"}, 1.5, ""},
      {{.cpuset_cpus = "0-3,8"}, 5, ""},
      {{.cpuset_cpus = "0,1,"}, 3, ""},
      {{.cpuset_cpus = "1-2-3"}, 0, ""},
      {{.cpuset_cpus = "1-2-3,4"}, 1, ""},
      {{.cpuset_cpus = "0-x"}, 0, "invalid -cpuset-cpus value: parsing \"x\": invalid syntax"},
      {{.cpuset_cpus = "-1"}, 0, "invalid -cpuset-cpus value: parsing \"\": invalid syntax"},
      {{.cpu_quota = 50000}, 0.5, ""},
      {{.cpu_quota = 50000, .cpu_period = 200000}, 0.25, ""},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    Result<double> got = CalculateCPULimit(c.hc);
    // An empty err marks a case that must succeed; otherwise the whole message has to match, since
    // it becomes part of the scrape error.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.hc.cpuset_cpus << ": " << got.error().Message();
      EXPECT_DOUBLE_EQ(*got, c.want) << c.hc.cpuset_cpus;
    } else {
      ASSERT_FALSE(got.ok()) << c.hc.cpuset_cpus;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Resources kept between scrapes: the entries equal those built afresh, a
// container described again (renamed) gets its new resource and the old
// one is forgotten.
TEST(RecordTest, KeptResourcesEqualFreshOnesAndFollowNewDescriptions) {
  const std::map<std::string, std::string> env = {{"TEAM", "team"}};
  const std::map<std::string, std::string> labels = {{"maintainer", "team"}};
  // The mappings hold pointers only, so both maps have to outlive each scrape that uses them.
  const LabelMappings mappings{.env_vars = &env, .container_labels = &labels};
  const docker::StatsJSON stats = Stats("stats_cgroupv1.json");
  docker::Container c = Inspected();
  // Captures the container by reference, so the description swapped in further down is the one the
  // next call records. ForgetUnused runs once all containers of the scrape are recorded; earlier,
  // it would drop resources still to be asked for.
  auto scrape = [&](metadata::MetricsBuilder& mb, ContainerResources* resources) {
    StateCounts counts;
    mb.BeginScrape();
    Error err = RecordContainerStats(mb, kNow, stats, c, mappings, counts, resources);
    EXPECT_FALSE(err) << err.Message();
    if (resources != nullptr) resources->ForgetUnused();
    return Flatten(mb.Emit());
  };
  metadata::MetricsBuilder fresh(AllOn(), scraper::Settings{});
  metadata::MetricsBuilder kept(AllOn(), scraper::Settings{});
  ContainerResources resources;
  const std::vector<Entry> want = scrape(fresh, nullptr);
  ASSERT_EQ(want.size(), 1u);
  // The first round builds the kept resource and the second reuses it; both have to match the one
  // built without a cache.
  for (int i = 0; i < 2; ++i) {
    std::vector<Entry> got = scrape(kept, &resources);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].resource, want[0].resource);
    EXPECT_EQ(got[0].points, want[0].points);
  }
  // The description is shared and const, so a change means a copy under a new pointer, just as a
  // new inspect of the container would bring. The leading slash of the name is not part of the
  // attribute.
  docker::ContainerJSON renamed = *c.inspect;
  renamed.name = "/renamed";
  c.inspect = std::make_shared<const docker::ContainerJSON>(renamed);
  std::vector<Entry> got = scrape(kept, &resources);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].resource.at("container.name"), "renamed");
  EXPECT_EQ(got[0].resource.at("container.id"), want[0].resource.at("container.id"));
  // Still one: the renamed container's resource replaced the old one, which was not asked for in
  // the last scrape.
  EXPECT_EQ(resources.Size(), 1u);
}

// Containers coming and going: the kept resources of every scrape equal
// fresh ones, batches emitted before containers were forgotten (and the
// kept resources rebuilt without them) still read whole.
TEST(RecordTest, KeptResourcesSurviveContainersComingAndGoing) {
  const std::map<std::string, std::string> env = {{"TEAM", "team"}};
  const LabelMappings mappings{.env_vars = &env};
  const docker::StatsJSON stats = Stats("stats_cgroupv1.json");
  // Gives each container its own id and name, so that a mixed-up resource shows in the comparison.
  auto named = [](const std::string& name) {
    docker::Container c = Inspected();
    docker::ContainerJSON j = *c.inspect;
    j.id = name + std::string(60, '0');
    j.name = "/" + name;
    c.inspect = std::make_shared<const docker::ContainerJSON>(j);
    return c;
  };
  // Built once, so a container keeps the same description object through all rounds and its
  // resource can be reused.
  const std::vector<docker::Container> all = {named("a"), named("b"), named("c"), named("d"), named("e")};
  // Returns the batch without flattening it, so that it can be read after later rounds have
  // changed the kept resources.
  auto scrape = [&](metadata::MetricsBuilder& mb, ContainerResources* resources, const std::vector<int>& which) {
    StateCounts counts;
    mb.BeginScrape();
    for (int i : which) {
      Error err = RecordContainerStats(mb, kNow, stats, all[i], mappings, counts, resources);
      EXPECT_FALSE(err) << err.Message();
    }
    if (resources != nullptr) resources->ForgetUnused();
    return mb.Emit();
  };
  // The rounds shrink the set, bring in a new container beside a returning one, in another order,
  // empty the set and fill it again. The sizes expected after them are 4, 1, 3, 0, 2 and 3.
  const std::vector<std::vector<int>> rounds = {{0, 1, 2, 3}, {2}, {4, 2, 0}, {}, {1, 3}, {1, 3, 0}};
  metadata::MetricsBuilder kept(AllOn(), scraper::Settings{});
  ContainerResources resources;
  std::vector<tmetric::Metrics> batches;
  for (const std::vector<int>& which : rounds) {
    batches.push_back(scrape(kept, &resources, which));
    EXPECT_EQ(resources.Size(), which.size());
  }
  // Runs only after the last round, when resources used by the early batches have been forgotten.
  // A batch that merely pointed into the cache would fail here.
  for (size_t r = 0; r < rounds.size(); ++r) {
    metadata::MetricsBuilder fresh(AllOn(), scraper::Settings{});
    const std::vector<Entry> want = Flatten(scrape(fresh, nullptr, rounds[r]));
    const std::vector<Entry> got = Flatten(batches[r]);
    ASSERT_EQ(got.size(), want.size()) << "round " << r;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].resource, want[i].resource) << "round " << r;
    }
  }
}

TEST(RecordTest, DescriptionFailuresDropOnlyTheirMetric) {
  // Makes a changeable copy of the const description; the edits below are made before it is handed
  // over as shared and const.
  auto inspect = std::make_shared<docker::ContainerJSON>(*Inspected().inspect);
  inspect->state->started_at = "yesterday";
  inspect->host_config->cpuset_cpus = "0-x";
  inspect->state->health = docker::Health{"none"};
  inspect->state->status = "weird";
  // No environment map is given, so recording has to cope with a null one.
  docker::Container c{inspect, {}};
  metadata::MetricsBuilder mb(AllOn(), scraper::Settings{});
  StateCounts counts;
  Error err = RecordContainerStats(mb, kNow, Stats("stats_cgroupv1.json"), c, {}, counts);
  ASSERT_TRUE(err);
  // The error has to be of the partial kind, which tells the scraper that the points recorded are
  // still usable.
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(err));
  // Both failures must show in the one error: the first does not stop recording before the second
  // is reached.
  EXPECT_NE(err.Message().find("error retrieving container.uptime from Container.State.StartedAt: "), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("error retrieving container.cpu.limit: invalid -cpuset-cpus value: "), std::string::npos)
      << err.Message();
  RecordStateCounts(mb, kNow, counts);
  std::vector<Entry> out = Flatten(mb.Emit());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].points.count("container.uptime"), 0u);
  EXPECT_EQ(out[0].points.count("container.cpu.limit"), 0u);
  EXPECT_EQ(out[0].points.count("container.cpu.shares"), 0u);  // off by default even in AllOn
  // A health state of "none" gives no health points, not even zeros for the known states.
  EXPECT_EQ(out[0].points.count("container.state.health.status{container.state.health.state=starting}"), 0u);
  EXPECT_EQ(out[0].points.at("container.cpu.usage.total"), 400000000);
  // A state outside the seven is counted under the empty value.
  EXPECT_EQ(out[1].points, (std::map<std::string, double>{{"container.state.status{container.state.status=}", 1}}));
}

TEST(RecordTest, UptimeKeepsFractionsAndOffsets) {
  struct Case {
    std::string started;
    double want;  // < 0: no point
  };
  // The offset counts: 08:00:00.5+01:00 is 07:00:00.5Z, 9.5 s before the scrape. A start equal to
  // the scrape time or after it gives no point, and the check below shows that it is no error
  // either.
  const std::vector<Case> cases = {
      {"2026-12-28T07:00:00Z", 10},         {"2026-12-28T07:00:09.75Z", 0.25},
      {"2026-12-28T08:00:00.5+01:00", 9.5}, {"2026-12-28T07:00:10Z", -1},  // not after the start
      {"2026-12-28T07:00:11Z", -1},
  };
  for (const Case& c : cases) {
    auto inspect = std::make_shared<docker::ContainerJSON>(*Inspected().inspect);
    inspect->state->started_at = c.started;
    metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
    cfg.metrics.container_uptime.enabled = true;
    metadata::MetricsBuilder mb(cfg, scraper::Settings{});
    StateCounts counts;
    EXPECT_FALSE(RecordContainerStats(mb, kNow, docker::StatsJSON{}, {inspect, {}}, {}, counts)) << c.started;
    std::vector<Entry> out = Flatten(mb.Emit());
    // The container's entry is there even with an empty sample and no uptime point.
    ASSERT_EQ(out.size(), 1u);
    if (c.want < 0) {
      EXPECT_EQ(out[0].points.count("container.uptime"), 0u) << c.started;
    } else {
      EXPECT_DOUBLE_EQ(out[0].points.at("container.uptime"), c.want) << c.started;
    }
  }
}

// With no attributes left, the points of all interfaces fall into one series and the aggregation
// strategy decides its value. The received bytes keep the default and are summed, 5000 + 700 =
// 5700; the sent bytes use "max" and keep the largest interface's value.
TEST(RecordTest, EmptyAttributeListsMergeInterfaces) {
  metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
  cfg.metrics.container_network_io_usage_rx_bytes.attributes.clear();
  cfg.metrics.container_network_io_usage_tx_bytes.attributes.clear();
  cfg.metrics.container_network_io_usage_tx_bytes.aggregation_strategy = "max";
  metadata::MetricsBuilder mb(cfg, scraper::Settings{});
  StateCounts counts;
  (void)RecordContainerStats(mb, kNow, Stats("stats_cgroupv1.json"), Inspected(), {}, counts);
  std::vector<Entry> out = Flatten(mb.Emit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].points.at("container.network.io.usage.rx_bytes"), 5700);
  EXPECT_EQ(out[0].points.at("container.network.io.usage.tx_bytes"), 6000);
}

}  // namespace
}  // namespace quarnel::dockerstatsreceiver
