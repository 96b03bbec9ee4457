/*
 * Runs the whole scraper, from statistics text on disk to emitted metrics. A test writes the
 * client file, the server file, both or neither, then calls Scrape, which builds and starts a new
 * scraper over those files with a fixed clock. The points are then looked up by metric name and
 * attribute. A file not written stands for a side that is not active.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfsscraper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::nfsscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// Statistics files written to a scratch directory and read by the real
// readers (the messages still name the fixed paths).
class NfsFiles : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the name, so the removal in TearDown is what gives the next one an empty directory.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("nfsscraper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Opening truncates, so a second call in the same test replaces the earlier text. The stream
  // closes at the end of the statement, before any scrape reads the file.
  void Client(const std::string& text) { std::ofstream(dir_ / "nfs") << text; }
  void Server(const std::string& text) { std::ofstream(dir_ / "nfsd") << text; }
  // The lambdas hold their own copy of the directory. The clock sets only the points' timestamp,
  // not their start time.
  Ops MakeOps() {
    return Ops{.nfs_stats = [d = dir_](const Context&) { return GetOSNfsStats((d / "nfs").string()); },
               .nfsd_stats = [d = dir_](const Context&) { return GetOSNfsdStats((d / "nfsd").string()); },
               .now = [] { return uint64_t{4242}; }};
  }
  // Start must run first, as it makes the builder that Scrape uses. An Error converts to true when
  // it holds a failure, hence EXPECT_FALSE.
  scraper::Scraped<tmetric::Metrics> Scrape(Config cfg = Config{}) {
    NfsScraper s(scraper::Settings{}, std::move(cfg), MakeOps());
    EXPECT_FALSE(s.Start(Context::Background()));
    return s.Scrape(Context::Background());
  }
  std::filesystem::path dir_;
};

// The proc4 line declares 3 counters, far fewer than the table has names, and so gives three
// operations.
constexpr const char* kClient =
    "net 10 4 6 2\n"
    "rpc 100 3 1\n"
    "proc3 22 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22\n"
    "proc4 3 5 6 7\n";

// Of the five proc4ops counters the first three fall on placeholder names, which leaves two
// points.
constexpr const char* kServer =
    "rc 1 2 3\n"
    "fh 9 0 0 0 0\n"
    "io 100 200\n"
    "th 8 0 0 0 0 0 0 0 0 0 0\n"
    "net 20 5 15 4\n"
    "rpc 50 7 1 2 3\n"
    "proc3 22 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n"
    "proc4 2 11 12\n"
    "proc4ops 5 1 2 3 4 5\n";

// Returns the value of the first match, so with a repeated attribute value the order of the points
// decides. A miss marks the test failed but lets it go on with -1.
int64_t Value(const tmetric::NumberDataPointSlice& pts, std::string_view key, std::string_view value) {
  for (int i = 0; i < pts.Len(); ++i) {
    if (Attr(pts.At(i), key) == value) return pts.At(i).IntValue();
  }
  ADD_FAILURE() << "no point with " << key << "=" << value;
  return -1;
}

TEST_F(NfsFiles, NoFilesNoPointsNoError) {
  scraper::Scraped<tmetric::Metrics> r = Scrape();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST_F(NfsFiles, TheClientSide) {
  Client(kClient);
  scraper::Scraped<tmetric::Metrics> r = Scrape();
  ASSERT_FALSE(r.err) << r.err.Message();
  // No server file was written, so no server metric may appear, not even an empty one.
  for (const std::string& name : MetricNames(r.data)) EXPECT_TRUE(name.starts_with("nfs.client.")) << name;
  tmetric::NumberDataPointSlice net = Points(r.data, "nfs.client.net.count");
  ASSERT_EQ(net.Len(), 2);
  EXPECT_EQ(Value(net, "network.transport", "udp"), 4);
  EXPECT_EQ(Value(net, "network.transport", "tcp"), 6);
  EXPECT_EQ(Points(r.data, "nfs.client.net.tcp.connection.accepted").At(0).IntValue(), 2);
  EXPECT_EQ(Points(r.data, "nfs.client.rpc.count").At(0).IntValue(), 100);
  EXPECT_EQ(Points(r.data, "nfs.client.rpc.retransmit.count").At(0).IntValue(), 3);
  EXPECT_EQ(Points(r.data, "nfs.client.rpc.authrefresh.count").At(0).IntValue(), 1);
  tmetric::NumberDataPointSlice procs = Points(r.data, "nfs.client.procedure.count");
  ASSERT_EQ(procs.Len(), 22);
  for (int i = 0; i < procs.Len(); ++i) {
    auto [v, ok] = procs.At(i).Attributes().Get("onc_rpc.version");
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.Int(), 3);
  }
  // The proc3 counters are 1 to 22, so position 0 holds 1.
  EXPECT_EQ(Value(procs, "onc_rpc.procedure.name", std::string(kNfsV3ProcedureNames[0])), 1);
  tmetric::NumberDataPointSlice ops = Points(r.data, "nfs.client.operation.count");
  ASSERT_EQ(ops.Len(), 3);
  auto [v, ok] = ops.At(0).Attributes().Get("onc_rpc.version");
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.Int(), 4);
  EXPECT_EQ(Attr(ops.At(1), "nfs.operation.name"), kNfsV4OperationNames[1]);
  // From "proc4 3 5 6 7": 3 is the declared count, so position 1 holds 6.
  EXPECT_EQ(ops.At(1).IntValue(), 6);
  EXPECT_EQ(static_cast<uint64_t>(ops.At(2).Timestamp()), 4242u);
}

TEST_F(NfsFiles, TheServerSide) {
  Server(kServer);
  scraper::Scraped<tmetric::Metrics> r = Scrape();
  ASSERT_FALSE(r.err) << r.err.Message();
  // Comparing the full list also shows that an absent client file adds no metric.
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"nfs.server.fh.stale.count", "nfs.server.io", "nfs.server.net.count",
                                      "nfs.server.net.tcp.connection.accepted", "nfs.server.operation.count",
                                      "nfs.server.procedure.count", "nfs.server.repcache.requests",
                                      "nfs.server.rpc.count", "nfs.server.thread.count"}));
  tmetric::NumberDataPointSlice io = Points(r.data, "nfs.server.io");
  EXPECT_EQ(Value(io, "network.io.direction", "receive"), 100);
  EXPECT_EQ(Value(io, "network.io.direction", "transmit"), 200);
  tmetric::NumberDataPointSlice rpc = Points(r.data, "nfs.server.rpc.count");
  // The total 50 and the bad count 7 of the rpc line have no points; just the three causes do.
  ASSERT_EQ(rpc.Len(), 3);
  EXPECT_EQ(Value(rpc, "error.type", "format"), 1);
  EXPECT_EQ(Value(rpc, "error.type", "auth"), 2);
  EXPECT_EQ(Value(rpc, "error.type", "client"), 3);
  tmetric::NumberDataPointSlice rc = Points(r.data, "nfs.server.repcache.requests");
  EXPECT_EQ(Value(rc, "nfs.server.repcache.status", "nocache"), 3);
  EXPECT_EQ(Points(r.data, "nfs.server.thread.count").At(0).IntValue(), 8);
  EXPECT_EQ(Points(r.data, "nfs.server.fh.stale.count").At(0).IntValue(), 9);
  tmetric::NumberDataPointSlice procs = Points(r.data, "nfs.server.procedure.count");
  // 22 procedures of version 3 and 2 of version 4.
  ASSERT_EQ(procs.Len(), 24);
  // NULL occurs twice, 0 for version 3 and 11 for version 4. Value finds the version 3 point
  // because that list is recorded first; swapping the lists would give 11.
  EXPECT_EQ(Value(procs, "onc_rpc.procedure.name", "NULL"), 0);
  EXPECT_EQ(Value(procs, "onc_rpc.procedure.name", "COMPOUND"), 12);
  tmetric::NumberDataPointSlice ops = Points(r.data, "nfs.server.operation.count");
  ASSERT_EQ(ops.Len(), 2);  // positions 0 to 2 are unused
  for (int i = 0; i < ops.Len(); ++i) {
    EXPECT_FALSE(Attr(ops.At(i), "nfs.operation.name").starts_with("UNUSED_IGNORE"));
  }
}

TEST_F(NfsFiles, AMalformedSideDropsOnlyItsPoints) {
  struct Case {
    std::string client, server;
    int64_t failed;
    std::vector<std::string> in_err;
    bool client_points, server_points;
  };
  // In the first case the added newline makes a blank last line, and that alone discards a server
  // file that is otherwise valid. In the last, "garbage" has one field and "rc 1" too few values,
  // so both sides fail with 97 + 115 = 212. The colon in its first path matters: without it the
  // text would also be found inside the nfsd path.
  const Case cases[] = {
      {kClient, std::string(kServer) + "\n", 115, {"/proc/net/rpc/nfsd"}, true, false},
      {"net 1 2 x 4\n", kServer, 97, {"/proc/net/rpc/nfs"}, false, true},
      {"garbage\n", "rc 1\n", 212, {"/proc/net/rpc/nfs:", "/proc/net/rpc/nfsd"}, false, false},
  };
  for (const Case& c : cases) {
    Client(c.client);
    Server(c.server);
    scraper::Scraped<tmetric::Metrics> r = Scrape();
    // The error comes along with data: the points of the good side are still in the result.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(Failed(r.err), c.failed) << r.err.Message();
    for (const std::string& part : c.in_err) EXPECT_NE(r.err.Message().find(part), std::string::npos) << part;
    bool client = false, server = false;
    for (const std::string& name : MetricNames(r.data)) {
      client |= name.starts_with("nfs.client.");
      server |= name.starts_with("nfs.server.");
    }
    EXPECT_EQ(client, c.client_points) << r.err.Message();
    EXPECT_EQ(server, c.server_points) << r.err.Message();
  }
}

TEST_F(NfsFiles, ADisabledMetricAndTheStartTime) {
  Client(kClient);
  Server(kServer);
  Config cfg;
  cfg.metrics_builder_config.metrics.nfs_server_io.enabled = false;
  // Taken before the scraper exists. The start time comes from the real clock when Start makes the
  // builder, not from the fixed 4242, so only a lower bound can be checked.
  const uint64_t before = metadatagen::NowUnixNanos();
  scraper::Scraped<tmetric::Metrics> r = Scrape(cfg);
  ASSERT_FALSE(r.err);
  // 7 client metrics and 9 server metrics, less the disabled one.
  EXPECT_EQ(MetricCount(r.data), 15);
  const std::vector<std::string> names = MetricNames(r.data);
  EXPECT_EQ(std::count(names.begin(), names.end(), "nfs.server.io"), 0);
  const auto start = static_cast<uint64_t>(Points(r.data, "nfs.client.rpc.count").At(0).StartTimestamp());
  EXPECT_GE(start, before);
  // One builder serves both sides, so their points share a start time.
  EXPECT_EQ(static_cast<uint64_t>(Points(r.data, "nfs.server.thread.count").At(0).StartTimestamp()), start);
}

}  // namespace
}  // namespace quarnel::nfsscraper
