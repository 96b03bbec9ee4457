/*
 * Checks the process scraper against a made-up host tree in the temporary directory and against
 * the real processes of the machine. Most tests fill a Tree with process files, build a started
 * scraper through Make with a fixed clock, create time and core count, scrape under the tree's
 * context, and compare points, attributes and the failed count. Files are removed or replaced to
 * provoke failures that should cost one figure or one process, not the scrape. The tests on real
 * processes replace the pid listing instead, and the last test drives the utilization calculator
 * directly.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/processscraper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::processscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

// Small enough for a signed 64-bit integer, to which the uptime calculation casts it.
constexpr uint64_t kNow = 2'000'000'000'000'000'000ULL;  // Unix nanoseconds
constexpr int64_t kCreated = 1'999'999'000'000;          // Unix milliseconds, 1000 s before now

// Builds a line in the field order of /proc/<pid>/stat; the literal zeros hold the places of
// fields the tests do not vary. The name goes between the parentheses as it is, so it may itself
// contain spaces and parentheses. utime is in clock ticks, vsize in bytes and rss in pages.
std::string StatLine(int pid, std::string_view comm, char state, int ppid, int minflt, int majflt, int utime,
                     int64_t vsize, int64_t rss) {
  return std::to_string(pid) + " (" + std::string(comm) + ") " + state + " " + std::to_string(ppid) + " 0 0 0 0 0 " +
         std::to_string(minflt) + " 0 " + std::to_string(majflt) + " 0 " + std::to_string(utime) +
         " 0 0 0 20 0 1 0 5 " + std::to_string(vsize) + " " + std::to_string(rss) + "\n";
}

// A host tree under root_path: processes given by files, a passwd file.
class Tree {
 public:
  // The pid in the path keeps test programs running side by side apart. Two trees in one program
  // would share the directory, so a test holds one at a time.
  Tree() : root_(fs::path(::testing::TempDir()) / ("process-" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "proc/stat") << "cpu0 1 1 1 1\nbtime 10\n";
    // 1024 kB are 1,048,576 bytes, the total against which memory utilization is measured.
    std::ofstream(root_ / "proc/meminfo") << "MemTotal: 1024 kB\nMemFree: 512 kB\n";
    // Knows the user ids 0 and 1000 only, so any other id gives a lookup error.
    std::ofstream(root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\n";
  }
  // The next test's tree has the same path and needs it empty: Add creates a symlink, which throws
  // if the link is already there.
  ~Tree() { fs::remove_all(root_); }
  // Creates the parent directories first, so file may be a nested path such as "task/1/status". An
  // existing file is replaced.
  void Write(int pid, std::string_view file, std::string_view text) {
    fs::create_directories((root_ / "proc" / std::to_string(pid) / file).parent_path());
    std::ofstream(root_ / "proc" / std::to_string(pid) / file) << text;
  }
  // A complete process.
  void Add(int pid, std::string_view name, int uid, std::string_view cmdline) {
    // Parent 1, 7 minor and 3 major faults, 250 ticks of user time, 4096 bytes of virtual size and
    // 2 resident pages; the tests below expect these numbers back.
    Write(pid, "stat", StatLine(pid, name, 'S', 1, 7, 3, 250, 4096, 2));
    // Only the first of the four user ids is the given one. The others are 0, so reading the wrong
    // column would report root.
    const std::string status =
        "Name:\t" + std::string(name) + "\nPPid:\t1\nUid:\t" + std::to_string(uid) +
        "\t0\t0\t0\nThreads:\t1\nSigQ:\t2/100\nvoluntary_ctxt_switches:\t5\nnonvoluntary_ctxt_switches:\t6\n";
    Write(pid, "status", status);
    // The process's single thread, listed under its own pid.
    Write(pid, "task/" + std::to_string(pid) + "/status", status);
    // Four different numbers, so that swapped fields would show.
    Write(pid, "io", "rchar: 11\nwchar: 12\nsyscr: 13\nsyscw: 14\n");
    Write(pid, "limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 4096                 files     \n"
          "Max pending signals       96332                96332                signals   \n");
    Write(pid, "cmdline", cmdline);
    Write(pid, "cgroup", "0::/user.slice\n");
    fs::create_directories(root_ / "proc" / std::to_string(pid) / "fd");
    // One entry in fd makes the open descriptor count 1.
    std::ofstream(root_ / "proc" / std::to_string(pid) / "fd" / "0") << "";
    // The link's target need not exist, because the scraper takes the path from the link itself.
    fs::create_symlink("/usr/bin/" + std::string(name), root_ / "proc" / std::to_string(pid) / "exe");
  }
  Context Ctx() const {
    // Points the host readers at the tree instead of the machine's own directories; a scrape
    // without this context would read the real host.
    return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root_.string()));
  }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

// Fixes what would differ between machines and runs. The pid listing stays the real one, so it
// finds the processes that the tree holds.
Ops FakeOps() {
  Ops ops = DefaultOps();
  ops.fresh_boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{10}; };
  ops.logical_cores = [](const Context&) -> Result<int64_t> { return int64_t{4}; };
  ops.now = [] { return kNow; };
  ops.create_time = [](const hoststats::Process&) -> Result<int64_t> { return kCreated; };
  return ops;
}

std::shared_ptr<ProcessScraper> Make(const Config& cfg, Ops ops = FakeOps()) {
  // No context is passed, so creation runs under the background context; the faked core count
  // keeps it from depending on the real host.
  Result<std::shared_ptr<ProcessScraper>> s = ProcessScraper::New(scraper::Settings{}, cfg, std::move(ops));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  if (!s.ok()) return nullptr;
  // Scrape uses the builder that Start creates, so the scraper is started here. An Error converts
  // to true when it holds a failure.
  EXPECT_FALSE((*s)->Start(Context::Background()));
  return *s;
}

std::string ResAttr(const tmetric::ResourceMetrics& rm, std::string_view key) {
  auto [v, ok] = rm.Resource().Attributes().Get(key);
  // Keeps a missing attribute apart from one that is present but empty; the kernel thread checks
  // depend on the difference.
  return ok ? v.AsString() : "<none>";
}

// Switches on the optional groups. CPU time, memory usage and disk I/O are not listed because the
// default configuration already has them.
void MetricsConfigAll(Config& cfg) {
  metadata::MetricsConfig& m = cfg.metrics_builder_config.metrics;
  for (bool* on : {&m.process_context_switches.enabled, &m.process_cpu_utilization.enabled,
                   &m.process_disk_operations.enabled, &m.process_memory_utilization.enabled,
                   &m.process_open_file_descriptors.enabled, &m.process_paging_faults.enabled,
                   &m.process_signals_pending.enabled, &m.process_threads.enabled, &m.process_uptime.enabled}) {
    *on = true;
  }
  cfg.metrics_builder_config.resource_attributes.process_cgroup.enabled = true;
}

// The resource entry of a pid, or -1.
int EntryOf(const tmetric::Metrics& md, int64_t pid) {
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto [v, ok] = md.ResourceMetrics().At(i).Resource().Attributes().Get("process.pid");
    if (ok && v.Int() == pid) return i;
  }
  return -1;
}

TEST(ProcessScraper, AHostTreeOfOtherMachines) {
  Tree t;
  // The length is given because the string holds NUL bytes, which separate the arguments; without
  // it the string would end at "/sbin/init".
  t.Add(1, "init", 0, std::string("/sbin/init\0splash\0", 18));
  t.Add(2, "kthreadd", 0, "");  // a kernel thread: empty argument list
  fs::remove(t.Root() / "proc/2/exe");
  // A name with spaces and parentheses checks that the stat line is split after the closing
  // parenthesis of the name, not at the first space or parenthesis.
  t.Add(3, "a (b) c", 1000, std::string("prog\0--password=hunter2\0", 24));
  fs::remove(t.Root() / "proc/3/io");                                // unreadable to a non-root agent
  t.Write(4, "stat", StatLine(4, "zombie", 'Z', 1, 0, 0, 0, 0, 0));  // no status: its name cannot be read
  t.Add(5, "ghost", 4242, "x");                                      // no such user
  fs::remove(t.Root() / "proc/5/cgroup");
  std::shared_ptr<ProcessScraper> s = Make(Config{});
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(t.Ctx());
  // Failures: pid 2 executable (1), pid 4 executable and name (1 + 1), pid
  // 3 disk (1), pid 5 user and cgroup (0 + 0).
  EXPECT_EQ(Failed(r.err), 4) << r.err.Message();
  const std::string msg = r.err.Message();
  EXPECT_NE(msg.find("error reading process executable for pid 2: readlink "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error reading process name for pid 4: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error reading disk usage for process \"a (b) c\" (pid 3): open "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error reading username for process \"ghost\" (pid 5): user: unknown userid 4242"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("error reading process cgroup for pid 5: "), std::string::npos) << msg;
  // Five pids are listed and one is dropped: pid 4 has no name. The others stay in spite of their
  // failures.
  ASSERT_EQ(r.data.ResourceMetrics().Len(), 4);
  const tmetric::ResourceMetrics init = r.data.ResourceMetrics().At(EntryOf(r.data, 1));
  EXPECT_EQ(ResAttr(init, "process.command"), "/sbin/init");
  EXPECT_EQ(ResAttr(init, "process.command_line"), "/sbin/init splash");
  EXPECT_EQ(ResAttr(init, "process.executable.path"), "/usr/bin/init");
  EXPECT_EQ(ResAttr(init, "process.owner"), "root");
  EXPECT_EQ(ResAttr(init, "process.cgroup"), "<none>");  // off by default
  const tmetric::ResourceMetrics kthread = r.data.ResourceMetrics().At(EntryOf(r.data, 2));
  EXPECT_EQ(ResAttr(kthread, "process.command"), "");
  EXPECT_EQ(ResAttr(kthread, "process.command_line"), "");
  EXPECT_EQ(ResAttr(kthread, "process.executable.path"), "");
  const tmetric::ResourceMetrics spaced = r.data.ResourceMetrics().At(EntryOf(r.data, 3));
  EXPECT_EQ(ResAttr(spaced, "process.executable.name"), "a (b) c");
  EXPECT_EQ(ResAttr(spaced, "process.owner"), "bob");
  const tmetric::ResourceMetrics ghost = r.data.ResourceMetrics().At(EntryOf(r.data, 5));
  // An unknown user leaves the attribute out instead of showing the number.
  EXPECT_EQ(ResAttr(ghost, "process.owner"), "<none>");
  // Values of init: CPU time from ticks, memory from pages, I/O, every point
  // starting at the create time.
  tmetric::Metrics one = tmetric::NewMetrics();
  // Points works on whole Metrics, so init's entry is copied into one of its own to keep other
  // processes' points out.
  init.CopyTo(one.ResourceMetrics().AppendEmpty());
  tmetric::NumberDataPointSlice cpu = Points(one, "process.cpu.time");
  // User, system and wait, in the order in which they are recorded.
  ASSERT_EQ(cpu.Len(), 3);
  EXPECT_EQ(Attr(cpu.At(0), "state"), "user");
  // Divides by the machine's own tick rate, so the check does not assume 100 ticks per second.
  EXPECT_DOUBLE_EQ(cpu.At(0).DoubleValue(), 250.0 / hoststats::TicksPerSecond());
  EXPECT_EQ(static_cast<uint64_t>(cpu.At(0).StartTimestamp()), static_cast<uint64_t>(kCreated) * 1'000'000);
  EXPECT_EQ(Points(one, "process.memory.usage").At(0).IntValue(), 2 * ::sysconf(_SC_PAGESIZE));
  // The virtual size is already in bytes and is not multiplied by the page size.
  EXPECT_EQ(Points(one, "process.memory.virtual").At(0).IntValue(), 4096);
  // Index 1 is the write direction, so this is wchar; index 0 would be the 11 of rchar.
  EXPECT_EQ(Points(one, "process.disk.io").At(1).IntValue(), 12);
}

TEST(ProcessScraper, OptionalGroupsFromTheTree) {
  Tree t;
  t.Add(1, "init", 0, "init");
  t.Add(2, "worker", 0, "worker");
  // The directory has no status file, so the thread is listed but cannot be read. That fails the
  // whole metric for pid 2, even though the other thread is readable.
  fs::create_directories(t.Root() / "proc/2/task/3");  // a second thread, unreadable
  Config cfg;
  MetricsConfigAll(cfg);
  std::shared_ptr<ProcessScraper> s = Make(cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(t.Ctx());
  // pid 2: context switches over two threads, one unreadable (1); the
  // first scrape has no utilisation.
  EXPECT_EQ(Failed(r.err), 1) << r.err.Message();
  EXPECT_NE(r.err.Message().find("error reading context switch counts for process \"worker\" (pid 2): open "),
            std::string::npos);
  tmetric::Metrics one = tmetric::NewMetrics();
  r.data.ResourceMetrics().At(EntryOf(r.data, 1)).CopyTo(one.ResourceMetrics().AppendEmpty());
  // Involuntary switches are recorded first, hence 6 before 5.
  EXPECT_EQ(Points(one, "process.context_switches").At(0).IntValue(), 6);
  EXPECT_EQ(Points(one, "process.context_switches").At(1).IntValue(), 5);
  // Index 0 holds the major faults, 3; the 7 minor ones follow.
  EXPECT_EQ(Points(one, "process.paging.faults").At(0).IntValue(), 3);
  EXPECT_EQ(Points(one, "process.open_file_descriptors").At(0).IntValue(), 1);
  // The 2 of "SigQ: 2/100", neither the 100 beside it nor the 96332 of the limits file.
  EXPECT_EQ(Points(one, "process.signals_pending").At(0).IntValue(), 2);
  EXPECT_EQ(Points(one, "process.threads").At(0).IntValue(), 1);
  EXPECT_DOUBLE_EQ(Points(one, "process.uptime").At(0).DoubleValue(), 1000.0);
  EXPECT_EQ(ResAttr(one.ResourceMetrics().At(0), "process.cgroup"), "0::/user.slice");
  // The first scrape only sets the baseline for utilization, so the metric must be missing.
  for (const std::string& n : MetricNames(one)) EXPECT_NE(n, "process.cpu.utilization");
  // Needs the same scraper, since the baseline is kept in it; one from a new Make call would start
  // over.
  scraper::Scraped<tmetric::Metrics> second = s->Scrape(t.Ctx());
  tmetric::Metrics again = tmetric::NewMetrics();
  second.data.ResourceMetrics().At(EntryOf(second.data, 1)).CopyTo(again.ResourceMetrics().AppendEmpty());
  // The same times at the same timestamp: 0, 0, 0.
  tmetric::NumberDataPointSlice u = Points(again, "process.cpu.utilization");
  ASSERT_EQ(u.Len(), 3);
  // No time has passed between the two scrapes, so this also checks that an interval of 0 gives 0
  // and not the result of a division by zero.
  EXPECT_EQ(u.At(0).DoubleValue(), 0.0);
}

TEST(ProcessScraper, FiltersAgeAndMutes) {
  Tree t;
  t.Add(1, "init", 0, "init");
  t.Add(2, "sshd", 0, "sshd");
  t.Add(3, "bash", 0, "bash");
  fs::remove(t.Root() / "proc/3/io");
  Config cfg;
  cfg.include.names = {"sshd", "bash"};
  // The strict include list lets sshd and bash through and this pattern then removes sshd, which
  // leaves bash, pid 3.
  cfg.exclude.names = {"^ss"};
  cfg.exclude.config.match_type = "regexp";
  cfg.include.config.match_type = "strict";
  // Pid 3 has no io file. Muting must remove the failure altogether, so the scrape is expected to
  // return no error.
  cfg.mute_process_io_error = true;
  std::shared_ptr<ProcessScraper> s = Make(cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(t.Ctx());
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.data.ResourceMetrics().Len(), 1);
  EXPECT_EQ(EntryOf(r.data, 3), 0);
  // Younger than the delay: skipped.
  cfg.scrape_process_delay = std::chrono::seconds(1001);
  // The processes are 1000 s old, one second short of this delay. A new scraper is made because
  // the configuration is copied at creation.
  EXPECT_EQ(Make(cfg)->Scrape(t.Ctx()).data.ResourceMetrics().Len(), 0);
  cfg.scrape_process_delay = std::chrono::seconds(1000);
  // An age equal to the delay is enough.
  EXPECT_EQ(Make(cfg)->Scrape(t.Ctx()).data.ResourceMetrics().Len(), 1);
  // Every error muted; a failed listing still fails.
  Config all;
  all.mute_process_all_errors = true;
  // Gives the scrape a failure to hide; without it the check would pass with nothing muted.
  fs::remove(t.Root() / "proc/1/exe");
  EXPECT_FALSE(Make(all)->Scrape(t.Ctx()).err);
  Ops broken = FakeOps();
  broken.pids = [](const Context&) -> Result<std::vector<int64_t>> { return Error::New("no proc"); };
  scraper::Scraped<tmetric::Metrics> failed = Make(all, broken)->Scrape(t.Ctx());
  EXPECT_EQ(failed.err.Message(), "no proc");
  // -1 marks an error that is not a partial one: the listing failure is returned as it is, even
  // with all errors muted.
  EXPECT_EQ(Failed(failed.err), -1);
}

// Pending signals are the usage of the pending-signals limit: nothing when
// the limits file has no such limit, a partial error when it cannot be read.
TEST(ProcessScraper, PendingSignalsFollowTheLimitsFile) {
  Tree t;
  t.Add(1, "init", 0, "init");
  t.Add(2, "nolimit", 0, "nolimit");
  t.Add(3, "nofile", 0, "nofile");
  // Replaces the file written by Add with one that can be read but has no pending-signals line.
  t.Write(2, "limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 4096                 files     \n");
  fs::remove(t.Root() / "proc/3/limits");
  Config cfg;
  cfg.metrics_builder_config.metrics.process_signals_pending.enabled = true;
  scraper::Scraped<tmetric::Metrics> r = Make(cfg)->Scrape(t.Ctx());
  EXPECT_EQ(Failed(r.err), 1) << r.err.Message();
  // Searching backwards from position 0 matches only at the start, so this tests a prefix.
  EXPECT_EQ(r.err.Message().rfind("error reading pending signals for process \"nofile\" (pid 3): open ", 0), 0u)
      << r.err.Message();
  struct Case {
    int pid;
    bool has_point;
  };
  // Pids 2 and 3 both go without a point but for different reasons: only pid 3, whose file is
  // missing, adds to the failed count. All three keep their resource entry.
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, false}}) {
    tmetric::Metrics one = tmetric::NewMetrics();
    const int at = EntryOf(r.data, c.pid);
    ASSERT_GE(at, 0) << c.pid;
    r.data.ResourceMetrics().At(at).CopyTo(one.ResourceMetrics().AppendEmpty());
    const std::vector<std::string> names = MetricNames(one);
    EXPECT_EQ(std::count(names.begin(), names.end(), "process.signals_pending"), c.has_point ? 1 : 0) << c.pid;
    if (c.has_point) {
      EXPECT_EQ(Points(one, "process.signals_pending").At(0).IntValue(), 2);
    }
  }
}

// The scraper's settings as a user writes them.
TEST(ProcessScraper, SettingsAreDecoded) {
  std::shared_ptr<component::Config> cfg = NewFactory()->CreateDefaultConfig();
  // match_type stands beside names, and metrics at the top level, which checks the squashed fields
  // as well as the plain ones.
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(
      {{"include", cfgmap::Value::Map{{"names", cfgmap::Value::List{"sshd", "^java"}}, {"match_type", "regexp"}}},
       {"exclude", cfgmap::Value::Map{{"names", cfgmap::Value::List{"java"}}, {"match_type", "strict"}}},
       {"mute_process_io_error", true},
       {"mute_process_user_error", true},
       {"scrape_process_delay", "10s"},
       {"metrics", cfgmap::Value::Map{{"process.threads", cfgmap::Value::Map{{"enabled", true}}}}},
       {"resource_attributes", cfgmap::Value::Map{{"process.cgroup", cfgmap::Value::Map{{"enabled", true}}}}}});
  // Decodes over the defaults, so settings left out of the map keep their default values.
  ASSERT_FALSE(conf.Unmarshal(cfg.get()));
  const Config* c = component::RecordOf<Config>(cfg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->include.names, (std::vector<std::string>{"sshd", "^java"}));
  EXPECT_EQ(c->include.config.match_type, "regexp");
  EXPECT_EQ(c->exclude.names, (std::vector<std::string>{"java"}));
  EXPECT_EQ(c->exclude.config.match_type, "strict");
  EXPECT_TRUE(c->mute_process_io_error);
  EXPECT_TRUE(c->mute_process_user_error);
  EXPECT_FALSE(c->mute_process_exe_error);
  EXPECT_EQ(c->scrape_process_delay, std::chrono::seconds(10));
  EXPECT_TRUE(c->metrics_builder_config.metrics.process_threads.enabled);
  EXPECT_TRUE(c->metrics_builder_config.metrics.process_cpu_time.enabled);  // default kept
  EXPECT_TRUE(c->metrics_builder_config.resource_attributes.process_cgroup.enabled);
  // An unknown key names itself.
  std::shared_ptr<component::Config> bad = NewFactory()->CreateDefaultConfig();
  // A misspelt setting must be an error that names the key, not be ignored.
  Error err = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"mute_process_everything", true}})
                  .Unmarshal(bad.get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mute_process_everything"), std::string::npos) << err.Message();
}

TEST(ProcessScraper, CreationErrors) {
  Config cfg;
  cfg.include.names = {"x"};
  // Not a match type the filter set accepts, so compiling the include filter fails.
  cfg.include.config.match_type = "glob";
  Result<std::shared_ptr<ProcessScraper>> s = ProcessScraper::New(scraper::Settings{}, cfg, FakeOps());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("error creating process include filters: ", 0), 0u) << s.error().Message();
  Ops ops = FakeOps();
  ops.logical_cores = [](const Context&) -> Result<int64_t> { return Error::New("no stat"); };
  // The default configuration has no names, so creation gets past the filters and fails at the
  // core count.
  s = ProcessScraper::New(scraper::Settings{}, Config{}, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "error getting number of logical cores: no stat");
}

TEST(ProcessScraper, ABootTimeFailureIsPartialAndTheScrapeGoesOn) {
  Tree t;
  t.Add(1, "init", 0, "init");
  Ops ops = FakeOps();
  ops.fresh_boot_time = [](const Context&) -> Result<uint64_t> { return Error::New("gone"); };
  (void)hostmetricsreceiver::metadata::BootTimeCacheGate();
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  // With the gate off, Scrape asks for a new boot time and so calls the failing function above.
  scoped_gate.emplace(hostmetricsreceiver::metadata::kBootTimeCacheGateID, false);
  scraper::Scraped<tmetric::Metrics> r = Make(Config{}, ops)->Scrape(t.Ctx());
  scoped_gate.reset();
  // The whole message is compared, which also shows that nothing else failed.
  EXPECT_EQ(r.err.Message(), "retrieving boot time failed with error \"gone\", using cached boot time");
  EXPECT_EQ(Failed(r.err), 1);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 1);
}

TEST(ProcessScraper, AChildKilledBetweenListingAndReading) {
  // The child sleeps until it is killed, so it certainly exists when its pid is put on the list.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  Ops ops = DefaultOps();
  ops.pids = [child](const Context&) -> Result<std::vector<int64_t>> {
    // The list is complete before the child is killed. Waiting for the child matters too: until it
    // is reaped, a killed process remains as a zombie whose status can still be read, and it would
    // not be dropped.
    std::vector<int64_t> pids{::getpid(), child};
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return pids;
  };
  scraper::Scraped<tmetric::Metrics> r = Make(Config{}, ops)->Scrape(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("pid " + std::to_string(child)), std::string::npos) << r.err.Message();
  // The dead child costs partial errors only; this process is still reported.
  ASSERT_EQ(r.data.ResourceMetrics().Len(), 1);
  EXPECT_EQ(EntryOf(r.data, ::getpid()), 0);
}

TEST(ProcessScraper, ThisProcessAgreesWithPs) {
  Ops ops = DefaultOps();
  // Lists this process alone, so the entry at index 0 is the one to compare with ps.
  ops.pids = [](const Context&) -> Result<std::vector<int64_t>> { return std::vector<int64_t>{::getpid()}; };
  scraper::Scraped<tmetric::Metrics> r = Make(Config{}, ops)->Scrape(Context::Background());
  ASSERT_EQ(r.data.ResourceMetrics().Len(), 1);
  // The "=" after each column removes its heading, so the output is just the three numbers that
  // fscanf reads.
  const std::string cmd = "ps -o rss=,vsz=,ppid= -p " + std::to_string(::getpid());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  long rss_kb = 0, vsz_kb = 0, ppid = 0;
  ASSERT_EQ(std::fscanf(p, "%ld %ld %ld", &rss_kb, &vsz_kb, &ppid), 3);
  ::pclose(p);
  // ps reports units of 1024 bytes. Memory use can change between the scrape and the ps call, so
  // 20 percent is allowed here and 10 percent for the virtual size.
  EXPECT_NEAR(static_cast<double>(Points(r.data, "process.memory.usage").At(0).IntValue()), rss_kb * 1024.0,
              rss_kb * 1024.0 * 0.2);
  EXPECT_NEAR(static_cast<double>(Points(r.data, "process.memory.virtual").At(0).IntValue()), vsz_kb * 1024.0,
              vsz_kb * 1024.0 * 0.1);
  auto [parent, ok] = r.data.ResourceMetrics().At(0).Resource().Attributes().Get("process.parent_pid");
  ASSERT_TRUE(ok);
  EXPECT_EQ(parent.Int(), ppid);
}

TEST(CPUUtilizationCalculator, SharesOfTheHost) {
  ucal::CPUUtilizationCalculator c;
  std::vector<double> got;
  const auto rec = [&](uint64_t, double u, double s, double w) { got = {u, s, w}; };
  // This refused call must leave no baseline behind: the next call still counts as the first and
  // records nothing.
  EXPECT_EQ(c.CalculateAndRecord(1, 0, {}, rec).Message(), "number of logical cores is 0");
  ASSERT_FALSE(c.CalculateAndRecord(1'000'000'000, 2, {.user = 1, .system = 1, .iowait = 0}, rec));
  EXPECT_TRUE(got.empty());
  // 2.5 s on 2 cores offer 5 s of CPU time. User time grew by 2.5 s, which is 0.5 of that; system
  // and wait time grew by 0.5 s each, which is 0.1.
  ASSERT_FALSE(c.CalculateAndRecord(3'500'000'000, 2, {.user = 3.5, .system = 1.5, .iowait = 0.5}, rec));
  EXPECT_EQ(got, (std::vector<double>{0.5, 0.1, 0.1}));
}

}  // namespace
}  // namespace quarnel::processscraper
