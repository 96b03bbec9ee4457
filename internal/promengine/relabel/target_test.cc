/*
 * Checks how discovered labels become scrape targets, their URLs and their samples' labels, with
 * jobs loaded from YAML text. Job parses a small configuration around a fixed web job, and Build
 * feeds discovered labels and that job to PopulateLabels. Tables pair an input with the expected
 * address, labels or error text, so a new case is mostly a new row. The later tests pass a whole
 * group through TargetsFromGroup and merge sample labels with a fixed target.
 */
#include "internal/promengine/relabel/target.h"

#include <gtest/gtest.h>

namespace quarnel::promengine::relabel {
namespace {

using namespace std::chrono_literals;
using labels::Labels;

// extra is pasted after the job's own lines, so it must be indented by two spaces to stay within
// the same list entry. Going through config::Load gives the job what the loader fills in, which a
// hand-built struct would lack.
config::ScrapeConfig Job(std::string_view extra = "") {
  std::string yaml = "scrape_configs:\n- job_name: web\n  scrape_interval: 15s\n  scrape_timeout: 5s\n";
  yaml += extra;
  Result<config::Config> c = config::Load(yaml);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Message();
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with a
    // default job.
    return {};
  }
  return c->scrape_configs.at(0);
}

Result<Target> Build(const Labels& discovered, const config::ScrapeConfig& job) {
  labels::Builder lb(discovered);
  return PopulateLabels(lb, job);
}

// Each row runs with its own scheme. want serves both outcomes: it is compared with the address
// when the target is built, and with the error message otherwise.
TEST(TargetTest, AddressGetsTheSchemesPort) {
  struct Case {
    std::string addr, scheme, want;  // want: the address, or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"h", "http", "h:80"},
           {"h", "https", "h:443"},
           {"h:9100", "https", "h:9100"},
           {"[::1]", "http", "[::1]:80"},
           {"[::1]:9", "http", "[::1]:9"},
           {"::1", "http", "::1"},  // no port can make this an address: left as it is
           {"h", "ftp", R"(invalid scheme: "ftp")"},
           {"h:1/x", "http", R"("h:1/x" is not a valid hostname)"},
       }) {
    config::ScrapeConfig job = Job("  scheme: " + c.scheme + "\n");
    Result<Target> t = Build(Labels{{"__address__", c.addr}}, job);
    std::string got = t.ok() ? std::string(t->labels.Get("__address__")) : t.error().Message();
    EXPECT_EQ(got, c.want) << c.addr << " " << c.scheme;
    if (t.ok()) {
      // instance is filled in after the port has been added, so host h under http gives instance
      // h:80 and not h.
      EXPECT_EQ(t->labels.Get("instance"), c.want);
    }
  }
}

TEST(TargetTest, LabelsBeforeAndAfterRelabelling) {
  // The rules run in order: the second copies example.org into __param_target before the third
  // replaces the address with the prober's. Swapped, the probe would be given its own address as
  // target.
  config::ScrapeConfig job = Job(R"(  params: {module: [http_2xx, x]}
  relabel_configs:
    - {source_labels: [__meta_dc], target_label: dc}
    - {source_labels: [__address__], target_label: __param_target}
    - {target_label: __address__, replacement: 'prober:9115'}
)");
  Result<Target> t = Build(Labels{{"__address__", "example.org"}, {"__meta_dc", "eu"}}, job);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // discovered is taken before any rule runs: it still has __meta_dc and the first address, next
  // to the defaults from the job. No port is added here, and there is no instance yet.
  EXPECT_EQ(t->discovered, (Labels{{"__address__", "example.org"},
                                   {"__meta_dc", "eu"},
                                   {"__metrics_path__", "/metrics"},
                                   {"__param_module", "http_2xx"},
                                   {"__scheme__", "http"},
                                   {"__scrape_interval__", "15s"},
                                   {"__scrape_timeout__", "5s"},
                                   {"job", "web"}}));
  // __meta_dc is gone, but its value lives on in dc. instance follows the rewritten address, since
  // it is set after the rules.
  EXPECT_EQ(t->labels, (Labels{{"__address__", "prober:9115"},
                               {"__metrics_path__", "/metrics"},
                               {"__param_module", "http_2xx"},
                               {"__param_target", "example.org"},
                               {"__scheme__", "http"},
                               {"__scrape_interval__", "15s"},
                               {"__scrape_timeout__", "5s"},
                               {"dc", "eu"},
                               {"instance", "prober:9115"},
                               {"job", "web"}}));
  // The first value of a param is replaced, the others stay.
  EXPECT_EQ(TargetURL(t->labels, job), "http://prober:9115/metrics?module=http_2xx&module=x&target=example.org");
}

TEST(TargetTest, DroppedAndRefusedTargets) {
  config::ScrapeConfig drop = Job("  relabel_configs: [{action: drop, source_labels: [env], regex: dev}]\n");
  Result<Target> t = Build(Labels{{"__address__", "h:1"}, {"env", "dev"}}, drop);
  // A drop is a success with empty labels, not an error; discovered stays filled, so the target
  // can still be shown.
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Dropped());
  EXPECT_EQ(t->discovered.Get("env"), "dev");

  struct Case {
    std::string extra, want;
  };
  // Each rule spoils a target that would pass without it: the job's own 15s interval and 5s
  // timeout are valid. The checks therefore have to look at the labels after relabelling, not at
  // the job's settings.
  for (const Case& c : std::vector<Case>{
           {"  relabel_configs: [{action: labeldrop, regex: __address__}]\n", "no address"},
           {"  relabel_configs: [{target_label: __scrape_timeout__, replacement: 1m}]\n",
            R"(scrape timeout cannot be greater than scrape interval ("1m" > "15s"))"},
           {"  relabel_configs: [{target_label: __scrape_interval__, replacement: 0s}]\n",
            "scrape interval cannot be 0"},
           {"  relabel_configs: [{target_label: __scrape_timeout__, replacement: soon}]\n",
            R"(error parsing scrape timeout: not a valid duration string: "soon")"},
       }) {
    Result<Target> r = Build(Labels{{"__address__", "h:1"}}, Job(c.extra));
    ASSERT_FALSE(r.ok()) << c.extra;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(TargetTest, GroupsGiveTheirLabelsToTargetsThatLackThem) {
  // This job removes every address, so both targets of the group fail under it; plain leaves them
  // as they are.
  config::ScrapeConfig job = Job("  relabel_configs: [{action: labeldrop, regex: __address__, }]\n");
  config::ScrapeConfig plain = Job();
  config::TargetGroup g{
      .targets = {Labels{{"__address__", "a:1"}, {"env", "canary"}}, Labels{{"__address__", "b:2"}}},
      .labels = Labels{{"env", "prod"}, {"team", "x"}},
      .source = "targets.json:0",
  };
  // Both calls below append to this one list. It is empty after the first, so the two errors found
  // later come from the second.
  std::vector<Error> failures;
  std::vector<Target> ts = TargetsFromGroup(g, plain, failures);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_TRUE(failures.empty());
  // Both the first target and the group set env; the target's own value wins.
  EXPECT_EQ(ts[0].labels.Get("env"), "canary");
  EXPECT_EQ(ts[1].labels.Get("env"), "prod");
  EXPECT_EQ(ts[1].labels.Get("team"), "x");
  EXPECT_TRUE(TargetsFromGroup(g, job, failures).empty());
  ASSERT_EQ(failures.size(), 2u);
  // The instance number is the target's place in the group, from 0, so the second target is
  // instance 1.
  EXPECT_EQ(failures[1].Message(), "instance 1 in group targets.json:0: no address");
}

TEST(TargetTest, URLEscapesPathAndQuery) {
  config::ScrapeConfig job = Job("  metrics_path: /a b/metrics\n  params: {'q s': ['x&y', 'é']}\n");
  Result<Target> t = Build(Labels{{"__address__", "h:1"}}, job);
  ASSERT_TRUE(t.ok());
  // A space becomes %20 in the path but + in the query. The & inside a value becomes %26, or it
  // would end the value, and é is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(TargetURL(t->labels, job), "http://h:1/a%20b/metrics?q+s=x%26y&q+s=%C3%A9");
}

TEST(TargetTest, SampleLabels) {
  const Labels target{{"__address__", "h:1"}, {"instance", "h:1"}, {"job", "web"}};
  struct Case {
    std::string name, extra;
    Labels sample;
    std::optional<Labels> want;
  };
  // In the clash row the sample's job=batch has to make way for the target's, but exported_job is
  // taken, so it moves on to exported_exported_job. The last row joins job and __name__ into
  // web;m, which works only if the target's labels are merged before the rules run.
  std::vector<Case> cases = {
      {"target labels added", "", Labels{{"__name__", "up"}},
       Labels{{"__name__", "up"}, {"instance", "h:1"}, {"job", "web"}}},
      {"clash keeps the sample's as exported_", "",
       Labels{{"__name__", "m"}, {"job", "batch"}, {"exported_job", "taken"}},
       Labels{{"__name__", "m"},
              {"exported_exported_job", "batch"},
              {"exported_job", "taken"},
              {"instance", "h:1"},
              {"job", "web"}}},
      {"honor_labels keeps the sample's", "  honor_labels: true\n", Labels{{"__name__", "m"}, {"job", "batch"}},
       Labels{{"__name__", "m"}, {"instance", "h:1"}, {"job", "batch"}}},
      {"metric relabelling drops",
       "  metric_relabel_configs: [{action: drop, source_labels: [__name__], regex: go_.*}]\n",
       Labels{{"__name__", "go_goroutines"}}, std::nullopt},
      {"metric relabelling sees the merged labels",
       "  metric_relabel_configs: [{source_labels: [job, __name__], target_label: key}]\n", Labels{{"__name__", "m"}},
       Labels{{"__name__", "m"}, {"instance", "h:1"}, {"job", "web"}, {"key", "web;m"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MutateSampleLabels(c.sample, target, Job(c.extra)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::promengine::relabel
