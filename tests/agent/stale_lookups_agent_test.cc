// Prometheus targets named in the agent's hosts file (or known to the DNS
// server alone), scraped while a DNS server that never answers holds the
// lookups of other names, or of their own (tests/agent/silent_dns.h); names
// are kept 1.5 s here instead of a minute (QUARNEL_TEST_LOOKUP_KEEP_MS),
// their last addresses ten times that.
//   - a healthy name stays up while the lookups of names that never resolve
//     go on, for many keeps: it is looked up again beside them;
//   - a name whose lookups stop being answered keeps being scraped at its
//     last addresses, and goes down once they are too old;
//   - a healthy name that never resolved before is scraped at its interval
//     from the start while hundreds to thousands of names that never
//     resolve are looked up from the start, whether the hosts file or the
//     DNS server alone (tests/agent/silent_dns.h answering that one name)
//     knows it, whatever the name service switch file says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/metrics_page.h"
#include "tests/agent/silent_dns.h"
#include "tests/agent/up_sink.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace stalelookups {

constexpr const char* kKeepEnv = "QUARNEL_TEST_LOOKUP_KEEP_MS=1500";
constexpr const char* kHealthyName = "healthy.hosts.test";
constexpr const char* kHostsLine = "127.0.0.1 healthy.hosts.test\n";
constexpr int kSilentTargets = 50;
// The name only the DNS server knows (and answers).
constexpr const char* kDnsOnlyName = "healthy.dns.test";
// What the agent may hold for thousands of names that never resolve, as
// tests/agent/unresolvable_agent_test.cc: its scrape workers and the
// resolver's thread, not a thread or a socket per lookup.
constexpr long kMostThreadsFromTheStart = 100;
constexpr long kMostDescriptorsFromTheStart = 300;

// The healthy target (label n "healthy") of the page (host:port) by its
// hosts-file name, and `silent` targets (labels n "s0"...) whose names the DNS server
// never answers, all scraped every second. With `healthy_after` (a
// duration) the silent targets are in a receiver of their own and the
// healthy target's first scrape waits that long, after every silent one's.
std::string Config(const std::string& page, int silent, const std::string& sink, const std::string& healthy_after = "",
                   const std::string& healthy_name = kHealthyName) {
  std::string out =
      "receivers:\n"
      "  prometheus:\n" +
      (healthy_after.empty() ? "" : "    initial_scrape_offset: " + healthy_after + "\n") +
      "    config:\n"
      "      scrape_configs:\n"
      "        - job_name: healthy\n"
      "          scrape_interval: 1s\n"
      "          scrape_timeout: 1s\n"
      "          static_configs:\n"
      "            - targets: [\"" +
      healthy_name + page.substr(page.rfind(':')) +
      "\"]\n"
      "              labels: {n: healthy}\n";
  if (silent > 0) {
    if (!healthy_after.empty()) out += "  prometheus/silent:\n    config:\n      scrape_configs:\n";
    out +=
        "        - job_name: silent\n"
        "          scrape_interval: 1s\n"
        "          scrape_timeout: 1s\n"
        "          static_configs:\n";
    for (int i = 0; i < silent; ++i) {
      out += "            - targets: [\"s" + std::to_string(i) +
             ".silent-dns.test:9100\"]\n              labels: {n: s" + std::to_string(i) + "}\n";
    }
  }
  const bool apart = silent > 0 && !healthy_after.empty();
  return out + ExportToSink(sink, apart ? "prometheus, prometheus/silent" : "prometheus", {"metrics"});
}

// Waits (up to limit) until cond holds or the agent ended; its last value.
bool Within(std::chrono::seconds limit, Background& agent, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && agent.Running()) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class StaleLookupsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!dns_->Bound()) GTEST_SKIP() << "cannot listen on port 53 of a loopback address";
    ASSERT_FALSE(tally_.Base().empty());
    tmp_.KeepWhen(::testing::Test::HasFailure);
  }
  // Starts the agent with the healthy target alone, until it was up twice.
  void StartHealthy() {
    config_ = (std::filesystem::path(tmp_.Path()) / "config.yaml").string();
    std::ofstream(config_) << Config(page_.HostPort(), 0, tally_.Base());
    agent_ = std::make_unique<Background>(
        BehindSilentDns(*dns_, tmp_.Path(), {AGENT_BIN, "--config=file:" + config_}, kHostsLine), kKeepEnv,
        std::filesystem::path(tmp_.Path()) / "agent.log");
    ASSERT_TRUE(agent_->Started());
    ASSERT_TRUE(Within(std::chrono::seconds(60), *agent_, [&] { return tally_.Of("healthy").first >= 2; }))
        << agent_->Log().substr(0, 4000);
  }
  void TearDown() override {
    if (agent_ == nullptr) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Log().substr(0, 4000);
  }

  std::unique_ptr<SilentDns> dns_ = std::make_unique<SilentDns>();
  fstest::TempDir tmp_{"agent_stale_lookups"};
  PageServer page_;
  UpSink tally_;
  std::string config_;
  std::unique_ptr<Background> agent_;
};

// Reloaded with the silent targets added: their lookups go on for the
// resolver's 30 s, and their scrapes fail meanwhile. Over ten keeps (ten
// scrapes) after, the healthy target is never down.
TEST_F(StaleLookupsAgentTest, HealthyNameStaysUpWhileNamesThatNeverResolveHoldTheSlots) {
  ASSERT_NO_FATAL_FAILURE(StartHealthy());
  std::ofstream(config_) << Config(page_.HostPort(), kSilentTargets, tally_.Base());
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(Within(std::chrono::seconds(60), *agent_,
                     [&] { return tally_.DownAtLeast(1, "s") == kSilentTargets || tally_.Of("healthy").second > 0; }))
      << tally_.DownAtLeast(1, "s") << " silent targets down\n"
      << agent_->Log().substr(0, 4000);
  ASSERT_EQ(Occurrences(agent_->Log(), "Everything is ready."), 2u) << agent_->Log().substr(0, 4000);
  // Plain variables: the lambda below may not capture a structured binding
  // (clang 14).
  const std::pair<int, int> before = tally_.Of("healthy");
  const int up_before = before.first;
  EXPECT_EQ(before.second, 0);
  Within(std::chrono::seconds(60), *agent_, [&] {
    const auto [up, down] = tally_.Of("healthy");
    return up >= up_before + 10 || down > 0;
  });
  const auto [up, down] = tally_.Of("healthy");
  std::printf("[ figure   ] healthy target beside %d silent names: %d up = 1 and %d up = 0 samples\n", kSilentTargets,
              up, down);
  EXPECT_GE(up, up_before + 10);
  EXPECT_EQ(down, 0) << agent_->Log().substr(0, 4000);
  ASSERT_TRUE(agent_->Running()) << agent_->Log().substr(0, 4000);
}

// The name taken out of the hosts file: its lookups go to the silent
// server and never end. Its last addresses serve its scrapes for ten keeps
// (15 s), far beyond its keep; then they are forgotten and it goes down.
TEST_F(StaleLookupsAgentTest, NameWhoseLookupsStopEndingServesItsLastAddressesForABoundedTime) {
  ASSERT_NO_FATAL_FAILURE(StartHealthy());
  std::ofstream(std::filesystem::path(tmp_.Path()) / "hosts")
      << "127.0.0.1 localhost\n";  // in place: the agent's bind mount sees it
  const int up_before = tally_.Of("healthy").first;
  ASSERT_TRUE(Within(std::chrono::seconds(90), *agent_, [&] { return tally_.Of("healthy").second > 0; }))
      << agent_->Log().substr(0, 4000);
  const int up_after = tally_.Of("healthy").first - up_before;
  std::printf("[ figure   ] name gone from the hosts file: %d up = 1 samples before it went down\n", up_after);
  // Once kept addresses ran out (1.5 s, two scrapes at most) the stale ones
  // still served many more.
  EXPECT_GE(up_after, 6);
  EXPECT_GT(dns_->Queries(), 0);
}

// The healthy target and `silent` names that never resolve, all in the
// first configuration, the healthy target's first scrape two seconds in:
// by then the silent names' lookups are under way (for the resolver's
// 30 s). The healthy target is named in the hosts file (the machine's
// switch file, which asks the file first) or known to the DNS server
// alone, which answers it and no other name, whatever the switch file says
// (none: the resolver asks DNS first; `files dns`; `dns files`). It must be
// up at each scrape (every second) from its first, never down.
struct FromTheStartRow {
  const char* what;
  int silent;
  bool dns_only = false;  // else named in the hosts file
  SwitchFile sw{};
};

void PrintTo(const FromTheStartRow& row, std::ostream* os) { *os << row.what; }

class NamesFromTheStartTest : public StaleLookupsAgentTest, public ::testing::WithParamInterface<FromTheStartRow> {
 protected:
  void SetUp() override {
    if (GetParam().dns_only) {
      dns_ = std::make_unique<SilentDns>(AnsweredName{.name = kDnsOnlyName, .ipv4 = "127.0.0.1"});
    }
    StaleLookupsAgentTest::SetUp();
  }
};

#if defined(QUARNEL_ADDRESS_SANITIZER)
// Under the sanitizers the resolver and the DNS server of the test may
// answer the healthy name's first lookup after the 50 ms that a scrape of a
// name without addresses waits while the silent names' scrapes hold the
// waits to the deadline (seen once in a CI run, beside 6,000): that first
// scrape may fail then, and none after it.
constexpr int kFirstScrapesDown = 1;
#else
constexpr int kFirstScrapesDown = 0;
#endif

TEST_P(NamesFromTheStartTest, HealthyNameIsScrapedFromTheStart) {
  const FromTheStartRow& row = GetParam();
  const int silent = row.silent;
  constexpr int kScrapes = 10;
  config_ = (std::filesystem::path(tmp_.Path()) / "config.yaml").string();
  std::ofstream(config_) << Config(page_.HostPort(), silent, tally_.Base(), "2s",
                                   row.dns_only ? kDnsOnlyName : kHealthyName);
  const auto started = std::chrono::steady_clock::now();
  agent_ = std::make_unique<Background>(BehindSilentDns(*dns_, tmp_.Path(), {AGENT_BIN, "--config=file:" + config_},
                                                        row.dns_only ? "" : kHostsLine, row.sw),
                                        kKeepEnv, std::filesystem::path(tmp_.Path()) / "agent.log");
  ASSERT_TRUE(agent_->Started());
  ASSERT_TRUE(Within(std::chrono::seconds(120), *agent_, [&] {
    return agent_->Log().find("Everything is ready.") != std::string::npos && dns_->Queries() > 0;
  })) << agent_->Log().substr(0, 4000);
  const auto ready = std::chrono::steady_clock::now();
  long most_threads = 0;
  long most_descriptors = 0;
  // kScrapes scrapes take about as many seconds; four times that, for a
  // loaded machine, before the test gives up.
  Within(std::chrono::seconds(4 * kScrapes), *agent_, [&] {
    most_threads = std::max(most_threads, StatusNumber(agent_->Pid(), "Threads"));
    most_descriptors = std::max(most_descriptors, OpenDescriptors(agent_->Pid()));
    const auto [up, down] = tally_.Of("healthy");
    return up >= kScrapes || down > kFirstScrapesDown;
  });
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - ready).count();
  const auto [up, down] = tally_.Of("healthy");
  const std::string log = agent_->Log();
  const size_t slots_taken = Occurrences(log, "lookups are in flight already");
  std::printf(
      "[ figure   ] healthy target (%s) beside %d silent names from the start: %d up = 1 and %d up = 0 samples in "
      "%.1f s after ready; at most %ld threads and %ld descriptors; %zu log lines of slots taken; %d answers\n",
      row.what, silent, up, down, seconds, most_threads, most_descriptors, slots_taken, dns_->Answers());
  ASSERT_TRUE(agent_->Running()) << log.substr(0, 4000);
  EXPECT_GE(up, kScrapes) << log.substr(0, 4000);
  EXPECT_LE(down, kFirstScrapesDown) << log.substr(0, 4000);
  if (row.dns_only) {
    EXPECT_GT(dns_->Answers(), 0);
  }
  EXPECT_LE(most_threads, kMostThreadsFromTheStart);
  EXPECT_LE(most_descriptors, kMostDescriptorsFromTheStart);
  // The scrapes that failed without a lookup, thousands a second, are named
  // about once a second (with the count left out), not each.
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  EXPECT_LE(slots_taken, static_cast<size_t>(running) + 2) << log.substr(0, 4000);
  // Every silent name was tried and reported down meanwhile.
  EXPECT_TRUE(Within(std::chrono::seconds(60), *agent_,
                     [&] { return tally_.DownAtLeast(1, "s") == static_cast<size_t>(silent); }))
      << tally_.DownAtLeast(1, "s") << " of " << silent << " silent targets down";
}

INSTANTIATE_TEST_SUITE_P(
    Silent, NamesFromTheStartTest,
    ::testing::Values(FromTheStartRow{.what = "100", .silent = 100}, FromTheStartRow{.what = "3000", .silent = 3000},
                      FromTheStartRow{.what = "6000", .silent = 6000},
                      FromTheStartRow{.what = "DnsOnlyNoSwitchFile_1",
                                      .silent = 1,
                                      .dns_only = true,
                                      .sw = {.kind = SwitchFile::kNone, .text = ""}},
                      FromTheStartRow{.what = "DnsOnlyNoSwitchFile_6000",
                                      .silent = 6000,
                                      .dns_only = true,
                                      .sw = {.kind = SwitchFile::kNone, .text = ""}},
                      FromTheStartRow{.what = "DnsOnlyFilesDns_6000",
                                      .silent = 6000,
                                      .dns_only = true,
                                      .sw = {.kind = SwitchFile::kText, .text = "hosts: files dns\n"}},
                      FromTheStartRow{.what = "DnsOnlyDnsFiles_6000",
                                      .silent = 6000,
                                      .dns_only = true,
                                      .sw = {.kind = SwitchFile::kText, .text = "hosts: dns files\n"}}),
    [](const ::testing::TestParamInfo<FromTheStartRow>& info) { return std::string(info.param.what); });

// Without the resolver's library (a file that is no library, found first on
// the library path) the agent starts all the same; a named target's scrapes
// fail, naming the library and the loader's reason.
TEST(LookupsLibraryAgentTest, WithoutTheResolversLibraryNamedTargetsFailNamingIt) {
  fstest::TempDir tmp("agent_no_cares");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  std::ofstream(dir / "libcares.so.2") << "not a library\n";
  PageServer page;
  UpSink tally;
  ASSERT_FALSE(tally.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << Config(page.HostPort(), 0, tally.Base(), "", "cares.missing.test");
  Background agent({AGENT_BIN, "--config=file:" + config}, "LD_LIBRARY_PATH=" + dir.string(), dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string want = "lookup cares.missing.test: cannot load libcares (libcares.so.2): " +
                           (dir / "libcares.so.2").string() + ": file too short";
  EXPECT_TRUE(Within(std::chrono::seconds(60), agent, [&] {
    return tally.Of("healthy").second > 0 && agent.Log().find(want) != std::string::npos;
  })) << agent.Log().substr(0, 4000);
  EXPECT_EQ(tally.Of("healthy").first, 0);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace stalelookups
}  // namespace quarnel::agenttest
