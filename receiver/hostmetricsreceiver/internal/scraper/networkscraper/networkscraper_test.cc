/*
 * Exercises the network scraper at three levels. Most tests swap its readers for canned data and
 * call counters through Ops, so that values, timestamps, filters and failures can be set exactly.
 * A fixture then runs the default readers on a proc root built in a temporary directory, and the
 * last test compares live connection counts with the `ss` tool. In every case a scraper is built
 * with New, started, and only then scraped, and the emitted metrics are read back through the
 * scrapertest helpers.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/networkscraper/networkscraper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::networkscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// Gives each counter its own offset from base, so a swapped direction or a mixed-up metric shows
// as a wrong number. With base 100, bytes_sent is 101, errin is 106 and dropin is 108.
procparse::InterfaceCounters If(std::string name, uint64_t base) {
  return procparse::InterfaceCounters{.name = std::move(name),
                                      .bytes_sent = base + 1,
                                      .bytes_recv = base + 2,
                                      .packets_sent = base + 3,
                                      .packets_recv = base + 4,
                                      .errout = base + 5,
                                      .errin = base + 6,
                                      .dropout = base + 7,
                                      .dropin = base + 8};
}

// Canned data source behind the scraper's Ops. The lambdas capture this and look at the fields
// when called, so a Fake must outlive the scrapers built on it, and a test may still change data
// or errors after Start.
struct Fake {
  std::vector<procparse::InterfaceCounters> ifs{If("lo", 0), If("eth0", 100)};
  procparse::TcpStateCounts tcp;
  Error if_err, tcp_err, ct_err;
  int tcp_reads = 0, ct_reads = 0, if_reads = 0;
  // Moves on by one at each now() call, so a point's timestamp tells which reading of the clock it
  // came from.
  uint64_t clock = 10;
  Ops MakeOps() {
    // Boot time is in seconds; the tests expect it as a start timestamp of 3,000,000,000
    // nanoseconds.
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{3}; },
               .io_counters = [this](const Context&) -> Result<std::vector<procparse::InterfaceCounters>> {
                 ++if_reads;
                 // The counter goes up before the error is looked at, so failed reads are counted
                 // too.
                 if (if_err) return if_err;
                 return ifs;
               },
               .connections = [this](const Context&) -> Result<procparse::TcpStateCounts> {
                 ++tcp_reads;
                 if (tcp_err) return tcp_err;
                 return tcp;
               },
               .conntrack = [this](const Context&) -> Result<hoststats::ConntrackStats> {
                 ++ct_reads;
                 if (ct_err) return ct_err;
                 return hoststats::ConntrackStats{.count = 12, .max = 65536};
               },
               .now = [this] { return clock++; }};
  }
};

// Builds and starts a scraper on the fake. gtest's ASSERT macros need a function returning void,
// so this one uses EXPECT and hands back nullptr; callers must check for that before they use the
// result.
std::shared_ptr<NetworkScraper> Started(Fake& f, const Config& cfg, const Context& ctx = Context::Background()) {
  Result<std::shared_ptr<NetworkScraper>> s = NetworkScraper::New(scraper::Settings{}, cfg, f.MakeOps());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return nullptr;
  EXPECT_FALSE((*s)->Start(ctx));
  return *s;
}

// Collects the connection points into a map from state name to count. Points with the same state
// are summed, and connections in an unknown state end up under the empty key.
std::map<std::string, int64_t> ByState(const tmetric::Metrics& md) {
  std::map<std::string, int64_t> out;
  tmetric::NumberDataPointSlice pts = Points(md, "system.network.connections");
  for (int i = 0; i < pts.Len(); ++i) {
    EXPECT_EQ(Attr(pts.At(i), "protocol"), "tcp");
    out[Attr(pts.At(i), "state")] += pts.At(i).IntValue();
  }
  return out;
}

TEST(NetworkScraper, TwoInterfacesWithTheDefaults) {
  Fake f;
  // The index is the kernel's TCP state number, the same one that net/tcp prints in hex: 1 is 01
  // and 10 is 0A.
  f.tcp.by_state[1] = 3;   // ESTABLISHED
  f.tcp.by_state[10] = 2;  // LISTEN
  auto s = Started(f, Config{});
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // Conntrack metrics are off by default, and then the conntrack reader must not be called at all.
  EXPECT_EQ(f.ct_reads, 0);
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"system.network.connections", "system.network.dropped", "system.network.errors",
                                      "system.network.io", "system.network.packets"}));
  struct Want {
    const char* metric;
    // Expected values for lo, whose base is 0; the ones for eth0 are 100 higher.
    int64_t lo_tx, lo_rx;
  };
  // The numbers are the offsets set in If: for errors, errout is base + 5 and errin is base + 6,
  // so lo must show 5 for transmit and 6 for receive.
  for (const Want& w : {Want{"system.network.packets", 3, 4}, Want{"system.network.dropped", 7, 8},
                        Want{"system.network.errors", 5, 6}, Want{"system.network.io", 1, 2}}) {
    tmetric::NumberDataPointSlice pts = Points(r.data, w.metric);
    // Two interfaces times two directions, ordered by interface as read, with transmit before
    // receive.
    ASSERT_EQ(pts.Len(), 4) << w.metric;
    EXPECT_EQ(Attr(pts.At(0), "device"), "lo");
    EXPECT_EQ(Attr(pts.At(0), "direction"), "transmit");
    EXPECT_EQ(pts.At(0).IntValue(), w.lo_tx) << w.metric;
    EXPECT_EQ(Attr(pts.At(1), "direction"), "receive");
    EXPECT_EQ(pts.At(1).IntValue(), w.lo_rx) << w.metric;
    EXPECT_EQ(Attr(pts.At(2), "device"), "eth0");
    EXPECT_EQ(pts.At(2).IntValue(), w.lo_tx + 100);
    // All four interface metrics carry 10, the first clock value: the step reads the clock once
    // and shares the result among its points.
    EXPECT_EQ(static_cast<uint64_t>(pts.At(3).Timestamp()), 10u);
    EXPECT_EQ(static_cast<uint64_t>(pts.At(3).StartTimestamp()), 3'000'000'000u);
  }
  const std::map<std::string, int64_t> states = ByState(r.data);
  // All eleven named states are reported, those at zero included, while the unknown state appears
  // only when its count is above zero.
  EXPECT_EQ(states.size(), 11u);
  EXPECT_EQ(states.at("ESTABLISHED"), 3);
  EXPECT_EQ(states.at("LISTEN"), 2);
  EXPECT_EQ(states.at("TIME_WAIT"), 0);
  EXPECT_EQ(states.count(""), 0u);
  // The connection step takes its own clock reading after the interface step, hence 11 rather than
  // 10.
  EXPECT_EQ(static_cast<uint64_t>(Points(r.data, "system.network.connections").At(0).Timestamp()), 11u);
}

TEST(NetworkScraper, UnknownStatesAndNarrowedAttributes) {
  Fake f;
  // Slot 0 holds connections whose state number has no name; they are reported with an empty
  // state.
  f.tcp.by_state[0] = 2;
  f.tcp.by_state[6] = 4;
  Config cfg;
  // With `device` left out, points that differ only by interface merge into one per direction, and
  // their values are added up.
  cfg.metrics_builder_config.metrics.system_network_io.attributes = {"direction"};
  auto s = Started(f, cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  const std::map<std::string, int64_t> states = ByState(r.data);
  // The eleven named states plus the empty one, which is present because slot 0 is not zero.
  EXPECT_EQ(states.size(), 12u);
  EXPECT_EQ(states.at(""), 2);
  tmetric::NumberDataPointSlice io = Points(r.data, "system.network.io");
  ASSERT_EQ(io.Len(), 2);
  EXPECT_EQ(Attr(io.At(0), "direction"), "transmit");
  // Transmit bytes of lo and eth0: 1 + 101 = 102. Receive gives 2 + 102 = 104.
  EXPECT_EQ(io.At(0).IntValue(), 1 + 101);
  EXPECT_EQ(io.At(1).IntValue(), 2 + 102);

  cfg = Config{};
  // Without the state attribute, all states collapse into a single point: 2 unknown plus 4 in
  // state 6 make 6.
  cfg.metrics_builder_config.metrics.system_network_connections.attributes = {"protocol"};
  auto total = Started(f, cfg);
  ASSERT_NE(total, nullptr);
  tmetric::Metrics md = total->Scrape(Context::Background()).data;
  tmetric::NumberDataPointSlice conns = Points(md, "system.network.connections");
  ASSERT_EQ(conns.Len(), 1);
  EXPECT_EQ(conns.At(0).IntValue(), 6);
}

TEST(NetworkScraper, InterfaceFilters) {
  struct Case {
    MatchConfig include, exclude;
    std::vector<std::string> kept;
  };
  // The cases in turn: an exact name; a pattern whose matches eth0, eth1 and enp0s31f6-very-long
  // lose eth1 to the exclude list; an unanchored pattern, where "th" matches inside eth0 and eth1;
  // an unrecognized match type that is harmless because no interfaces are listed; and a name that
  // matches nothing.
  const Case cases[] = {
      {{.config = {.match_type = "strict"}, .interfaces = {"eth0"}}, {}, {"eth0"}},
      {{.config = {.match_type = "regexp"}, .interfaces = {"^e"}},
       {.config = {.match_type = "strict"}, .interfaces = {"eth1"}},
       {"eth0", "enp0s31f6-very-long"}},
      {{.config = {.match_type = "regexp"}, .interfaces = {"th"}}, {}, {"eth0", "eth1"}},
      {{.config = {.match_type = "unknown"}}, {}, {"lo", "eth0", "eth1", "enp0s31f6-very-long"}},
      {{.config = {.match_type = "strict"}, .interfaces = {"wlan0"}}, {}, {}},
  };
  for (const Case& c : cases) {
    Fake f;
    f.ifs = {If("lo", 0), If("eth0", 0), If("eth1", 0), If("enp0s31f6-very-long", 0)};
    Config cfg;
    cfg.include = c.include;
    cfg.exclude = c.exclude;
    auto s = Started(f, cfg);
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    ASSERT_FALSE(r.err);
    std::vector<std::string> kept;
    if (c.kept.empty()) {
      // The connection points stay; the interface metrics are absent.
      EXPECT_EQ(MetricNames(r.data), std::vector<std::string>{"system.network.connections"});
      continue;
    }
    tmetric::NumberDataPointSlice pts = Points(r.data, "system.network.io");
    // Each device yields a transmit and a receive point next to each other, so every second point
    // is enough to list the devices.
    for (int i = 0; i < pts.Len(); i += 2) kept.push_back(Attr(pts.At(i), "device"));
    EXPECT_EQ(kept, c.kept);
    // Interface filters must leave the connection metric untouched.
    EXPECT_EQ(ByState(r.data).size(), 11u);
  }
  // The match type is checked once interfaces are listed, so leaving it empty here makes New fail,
  // unlike the "unknown" case above with its empty list.
  Config bad;
  bad.include.interfaces = {"eth0"};
  Fake f;
  Result<std::shared_ptr<NetworkScraper>> s = NetworkScraper::New(scraper::Settings{}, bad, f.MakeOps());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "error creating network interface include filters: unrecognized match_type: '', valid types are: [regexp "
            "strict]");
  bad = Config{};
  // An unclosed character class is not a valid pattern. Only the prefix is compared, since the
  // rest of the message describes the pattern error itself.
  bad.exclude = {.config = {.match_type = "regexp"}, .interfaces = {"eth[0"}};
  s = NetworkScraper::New(scraper::Settings{}, bad, f.MakeOps());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("error creating network interface exclude filters: "));
}

// Runs combinations of failing readers and checks the joined error text, the number of metrics
// counted as failed, and the metrics that still come out.
TEST(NetworkScraper, StepsFailIndependently) {
  struct Case {
    bool if_fails, tcp_fails, ct_fails, conntrack_on;
    std::string err;
    // The expected result of Failed on the scrape's error; -1 goes with the cases that have no
    // error.
    int64_t failed;
    std::vector<std::string> metrics;
  };
  const std::string if_text = "failed to read network IO stats: open /proc/net/dev: Permission denied";
  const std::string tcp_text = "failed to read TCP connections: /proc/net/tcp:2: bad line";
  const std::string ct_text =
      "failed to read conntrack info: open /proc/sys/net/netfilter/nf_conntrack_count: No such file or directory";
  // In the first case the conntrack reader would fail but its metrics are off, so no error may
  // appear. In the last one everything fails: the messages are joined with "; " in step order, 4 +
  // 1 + 2 = 7 metrics are counted as failed, and no metric is left.
  const Case cases[] = {
      {false,
       false,
       true,
       false,
       "",
       -1,
       {"system.network.connections", "system.network.dropped", "system.network.errors", "system.network.io",
        "system.network.packets"}},
      {false,
       false,
       true,
       true,
       ct_text,
       2,
       {"system.network.connections", "system.network.dropped", "system.network.errors", "system.network.io",
        "system.network.packets"}},
      {false,
       false,
       false,
       true,
       "",
       -1,
       {"system.network.connections", "system.network.conntrack.count", "system.network.conntrack.max",
        "system.network.dropped", "system.network.errors", "system.network.io", "system.network.packets"}},
      {true, false, false, false, if_text, 4, {"system.network.connections"}},
      {false,
       true,
       false,
       false,
       tcp_text,
       1,
       {"system.network.dropped", "system.network.errors", "system.network.io", "system.network.packets"}},
      {true, true, true, true, if_text + "; " + tcp_text + "; " + ct_text, 7, {}},
  };
  for (const Case& c : cases) {
    Fake f;
    // The fakes return only the reader's own text; the "failed to read ..." part of the expected
    // message has to be added by the scraper.
    if (c.if_fails) f.if_err = Error::New("open /proc/net/dev: Permission denied");
    if (c.tcp_fails) f.tcp_err = Error::New("/proc/net/tcp:2: bad line");
    if (c.ct_fails) f.ct_err = Error::New("open /proc/sys/net/netfilter/nf_conntrack_count: No such file or directory");
    Config cfg;
    cfg.metrics_builder_config.metrics.system_network_conntrack_count.enabled = c.conntrack_on;
    cfg.metrics_builder_config.metrics.system_network_conntrack_max.enabled = c.conntrack_on;
    auto s = Started(f, cfg);
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    EXPECT_EQ(Failed(r.err), c.failed) << c.err;
    EXPECT_EQ(MetricNames(r.data), c.metrics) << c.err;
  }
}

// Checks which reads are skipped when their metrics are off. Connections and conntrack are
// skipped, but the interface counters are read in any case.
TEST(NetworkScraper, DisabledMetricsSkipTheirReads) {
  Fake f;
  Config cfg;
  metadata::MetricsConfig& m = cfg.metrics_builder_config.metrics;
  for (auto* e : {&m.system_network_connections.enabled, &m.system_network_dropped.enabled,
                  &m.system_network_errors.enabled, &m.system_network_io.enabled, &m.system_network_packets.enabled}) {
    *e = false;
  }
  // One enabled conntrack metric is enough to trigger the read, and only that metric is emitted.
  m.system_network_conntrack_max.enabled = true;
  auto s = Started(f, cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  EXPECT_EQ(f.tcp_reads, 0);
  EXPECT_EQ(f.ct_reads, 1);
  EXPECT_EQ(MetricNames(r.data), std::vector<std::string>{"system.network.conntrack.max"});
  EXPECT_EQ(Points(r.data, "system.network.conntrack.max").At(0).IntValue(), 65536);

  // The first scraper was given its own copy of the configuration, so this edit affects only the
  // one built next.
  m.system_network_conntrack_max.enabled = false;
  auto off = Started(f, cfg);
  ASSERT_NE(off, nullptr);
  f.if_err = Error::New("open /proc/net/dev: Permission denied");
  r = off->Scrape(Context::Background());
  // One read from each of the two scrapes, although no interface metric was enabled in either.
  EXPECT_EQ(f.if_reads, 2);
  // A failed interface read counts 4 metrics even when all four are disabled.
  EXPECT_EQ(Failed(r.err), 4);
  // With nothing recorded, not even an empty resource entry is emitted.
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

// A proc root of another machine: many interfaces (bonds, bridges, VLANs,
// veths with long names), TCP tables with duplicates and an unknown state,
// the connection-tracking files.
class NetworkFixture : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directories. Only directories are made here; each test writes the files it needs, and a file
  // it leaves out is absent for the readers.
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("networkscraper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "proc/net");
    std::filesystem::create_directories(root_ / "proc/sys/net/netfilter");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces the whole file. The stream is a temporary, so the text is flushed and the file closed
  // by the end of the statement, before a scrape can read it.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // Carries the root in the context rather than in the process environment. Both Start and Scrape
  // must get it, or the readers would look at the real /proc.
  Context Ctx() const {
    return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root_.string()));
  }
  std::filesystem::path root_;
};

// Builds a net/dev text: two header lines, then one row per interface with eight receive columns
// followed by eight transmit ones. Row i has 1000 + i bytes received and 2000 + i sent.
std::string NetDev(int interfaces) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    s += "veth" + std::to_string(i) + "abcdef0: " + std::to_string(1000 + i) + " 10 1 2 0 0 0 0 " +
         std::to_string(2000 + i) + " 20 3 4 0 0 0 0\n";
  }
  return s;
}

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST_F(NetworkFixture, ReadsThroughTheHostRoot) {
  Write("proc/net/dev", NetDev(200));
  // Rows 0 and 1 are listeners (0A) with the same addresses and port 0x0016 = 22, differing only
  // in slot number and inode. Row 2 is established (01). Row 3 has state 0F = 15, which has no
  // name and so counts under the empty state.
  Write("proc/net/tcp", std::string(kTcpHeader) +
                            "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1\n"
                            "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 2 1\n"
                            "   2: 0100007F:0016 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0 0 3 1\n"
                            "   3: 0100007F:0017 0100007F:D432 0F 00000000:00000000 00:00000000 00000000 0 0 4 1\n");
  Write("proc/sys/net/netfilter/nf_conntrack_count", "17\n");
  Write("proc/sys/net/netfilter/nf_conntrack_max", "262144\n");
  Fake f;
  Ops ops = DefaultOps();
  // Everything else uses the default readers; only the boot time stays fixed, so it does not
  // depend on the machine.
  ops.boot_time = f.MakeOps().boot_time;
  Config cfg;
  cfg.metrics_builder_config.metrics.system_network_conntrack_count.enabled = true;
  Result<std::shared_ptr<NetworkScraper>> s = NetworkScraper::New(scraper::Settings{}, cfg, ops);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Ctx()));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Ctx());
  ASSERT_FALSE(r.err) << r.err.Message();  // no tcp6 table: skipped
  tmetric::NumberDataPointSlice io = Points(r.data, "system.network.io");
  // 200 interfaces times two directions. The last one, number 199, has its transmit point at 398
  // and its receive point at 399, with 2000 + 199 and 1000 + 199 bytes.
  ASSERT_EQ(io.Len(), 400);
  EXPECT_EQ(Attr(io.At(398), "device"), "veth199abcdef0");
  EXPECT_EQ(io.At(398).IntValue(), 2199);
  EXPECT_EQ(io.At(399).IntValue(), 1199);
  const std::map<std::string, int64_t> states = ByState(r.data);
  EXPECT_EQ(states.at("LISTEN"), 1);  // listeners sharing a port count once
  EXPECT_EQ(states.at("ESTABLISHED"), 1);
  EXPECT_EQ(states.at(""), 1);
  EXPECT_EQ(Points(r.data, "system.network.conntrack.count").At(0).IntValue(), 17);

  // Garbage in one file fails only its step; the others go on.
  Write("proc/net/dev", "Inter-|\n face |\n  eth0: 1 2 three\n");
  // An empty file holds no number, so the conntrack step must fail rather than report zero.
  Write("proc/sys/net/netfilter/nf_conntrack_count", "");
  // The same scraper runs again and has to pick up the changed files.
  r = (*s)->Scrape(Ctx());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Failed(r.err), 4 + 2) << r.err.Message();
  // The message must name the file below the test's root, which shows that the redirected path was
  // the one read.
  EXPECT_TRUE(r.err.Message().starts_with("failed to read network IO stats: " + (root_ / "proc/net/dev").string()))
      << r.err.Message();
  EXPECT_EQ(MetricNames(r.data), std::vector<std::string>{"system.network.connections"});
}

// The connection counts of this machine against `ss -tan`, counted just
// before and just after the scrape: connections come and go (other
// programs' tests open and close thousands a second), so the scrape's count
// lies between the two, within a tolerance.
TEST(NetworkScraper, ThisMachineAgainstSs) {
  Result<std::shared_ptr<NetworkScraper>> s = NetworkScraper::New(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Context::Background()));
  // Returns the number of TCP sockets that ss lists, or -1 if the pipe cannot be opened or gives
  // no number. If ss is not installed, wc still prints 0, which is why the callers skip on zero as
  // well as on -1.
  const auto count_ss = [] {
    FILE* p = ::popen("ss -tanH 2>/dev/null | wc -l", "r");
    if (p == nullptr) return -1L;
    long n = -1;
    if (std::fscanf(p, "%ld", &n) != 1) n = -1;
    ::pclose(p);
    return n;
  };
  const long before = count_ss();
  if (before <= 0) GTEST_SKIP() << "ss gave nothing";
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
  const long after = count_ss();
  ASSERT_FALSE(r.err) << r.err.Message();
  if (after <= 0) GTEST_SKIP() << "ss gave nothing";
  int64_t ours = 0;
  // Every state is added in, since `ss -a` lists listening sockets along with the others.
  for (const auto& [state, n] : ByState(r.data)) ours += n;
  const double low = static_cast<double>(std::min(before, after)), high = static_cast<double>(std::max(before, after));
  // The slack is 10 connections plus a tenth of the bound. With 40 before and 50 after, anything
  // from 40 - 10 - 4 = 26 to 50 + 10 + 5 = 65 passes.
  EXPECT_GE(static_cast<double>(ours), low - 10 - 0.1 * low) << "ss before " << before << ", after " << after;
  EXPECT_LE(static_cast<double>(ours), high + 10 + 0.1 * high) << "ss before " << before << ", after " << after;
  EXPECT_GT(Points(r.data, "system.network.io").Len(), 0);  // loopback at least
}

}  // namespace
}  // namespace quarnel::networkscraper
