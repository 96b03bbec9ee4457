// The agent with the Kubernetes objects receiver watching events on a
// loopback fake cluster API server, its resource versions kept by the file
// storage extension, sending to an OTLP sink. The agent is killed (SIGKILL)
// again and again while events keep coming, and started again: every event
// must arrive at least once, and an event arrives twice only when it came
// after the version stored at the kill. Cycles: QUARNEL_K8SOBJECTS_AGENT_CYCLES
// (by default 20, and 6 in the sanitizer build, where a cycle takes about
// four times as long: the kills' coverage is the optimised build's, the
// sanitizers check the same paths).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "extension/storage/filestorage/client.h"
#include "extension/storage/filestorage/config.h"
#include "internal/base/testing/tempdir.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;
using k8sclient::k8stest::FakeServer;

const opentelemetry::proto::common::v1::AnyValue* Member(const opentelemetry::proto::common::v1::AnyValue& v,
                                                         std::string_view key) {
  for (const auto& kv : v.kvlist_value().values()) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// The resource versions of the events it is sent, each with how often it came.
class EventSink {
 public:
  EventSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .keep = true,
               .retain = false,
               .workers = 2}) {}
  const std::string& Base() const { return sink_.Base(); }
  std::map<int64_t, int> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Distinct() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::string Bad() {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  void Note(const std::string& body) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const auto* type = Member(lr.body(), "type");
          const auto* obj = Member(lr.body(), "object");
          const auto* meta = obj ? Member(*obj, "metadata") : nullptr;
          const auto* rv = meta ? Member(*meta, "resourceVersion") : nullptr;
          if (type == nullptr || rv == nullptr) {
            bad_ = lr.body().DebugString();
            continue;
          }
          ++seen_[std::stoll(rv->string_value())];
        }
      }
    }
  }
  std::mutex mu_;
  std::map<int64_t, int> seen_;
  std::string bad_;
  e2e::OTLPSink sink_;
};

std::string EventJson(int i) {
  return R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"ev-)" + std::to_string(i % 64) +
         R"(","namespace":"default"},"involvedObject":{"kind":"Pod","name":"web-1"},"reason":"Pulled","message":"n)" +
         std::to_string(i) + R"(","type":"Normal"})";
}

// The checkpoint the killed agent left in its storage directory.
int64_t StoredVersion(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("receiver_k8sobjects", 0) != 0 || name.ends_with("-lock")) continue;
    filestorage::Config cfg = filestorage::DefaultConfig();
    cfg.directory = dir.string();
    auto c = filestorage::FileStorageClient::New(Logger(), e.path().string(), cfg);
    if (!c.ok()) return -1;
    Result<std::string> v = (*c)->Get(Context::Background(), "latestResourceVersion/events.default");
    (void)(*c)->Close(Context::Background());
    return v.ok() && !v->empty() ? std::stoll(*v) : 0;
  }
  return 0;
}

// Waits until cond holds, for as long as progress() keeps changing: false
// once it stood still for 30 s. A restarted agent catching up on thousands of
// events under the sanitizers on a loaded machine may take longer than any
// fixed wait, while a lost event stops the count for good.
bool WhileProgressing(const std::function<bool()>& cond, const std::function<size_t()>& progress) {
  size_t last = progress();
  auto still_since = std::chrono::steady_clock::now();
  while (!cond()) {
    const size_t now = progress();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > std::chrono::seconds(30)) {
      return cond();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(AgentK8sObjectsTest, KilledWhileWatchingLosesNoEvent) {
  const char* env = std::getenv("QUARNEL_K8SOBJECTS_AGENT_CYCLES");
  // By hand (QUARNEL_K8SOBJECTS_AGENT_CYCLES) the soak: many cycles of up to
  // 7 s at about 4,000 events a second. In the suite a few short cycles at
  // about 1,000 a second, which the sanitizer build also delivers in time
  // on a loaded machine.
  const bool soak = env != nullptr;
#if defined(QUARNEL_ADDRESS_SANITIZER)
  constexpr int kSuiteCycles = 6;
#else
  constexpr int kSuiteCycles = 20;
#endif
  const int cycles = soak ? std::atoi(env) : kSuiteCycles;
  quarnel::fstest::TempDir tmp("agent_k8s_objects");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::filesystem::path storage = dir / "storage";
  std::filesystem::create_directories(storage);
  FakeServer api;
  EventSink sink;
  const std::string kubeconfig = api.WriteKubeconfig();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "extensions:\n  file_storage:\n    directory: " << storage.string()
                        << "\nreceivers:\n  k8s_objects:\n    auth_type: kubeConfig\n    storage: file_storage\n"
                           "    objects:\n      - name: events\n        mode: watch\n        namespaces: [default]\n"
                           "exporters:\n  otlp_http:\n    endpoint: "
                        << sink.Base() << "\n    sending_queue:\n      enabled: false\n"
                        << LogsService("k8s_objects", "", "file_storage");

  std::mutex mu;
  std::vector<int64_t> put;  // versions of every event put
  std::atomic<bool> producing{false};
  std::jthread producer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      if (!producing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      int64_t v = api.Put("events", EventJson(i));
      std::lock_guard lock(mu);
      put.push_back(v);
      if (!soak || i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> run_ms(300, soak ? 7000 : 2000);
  int64_t killed_at_checkpoint = 0;
  std::map<int64_t, int> before;
  int redelivered = 0, max_redelivered = 0;
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool last = cycle == cycles;
    Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig, dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1 || !agent.Running(); })) << agent.Log();
    ASSERT_TRUE(agent.Running()) << agent.Log();
    producing = true;
    if (last) {
      producing = false;
      size_t want;
      {
        std::lock_guard lock(mu);
        want = put.size();
      }
      ASSERT_TRUE(WhileProgressing(
          [&] {
            std::map<int64_t, int> seen = sink.Seen();
            std::lock_guard lock(mu);
            return std::all_of(put.begin(), put.end(), [&](int64_t v) { return seen.contains(v); });
          },
          [&] { return sink.Distinct(); }))
          << "delivered " << sink.Distinct() << " of " << want;
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
      agent.Signal(SIGKILL);
      agent.Wait();
    }
    // What came again since the last kill was all after the version stored then.
    std::map<int64_t, int> seen = sink.Seen();
    for (const auto& [v, n] : seen) {
      int again = n - (before.contains(v) ? before[v] : 0);
      if (before.contains(v) && again > 0) {
        ++redelivered;
        EXPECT_GT(v, killed_at_checkpoint) << "version " << v << " came again though stored before the kill";
      }
    }
    int this_cycle = 0;
    for (const auto& [v, n] : seen) this_cycle += before.contains(v) && n > before[v];
    max_redelivered = std::max(max_redelivered, this_cycle);
    before = seen;
    if (!last) killed_at_checkpoint = StoredVersion(storage);
  }
  producer.request_stop();
  producer.join();
  EXPECT_EQ(sink.Bad(), "");
  std::cout << "cycles " << cycles << ", events " << put.size() << ", delivered " << sink.Distinct()
            << ", delivered again " << redelivered << " (at most " << max_redelivered << " after one kill)\n";
}

// An unserved kind ends the start with the receiver's text; the agent exits.
TEST(AgentK8sObjectsTest, NoValidObjects) {
  quarnel::fstest::TempDir tmp("agent_k8s_objects_none");
  const std::filesystem::path dir = tmp.Path();
  FakeServer api;
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n  k8s_objects:\n    auth_type: kubeConfig\n    error_mode: ignore\n"
                           "    objects:\n      - name: nonesuch\n"
                           "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:"
                        << FreePort() << "\n"
                        << LogsService("k8s_objects", "");
  Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + api.WriteKubeconfig(), dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  EXPECT_NE(agent.Wait(), 0);
  EXPECT_NE(agent.Log().find("no valid Kubernetes objects found to watch"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
