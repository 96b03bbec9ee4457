// Large scrapes through the agent: a PostgreSQL server of many tables, a
// cluster of many pods (arriving by watch) and a MongoDB double of many
// databases. With a backend that takes everything at once, every table and
// pod must arrive and the agent's peak resident memory (VmHWM) stay far
// below the whole scrape's size; with one that never answers, the peak must
// stay within the sending queue's byte bound plus a margin, and SIGTERM
// during such a scrape must end the agent promptly. MongoDB's peak, the agent's
// own size included, must stay within four times the bytes of its
// listDatabases reply.
//
// QUARNEL_LARGE_SCRAPE_SIZE (default 30,000) sets the tables and pods, for
// measures by hand (bench/agent/large_scrape_rss.sh); their bounds are
// asserted at the default only. The databases are as many as in production
// reports (500,000): the agent's own size would hide the multiple of a
// smaller list.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/sqldb/sqldb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/sql_watch.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mongofake.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
using Clock = std::chrono::steady_clock;

constexpr int kTablesAndPods = 30000;

// The tables and pods: kTablesAndPods unless QUARNEL_LARGE_SCRAPE_SIZE says.
int Size() {
  const char* s = std::getenv("QUARNEL_LARGE_SCRAPE_SIZE");
  const int n = s == nullptr ? 0 : std::atoi(s);
  return n > 0 ? n : kTablesAndPods;
}
// Whether the bounds below hold: at their own size only.
// Under AddressSanitizer freed memory stays resident in its quarantine, so
// a peak says nothing of what the agent holds: the bounds are the shipped
// build's.
bool Bounded() {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  return false;
#else
  return Size() == kTablesAndPods;
#endif
}

// The bound from SIGTERM to the exit. Under the sanitizers the exit's leak
// check scans the whole heap, hundreds of MiB here (a CI run: 5.11 s after
// SIGTERM during an export, beside another build): the bound is the
// shipped build's, with time for that scan.
#if defined(QUARNEL_ADDRESS_SANITIZER)
constexpr auto kStopBound = std::chrono::seconds(10);
#else
constexpr auto kStopBound = kExitBound;
#endif

// Waits until the condition holds, 60 s at the default size and longer
// for larger ones; its last value.
bool WaitFor(const std::function<bool()>& cond) {
  const auto end = Clock::now() + std::chrono::seconds(60) * std::max(1, Size() / kTablesAndPods);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The sending queue's byte bound with a backend that never answers, and
// what the agent may hold beyond it or, with a backend that takes
// everything, at all: its own size (about 25 MB), the client's reads (a
// PostgreSQL result, the tables' statistics) and the parts being recorded
// and encoded, and what the receiver keeps between scrapes (the informer's
// cache of the pods, about 3 KB a pod). The whole scrape held at once was 2
// to 3 times these bounds at these sizes.
constexpr long kQueuedBytes = 32L << 20;
// The sending queue's byte bound of the runs with a backend that never
// answers: kQueuedBytes unless QUARNEL_LARGE_SCRAPE_QUEUED_BYTES says (the
// default queue's is 256 MiB).
long QueuedBytes() {
  const char* s = std::getenv("QUARNEL_LARGE_SCRAPE_QUEUED_BYTES");
  const long n = s == nullptr ? 0 : std::atol(s);
  return n > 0 ? n : kQueuedBytes;
}
constexpr long kMarginKb = 96 * 1024;
constexpr long kCachedPodKb = 3;

// A sink that takes every request at once and keeps, of each, only the
// distinct values of one resource attribute and the requests carrying it.
class CountingSink {
 public:
  explicit CountingSink(std::string key)
      : key_(std::move(key)),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  size_t Distinct() {
    std::lock_guard lock(mu_);
    return values_.size();
  }
  int RequestsWithKey() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests holding a metric of this name.
  int RequestsWithMetric(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = metrics_.find(name);
    return it == metrics_.end() ? 0 : it->second;
  }

 private:
  void Note(const e2e::SinkRequest& r) {
    metricspb::ExportMetricsServiceRequest req;
    if (r.path != "/v1/metrics" || !req.ParseFromString(r.body)) return;
    std::lock_guard lock(mu_);
    bool with_key = false;
    std::set<std::string> names;
    for (const auto& rm : req.resource_metrics()) {
      if (std::string v = e2e::AttrText(rm.resource().attributes(), key_); !v.empty()) {
        values_.insert(std::move(v));
        with_key = true;
      }
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) names.insert(m.name());
      }
    }
    requests_ += with_key ? 1 : 0;
    for (const std::string& n : names) ++metrics_[n];
  }

  std::string key_;
  std::mutex mu_;
  std::set<std::string> values_;
  int requests_ = 0;
  std::map<std::string, int> metrics_;
  e2e::OTLPSink sink_;
};

// The agent's own metrics on a pull reader at `port`, and the exporter:
// to `sink`, its sending queue bounded to `queued_bytes` when not 0.
std::string ServiceAndExporter(const std::string& receiver, const std::string& sink, int port, long queued_bytes) {
  std::string out = "exporters:\n  otlp_http:\n    endpoint: " + sink + "\n";
  if (queued_bytes > 0) out += "    sending_queue:\n      max_queued_bytes: " + std::to_string(queued_bytes) + "\n";
  return out +
         "service:\n  telemetry:\n    metrics:\n      readers:\n"
         "        - pull:\n            exporter:\n              prometheus:\n"
         "                host: 127.0.0.1\n                port: " +
         std::to_string(port) + "\n  pipelines:\n    metrics:\n      receivers: [" + receiver +
         "]\n      exporters: [otlp_http]\n";
}

// The points the receiver handed on so far, taken or not (its receive
// operations' counts), from the agent's own metrics.
long HandedOnPoints(int port) {
  const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics", .timeout_s = 5});
  if (r.status != 200) return -1;
  long sum = 0;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) {
    for (const char* name : {"tessark_receiver_accepted_metric_points", "tessark_receiver_refused_metric_points",
                             "tessark_receiver_failed_metric_points"}) {
      if (line.rfind(name, 0) != 0) continue;
      sum += std::atol(line.c_str() + line.rfind(' ') + 1);
    }
  }
  return sum;
}

struct Stopped {
  int status = -1;
  double seconds = 0;
};
Stopped Terminate(Background& agent) {
  const auto t0 = Clock::now();
  agent.Signal(SIGTERM);
  Stopped s;
  s.status = agent.Wait();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

// ---------------------------------------------------------------------------
// PostgreSQL: one database of many tables (no index, so 17 points a table
// with the default metrics).

class LargePostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = testservers::StartOrFail<testservers::Postgres>().release();
    if (pg_ == nullptr) return;
    auto h = sqldb::Open("postgres", pg_->ConnString());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_TRUE((*h)->Query(Context::Background(), "CREATE DATABASE big").ok());
    auto big = sqldb::Open("postgres", pg_->ConnString() + " dbname=big");
    ASSERT_TRUE(big.ok()) << big.error().Message();
    // In statements of 500 tables: each holds a lock on its tables until it ends.
    for (int from = 1; from <= Tables(); from += 500) {
      const std::string sql = "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." +
                              std::to_string(std::min(from + 499, Tables())) +
                              " LOOP EXECUTE format('CREATE TABLE orders_archive_%s (id int, note text)', i); "
                              "END LOOP; END $$";
      ASSERT_TRUE((*big)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    if (pg_ == nullptr) GTEST_SKIP() << testservers::Postgres::SkipReason();
  }
  static int Tables() { return Size(); }

  // The receiver on the database, scraping every second (at most 60 s a
  // scrape).
  std::string Receiver() const {
    return "receivers:\n  postgresql:\n    endpoint: 127.0.0.1:" + std::to_string(pg_->Port()) +
           "\n    username: quarnel\n    password: unused\n    databases: [big]\n    tls: {insecure: true}\n"
           "    collection_interval: 1s\n    timeout: 60s\n    initial_delay: 0s\n";
  }

  static testservers::Postgres* pg_;
};
testservers::Postgres* LargePostgres::pg_ = nullptr;

TEST_F(LargePostgres, EveryTableReachesAFastBackendInParts) {
  fstest::TempDir tmp("large_scrape_pg_fast");
  tmp.KeepWhen(::testing::Test::HasFailure);
  CountingSink sink("postgresql.table.name");
  ASSERT_FALSE(sink.Base().empty());
  const int self = FreePort();
  const std::filesystem::path config = std::filesystem::path(tmp.Path()) / "config.yaml";
  std::ofstream(config) << Receiver() << ServiceAndExporter("postgresql", sink.Base(), self, 0);
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  const size_t tables = static_cast<size_t>(Tables());
  ASSERT_TRUE(WaitFor([&] { return sink.Distinct() == tables || !agent.Running(); }) && agent.Running())
      << sink.Distinct() << " tables arrived\n"
      << LogTail(agent.Log());
  const long peak = StatusKb(agent.Pid(), "VmHWM");
  const Stopped stop = Terminate(agent);
  std::printf("postgresql, %d tables, fast backend: peak RSS %ld kB, %d requests; exit %.2f s after SIGTERM\n",
              Tables(), peak, sink.RequestsWithKey(), stop.seconds);
  EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
  EXPECT_GT(sink.RequestsWithKey(), 1);  // handed on in parts
  if (Bounded()) {
    EXPECT_LT(peak, kMarginKb);
  }
}

TEST_F(LargePostgres, ABackendThatNeverAnswersHoldsNoMoreThanTheQueue) {
  fstest::TempDir tmp("large_scrape_pg_dead");
  tmp.KeepWhen(::testing::Test::HasFailure);
  nettest::RudeListener silent({.keep_open = true});
  ASSERT_GT(silent.Port(), 0);
  const int self = FreePort();
  const std::filesystem::path config = std::filesystem::path(tmp.Path()) / "config.yaml";
  std::ofstream(config) << Receiver()
                        << ServiceAndExporter("postgresql", "http://127.0.0.1:" + std::to_string(silent.Port()), self,
                                              QueuedBytes());
  const long per_scrape = 17L * Tables();
  {
    // Two whole scrapes handed on: the peak of at least one is behind us.
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                     std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] { return HandedOnPoints(self) >= 2 * per_scrape || !agent.Running(); }) && agent.Running())
        << HandedOnPoints(self) << " points handed on\n"
        << LogTail(agent.Log());
    const long peak = StatusKb(agent.Pid(), "VmHWM");
    const Stopped stop = Terminate(agent);
    std::printf("postgresql, %d tables, backend never answers: peak RSS %ld kB (queue bound %ld kB)\n", Tables(), peak,
                QueuedBytes() / 1024);
    EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
    if (Bounded()) {
      EXPECT_LT(peak, QueuedBytes() / 1024 + kMarginKb);
    }
  }
  {
    // SIGTERM once the first export waits on the peer: the scrape is running.
    const int accepted = silent.Accepted();
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                     std::filesystem::path(tmp.Path()) / "agent2.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] { return silent.Accepted() > accepted || !agent.Running(); }) && agent.Running())
        << LogTail(agent.Log());
    const Stopped stop = Terminate(agent);
    std::printf("postgresql, %d tables, backend never answers: exit %.2f s after SIGTERM during an export\n", Tables(),
                stop.seconds);
    EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
    EXPECT_LT(stop.seconds, std::chrono::duration<double>(kStopBound).count()) << LogTail(agent.Log());
  }
  {
    // SIGTERM while the scrape reads the database.
    auto monitor = sqldb::Open("postgres", pg_->ConnString());
    ASSERT_TRUE(monitor.ok()) << monitor.error().Message();
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                     std::filesystem::path(tmp.Path()) / "agent3.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] {
                  return QueryCount(
                             **monitor,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = 'big' AND state = 'active'") > 0 ||
                         !agent.Running();
                }) &&
                agent.Running())
        << LogTail(agent.Log());
    const Stopped stop = Terminate(agent);
    std::printf("postgresql, %d tables, backend never answers: exit %.2f s after SIGTERM during the reads\n", Tables(),
                stop.seconds);
    EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
    EXPECT_LT(stop.seconds, std::chrono::duration<double>(kStopBound).count()) << LogTail(agent.Log());
  }
}

// ---------------------------------------------------------------------------
// k8s_cluster: pods of two containers put after the informers synced, so
// that they arrive by watch.

std::string Pod(int i) {
  const std::string n = std::to_string(i);
  return R"({"metadata":{"name":"checkout-worker-)" + n + R"(","namespace":"shop","uid":"pod-uid-)" + n +
         R"("},"spec":{"nodeName":"node-)" + std::to_string(i % 100) +
         R"(","containers":[{"name":"app","resources":{"requests":{"cpu":"100m","memory":"64Mi"}}},{"name":"sidecar"}]},)"
         R"("status":{"phase":"Running","qosClass":"Burstable","containerStatuses":[)"
         R"({"name":"app","image":"registry.example/shop/app:1.2.3","containerID":"containerd://app-)" +
         n +
         R"(","ready":true,"restartCount":1,"state":{"running":{}}},)"
         R"({"name":"sidecar","image":"registry.example/mesh/proxy:2.0","containerID":"containerd://side-)" +
         n + R"(","ready":true,"restartCount":0,"state":{"running":{}}}]}})";
}

int Pods() { return Size(); }

// The agent on the fake cluster, its pods put once its informers synced.
struct ClusterRun {
  explicit ClusterRun(const std::string& exporter_and_service, const std::filesystem::path& dir) {
    api.ServeGroup("autoscaling");
    const std::string kubeconfig = api.WriteKubeconfig();
    const std::filesystem::path config = dir / "config.yaml";
    std::ofstream(config) << "receivers:\n  k8s_cluster:\n    auth_type: kubeConfig\n    collection_interval: 1s\n"
                             "    kube_api_qps: 1000\n    kube_api_burst: 1000\n"
                          << exporter_and_service;
    agent = std::make_unique<Background>(std::vector<std::string>{AGENT_BIN, "--config=file:" + config.string()},
                                         "KUBECONFIG=" + kubeconfig, dir / "agent.log");
  }
  bool PutPods() {
    if (!agent->Started() || !Eventually([&] {
          return agent->Log().find("Completed syncing shared informer caches.") != std::string::npos;
        }))
      return false;
    for (int i = 0; i < Pods(); ++i) api.Put("pods", Pod(i));
    return true;
  }
  k8sclient::k8stest::FakeServer api;
  std::unique_ptr<Background> agent;
};

TEST(LargeScrapeAgentTest, EveryPodReachesAFastBackendInParts) {
  fstest::TempDir tmp("large_scrape_k8s_fast");
  tmp.KeepWhen(::testing::Test::HasFailure);
  CountingSink sink("k8s.pod.name");
  ASSERT_FALSE(sink.Base().empty());
  ClusterRun run(ServiceAndExporter("k8s_cluster", sink.Base(), FreePort(), 0), std::filesystem::path(tmp.Path()));
  ASSERT_TRUE(run.PutPods()) << LogTail(run.agent->Log());
  Background& agent = *run.agent;
  const size_t pods = static_cast<size_t>(Pods());
  ASSERT_TRUE(WaitFor([&] { return sink.Distinct() == pods || !agent.Running(); }) && agent.Running())
      << sink.Distinct() << " pods arrived\n"
      << LogTail(agent.Log());
  const long peak = StatusKb(agent.Pid(), "VmHWM");
  const Stopped stop = Terminate(agent);
  std::printf("k8s_cluster, %d pods, fast backend: peak RSS %ld kB, %d requests; exit %.2f s after SIGTERM\n", Pods(),
              peak, sink.RequestsWithKey(), stop.seconds);
  EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
  EXPECT_GT(sink.RequestsWithKey(), 1);
  if (Bounded()) {
    EXPECT_LT(peak, kMarginKb + kCachedPodKb * Pods());
  }
}

TEST(LargeScrapeAgentTest, PodsToABackendThatNeverAnswersHoldNoMoreThanTheQueue) {
  fstest::TempDir tmp("large_scrape_k8s_dead");
  tmp.KeepWhen(::testing::Test::HasFailure);
  nettest::RudeListener silent({.keep_open = true});
  ASSERT_GT(silent.Port(), 0);
  const int self = FreePort();
  ClusterRun run(
      ServiceAndExporter("k8s_cluster", "http://127.0.0.1:" + std::to_string(silent.Port()), self, QueuedBytes()),
      std::filesystem::path(tmp.Path()));
  ASSERT_TRUE(run.PutPods()) << LogTail(run.agent->Log());
  Background& agent = *run.agent;
  // Seven points a pod (its phase, each container's restarts and
  // readiness, the app's two requests): two whole collections handed on.
  const long per_collection = 7L * Pods();
  ASSERT_TRUE(WaitFor([&] { return HandedOnPoints(self) >= 2 * per_collection || !agent.Running(); }) &&
              agent.Running())
      << HandedOnPoints(self) << " points handed on\n"
      << LogTail(agent.Log());
  const long peak = StatusKb(agent.Pid(), "VmHWM");
  const Stopped stop = Terminate(agent);
  std::printf("k8s_cluster, %d pods, backend never answers: peak RSS %ld kB (queue bound %ld kB); exit %.2f s\n",
              Pods(), peak, QueuedBytes() / 1024, stop.seconds);
  EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
  if (Bounded()) {
    EXPECT_LT(peak, QueuedBytes() / 1024 + kMarginKb + kCachedPodKb * Pods());
  }
  EXPECT_LT(stop.seconds, std::chrono::duration<double>(kStopBound).count()) << LogTail(agent.Log());
}

// ---------------------------------------------------------------------------
// mongodb: a listDatabases reply of many databases, each asked in turn
// within the scrape's time-out.

TEST(LargeScrapeAgentTest, ManyMongoDatabasesTakeAtMostFourTimesTheirList) {
  const int databases = 500000;
  std::string reply = R"({"databases": [)";
  size_t reply_bytes = 4 + 1 + 10 + 4 + 1 + 7;  // the reply document, the array's header and end, "ok"
  for (int i = 0; i < databases; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "tenant-%06d-orders-archive-2026", i);
    reply += (i > 0 ? "," : "") + std::string(R"({"name": ")") + name + "\"}";
    // element header (type, index key), the document: length, "name" string, end
    reply_bytes += 1 + std::to_string(i).size() + 1 + 4 + 1 + 5 + 4 + std::strlen(name) + 1 + 1;
  }
  reply += R"(], "ok": 1})";
  testservers::MongoFake fake;
  fake.SetStandalone70();
  std::atomic<pid_t> pid{0};
  std::atomic<long> at_start{-1};
  fake.SetReplyFn("listDatabases", [&](const std::string&, const std::string&) {
    if (at_start.load() < 0 && pid.load() > 0) at_start = StatusKb(pid.load(), "VmHWM");
    return reply;
  });
  fstest::TempDir tmp("large_scrape_mongodb");
  tmp.KeepWhen(::testing::Test::HasFailure);
  CountingSink sink("server.address");
  ASSERT_FALSE(sink.Base().empty());
  const std::filesystem::path config = std::filesystem::path(tmp.Path()) / "config.yaml";
  std::ofstream(config) << "receivers:\n  mongodb:\n    hosts: [{endpoint: '" << fake.Endpoint()
                        << "'}]\n    tls: {insecure: true}\n    collection_interval: 3s\n    timeout: 2s\n"
                           "    initial_delay: 1s\n"
                        << ServiceAndExporter("mongodb", sink.Base(), FreePort(), 0);
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  pid = agent.Pid();
  // Two scrapes ended: each hands on the database count once.
  ASSERT_TRUE(WaitFor([&] { return sink.RequestsWithMetric("mongodb.database.count") >= 2 || !agent.Running(); }) &&
              agent.Running())
      << LogTail(agent.Log());
  const long peak = StatusKb(agent.Pid(), "VmHWM");
  const Stopped stop = Terminate(agent);
  ASSERT_GT(at_start.load(), 0);
  const double multiple = static_cast<double>(peak) * 1024 / static_cast<double>(reply_bytes);
  const double scrape_multiple = static_cast<double>(peak - at_start.load()) * 1024 / static_cast<double>(reply_bytes);
  std::printf(
      "mongodb, %d databases, a reply of %zu bytes: peak RSS %ld kB (%.2f times the reply), %ld kB when the "
      "scrape began (the scrape's own: %.2f times); exit %.2f s after SIGTERM\n",
      databases, reply_bytes, peak, multiple, at_start.load(), scrape_multiple, stop.seconds);
  EXPECT_EQ(stop.status, 0) << LogTail(agent.Log());
  if (Bounded()) {
    EXPECT_LT(multiple, 4.0);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
