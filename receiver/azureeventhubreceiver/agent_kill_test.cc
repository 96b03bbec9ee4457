// The Event Hub receiver in the agent, its checkpoints in the file_storage
// extension, killed (SIGKILL) at random points and started again while a
// fake Event Hubs namespace keeps receiving events: every event reaches the
// OTLP sink, and an event comes twice only when a kill cut its batch short
// (before the batch's checkpoint was written). And two agents sharing a
// hub's partitions through blob checkpoints (azurite), one of them killed:
// the other takes its partitions over once their records expire.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/azurite.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;
using azureeventhubreceiver::testing::FakeEventHubs;
using azureeventhubreceiver::testing::FakeEventHubsOptions;

constexpr int kPartitions = 4;
constexpr int kRestarts = 20;
constexpr int kBatch = 10;  // max_poll_events

// The events received, "<partition>:<sequence number>" bodies, in arrival
// order, each with the run of the agent it came in.
class EventSink {
 public:
  struct Seen {
    int partition;
    int64_t sequence;
    int run;
  };
  EventSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  void SetRun(int run) { run_.store(run); }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Events a run delivered.
  size_t OfRun(int run) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& e) { return e.run == run; }));
  }
  // Events a run delivered of a partition.
  size_t OfRunIn(int run, int partition) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(),
                                             [&](const Seen& e) { return e.run == run && e.partition == partition; }));
  }
  // Distinct events seen of a partition.
  size_t Distinct(int partition) {
    std::lock_guard lock(mu_);
    std::set<int64_t> s;
    for (const Seen& e : seen_) {
      if (e.partition == partition) s.insert(e.sequence);
    }
    return s.size();
  }

 private:
  void Note(const e2e::SinkRequest& r) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& body = lr.body().bytes_value();
          const size_t colon = body.find(':');
          if (colon == std::string::npos) continue;
          seen_.push_back({std::stoi(body.substr(0, colon)), std::stoll(body.substr(colon + 1)), run_.load()});
        }
      }
    }
  }

  std::atomic<int> run_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  e2e::OTLPSink sink_;
};

// Adds events to the hub round its partitions, "partition:number", one
// every `period`, counting them in `published` (read once it stopped),
// until Stop or its end: a failed assertion leaves no thread running.
class Publisher {
 public:
  Publisher(FakeEventHubs& hub, std::vector<int64_t>& published, std::chrono::milliseconds period)
      : thread_([this, &hub, &published, period] {
          for (size_t i = 0; running_.load(); ++i) {
            const size_t p = i % published.size();
            hub.Add(std::to_string(p), std::to_string(p) + ":" + std::to_string(published[p]++));
            std::this_thread::sleep_for(period);
          }
        }) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() { Stop(); }

  void Stop() {
    if (running_.exchange(false)) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST(AzureEventHubKillTest, EveryEventArrivesAcrossKillsAndOnlyACutBatchRepeats) {
  quarnel::fstest::TempDir tmp("azureeventhub_kill");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  std::filesystem::create_directory(dir / "storage");
  FakeEventHubsOptions ho;
  ho.partitions.clear();
  for (int p = 0; p < kPartitions; ++p) ho.partitions.push_back(std::to_string(p));
  FakeEventHubs hub(ho);
  EventSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config)
      << "extensions:\n  file_storage:\n    directory: " << (dir / "storage").string()
      << "\nreceivers:\n  azure_event_hub:\n    connection: ${env:QUARNEL_EVENTHUB_CONNECTION}\n"
         "    format: raw\n    poll_rate: 1\n    max_poll_events: "
      << kBatch
      << "\n    storage: file_storage\n"
         "exporters:\n  otlp_http:\n    endpoint: "
      << sink.Base()
      << "\n    sending_queue:\n      enabled: false\n"
         "service:\n  extensions: [file_storage]\n  telemetry:\n    metrics:\n      level: none\n"
         "  pipelines:\n    logs:\n      receivers: [azure_event_hub]\n      exporters: [otlp_http]\n";
  const std::string env = "QUARNEL_EVENTHUB_CONNECTION=" + hub.ConnectionString();
  int run = 0;
  auto log_of = [&](int r) { return dir / ("agent-" + std::to_string(r) + ".log"); };

  // A first run without checkpoints starts at the latest event: two events
  // per partition, the second added once the first has arrived, then a
  // clean stop, so that every partition has a checkpoint to resume from. A
  // batch's checkpoint is written after its export has returned and before
  // the next batch is read, so the second event's arrival shows the first's
  // checkpoint written (the stop may cut the second's export short: a run
  // without any checkpoint would start at the latest event and skip what
  // came in between).
  std::vector<int64_t> published(kPartitions, 0);
  {
    Background agent({AGENT_BIN, "--config=file:" + config}, env, log_of(run));
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return hub.Receivers() == kPartitions || !agent.Running(); })) << agent.Log();
    for (size_t round = 1; round <= 2; ++round) {
      for (int p = 0; p < kPartitions; ++p)
        hub.Add(std::to_string(p), std::to_string(p) + ":" + std::to_string(published[p]++));
      ASSERT_TRUE(Eventually([&] {
        for (int p = 0; p < kPartitions; ++p) {
          if (sink.Distinct(p) != round) return false;
        }
        return true;
      })) << agent.Log();
    }
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0) << agent.Log();
  }

  // Events keep coming, round the partitions, while the agent is killed
  // and started again.
  Publisher publisher(hub, published, std::chrono::milliseconds(2));
  // Every other kill falls anywhere from the start on (during the start-up
  // too); the others once the run has delivered, while it reads.
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> alive_ms(50, 900), reading_ms(0, 300);
  for (int k = 0; k < kRestarts; ++k) {
    sink.SetRun(++run);
    Background agent({AGENT_BIN, "--config=file:" + config}, env, log_of(run));
    ASSERT_TRUE(agent.Started());
    if (k % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(alive_ms(gen)));
    } else {
      ASSERT_TRUE(Eventually([&] { return sink.OfRun(run) > 0 || !agent.Running(); })) << agent.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(reading_ms(gen)));
    }
    ASSERT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait(), -1);
    // What the killed agent had sent is noted before the next run starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  publisher.Stop();

  // A last run reads everything still unread.
  sink.SetRun(++run);
  Background agent({AGENT_BIN, "--config=file:" + config}, env, log_of(run));
  ASSERT_TRUE(agent.Started());
  const auto all_in = [&] {
    for (int p = 0; p < kPartitions; ++p) {
      if (sink.Distinct(p) != static_cast<size_t>(published[p])) return false;
    }
    return true;
  };
  // What is missing when the last run does not get everything.
  const auto progress = [&] {
    std::map<int, std::set<int64_t>> got;
    for (const EventSink::Seen& e : sink.All()) got[e.partition].insert(e.sequence);
    std::string out = "receivers at the hub: " + std::to_string(hub.Receivers());
    for (int p = 0; p < kPartitions; ++p) {
      out += "; partition " + std::to_string(p) + ": " + std::to_string(got[p].size()) + " of " +
             std::to_string(published[p]) + ", the last run " + std::to_string(sink.OfRunIn(run, p)) + ", missing";
      int shown = 0;
      for (int64_t q = 0; q < published[p] && shown < 10; ++q) {
        if (got[p].count(q) == 0) {
          out += " " + std::to_string(q);
          ++shown;
        }
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return all_in() || !agent.Running(); })) << progress() << "\n" << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();

  // Per partition: each run reads on from where the earlier runs got to,
  // at most one batch back, in order and without a gap.
  const std::vector<EventSink::Seen> seen = sink.All();
  int runs_that_read = 0;
  std::set<int> read_in;
  for (int p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    std::set<int64_t> got;
    int64_t highest = -1;  // of the runs before
    int64_t last = -1;     // in this run
    int last_run = -1;
    for (const EventSink::Seen& e : seen) {
      if (e.partition != p) continue;
      got.insert(e.sequence);
      read_in.insert(e.run);
      if (e.run != last_run) {
        highest = std::max(highest, last);
        // Resumed after a checkpoint: after the last batch whose
        // checkpoint was written, so at most one batch is read again.
        EXPECT_LE(e.sequence, highest + 1) << "run " << e.run << " skipped events";
        EXPECT_GE(e.sequence, highest + 1 - kBatch) << "run " << e.run << " repeated more than a batch";
        last_run = e.run;
      } else {
        EXPECT_EQ(e.sequence, last + 1) << "run " << e.run;
      }
      last = e.sequence;
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(published[p]));
    EXPECT_EQ(*got.rbegin(), published[p] - 1);
  }
  runs_that_read = static_cast<int>(read_in.size());
  int64_t total = 0;
  for (int64_t n : published) total += n;
  std::cerr << total << " events published over " << kPartitions << " partitions, " << seen.size() << " received over "
            << run + 1 << " runs, " << runs_that_read << " of which read events\n";
}

// Waits up to the given time until the condition holds; its last value.
bool EventuallyWithin(std::chrono::seconds limit, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The partitions a sink got events of since `from` (its count of events).
std::set<int> PartitionsSince(EventSink& sink, size_t from) {
  std::set<int> out;
  const std::vector<EventSink::Seen> all = sink.All();
  for (size_t i = from; i < all.size(); ++i) out.insert(all[i].partition);
  return out;
}

TEST(AzureEventHubSharedKillTest, TwoAgentsShareEightPartitionsAndTheSurvivorTakesOverTheKilledOnes) {
  auto azurite = testservers::Azurite::Start();
  if (azurite == nullptr) {
    if (testservers::Azurite::Installed()) FAIL() << "azurite is installed but did not start (its log is above)";
    GTEST_SKIP() << testservers::Azurite::SkipReason();
  }
  ASSERT_TRUE(azurite->CreateContainer("checkpoints"));
  quarnel::fstest::TempDir tmp("azureeventhub_shared_kill");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  constexpr int kShared = 8;
  FakeEventHubsOptions ho;
  ho.partitions.clear();
  for (int p = 0; p < kShared; ++p) ho.partitions.push_back(std::to_string(p));
  FakeEventHubs hub(ho);
  EventSink sink_a, sink_b;  // one per agent
  auto config_for = [&](const std::string& name, const EventSink& sink) {
    const std::string path = (dir / (name + ".yaml")).string();
    std::ofstream(path)
        << "receivers:\n  azure_event_hub:\n    connection: ${env:QUARNEL_EVENTHUB_CONNECTION}\n"
           "    format: raw\n    poll_rate: 1\n    max_poll_events: "
        << kBatch << "\n    blob_checkpoint_store:\n      connection: \"" << azurite->ConnectionString()
        << "\"\n      container_name: checkpoints\n"
           "exporters:\n  otlp_http:\n    endpoint: "
        << sink.Base()
        << "\n    sending_queue:\n      enabled: false\n"
           "service:\n  telemetry:\n    metrics:\n      level: none\n"
           "  pipelines:\n    logs:\n      receivers: [azure_event_hub]\n      exporters: [otlp_http]\n";
    return path;
  };
  // (The emulator's account key is the published one, no secret.)
  const std::string env = "QUARNEL_EVENTHUB_CONNECTION=" + hub.ConnectionString();

  // a reads every partition; then b starts and the two split them, four
  // each: each sink gets events of four partitions, the other four's.
  auto a = std::make_unique<Background>(std::vector<std::string>{AGENT_BIN, "--config=file:" + config_for("a", sink_a)},
                                        env, dir / "agent-a.log");
  ASSERT_TRUE(a->Started());
  // Without checkpoints a starts at each partition's latest event: events
  // come once its readers are there.
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == kShared || !a->Running(); })) << a->Log();
  std::vector<int64_t> published(kShared, 0);  // read once the publisher stopped
  Publisher publisher(hub, published, std::chrono::milliseconds(20));
  ASSERT_TRUE(Eventually([&] { return PartitionsSince(sink_a, 0).size() == kShared || !a->Running(); })) << a->Log();
  Background b({AGENT_BIN, "--config=file:" + config_for("b", sink_b)}, env, dir / "agent-b.log");
  ASSERT_TRUE(b.Started());
  std::set<int> of_a, of_b;
  // Balanced once a's recent events come from four partitions and b's from
  // the four others, over a few of the receivers' polls (a batch short of
  // max_poll_events goes out at each poll_rate, 1 s).
  const auto balanced = [&] {
    const size_t na = sink_a.All().size(), nb = sink_b.All().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    of_a = PartitionsSince(sink_a, na);
    of_b = PartitionsSince(sink_b, nb);
    if (of_a.size() != kShared / 2 || of_b.size() != kShared / 2) return false;
    for (int p : of_a) {
      if (of_b.count(p)) return false;
    }
    return true;
  };
  ASSERT_TRUE(EventuallyWithin(std::chrono::seconds(90), balanced))
      << "a reads " << of_a.size() << " partitions, b " << of_b.size() << "\n"
      << a->Log() << "\n"
      << b.Log();

  // a is killed: its four partitions' records are left as they were, and b
  // takes them once they stayed unchanged for the expiration (a minute).
  const size_t b_before = sink_b.All().size();
  a->Signal(SIGKILL);
  EXPECT_EQ(a->Wait(), -1);
  const std::vector<EventSink::Seen> of_killed = sink_a.All();
  a.reset();
  ASSERT_TRUE(EventuallyWithin(std::chrono::seconds(150),
                               [&] { return PartitionsSince(sink_b, b_before).size() == kShared || !b.Running(); }))
      << "b reads " << PartitionsSince(sink_b, b_before).size() << " partitions\n"
      << b.Log();

  // Every event arrives, at either agent.
  publisher.Stop();
  std::map<int, std::multiset<int64_t>> got;
  const auto all_in = [&] {
    got.clear();
    for (EventSink* sink : {&sink_a, &sink_b}) {
      for (const EventSink::Seen& e : sink->All()) got[e.partition].insert(e.sequence);
    }
    for (int p = 0; p < kShared; ++p) {
      if (std::set<int64_t>(got[p].begin(), got[p].end()).size() != static_cast<size_t>(published[p])) return false;
    }
    return true;
  };
  const auto missing = [&] {
    std::string out;
    for (int p = 0; p < kShared; ++p) {
      const std::set<int64_t> distinct(got[p].begin(), got[p].end());
      out += "partition " + std::to_string(p) + ": " + std::to_string(distinct.size()) + " of " +
             std::to_string(published[p]) + ", missing";
      int shown = 0;
      for (int64_t q = 0; q < published[p] && shown < 10; ++q) {
        if (distinct.count(q) == 0) {
          out += " " + std::to_string(q);
          ++shown;
        }
      }
      out += "\n";
    }
    return out;
  };
  ASSERT_TRUE(EventuallyWithin(std::chrono::seconds(60), [&] { return all_in() || !b.Running(); }))
      << missing() << b.Log();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Log();

  // An event comes twice only across a hand-over, once from each agent, and
  // only from a's last batch of the partition: b took each partition (from
  // a when they split them, or after the kill) after a's last checkpoint.
  std::map<int, std::set<int64_t>> from_a, from_b;
  for (const EventSink::Seen& e : of_killed) from_a[e.partition].insert(e.sequence);
  for (const EventSink::Seen& e : sink_b.All()) from_b[e.partition].insert(e.sequence);
  for (int p = 0; p < kShared; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    const int64_t last_of_a = from_a[p].empty() ? -1 : *from_a[p].rbegin();
    int repeated = 0;
    for (int64_t q = 0; q < published[p]; ++q) {
      const size_t n = got[p].count(q);
      EXPECT_LE(n, 2u) << q;
      if (n == 2) {
        ++repeated;
        EXPECT_TRUE(from_a[p].count(q) && from_b[p].count(q)) << q << " came twice from one agent";
        EXPECT_GT(q, last_of_a - kBatch) << q << " came twice but was not in a's last batch";
      }
    }
    EXPECT_LE(repeated, kBatch);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
