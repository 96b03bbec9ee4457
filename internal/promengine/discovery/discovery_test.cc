/*
 * Checks group parsing, the manager that merges the groups of each job, and the file and HTTP
 * mechanisms that feed it. Most manager and mechanism tests follow one pattern: run the blocking
 * Run on its own thread, change the input, wait for the state that proves the change arrived, then
 * cancel the context and join. Timing is kept out of the assertions where possible by polling with
 * a deadline. Intervals are a few milliseconds where a test needs speed, and an hour where a timer
 * must not explain a result.
 */
#include "internal/promengine/discovery/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/promengine/discovery/testing/metrics.h"

namespace quarnel::promengine::discovery {
namespace {

using namespace std::chrono_literals;
using labels::Labels;
using sdtest::Addresses;

// Parses the same shape from JSON and YAML, then goes through bodies that must be refused. The
// group with no targets still counts towards the size of 2, as dropping it would shift the
// positions of the groups after it.
TEST(GroupsTest, Documents) {
  Result<Groups> g = ParseGroups(R"([{"targets": ["a:1", "b:2"], "labels": {"env": "prod"}}, {"targets": []}])",
                                 Format::Json);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ(Addresses(*g), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ((*g)[0].labels, (Labels{{"env", "prod"}}));
  Result<Groups> y = ParseGroups("- targets: [c:3]\n  labels: {team: x}\n", Format::Yaml);
  ASSERT_TRUE(y.ok()) << y.error().Message();
  EXPECT_EQ(Addresses(*y), std::vector<std::string>{"c:3"});

  // An empty want means that the body must parse; otherwise want is the whole error message.
  struct Case {
    std::string body, want;
  };
  // 20 opening brackets are balanced by 20 closing ones, so only the nesting check can be what
  // refuses this body.
  std::string deep(20, '[');
  deep += std::string(20, ']');
  std::vector<Case> cases = {
      {"[null]", "nil target group item found"},
      {R"([{"targets": ["a"], "labels": {"1x": "v"}}])", R"("1x" is not a valid label name)"},
      {R"([{"targets": ["a"], "labels": {"x": "\u00ff\ud800"}}])", "invalid JSON"},
      {R"([{"targets": [1]}])", "a target must be a string"},
      {R"({"targets": ["a"]})", "target groups must be a list"},
      {deep, "nesting exceeds 16 levels"},
      {R"([{"targets": ["a"], "labels": {"x": "[[[[[[[[[[[[[[[[[[[[[["}}])", ""},  // brackets in strings do not count
      {"[{", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Result<Groups> r = ParseGroups(c.body, Format::Json);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want) << c.body;
  }
  // 100 spaces and 2 brackets make 102 bytes. The body is valid JSON, so the error shows that the
  // size is checked whatever the content.
  Result<Groups> big = ParseGroups(std::string(100, ' ') + "[]", Format::Json, {.max_bytes = 64});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "body of 102 bytes exceeds the limit of 64 bytes");
}

// Pops updates until one satisfies pred, for up to 10 s.
template <typename Pred>
std::optional<JobGroups> WaitFor(Manager& m, Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // The short pop lets the deadline be checked again about every 100 ms. An update that fails
    // pred is consumed and gone, so a later call sees only what comes after it.
    std::optional<JobGroups> u = m.SyncCh().PopFor(100ms);
    if (u && pred(*u)) return u;
  }
  return std::nullopt;
}

TEST(ManagerTest, StaticGroupsPerJobAndReplacement) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms});
  // Run blocks until the context is cancelled, hence the thread of its own.
  std::thread run([&] { m.Run(); });
  config::TargetGroup g{.targets = {Labels{{"__address__", "a:1"}}}, .source = "0"};
  ASSERT_FALSE(m.ApplyConfig({{"one", Configs{.static_configs = {g}}}, {"empty", Configs{}}}));
  // The predicate looks only for the job name. It must not use at() here, since the job may be
  // absent from an update.
  auto u = WaitFor(m, [](const JobGroups& j) { return j.count("one") != 0; });
  ASSERT_TRUE(u);
  EXPECT_EQ(Addresses(u->at("one")), std::vector<std::string>{"a:1"});
  ASSERT_EQ(u->count("empty"), 1u);  // a job without targets is still sent
  EXPECT_TRUE(u->at("empty").empty());

  g.targets = {Labels{{"__address__", "b:2"}}};
  ASSERT_FALSE(m.ApplyConfig({{"two", Configs{.static_configs = {g}}}}));
  u = WaitFor(m, [](const JobGroups& j) { return j.count("two") != 0; });
  ASSERT_TRUE(u);
  // A new configuration replaces the whole set of jobs: "one" was not in the second call, so it is
  // missing from the update and not just empty.
  EXPECT_EQ(u->count("one"), 0u);
  EXPECT_EQ(Addresses(u->at("two")), std::vector<std::string>{"b:2"});

  // Refused mechanisms are named; the others still run.
  Error err = m.ApplyConfig({{"k", Configs{.static_configs = {g}, .kubernetes_sd_configs = {{}}}}});
  EXPECT_EQ(err.Message(), R"(job "k": unsupported Kubernetes role "")");
  u = WaitFor(m, [](const JobGroups& j) { return j.count("k") != 0; });
  ASSERT_TRUE(u);
  EXPECT_EQ(Addresses(u->at("k")), std::vector<std::string>{"b:2"});
  // The cancel has to come before the join, because Run would otherwise not return and the join
  // would hang.
  cancel();
  run.join();
  EXPECT_FALSE(m.SyncCh().Pop().has_value());  // closed once Run ends
}

TEST(ManagerTest, UpdatesCoalesceWhileTheReceiverIsBusy) {
  // A mechanism that sends a burst of changes.
  class Burst final : public Discoverer {
   public:
    void Run(const Context& ctx, const Update& up) override {
      for (int i = 0; i < 50; ++i) {
        // All 50 updates use the source "s", so each replaces the one before it and the final
        // state is the single target h:49.
        up({TargetGroup{.targets = {Labels{{"__address__", "h:" + std::to_string(i)}}}, .source = "s"}});
      }
      // Keeps the mechanism running after its burst, as a real one would, until the cancel ends
      // the sleep.
      ctx.Sleep(1h);
    }
  };
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms,
                  .kubernetes = [](const config::KubernetesSDConfig&) -> Result<std::unique_ptr<Discoverer>> {
                    // This factory supplies Burst for the Kubernetes entry, so the empty entry in
                    // the configuration below is accepted here, while the test above sees it
                    // refused.
                    return std::unique_ptr<Discoverer>(std::make_unique<Burst>());
                  }});
  std::thread run([&] { m.Run(); });
  ASSERT_FALSE(m.ApplyConfig({{"j", Configs{.kubernetes_sd_configs = {{}}}}}));
  std::this_thread::sleep_for(300ms);  // nobody reads: the channel holds one update
  std::vector<std::string> seen;
  // Reads whatever is waiting and stops once 200 ms pass without an update, ten times the update
  // interval.
  while (auto u = m.SyncCh().PopFor(200ms)) {
    ASSERT_EQ(u->at("j").size(), 1u);
    seen.push_back(Addresses(u->at("j")).at(0));
  }
  cancel();
  run.join();
  ASSERT_FALSE(seen.empty());
  // A few updates are allowed because the burst can straddle a send. A queue of every change would
  // give up to 50.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.back(), "h:49");  // the latest state, not a backlog
}

TEST(ManagerTest, AChangeDuringASendIsSentToo) {
  // Each configuration's mechanism sends its groups as it starts, which may
  // be while the manager is sending the configuration's first, empty state:
  // the groups must still go out, though no other change follows them.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // A 1 ms interval and 400 rounds make it likely that some change lands in the middle of a send.
  Manager m(ctx, {.update_interval = 1ms});
  sdtest::RunningManager running(m, cancel);
  // Each round has a different number of targets, so the count alone tells which configuration an
  // update belongs to. Round 3 waits for exactly 3 targets and ignores a late update with 2.
  for (size_t want = 1; want <= 400; ++want) {
    TargetGroup g;
    for (size_t t = 0; t < want; ++t) g.targets.push_back(Labels{{"__address__", "h:" + std::to_string(t)}});
    ASSERT_FALSE(m.ApplyConfig({{"j", Configs{.static_configs = {g}}}}));
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      if (std::optional<JobGroups> u = m.SyncCh().PopFor(1ms)) {
        const Groups& got = u->at("j");
        // The size is tested first because the first state of a configuration may hold no groups,
        // and got[0] would then be out of range.
        seen = got.size() == 1 && got[0].targets.size() == want;
      }
    }
    ASSERT_TRUE(seen) << "the groups of configuration " << want << " never came";
  }
}

// Gives each test a directory of its own for target files and a log it can search.
class FileDiscoveryTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, std::string_view text) {
    // The leading dot and the .tmp ending both keep the half-written file out of the *.json
    // pattern.
    std::string tmp = dir_ / ("." + name + ".tmp");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename exposes the file.
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir_ / name);  // replaced by rename, as tools do
  }
  fstest::TempDir dir_{"filesd"};
  std::shared_ptr<ObserverCore> logs_ = std::make_shared<ObserverCore>();
};

TEST_F(FileDiscoveryTest, FilesAreWatchedAndBadOnesKeepTheirLastGroups) {
  Write("a.json", R"([{"targets": ["a:1"], "labels": {"env": "prod"}}, {"targets": ["a:2"]}])");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // With a refresh only once an hour, each change seen below must have come from a directory
  // event.
  config::FileSDConfig cfg{.files = {dir_ / "*.json"}, .refresh_interval = 1h};
  Manager m(ctx, {.logger = Logger(logs_), .update_interval = 20ms, .file = {.settle = 20ms}});
  std::thread run([&] { m.Run(); });
  ASSERT_FALSE(m.ApplyConfig({{"files", Configs{.file_sd_configs = {cfg}}}}));
  auto u = WaitFor(m, [](const JobGroups& j) { return Addresses(j.at("files")).size() == 2; });
  ASSERT_TRUE(u);
  // This refers into u, so it has to be used before u is assigned again.
  const Groups& first = u->at("files");
  EXPECT_EQ(first[0].source, dir_ / "a.json:0");
  EXPECT_EQ(first[0].labels, (Labels{{"__meta_filepath", dir_ / "a.json"}, {"env", "prod"}}));

  // A new file matching the pattern; no refresh is due for an hour.
  Write("b.json", R"([{"targets": ["b:1"]}])");
  u = WaitFor(m, [](const JobGroups& j) { return Addresses(j.at("files")).size() == 3; });
  ASSERT_TRUE(u);

  // A broken file keeps what it had and is logged.
  Write("b.json", R"([{"targets": ["b:1")");
  // Written after the broken b.json on purpose: a refresh that reads a:9 also finds b.json broken,
  // so the update awaited below shows both effects at once.
  Write("a.json", R"([{"targets": ["a:9"]}])");  // a has one group now: its second source empties
  u = WaitFor(m, [](const JobGroups& j) {
    auto a = Addresses(j.at("files"));
    return std::find(a.begin(), a.end(), "a:9") != a.end();
  });
  ASSERT_TRUE(u);
  EXPECT_EQ(Addresses(u->at("files")), (std::vector<std::string>{"a:9", "b:1"}));
  EXPECT_EQ(u->at("files").size(), 3u);  // a:0, a:1 (now empty), b:0
  auto logged = logs_->WithMessage("Error reading file");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().Find("path")->AsString(), dir_ / "b.json");

  // A removed file takes its targets away.
  std::filesystem::remove(dir_ / "a.json");
  // Waits for the exact list, since updates that still carry a:9 may come first.
  u = WaitFor(m, [](const JobGroups& j) { return Addresses(j.at("files")) == std::vector<std::string>{"b:1"}; });
  ASSERT_TRUE(u);
  cancel();
  run.join();
}

TEST_F(FileDiscoveryTest, ReadsChangesAndReadErrorsAreCounted) {
  using sdtest::EventuallyTrue;
  using sdtest::SampleValue;
  auto metrics = std::make_shared<Metrics>();
  const std::string a = dir_ / "a.json";
  // Repeats the arithmetic FileDiscoverer uses for the metric, so the two doubles can be compared
  // for equality.
  auto mtime = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  };
  auto targets = [&] {
    return SampleValue(*metrics, "prometheus_sd_discovered_targets", {{"config", "files"}, {"name", "scrape"}});
  };
  auto read_errors = [&] { return SampleValue(*metrics, "prometheus_sd_file_read_errors_total"); };
  auto file_mtime = [&] { return SampleValue(*metrics, "prometheus_sd_file_mtime_seconds", {{"filename", a}}); };
  // Dereferences the summary without a check, so it is called only after the first targets have
  // shown up, by which time a scan has been recorded.
  auto scans = [&] { return sdtest::SummaryOf(*metrics, "prometheus_sd_file_scan_duration_seconds")->count; };

  Write("a.json", R"([{"targets": ["a:1", "a:2"]}])");
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms, .file = {.settle = 20ms}, .metrics = metrics});
  std::thread run([&] { m.Run(); });
  ASSERT_FALSE(
      m.ApplyConfig({{"files", Configs{.file_sd_configs = {{.files = {dir_ / "*.json"}, .refresh_interval = 1h}}}}}));
  ASSERT_TRUE(EventuallyTrue([&] { return targets() == 2; }));
  EXPECT_EQ(file_mtime(), mtime(a));
  EXPECT_EQ(read_errors(), 0);
  EXPECT_EQ(SampleValue(*metrics, "prometheus_sd_file_watcher_errors_total"), 0);
  const uint64_t first_scans = scans();
  EXPECT_GE(first_scans, 1u);

  // Changed: read again, with its new time.
  std::this_thread::sleep_for(20ms);  // a different mtime
  Write("a.json", R"([{"targets": ["a:1", "a:2", "a:3"]}])");
  ASSERT_TRUE(EventuallyTrue([&] { return targets() == 3; }));
  EXPECT_EQ(file_mtime(), mtime(a));
  EXPECT_GT(scans(), first_scans);
  EXPECT_EQ(read_errors(), 0);
  // Taken before the file is replaced, because stat on the path will then follow the link and give
  // the time of the directory.
  const double good_mtime = *file_mtime();

  // Unreadable (a link to a directory in its place): counted, and its last
  // groups and time stay.
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / ".link");
  // The link is made under a hidden name and renamed over the file, so the path never goes
  // missing. A gap could be taken for a removed file, which would drop the groups this step
  // expects to stay.
  std::filesystem::rename(dir_ / ".link", a);
  // At least one, not exactly one: several directory events happen here and each may lead to
  // another failed read.
  ASSERT_TRUE(EventuallyTrue([&] { return read_errors() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(targets(), 3);
  EXPECT_EQ(file_mtime(), good_mtime);

  // Gone: its time goes with its targets.
  std::filesystem::remove(a);
  ASSERT_TRUE(EventuallyTrue([&] { return targets() == 0; }));
  EXPECT_FALSE(file_mtime());
  cancel();
  run.join();
}

TEST(HTTPDiscoveryTest, ZeroRefreshIntervalDoesNotHammerTheServer) {
  std::atomic<int> calls = 0;
  Fetcher fetch = [&](const Context&, const std::string&, std::chrono::milliseconds refresh, size_t) {
    ++calls;
    // The fetcher is told one minute in place of the configured 0, so just the first fetch fits
    // into the 200 ms below.
    EXPECT_EQ(refresh, 1min);
    return Result<HTTPAnswer>(HTTPAnswer{200, "application/json", "[]"});
  };
  auto d = NewHTTP({.url = "http://sd/x", .refresh_interval = 0ms}, fetch);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { d->Run(ctx, [](Groups) {}); });
  std::this_thread::sleep_for(200ms);
  cancel();
  run.join();
  EXPECT_EQ(calls, 1);
}

// Plays six answers in order: a good one, four that fail in different ways, and a good one with
// fewer groups.
TEST(HTTPDiscoveryTest, LastGoodAnswerStaysWhenAFetchFails) {
  std::vector<Result<HTTPAnswer>> answers = {
      HTTPAnswer{200, "application/json; charset=utf-8", R"([{"targets": ["a:1"]}, {"targets": ["a:2"]}])"},
      Error::New("connection refused"),
      HTTPAnswer{500, "text/plain", "oops"},
      HTTPAnswer{200, "text/html", "[]"},
      HTTPAnswer{200, "application/json", "[{"},
      HTTPAnswer{200, "application/json", R"([{"targets": ["b:1"], "labels": {"x": "y"}}])"},
  };
  std::atomic<size_t> calls = 0;
  std::string seen_url;
  Fetcher fetch = [&](const Context&, const std::string& url, std::chrono::milliseconds, size_t) {
    seen_url = url;
    // Takes the index before the increment, so the first call gets answers[0]. The counter is
    // atomic because the test thread polls it while this one runs.
    size_t i = calls++;
    return i < answers.size() ? answers[i] : answers.back();
  };
  auto logs = std::make_shared<ObserverCore>();
  auto metrics = std::make_shared<Metrics>();
  config::HTTPSDConfig cfg{.url = "http://sd:8080/targets", .refresh_interval = 30ms};
  auto d = NewHTTP(cfg, fetch, {.logger = Logger(logs), .metrics = metrics});
  std::vector<Groups> updates;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init capture gives the closure its own ctx, so it does not capture the structured binding
  // itself.
  std::thread run([&, ctx = ctx] { d->Run(ctx, [&](Groups g) { updates.push_back(std::move(g)); }); });
  while (calls < answers.size() + 1) std::this_thread::sleep_for(10ms);
  // The loop above waits for a seventh fetch to begin, by which time the sixth answer has been
  // handled and its update recorded.
  cancel();
  // The updates vector has no lock; joining first is what orders the thread's writes before the
  // reads below.
  run.join();
  // Only the good answers were sent: the failures in between changed nothing.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(Addresses(updates[0]), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(updates[0][1].source, "http://sd:8080/targets:1");
  EXPECT_EQ(updates[0][0].labels, (Labels{{"__meta_url", "http://sd:8080/targets"}}));
  // The second update comes from the sixth answer. It has one group where the first had two, so
  // the source ending in :1 must be sent again with no targets.
  const Groups& later = updates[1];
  ASSERT_EQ(later.size(), 2u);  // the second source is sent empty
  EXPECT_EQ(Addresses(later), std::vector<std::string>{"b:1"});
  EXPECT_EQ(later[1].source, "http://sd:8080/targets:1");
  std::vector<std::string> errors;
  for (const auto& l : logs->WithMessage("Unable to refresh target groups")) {
    errors.push_back(l.Find("error")->AsString());
  }
  // One error for each of answers two to five, in order. The last of them passes the status and
  // content type checks and fails only in parsing.
  EXPECT_EQ(errors, (std::vector<std::string>{"connection refused", "server returned HTTP status 500",
                                              R"(unsupported content type "text/html")", "invalid JSON"}));
  // Each failed refresh counted once; every finished refresh timed (the
  // last one may have been cut short by the end).
  const MetricLabelPairs http{{"mechanism", "http"}};
  EXPECT_EQ(sdtest::SampleValue(*metrics, "prometheus_sd_refresh_failures_total", http), 4);
  EXPECT_EQ(sdtest::SampleValue(*metrics, "prometheus_sd_http_failures_total"), 4);
  std::optional<MetricSummary> took = sdtest::SummaryOf(*metrics, "prometheus_sd_refresh_duration_seconds", http);
  ASSERT_TRUE(took);
  // Between 6, the answers known to be finished, and the number of fetches started.
  EXPECT_GE(took->count, answers.size());
  EXPECT_LE(took->count, calls.load());
}

}  // namespace
}  // namespace quarnel::promengine::discovery
