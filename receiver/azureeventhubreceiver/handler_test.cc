/*
 * Drives the handler from Run to Close against an in-process hub and checks what reached the
 * consumer, what was stored and how errors were paced. A test adds events to FakeHub, the
 * handler's partition tasks read them through the fake clients, and Sink records or refuses each
 * one. Tasks and test threads share the hub's state under one mutex and the sink's under another.
 * A partition client without a stored or configured position starts at the end of its list, so
 * tests wait with WaitStarts before adding events. The later tests go through the receiver factory
 * and the checkpoint text format directly.
 */
#include "receiver/azureeventhubreceiver/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>

#include "consumer/consumererror/consumererror.h"
#include "extension/storage/filestorage/testing_host.h"
#include "internal/base/testing/tempdir.h"
#include "receiver/azureeventhubreceiver/eventhubreceiver.h"
#include "receiver/azureeventhubreceiver/factory.h"

namespace quarnel::azureeventhubreceiver {
namespace {

using namespace std::chrono_literals;

// The namespace and EntityPath form the start of the checkpoint keys, "ns1/hub1/$Default/0", that
// tests read and write by hand, so changing either here means changing those keys too.
constexpr const char* kHubConnection =
    "Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=listen;SharedAccessKey=a2V5;EntityPath=hub1";

// An in-process hub: partitions of events numbered from 0, faults to inject
// into the next receive calls, and a record of what the handler asked.
class FakeHub {
 public:
  // Indexing the map creates an empty list for each ID. A partition exists by having a key, which
  // is what GetProperties lists and GetPartitionHubName looks up.
  explicit FakeHub(std::vector<std::string> partitions) {
    for (auto& p : partitions) events_[p];
  }
  void Add(const std::string& partition, std::string body) {
    std::lock_guard lock(mu_);
    auto& list = events_[partition];
    // Both numbers are taken from the size before the append: the first event gets sequence number
    // 0 and timestamp 1000, the third 2 and 1002. The sequence number therefore equals the index
    // in the list, which the start positions rely on.
    list.push_back(
        {std::move(body), tcommon::Timestamp(1000 + list.size()), {}, static_cast<int64_t>(list.size()), ""});
    cv_.notify_all();
  }
  // The queue is shared by the partitions, and a fault goes to whichever Receive call begins next.
  // A call that is already waiting does not see it and ends normally first.
  void InjectFault(Error err) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(err));
  }
  std::vector<StartPosition> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::chrono::steady_clock::time_point> FaultTimes() {
    std::lock_guard lock(mu_);
    return fault_times_;
  }
  // Waits until the handler made n partition clients, or injected faults were taken.
  bool WaitStarts(size_t n) {
    // The condition runs with mu_ held, so it reads the fields directly; calling Starts() here
    // would lock the same mutex twice.
    return WaitUntil([&] { return starts_.size() >= n; });
  }
  bool WaitFaultsTaken(size_t n) {
    return WaitUntil([&] { return fault_times_.size() >= n; });
  }
  int OpenClients() {
    std::lock_guard lock(mu_);
    return open_;
  }

  // One reader with its own position, next_. The position is lost with the client, so a
  // replacement continues only from where its StartPosition puts it.
  class Partition final : public PartitionClient {
   public:
    Partition(FakeHub& hub, std::string id, size_t next) : hub_(hub), id_(std::move(id)), next_(next) {}
    Result<std::vector<Event>> Receive(const Context& ctx, int max) override {
      std::unique_lock lock(hub_.mu_);
      // Faults come before events and leave next_ alone, so an injected error loses no event and
      // the same client can read on afterwards.
      if (!hub_.faults_.empty()) {
        Error err = hub_.faults_.front();
        hub_.faults_.pop_front();
        hub_.fault_times_.push_back(std::chrono::steady_clock::now());
        return err;
      }
      // The reference stays valid while the lock is released in the wait, since inserting into a
      // map does not move its values. Cancelling ctx does not notify cv_, so the wait runs in 5 ms
      // slices to notice it. A poll that finds nothing ends with an empty batch, not an error.
      auto& list = hub_.events_[id_];
      while (next_ >= list.size() && !ctx.Done()) hub_.cv_.wait_for(lock, 5ms);
      std::vector<Event> out;
      while (next_ < list.size() && static_cast<int>(out.size()) < max) out.push_back(list[next_++]);
      return out;
    }
    Error Close(const Context&) override {
      std::lock_guard lock(hub_.mu_);
      // A second Close must not lower the count again. A client dropped without Close keeps the
      // count above zero, which is how OpenClients reveals it.
      if (!closed_) --hub_.open_;
      closed_ = true;
      return {};
    }

   private:
    FakeHub& hub_;
    std::string id_;
    size_t next_;
    bool closed_ = false;
  };

  class Client final : public HubClient {
   public:
    explicit Client(FakeHub& hub) : hub_(hub) {}
    Result<HubProperties> GetProperties(const Context&) override {
      HubProperties p{"hub1", {}};
      std::lock_guard lock(hub_.mu_);
      for (auto& [id, e] : hub_.events_) p.partition_ids.push_back(id);
      return p;
    }
    Result<std::string> GetPartitionHubName(const Context&, const std::string& partition) override {
      std::lock_guard lock(hub_.mu_);
      // Uses count because operator[] would create the partition being asked about. RunFailures
      // compares this message word for word.
      if (!hub_.events_.count(partition)) return Errorf("partition {} does not exist", Quote(partition));
      return std::string("hub1");
    }
    Result<std::unique_ptr<PartitionClient>> NewPartitionClient(const Context&, const std::string& partition,
                                                                const StartPosition& start) override {
      std::lock_guard lock(hub_.mu_);
      hub_.starts_.push_back(start);
      ++hub_.open_;
      // Without a start position, events already in the list are skipped. After sequence number 2
      // reading begins at index 3; an offset is treated as an index too, so "12" gives 13, and it
      // wins if both are set. The result may lie past the end of the list, in which case Receive
      // just waits.
      size_t next = hub_.events_[partition].size();  // the latest position
      if (start.after_sequence_number) next = static_cast<size_t>(*start.after_sequence_number + 1);
      if (!start.offset.empty()) next = static_cast<size_t>(std::stoll(start.offset) + 1);
      return std::unique_ptr<PartitionClient>(std::make_unique<Partition>(hub_, partition, next));
    }
    Error Close(const Context&) override { return {}; }

   private:
    FakeHub& hub_;
  };

  // Polls up to 2000 times, 5 ms apart, so it gives up after about ten seconds. The lock is
  // dropped between polls so that the handler's tasks can make the progress being waited for.
  template <class F>
  bool WaitUntil(F done) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (done()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The function and the clients it makes refer to this hub, so the hub must outlive the handlers
  // using it. Handlers run one after another share the same events, which lets a test restart one.
  HubClientFactory Factory() {
    return [this](const Context&, const Config&, const Logger&) -> Result<std::unique_ptr<HubClient>> {
      return std::unique_ptr<HubClient>(std::make_unique<Client>(*this));
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Event>> events_;
  std::deque<Error> faults_;
  std::vector<std::chrono::steady_clock::time_point> fault_times_;
  std::vector<StartPosition> starts_;
  int open_ = 0;
};

// Records every event; refuses as told.
class Sink final : public DataConsumer {
 public:
  // Called with mu_ held on a partition task, so it must not call the sink's locking methods.
  // Tests replace it before Run, as the assignment itself takes no lock.
  std::function<Error(const Event&, int attempt)> refuse = [](const Event&, int) { return Error(); };
  Error Consume(const Context&, const Event& e) override {
    std::lock_guard lock(mu_);
    // Attempts are counted per body, starting at 1 and including refused ones, so events that need
    // separate counts need distinct bodies.
    Error err = refuse(e, ++attempts_[e.body]);
    if (!err) accepted_.push_back(e.body);
    cv_.notify_all();
    return err;
  }
  // Counts events accepted since the sink was made, not since this call; refused events do not
  // count. Returns false after ten seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return accepted_.size() >= n; });
  }
  std::vector<std::string> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int Attempts(const std::string& body) {
    std::lock_guard lock(mu_);
    return attempts_[body];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> accepted_;
  std::map<std::string, int> attempts_;
};

Config MakeConfig() {
  Config c;
  c.connection = configopaque::String(kHubConnection);
  return c;
}

component::CreateSettings Settings(Logger log = {}) {
  component::CreateSettings set;
  set.id = component::MustNewID("azure_event_hub");
  set.telemetry.logger = std::move(log);
  return set;
}

// Short waits keep the tests quick. The cap of 400 ms stays well above the 30 ms and 60 ms waits
// that the back-off test measures, so it does not flatten their growth.
const HandlerTimings kFast{.poll = 30ms, .max_backoff = 400ms, .retry_initial = 5ms, .retry_max = 40ms};

// Reads a checkpoint back through a storage host of its own on the same directory, after the
// handler is closed. A failed read gives an empty string, which no expected checkpoint equals.
std::string Stored(const fstest::TempDir& dir, std::string_view key) {
  filestorage::testing::StorageHost host(dir.Path());
  auto ext = std::dynamic_pointer_cast<storage::Extension>(host.GetExtensions().begin()->second);
  // Checkpoints are looked up under "azureeventhub", not under the "azure_event_hub" ID that
  // Settings gives the receiver. StartPositions writes its checkpoints with the same name.
  auto client = ext->GetClient(Context::Background(), component::Kind::Receiver(),
                               component::MustNewID("azureeventhub"), "");
  EXPECT_TRUE(client.ok());
  Result<std::string> v = (*client)->Get(Context::Background(), key);
  (void)(*client)->Close(Context::Background());
  return v.ok() ? *v : "";
}

// Partition 0 receives a0 to a2, numbered 0 to 2, so its checkpoint ends at 2; partition 1
// receives one event and ends at 0.
TEST(EventHubHandlerTest, CheckpointsAndResumes) {
  fstest::TempDir dir;
  FakeHub hub({"0", "1"});
  Config cfg = MakeConfig();
  cfg.storage = component::MustNewID("file_storage");
  auto host = std::make_shared<filestorage::testing::StorageHost>(dir.Path());
  {
    Sink sink;
    Handler h(cfg, Settings(), hub.Factory(), kFast);
    h.SetDataConsumer(&sink);
    ASSERT_FALSE(h.Run(Context::Background(), host));
    ASSERT_TRUE(hub.WaitStarts(2));  // the receivers start at the latest event
    for (int i = 0; i < 3; ++i) hub.Add("0", "a" + std::to_string(i));
    hub.Add("1", "b0");
    ASSERT_TRUE(sink.WaitFor(4));
    ASSERT_FALSE(h.Close(Context::Background()));
    EXPECT_EQ(hub.OpenClients(), 0);
  }
  EXPECT_EQ(Stored(dir, "ns1/hub1/$Default/0"), R"({"offset":"","sequenceNumber":2})");
  EXPECT_EQ(Stored(dir, "ns1/hub1/$Default/1"), R"({"offset":"","sequenceNumber":0})");
  // This event gets sequence number 3. The second handler resumes after 2 and so begins at index
  // 3; starting at the latest event would miss a3, and starting from the beginning would deliver
  // a0 again.
  hub.Add("0", "a3");  // while no agent runs
  Sink sink;
  Handler h(cfg, Settings(), hub.Factory(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), host));
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(sink.Accepted(), std::vector<std::string>{"a3"});
}

TEST(EventHubHandlerTest, RefusedEventsAreOfferedAgain) {
  FakeHub hub({"0"});
  auto core = std::make_shared<ObserverCore>();
  Sink sink;
  // "busy" fails twice with a plain, retryable error and is accepted on the third offer. "bad"
  // wraps ErrUndecodable and "never" is permanent, so each is offered once, logged and passed.
  sink.refuse = [](const Event& e, int attempt) -> Error {
    if (e.body == "busy" && attempt < 3) return Error::New("queue is full");
    if (e.body == "bad") return Errorf("failed to unmarshal logs: {}", ErrUndecodable());
    if (e.body == "never") return consumererror::NewPermanent(Error::New("rejected"));
    return {};
  };
  Config cfg = MakeConfig();
  Handler h(cfg, Settings(Logger(core)), hub.Factory(), kFast);
  h.SetDataConsumer(&sink);
  // MakeConfig names no storage extension, so the path given to the host need not exist.
  ASSERT_FALSE(h.Run(Context::Background(), std::make_shared<filestorage::testing::StorageHost>("/nonexistent")));
  ASSERT_TRUE(hub.WaitStarts(1));  // the receiver starts at the latest event
  for (const char* body : {"busy", "bad", "never", "last"}) hub.Add("0", body);
  // The two accepted events are "busy" and "last". One partition is handled in order, so once
  // "last" is in, the two refused events before it have been dealt with as well.
  ASSERT_TRUE(sink.WaitFor(2));
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(sink.Accepted(), (std::vector<std::string>{"busy", "last"}));
  EXPECT_EQ(sink.Attempts("busy"), 3);
  EXPECT_EQ(sink.Attempts("bad"), 1);
  EXPECT_EQ(sink.Attempts("never"), 1);
  EXPECT_EQ(core->WithMessage("error processing event").size(), 2u);
}

TEST(EventHubHandlerTest, ReceiveErrorsBackOffAndOwnershipLossResumes) {
  FakeHub hub({"0"});
  auto core = std::make_shared<ObserverCore>();
  Sink sink;
  Handler h(MakeConfig(), Settings(Logger(core)), hub.Factory(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), std::make_shared<filestorage::testing::StorageHost>("/nonexistent")));
  ASSERT_TRUE(hub.WaitStarts(1));
  hub.Add("0", "e0");
  ASSERT_TRUE(sink.WaitFor(1));
  hub.InjectFault(Error::New("connection reset"));
  hub.InjectFault(Error::New("connection reset"));
  // The loss is wrapped in another message, so the handler has to recognise it inside the error
  // chain. It is the one fault here that leads to a new partition client; the two plain errors
  // keep the old one.
  hub.InjectFault(Errorf("link detached: {}", ErrOwnershipLost()));
  ASSERT_TRUE(hub.WaitFaultsTaken(3));
  hub.Add("0", "e1");
  ASSERT_TRUE(sink.WaitFor(2));
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(sink.Accepted(), (std::vector<std::string>{"e0", "e1"}));
  // Each failed attempt waits longer than the last, from the poll interval.
  std::vector<std::chrono::steady_clock::time_point> t = hub.FaultTimes();
  ASSERT_EQ(t.size(), 3u);
  // With a poll of 30 ms the second fault comes at least 30 ms after the first, and the third at
  // least 60 ms after the second. Only lower bounds are checked, since a loaded machine may add
  // any delay.
  EXPECT_GE(t[1] - t[0], kFast.poll);
  EXPECT_GE(t[2] - t[1], 2 * kFast.poll);
  EXPECT_EQ(core->WithMessage("error receiving events").size(), 3u);
  // The new client after the loss starts after the last event handed on.
  std::vector<StartPosition> starts = hub.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[0].after_sequence_number.has_value());
  // e0 has sequence number 0, so the new client begins at index 1, which is e1. No storage is
  // configured, so this position comes from the handler's memory rather than from a checkpoint.
  EXPECT_EQ(starts[1].after_sequence_number, 0);
}

// A pipeline slow to answer while the receiver shuts down: Close returns only
// once the task has left the pipeline and closed its partition client.
TEST(EventHubHandlerTest, CloseWaitsForTheTasks) {
  FakeHub hub({"0"});
  Sink sink;
  std::atomic<int> in_flight{0};
  sink.refuse = [&](const Event&, int) -> Error {
    ++in_flight;
    std::this_thread::sleep_for(150ms);
    --in_flight;
    return {};
  };
  Handler h(MakeConfig(), Settings(), hub.Factory(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), std::make_shared<filestorage::testing::StorageHost>("/nonexistent")));
  ASSERT_TRUE(hub.WaitStarts(1));
  hub.Add("0", "slow");
  while (in_flight.load() == 0) std::this_thread::sleep_for(1ms);
  // The wait above ensures that the task is inside Consume, sleeping, when Close begins. A Close
  // that returned early would leave in_flight at 1 and the partition client open.
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(in_flight.load(), 0);
  EXPECT_EQ(hub.OpenClients(), 0);
}

// A stored sequence number beats the configured offset, and seqNumber beats sequenceNumber when
// both are present (9 and 4 give 4). A negative number, the offset "@latest" or text that is not
// JSON counts as nothing stored.
TEST(EventHubHandlerTest, StartPositions) {
  struct Case {
    std::string stored;  // empty: nothing stored
    std::string partition, offset;
    // The expected start: no sequence number together with an empty start_offset means the latest
    // event.
    std::optional<int64_t> after;
    std::string start_offset;
  } cases[] = {
      {"", "", "", std::nullopt, ""},
      {R"({"offset":"","sequenceNumber":7})", "", "", 7, ""},
      {R"({"seqNumber":5})", "", "", 5, ""},
      {R"({"sequenceNumber":9,"seqNumber":4})", "", "", 4, ""},
      {R"({"offset":"","sequenceNumber":-1})", "", "", std::nullopt, ""},
      {R"({"offset":"@latest","sequenceNumber":3})", "", "", std::nullopt, ""},
      {"not json", "", "", std::nullopt, ""},
      {"", "0", "12", std::nullopt, "12"},
      {R"({"offset":"","sequenceNumber":7})", "0", "12", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.offset);
    fstest::TempDir dir;
    if (!c.stored.empty()) {
      // The block ends the seeding host and its client before the handler opens the same directory
      // through another host.
      filestorage::testing::StorageHost host(dir.Path());
      auto ext = std::dynamic_pointer_cast<storage::Extension>(host.GetExtensions().begin()->second);
      auto client = ext->GetClient(Context::Background(), component::Kind::Receiver(),
                                   component::MustNewID("azureeventhub"), "");
      ASSERT_TRUE(client.ok());
      ASSERT_FALSE((*client)->Set(Context::Background(), "ns1/hub1/$Default/0", c.stored));
      ASSERT_FALSE((*client)->Close(Context::Background()));
    }
    FakeHub hub({"0"});
    Config cfg = MakeConfig();
    cfg.storage = component::MustNewID("file_storage");
    cfg.partition = c.partition;
    cfg.offset = c.offset;
    Sink sink;
    Handler h(cfg, Settings(), hub.Factory(), kFast);
    h.SetDataConsumer(&sink);
    ASSERT_FALSE(h.Run(Context::Background(), std::make_shared<filestorage::testing::StorageHost>(dir.Path())));
    ASSERT_TRUE(hub.WaitStarts(1));
    ASSERT_FALSE(h.Close(Context::Background()));
    std::vector<StartPosition> starts = hub.Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].after_sequence_number, c.after);
    EXPECT_EQ(starts[0].offset, c.start_offset);
  }
}

TEST(EventHubHandlerTest, RunFailures) {
  FakeHub hub({"0"});
  auto host = std::make_shared<filestorage::testing::StorageHost>("/nonexistent");
  struct Case {
    // Changes one setting of an otherwise valid configuration, so the error can be traced to that
    // setting.
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {[](Config& c) { c.partition = "9"; }, "partition \"9\" does not exist"},
      {[](Config& c) { c.storage = component::MustNewIDWithName("file_storage", "other"); },
       "storage extension 'file_storage/other' not found"},
      {[](Config& c) { c.auth = component::MustNewID("oauth2client"); },
       "failed to resolve auth extension \"oauth2client\""},
  };
  for (const Case& c : cases) {
    Config cfg = MakeConfig();
    c.change(cfg);
    Sink sink;
    Handler h(cfg, Settings(), hub.Factory(), kFast);
    h.SetDataConsumer(&sink);
    Error err = h.Run(Context::Background(), host);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    // Close must succeed after a Run that failed part-way, and again when there is nothing left to
    // close.
    EXPECT_FALSE(h.Close(Context::Background()));
    EXPECT_FALSE(h.Close(Context::Background()));
  }
}

TEST(EventHubReceiverTest, RawLogsAndOneSignalPerReceiver) {
  FakeHub hub({"0"});
  auto factory = NewFactory(hub.Factory(), kFast);
  component::ConfigPtr cfg = factory->CreateDefaultConfig();
  // The factory hands out its configuration as const; the test edits it in place, before the first
  // Create call uses it.
  Config* c = const_cast<Config*>(component::RecordOf<Config>(cfg));
  c->connection = configopaque::String(kHubConnection);
  c->format = "raw";
  std::mutex mu;
  std::vector<tlog::Logs> got;
  // Called from the receiver's own task, hence the mutex around got.
  auto next = consumer::NewLogs([&](const Context&, tlog::Logs l) {
    std::lock_guard lock(mu);
    got.push_back(l);
    return Error();
  });
  ASSERT_TRUE(next.ok());
  component::CreateSettings set = Settings();
  auto logs = factory->CreateLogs(Context::Background(), set, cfg, *next);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  auto metrics_next = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error(); });
  // Passes the same configuration object that already serves logs, so this is refused for the
  // second signal, before the raw format matters.
  auto metrics = factory->CreateMetrics(Context::Background(), set, cfg, *metrics_next);
  ASSERT_FALSE(metrics.ok());
  EXPECT_EQ(metrics.error().Message(),
            "receiver \"azure_event_hub\" serves a logs pipeline and cannot serve a metrics pipeline too; configure "
            "one receiver per signal");
  // Raw format for a metrics pipeline created first.
  component::ConfigPtr cfg2 = factory->CreateDefaultConfig();
  Config* c2 = const_cast<Config*>(component::RecordOf<Config>(cfg2));
  *c2 = *c;
  // cfg2 has the same contents but is a separate object that serves no signal yet, so here the
  // format is the reason for the refusal.
  auto raw_metrics = factory->CreateMetrics(Context::Background(), set, cfg2, *metrics_next);
  ASSERT_FALSE(raw_metrics.ok());
  EXPECT_EQ(raw_metrics.error().Message(), "raw format not supported for Metrics");

  ASSERT_FALSE((*logs)->Start(Context::Background(), std::make_shared<filestorage::testing::StorageHost>("/x")));
  ASSERT_TRUE(hub.WaitStarts(1));
  // Two control bytes, a space and three letters make six bytes. They must arrive as a bytes body
  // of that length, not as text.
  hub.Add("0", std::string("\x01\x02 raw", 6));
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Shutting down first ends the receiver's task, so got can be read below without the lock.
  ASSERT_FALSE((*logs)->Shutdown(Context::Background()));
  ASSERT_EQ(got.size(), 1u);
  tlog::LogRecord r = got[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Bytes);
  EXPECT_EQ(r.Body().Bytes().Len(), 6);
  // 1000 is the time FakeHub gives a partition's first event, so the record carries the event's
  // time; the observed time is set separately.
  EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1000u);
  EXPECT_NE(static_cast<uint64_t>(r.ObservedTimestamp()), 0u);
}

TEST(EventHubCheckpointTest, Format) {
  EXPECT_EQ(FormatCheckpoint({"", 42}), R"({"offset":"","sequenceNumber":42})");
  // Unknown members such as "other" are skipped, whatever their type.
  Result<Checkpoint> c = ParseCheckpoint(R"({"offset":"x","sequenceNumber":3,"other":[1]})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->offset, "x");
  EXPECT_EQ(c->sequence_number, 3);
  // Offsets of any text are written as JSON that reads back (found by the fuzz target).
  for (std::string offset : {std::string("\x7f\x7fx\n"), std::string("q\"b\\s\x01")}) {
    Result<Checkpoint> back = ParseCheckpoint(FormatCheckpoint({offset, 7}));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->offset, offset);
    EXPECT_EQ(back->sequence_number, 7);
  }
  // Empty text, a top-level value that is not an object, a number written as a string and an
  // offset that is not a string are each errors, not defaults.
  for (std::string_view bad : {"", "[]", R"({"sequenceNumber":"3"})", R"({"offset":1})"}) {
    EXPECT_FALSE(ParseCheckpoint(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver
