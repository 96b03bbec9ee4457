// One healthy Prometheus target and thousands of names that a DNS server
// never answers (tests/agent/silent_dns.h), all scraped every second by the
// same receiver: in the silent names' job or in a job of its own, the
// healthy target named by a name only the DNS server knows (and answers),
// by the hosts file or by its address. Whatever stands beside it, the
// healthy target keeps its interval (at least 0.8 scrapes a second over
// the window, no more than three intervals between two, never down but
// at the first lookup of its name on a loaded machine), the
// agent holds a bounded number of threads and descriptors, and every
// silent name is reported down meanwhile, in the words users see.
//
// Each row runs for a window (25 s; QUARNEL_CROWDED_SCRAPE_SECONDS sets
// another) after the agent is ready. Some rows run always; the others
// when QUARNEL_CROWDED_SCRAPE_ROWS=all (the full table, by hand).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/metrics_page.h"
#include "tests/agent/silent_dns.h"
#include "tests/agent/up_sink.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace crowdedscrapes {

// What the agent may hold for thousands of names that never resolve, as
// tests/agent/unresolvable_agent_test.cc: its scrape workers and the
// resolver's thread, not a thread or a socket per lookup.
constexpr long kMostThreads = 100;
constexpr long kMostDescriptors = 300;
// The healthy target's scrapes a second over the window, at least: one a
// second is its interval; the rest is room for a loaded machine.
constexpr double kLeastRate = 0.8;
// The longest time between two of its scrapes, at most: three intervals,
// for a loaded machine.
constexpr double kLongestGapSeconds = 3;
// Whether the interval bounds above hold, and the healthy target is never
// down: the shipped build's. Under the sanitizers each of the thousands of
// failing scrapes a second costs several times its CPU: the agent falls
// behind the interval (15 scrapes in 25 s on 7 loaded cores; 8 with 6,000
// names, one of them past its 1 s time-out).
#if defined(QUARNEL_ADDRESS_SANITIZER)
constexpr bool kIntervalBounds = false;
#else
constexpr bool kIntervalBounds = true;
#endif

enum class Naming { kDnsOnly, kHostsFile, kAddress };
enum class Placement { kSameJob, kOwnJob };

struct Row {
  const char* what;
  int silent;
  Placement placement;
  Naming naming;
  bool always = false;  // else only in the full table
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

constexpr const char* kDnsOnlyName = "healthy.dns.test";
constexpr const char* kHostsName = "healthy.hosts.test";

std::string HealthyTarget(const Row& row, const std::string& page) {
  const std::string port = page.substr(page.rfind(':'));
  switch (row.naming) {
    case Naming::kDnsOnly: return kDnsOnlyName + port;
    case Naming::kHostsFile: return kHostsName + port;
    case Naming::kAddress: return page;
  }
  return page;
}

// One receiver: the healthy target (label n "healthy") and `silent` targets
// (labels n "s0"...) whose names the DNS server never answers, in one job
// or two, all scraped every second.
std::string Config(const Row& row, const std::string& page, const std::string& sink) {
  const auto job = [](const std::string& name) {
    return "        - job_name: " + name +
           "\n"
           "          scrape_interval: 1s\n"
           "          scrape_timeout: 1s\n"
           "          static_configs:\n";
  };
  const std::string healthy = "            - targets: [\"" + HealthyTarget(row, page) +
                              "\"]\n              labels: {n: healthy}\n";
  std::string out =
      "receivers:\n"
      "  prometheus:\n"
      "    config:\n"
      "      scrape_configs:\n";
  if (row.placement == Placement::kOwnJob) out += job("healthy") + healthy;
  out += job("silent");
  if (row.placement == Placement::kSameJob) out += healthy;
  for (int i = 0; i < row.silent; ++i) {
    out += "            - targets: [\"s" + std::to_string(i) + ".silent-dns.test:9100\"]\n              labels: {n: s" +
           std::to_string(i) + "}\n";
  }
  return out + ExportToSink(sink, "prometheus", {"metrics"});
}

std::chrono::seconds Window() {
  const char* s = std::getenv("QUARNEL_CROWDED_SCRAPE_SECONDS");
  if (s != nullptr && std::atoi(s) > 0) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(25);
}

bool FullTable() {
  const char* s = std::getenv("QUARNEL_CROWDED_SCRAPE_ROWS");
  return s != nullptr && std::string(s) == "all";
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

class CrowdedScrapesAgentTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    if (!row.always && !FullTable()) GTEST_SKIP() << "in the full table only (QUARNEL_CROWDED_SCRAPE_ROWS=all)";
    if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
    if (row.naming == Naming::kDnsOnly) {
      dns_ = std::make_unique<SilentDns>(AnsweredName{.name = kDnsOnlyName, .ipv4 = "127.0.0.1"});
    } else {
      dns_ = std::make_unique<SilentDns>();
    }
    if (!dns_->Bound()) GTEST_SKIP() << "cannot listen on port 53 of a loopback address";
    ASSERT_FALSE(tally_.Base().empty());
    tmp_.KeepWhen(::testing::Test::HasFailure);
  }
  void TearDown() override {
    if (agent_ == nullptr) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Log().substr(0, 4000);
  }

  std::unique_ptr<SilentDns> dns_;
  fstest::TempDir tmp_{"agent_crowded_scrapes"};
  PageServer page_;
  UpSink tally_{std::set<std::string>{"healthy"}};  // down times of the healthy target only
  std::unique_ptr<Background> agent_;
};

TEST_P(CrowdedScrapesAgentTest, HealthyTargetKeepsItsInterval) {
  const Row& row = GetParam();
  const std::string config = (std::filesystem::path(tmp_.Path()) / "config.yaml").string();
  std::ofstream(config) << Config(row, page_.HostPort(), tally_.Base());
  agent_ = std::make_unique<Background>(
      BehindSilentDns(*dns_, tmp_.Path(), {AGENT_BIN, "--config=file:" + config},
                      row.naming == Naming::kHostsFile ? std::string(kHostsName).insert(0, "127.0.0.1 ") + "\n" : ""),
      "QUARNEL_UNUSED=", std::filesystem::path(tmp_.Path()) / "agent.log");
  ASSERT_TRUE(agent_->Started());
  const auto started = std::chrono::steady_clock::now();
  const auto started_wall = std::chrono::system_clock::now();
  ASSERT_TRUE(Within(std::chrono::seconds(120), *agent_, [&] {
    return agent_->Log().find("Everything is ready.") != std::string::npos && dns_->Queries() > 0;
  })) << agent_->Log().substr(0, 4000);
  const auto ready = std::chrono::steady_clock::now();
  const int up_at_ready = tally_.Of("healthy").first;
  const std::chrono::seconds window = Window();
  long most_threads = 0;
  long most_descriptors = 0;
  // The longest time between two of the page's requests, for the figure.
  const uint64_t requests_at_ready = page_.Requests();
  uint64_t requests = requests_at_ready;
  auto last_request = ready;
  double longest_gap = 0;
  while (std::chrono::steady_clock::now() < ready + window && agent_->Running()) {
    most_threads = std::max(most_threads, StatusNumber(agent_->Pid(), "Threads"));
    most_descriptors = std::max(most_descriptors, OpenDescriptors(agent_->Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t r = page_.Requests(); r != requests) {
      requests = r;
      longest_gap = std::max(longest_gap, std::chrono::duration<double>(now - last_request).count());
      last_request = now;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
  // Scrapes are counted where they arrive, at the healthy target: what
  // reaches the sink also waits on the exporter, whose queue the silent
  // names' reports fill ("sending queue is full").
  const auto scrapes = static_cast<double>(page_.Requests() - requests_at_ready);
  const auto [up, down] = tally_.Of("healthy");
  const int delivered = up - up_at_ready;
  std::printf(
      "[ figure   ] %s: healthy target scraped %.0f times (%.2f a second), %d up = 1 and %d up = 0 samples delivered "
      "in %.1f s after ready (longest gap %.1f s); at most %ld threads and %ld descriptors\n",
      row.what, scrapes, scrapes / seconds, delivered, down, seconds, longest_gap, most_threads, most_descriptors);
  ASSERT_TRUE(agent_->Running()) << agent_->Log().substr(0, 4000);
  if (kIntervalBounds) {
    EXPECT_GE(scrapes, kLeastRate * seconds);
    EXPECT_LE(longest_gap, kLongestGapSeconds);
    // A healthy target named by its address is never down. One named by a
    // name is looked up at its first scrape, behind the silent names'
    // lookups: of the scrapes of names without addresses 8 wait for their
    // lookups, the others 50 ms, and on a loaded machine (a CI run's
    // optimised tests beside the sanitizer build: 1 of 24) the answer may
    // come later. That first scrape may be down, none after it: its
    // addresses are kept for a minute.
    const auto ready_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (started_wall + (ready - started) + std::chrono::milliseconds(1500)).time_since_epoch())
            .count());
    int later_downs = 0;
    for (uint64_t t : tally_.DownTimes("healthy")) later_downs += t > ready_ns ? 1 : 0;
    if (row.naming == Naming::kAddress) {
      EXPECT_EQ(down, 0) << agent_->Log().substr(0, 4000);
    } else {
      EXPECT_LE(down, 1) << agent_->Log().substr(0, 4000);
      EXPECT_EQ(later_downs, 0) << "down after its first scrape\n" << agent_->Log().substr(0, 4000);
    }
  } else {
    EXPECT_GT(scrapes, 0);
  }
  // Delivered too, if later: on a loaded machine under the sanitizers the
  // few scrapes of the window (6 in 25 s beside another CI run) may all
  // meet the queue full.
  EXPECT_TRUE(delivered > 0 ||
              Within(std::chrono::seconds(60), *agent_, [&] { return tally_.Of("healthy").first > up_at_ready; }))
      << "no up = 1 sample of the healthy target delivered";
  if (row.naming == Naming::kDnsOnly) {
    EXPECT_GT(dns_->Answers(), 0);
  }
  EXPECT_LE(most_threads, kMostThreads);
  EXPECT_LE(most_descriptors, kMostDescriptors);
  // Every silent name was tried and reported down meanwhile.
  EXPECT_TRUE(Within(std::chrono::seconds(60), *agent_,
                     [&] { return tally_.DownAtLeast(1, "s") == static_cast<size_t>(row.silent); }))
      << tally_.DownAtLeast(1, "s") << " of " << row.silent << " silent targets down";
  // Named as ever: the lookups' time-outs, those of many names at once
  // summed up (left_out) and the names whose earlier lookup goes on, in
  // records of a bounded number, not one a failed scrape (thousands a
  // second).
  const std::string log = agent_->Log();
  const double running = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t records = Occurrences(log, "Failed to scrape Prometheus endpoint");
  std::printf("[ figure   ] %s: %zu \"Failed to scrape\" records in %.0f s\n", row.what, records, running);
  EXPECT_NE(log.find(".silent-dns.test: i/o timeout"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find(".silent-dns.test: an earlier lookup of the name has not ended"), std::string::npos)
      << log.substr(0, 4000);
  EXPECT_NE(log.find("\"left_out\""), std::string::npos) << log.substr(0, 4000);
  EXPECT_LE(records, static_cast<size_t>(10 * running) + 100);
}

INSTANTIATE_TEST_SUITE_P(
    Silent, CrowdedScrapesAgentTest,
    ::testing::Values(
        Row{.what = "SameJob_Address_3000",
            .silent = 3000,
            .placement = Placement::kSameJob,
            .naming = Naming::kAddress,
            .always = true},
        Row{.what = "SameJob_DnsOnly_3000",
            .silent = 3000,
            .placement = Placement::kSameJob,
            .naming = Naming::kDnsOnly},
        Row{.what = "SameJob_HostsFile_3000",
            .silent = 3000,
            .placement = Placement::kSameJob,
            .naming = Naming::kHostsFile},
        Row{.what = "OwnJob_Address_3000", .silent = 3000, .placement = Placement::kOwnJob, .naming = Naming::kAddress},
        Row{.what = "OwnJob_DnsOnly_3000",
            .silent = 3000,
            .placement = Placement::kOwnJob,
            .naming = Naming::kDnsOnly,
            .always = true},
        Row{.what = "OwnJob_HostsFile_3000",
            .silent = 3000,
            .placement = Placement::kOwnJob,
            .naming = Naming::kHostsFile},
        Row{.what = "SameJob_Address_6000",
            .silent = 6000,
            .placement = Placement::kSameJob,
            .naming = Naming::kAddress},
        Row{.what = "SameJob_DnsOnly_6000",
            .silent = 6000,
            .placement = Placement::kSameJob,
            .naming = Naming::kDnsOnly},
        Row{.what = "SameJob_HostsFile_6000",
            .silent = 6000,
            .placement = Placement::kSameJob,
            .naming = Naming::kHostsFile,
            .always = true},
        Row{.what = "OwnJob_Address_6000", .silent = 6000, .placement = Placement::kOwnJob, .naming = Naming::kAddress},
        Row{.what = "OwnJob_DnsOnly_6000", .silent = 6000, .placement = Placement::kOwnJob, .naming = Naming::kDnsOnly},
        Row{.what = "OwnJob_HostsFile_6000",
            .silent = 6000,
            .placement = Placement::kOwnJob,
            .naming = Naming::kHostsFile}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace crowdedscrapes
}  // namespace quarnel::agenttest
