#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/processesscraper.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::processesscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

struct Fake {
  std::map<int64_t, char> letters;  // pid -> state letter; 0: status read fails
  hoststats::MiscStats misc{.procs_created = 4242, .procs_running = 0, .procs_blocked = 0, .procs_total = 0};
  Error misc_err;
  Ops MakeOps() {
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{1}; },
               .misc = [this](const Context&) -> Result<hoststats::MiscStats> {
                 if (misc_err) return misc_err;
                 return misc;
               },
               .processes = [this](const Context&) -> Result<std::vector<int64_t>> {
                 std::vector<int64_t> pids;
                 for (auto& [pid, _] : letters) pids.push_back(pid);
                 return pids;
               },
               .status = [this](const Context&, int64_t pid) -> Result<std::vector<std::string>> {
                 const char c = letters.at(pid);
                 if (c == 0) return Error::New("gone");
                 return std::vector<std::string>{std::string(hoststats::StatusName(c))};
               },
               .now = [] { return uint64_t{9}; }};
  }
};

std::map<std::string, int64_t> Counts(const tmetric::Metrics& md) {
  std::map<std::string, int64_t> out;
  tmetric::NumberDataPointSlice dps = Points(md, "system.processes.count");
  for (int i = 0; i < dps.Len(); ++i) out[Attr(dps.At(i), "status")] = dps.At(i).IntValue();
  return out;
}

TEST(ProcessesScraper, StatusesFromLettersWithTheKernelsTaskNumbers) {
  Fake f;
  f.letters = {{1, 'S'}, {2, 'W'}, {3, 'L'}, {4, 'X'}, {5, 'Z'}, {6, 'R'}, {7, 'D'}, {8, 0}};
  f.misc.procs_running = 0;
  f.misc.procs_blocked = 2;
  f.misc.procs_total = 8;
  ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // 7 counted: sleeping, paging, locked, unknown, zombies, running (replaced
  // by 0) and blocked (replaced by 2); the sum 7 < 8 sets unknown to 8 - 7 + 1.
  EXPECT_EQ(Counts(r.data), (std::map<std::string, int64_t>{{"blocked", 2},
                                                            {"locked", 1},
                                                            {"paging", 1},
                                                            {"running", 0},
                                                            {"sleeping", 1},
                                                            {"unknown", 1},
                                                            {"zombies", 1}}));
  EXPECT_EQ(Points(r.data, "system.processes.created").At(0).IntValue(), 4242);
  EXPECT_EQ(static_cast<uint64_t>(Points(r.data, "system.processes.created").At(0).StartTimestamp()), 1'000'000'000u);
}

TEST(ProcessesScraper, UnknownMakesUpTheTotal) {
  struct Case {
    int sleeping, unknown;
    uint64_t total;
    int64_t want_unknown;  // -1: no entry
  };
  const Case cases[] = {{95, 0, 100, 5}, {90, 3, 100, 7}, {100, 0, 100, -1}, {99, 2, 100, 2}};
  for (const Case& c : cases) {
    Fake f;
    int64_t pid = 1;
    for (int i = 0; i < c.sleeping; ++i) f.letters[pid++] = 'S';
    for (int i = 0; i < c.unknown; ++i) f.letters[pid++] = 'X';
    f.misc.procs_total = c.total;
    ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
    ASSERT_FALSE(s.Start(Context::Background()));
    std::map<std::string, int64_t> got = Counts(s.Scrape(Context::Background()).data);
    if (c.want_unknown < 0) {
      EXPECT_EQ(got.count("unknown"), 0u);
    } else {
      EXPECT_EQ(got["unknown"], c.want_unknown) << c.sleeping << " " << c.unknown;
    }
  }
}

TEST(ProcessesScraper, AStatisticsFailureIsPartialWithNoPoints) {
  Fake f;
  f.letters = {{1, 'S'}};
  f.misc_err = Error::New("open /proc/stat: Permission denied");
  ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "open /proc/stat: Permission denied");
  EXPECT_EQ(Failed(r.err), 2);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST(ProcessesScraper, StrategiesOverCollapsedStatuses) {
  struct Case {
    std::string strategy;
    int64_t want;
  };
  for (const Case& c : {Case{"sum", 6}, Case{"avg", 1}, Case{"max", 3}, Case{"min", 0}}) {
    Fake f;
    f.letters = {{1, 'S'}, {2, 'S'}, {3, 'S'}, {4, 'Z'}};
    f.misc.procs_blocked = 2;
    f.misc.procs_running = 0;
    f.misc.procs_total = 4;
    // sleeping 3, zombies 1, blocked 2, running 0: sum 6, avg 6 / 4 truncated
    Config cfg;
    cfg.metrics_builder_config.metrics.system_processes_count.attributes = {};
    cfg.metrics_builder_config.metrics.system_processes_count.aggregation_strategy = c.strategy;
    ProcessesScraper s(scraper::Settings{}, cfg, f.MakeOps());
    ASSERT_FALSE(s.Start(Context::Background()));
    tmetric::Metrics dps_md = s.Scrape(Context::Background()).data;
    tmetric::NumberDataPointSlice dps = Points(dps_md, "system.processes.count");
    ASSERT_EQ(dps.Len(), 1);
    EXPECT_EQ(dps.At(0).IntValue(), c.want) << c.strategy;
  }
}

TEST(ProcessesScraper, AHostTreeWithZombies) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("processes-" + std::to_string(::getpid()));
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc/stat") << "cpu0 1 1 1 1\nbtime 10\nprocesses 77\nprocs_running 1\nprocs_blocked 0\n";
  for (int pid : {1, 2, 3}) fs::create_directories(root / "proc" / std::to_string(pid));
  // Every read goes to the tree, the per-process states too: the agent's
  // own process 1 (which exists and is not a zombie) is not read.
  const Ops ops = DefaultOps();
  std::ofstream(root / "proc/1/stat") << "1 (init) Z 0 1";
  std::ofstream(root / "proc/2/stat") << "2 (defunct (x)) Z 1 2";
  std::ofstream(root / "proc/3/stat") << "3 (zombie) Z 1 3";
  const Context ctx = hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root.string()));
  ProcessesScraper s(scraper::Settings{}, Config{}, ops);
  ASSERT_FALSE(s.Start(ctx));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(ctx);
  fs::remove_all(root);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Counts(r.data), (std::map<std::string, int64_t>{{"blocked", 0}, {"running", 1}, {"zombies", 3}}));
  EXPECT_EQ(Points(r.data, "system.processes.created").At(0).IntValue(), 77);
}

// The processes of a PID namespace of the test's own: what they are is known
// and nothing else starts or ends while they are read, however busy the
// machine (the host's list, compared with ps a moment later, is not).
struct Kid {
  const char* name;  // set with PR_SET_NAME (15 bytes at most)
  char state;        // 'S' blocked reading, 'T' stopped, 'Z' exited and not reaped
  std::string_view status;
};
// Names with spaces and parentheses: a reader that ends the name at the
// first ')', or splits the line at spaces, reads another state for each.
constexpr Kid kKids[] = {
    {"a) Z (b", 'S', "sleep"}, {"two words", 'S', "sleep"}, {") T (", 'S', "sleep"}, {"t) S (u", 'T', "stop"},
    {"x y) Z", 'T', "stop"},   {"z) T (", 'Z', "zombie"},   {"w) S", 'Z', "zombie"},
};

// The state letter of /proc/<pid>/stat, read by the test itself.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Runs as pid 1 of the namespace: starts the known processes, waits until
// each is in its state, then reports on `out`, one fact a line: "pids ..."
// (the process list the scraper reads), "status <pid> <name>", "scraper
// <status> <count>", "ps <pid> <state>" (or "ps missing"), "done"; "skip
// <why>" or "error <what>" when it cannot.
void InTheNamespace(int out) {
  auto say = [out](std::string line) {
    line.push_back('\n');
    if (::write(out, line.data(), line.size()) < 0) ::_exit(4);
  };
  ::signal(SIGCHLD, SIG_DFL);  // the zombies stay until reaped
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return say(std::string("skip cannot mount proc: ") + std::strerror(errno));
  }
  int hold[2];
  int ready[2];
  if (::pipe(hold) != 0 || ::pipe(ready) != 0) return say("error pipe");
  std::vector<pid_t> kids;
  for (const Kid& k : kKids) {
    const pid_t pid = ::fork();
    if (pid < 0) return say("error fork");
    if (pid == 0) {
      ::prctl(PR_SET_NAME, k.name);
      if (k.state == 'S') {
        char c = 0;
        if (::write(ready[1], "r", 1) == 1) (void)::read(hold[0], &c, 1);
      } else if (k.state == 'T') {
        ::raise(SIGSTOP);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (size_t i = 0; i < kids.size(); ++i) {
    siginfo_t info{};
    if (kKids[i].state == 'T' && ::waitid(P_PID, kids[i], &info, WSTOPPED | WNOWAIT) != 0) return say("error waitid");
    if (kKids[i].state == 'Z' && ::waitid(P_PID, kids[i], &info, WEXITED | WNOWAIT) != 0) return say("error waitid");
    if (kKids[i].state != 'S') continue;
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) return say("error ready");
  }
  // Once a sleeper has said it is ready it is about to block in its read.
  for (size_t i = 0; i < kids.size(); ++i) {
    for (int tries = 0; kKids[i].state == 'S' && StateOf(kids[i]) != 'S'; ++tries) {
      if (tries == 10'000) return say("error pid " + std::to_string(kids[i]) + " never went to sleep");
      ::usleep(1000);
    }
  }

  const Context ctx = Context::Background();
  Ops ops = DefaultOps();
  Result<std::vector<int64_t>> pids = ops.processes(ctx);
  if (!pids.ok()) return say("error " + pids.error().Message());
  std::string listed = "pids";
  for (int64_t pid : *pids) listed += " " + std::to_string(pid);
  say(listed);
  for (pid_t pid : kids) {
    Result<std::vector<std::string>> st = ops.status(ctx, pid);
    say("status " + std::to_string(pid) + " " + (st.ok() && !st->empty() ? (*st)[0] : "<none>"));
  }
  ProcessesScraper s(scraper::Settings{}, Config{}, ops);
  if (s.Start(ctx)) return say("error start");
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(ctx);
  if (r.err) return say("error " + r.err.Message());
  for (auto& [status, n] : Counts(r.data)) say("scraper " + status + " " + std::to_string(n));

  // ps of the same processes.
  int ps_out[2];
  if (::pipe(ps_out) != 0) return say("error pipe");
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, ps_out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-eo"), const_cast<char*>("pid=,stat="), nullptr};
  pid_t ps = 0;
  const int spawned = ::posix_spawnp(&ps, "ps", &fa, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(ps_out[1]);
  if (spawned != 0) {
    say("ps missing");
  } else {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(ps_out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(ps, &status, 0);
    std::istringstream in(text);
    long pid = 0;
    std::string stat;
    while (in >> pid >> stat) {
      if (pid != 1 && pid != ps) say("ps " + std::to_string(pid) + " " + stat.substr(0, 1));
    }
  }
  for (pid_t pid : kids) ::kill(pid, SIGKILL);
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  say("done");
}

// The lines InTheNamespace wrote, run in a new PID and mount namespace (in a
// new user namespace too where the first is refused).
std::vector<std::string> FromAPrivateNamespace() {
  int out[2];
  if (::pipe(out) != 0) return {"error pipe"};
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(out[0]);
    auto fail = [&](std::string_view why) {
      const std::string line = "skip " + std::string(why) + ": " + std::strerror(errno) + "\n";
      (void)::write(out[1], line.data(), line.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
      fail("no PID namespace");
    }
    // The proc mount must not reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make mounts private");
    const pid_t init = ::fork();
    if (init < 0) fail("fork");
    if (init == 0) {
      InTheNamespace(out[1]);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (outer > 0) ::waitpid(outer, nullptr, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessesScraper, KnownProcessesOfAPrivatePidNamespace) {
  const std::vector<std::string> lines = FromAPrivateNamespace();
  ASSERT_FALSE(lines.empty());
  if (lines[0].starts_with("skip ")) GTEST_SKIP() << lines[0].substr(5);
  ASSERT_EQ(lines.back(), "done") << lines.back();
  std::vector<int64_t> listed;
  std::map<int64_t, std::string> statuses;
  std::map<std::string, int64_t> counts;
  std::map<char, int> ps_letters;
  bool ps_missing = false;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "pids") {
      for (int64_t pid = 0; in >> pid;) listed.push_back(pid);
    } else if (what == "status") {
      int64_t pid = 0;
      in >> pid >> statuses[pid];
    } else if (what == "scraper") {
      std::string status;
      in >> status >> counts[status];
    } else if (what == "ps") {
      std::string rest;
      std::getline(in, rest);
      if (rest == " missing") {
        ps_missing = true;
      } else {
        ++ps_letters[rest.back()];
      }
    }
  }
  // Every process is listed, the namespace's first one and the seven, in
  // the order they were started.
  ASSERT_EQ(listed.size(), 1 + std::size(kKids)) << lines[0];
  EXPECT_EQ(listed[0], 1);
  ASSERT_EQ(statuses.size(), std::size(kKids));
  size_t i = 0;
  for (const auto& [pid, status] : statuses) {
    EXPECT_EQ(pid, listed[i + 1]);
    EXPECT_EQ(status, kKids[i].status) << kKids[i].name;
    ++i;
  }
  // Running and blocked are the kernel's counts for the whole host; the
  // namespace's first process runs while it reads them, so nothing is left
  // to count as unknown.
  EXPECT_EQ(counts["sleeping"], 3);
  EXPECT_EQ(counts["stopped"], 2);
  EXPECT_EQ(counts["zombies"], 2);
  EXPECT_GE(counts["running"], 1);
  EXPECT_EQ(counts.size(), 5u) << "statuses beyond blocked, running, sleeping, stopped and zombies";
  if (ps_missing) {
    std::fprintf(stderr, "ps is not available: its view is not compared\n");
    return;
  }
  EXPECT_EQ(ps_letters, (std::map<char, int>{{'S', 3}, {'T', 2}, {'Z', 2}}));
}

}  // namespace
}  // namespace quarnel::processesscraper
