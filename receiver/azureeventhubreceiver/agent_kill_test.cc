// The Event Hub receiver in the agent, its checkpoints in the file_storage
// extension, killed (SIGKILL) at random points and started again while a
// fake Event Hubs namespace keeps receiving events: every event reaches the
// OTLP sink, and an event comes twice only when a kill cut its batch short
// (before the batch's checkpoint was written).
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
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"
#include "tests/e2e/otlp_sink.h"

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
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int i = 0; publishing.load(); ++i) {
      const int p = i % kPartitions;
      hub.Add(std::to_string(p), std::to_string(p) + ":" + std::to_string(published[p]++));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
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
  publishing.store(false);
  publisher.join();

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

}  // namespace
}  // namespace quarnel::agenttest
