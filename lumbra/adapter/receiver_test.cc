/*
 * Drives receivers made by NewFactory from end to end, with a hand-fed input at one end and a
 * recording consumer at the other. Rig creates the receiver through the factory; building its
 * input operator leaves that operator in TestInput::last, through which a test emits entries. The
 * entries run through the pipeline into Sink, which keeps or refuses the batches, while the log
 * records are read back from Rig's observer core. Tests that depend on the emitter kind set the
 * synchronous-emitter gate before they build a Rig. Start comes before the first Emit, and
 * Shutdown ends the wait of a refused batch and flushes what is still held.
 */
#include "lumbra/adapter/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumer/consumererror/consumererror.h"
#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/memorylimiter/memorylimiter.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/output/stdout/output.h"

namespace quarnel::adapter {
namespace {

// An input the test drives by hand: the last one built is reachable.
class TestInput final : public helper::InputOperator, public operators::HostSetter {
 public:
  // A plain pointer that owns nothing: each successful Build overwrites it, and it is good only
  // while the receiver holding that operator lives. A test must therefore use it before its Rig
  // goes out of scope, and with several Rigs in turn it means the newest.
  static inline TestInput* last = nullptr;
  void SetHost(const std::shared_ptr<component::Host>& h) override {
    host = h;
    events.push_back("set host");
  }
  // Records whether the host was already there, then lets the base class start. The persister is
  // kept so that a test can read and write checkpoints as the input would.
  Error Start(operators::Persister* p) override {
    persister = p;
    events.push_back(host ? "start with host" : "start without host");
    return helper::InputOperator::Start(p);
  }
  std::shared_ptr<component::Host> host;
  operators::Persister* persister = nullptr;
  std::vector<std::string> events;
  // Runs on the caller's thread and returns what the pipeline's Write returns, so a test sees the
  // very error an input would get. A mark put on `ctx` by helper::WithRereads travels with the
  // entry.
  Error Emit(std::string body, const Context& ctx = Context::Background()) {
    auto e = NewEntry(std::move(body));
    if (!e.ok()) return e.error();
    return Write(ctx, std::move(e).value());
  }
};

struct TestInputConfig final : operators::RecordBuilder<TestInputConfig> {
  helper::InputConfig input = helper::NewInputConfig("", "test_input");
  static cfgmap::FieldList<TestInputConfig> Fields() {
    return {cfgmap::Field(",squash", &TestInputConfig::input, "InputConfig")};
  }
  // `last` is set after Init has succeeded; a failed Init returns first and leaves the pointer at
  // the operator built before.
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    auto op = std::make_shared<TestInput>();
    if (Error err = op->Init(input, settings)) return err;
    TestInput::last = op.get();
    return operators::OperatorPtr(op);
  }
  std::string ID() const override { return input.ID(); }
  void SetID(std::string id) override { input.SetID(std::move(id)); }
  std::string Type() const override { return input.type; }
};

// `input` has no entry in Fields, so as a key of the configuration just `include` can tell two
// inputs apart. The hand-over test changes it to get "other input settings".
struct RcvConfig {
  BaseConfig base;
  TestInputConfig input;
  std::string include;  // stands for the input's settings
  static cfgmap::FieldList<RcvConfig> Fields() {
    return {cfgmap::Field(",squash", &RcvConfig::base, "BaseConfig"), cfgmap::Field("include", &RcvConfig::include)};
  }
};

class TestType final : public LogReceiverTypeWithScope {
 public:
  const adapter::BaseConfig& BaseConfig(const component::Config& cfg) const override {
    return component::RecordOf<RcvConfig>(cfg)->base;
  }
  component::ConfigPtr CreateDefaultConfig() const override { return component::NewConfig(RcvConfig{}); }
  // Hands out a clone, so the operator configuration the adapter works on is separate from the
  // receiver's own record.
  operators::Config InputConfig(const component::Config& cfg) const override {
    return operators::Config(component::RecordOf<RcvConfig>(cfg)->input.Clone());
  }
  // The underscore matters: the storage test expects it to be gone from the ID the extension is
  // asked for.
  component::Type Type() const override { return component::MustNewType("file_log"); }
  std::string ScopeName() const override { return "test.scope"; }
};

// The next consumer: keeps the batches, or fails for good (a refusal that
// is not permanent would be waited out).
struct Sink {
  // Guards `got`, which the batching emitter may fill from another thread. The switches and the
  // counter below are atomic because tests touch them without taking this lock.
  std::mutex mu;
  std::vector<tlog::Logs> got;
  bool fail = false;
  std::atomic<bool> full{false};       // refuses for room, which is waited out
  std::atomic<bool> no_memory{false};  // refuses as the memory limiter does
  std::atomic<int> refusals{0};
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    // The lambda holds `this`, so the Sink has to outlive the receiver that was given the
    // consumer. The checks run in order: `fail` wins over `full`, and `full` over `no_memory`; a
    // batch is kept when none is set.
    return *consumer::NewLogs([this](const Context&, tlog::Logs ld) {
      std::lock_guard lock(mu);
      if (fail) return consumererror::NewPermanent(Error::New("refused"));
      if (full.load()) {
        // Counts attempts rather than records: one batch tried three times adds 3. Tests poll it
        // to learn that a batch is being retried.
        ++refusals;
        return Error::New("sending queue is full");
      }
      if (no_memory.load()) {
        ++refusals;
        return memorylimiter::ErrMemoryRefused();
      }
      got.push_back(ld);
      return Error();
    });
  }
  // Sums records over all batches, so the result does not depend on how the emitter cut them:
  // batches of 2 and 1 give 3, as do three batches of 1.
  int64_t Records() {
    std::lock_guard lock(mu);
    int64_t n = 0;
    for (auto& ld : got) n += ld.LogRecordCount();
    return n;
  }
};

class FakeClient final : public storage::Client {
 public:
  Error Batch(const Context&, std::vector<storage::Operation>&) override { return {}; }
  Error Close(const Context&) override {
    closed = true;
    return {};
  }
  Error Delete(const Context&, std::string_view) override { return {}; }
  Result<std::string> Get(const Context&, std::string_view) override { return std::string(); }
  Error Set(const Context&, std::string_view, std::string_view) override { return {}; }
  bool closed = false;
};

class FakeStorage final : public storage::Extension {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  Result<std::shared_ptr<storage::Client>> GetClient(const Context&, const component::Kind& kind,
                                                     const component::ID& id, std::string_view name) override {
    // Writes the whole request down as one string, kind, ID and quoted name, so that a single
    // comparison checks all three. A later call overwrites both this and `client`.
    asked = kind.String() + " " + id.String() + " '" + std::string(name) + "'";
    client = std::make_shared<FakeClient>();
    return std::shared_ptr<storage::Client>(client);
  }
  std::string asked;
  std::shared_ptr<FakeClient> client;
};

// A running extension that does not implement storage::Extension, for the case where `storage`
// names something of the wrong kind.
class NotStorage final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

class FakeHost final : public component::Host {
 public:
  component::Extensions extensions;
  component::Extensions GetExtensions() const override { return extensions; }
};

using featuregate::testing::ScopedGate;

// Members are destroyed in reverse order, so `rcv` goes before `sink` and `core`, which it still
// refers to. Keep `rcv` declared after them.
struct Rig {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  Sink sink;
  std::shared_ptr<xreceiver::Factory> factory = NewFactory(std::make_shared<TestType>(),
                                                           component::StabilityLevel::Beta);
  std::shared_ptr<component::Component> rcv;
  // Stays a success unless CreateLogs fails; in that case `rcv` is null, so tests that go on to
  // start the receiver check this first where creation could fail.
  Error created;
  explicit Rig(RcvConfig cfg = {}, std::string id = "file_log/app") {
    lumbra::metadata::RegisterGates();
    component::CreateSettings set;
    EXPECT_TRUE(set.id.UnmarshalText(id).ok());
    set.telemetry.logger = Logger(core);
    // Comes out again as the scope version of the emitted logs, which the synchronous test
    // compares.
    set.build_info.version = "9.9.9";
    auto made = factory->CreateLogs(Context::Background(), set, component::NewConfig(std::move(cfg)), sink.Consumer());
    if (made.ok()) {
      rcv = *made;
    } else {
      created = made.error();
    }
  }
};

TEST(ReceiverTest, FactoryShape) {
  Rig r;
  EXPECT_EQ(r.factory->Type().String(), "file_log");
  EXPECT_EQ(r.factory->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(r.factory->TracesStability(), component::StabilityLevel::Undefined);
  // Kept in a variable because `def` points into the record this configuration owns; with a
  // temporary the pointer would dangle on the next line.
  const auto def_cfg = r.factory->CreateDefaultConfig();
  const RcvConfig* def = component::RecordOf<RcvConfig>(def_cfg);
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->base.operators.empty());
  EXPECT_FALSE(def->base.storage.has_value());
  EXPECT_FALSE(def->base.retry_on_failure.enabled);
}

// Operators that take the host get it before any operator starts.
TEST(ReceiverTest, HostReachesOperatorsBeforeTheyStart) {
  Rig r;
  ASSERT_TRUE(r.created.ok()) << r.created.Message();
  auto host = std::make_shared<FakeHost>();
  ASSERT_TRUE(r.rcv->Start(Context::Background(), host).ok());
  ASSERT_NE(TestInput::last, nullptr);
  // Compares the complete list, so a host set twice or an operator started twice fails here as
  // well as a wrong order.
  EXPECT_EQ(TestInput::last->events, (std::vector<std::string>{"set host", "start with host"}));
  EXPECT_EQ(TestInput::last->host, host);
  EXPECT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
}

TEST(ReceiverTest, SynchronousEmitterDeliversAtOnce) {
  ScopedGate sync(lumbra::metadata::SynchronousLogEmitterGate(), true);
  Rig r;
  ASSERT_TRUE(r.created.ok()) << r.created.Message();
  auto host = std::make_shared<FakeHost>();
  ASSERT_TRUE(r.rcv->Start(Context::Background(), host).ok());
  ASSERT_TRUE(TestInput::last->Emit("hello").ok());
  ASSERT_EQ(r.sink.Records(), 1);  // before the input call returned
  // Reading `got` without the lock is fine here: the synchronous emitter delivered on this thread,
  // inside Emit. The count asserted above ensures that element 0 exists.
  auto sl = r.sink.got[0].ResourceLogs().At(0).ScopeLogs().At(0);
  EXPECT_EQ(sl.Scope().Name(), "test.scope");
  EXPECT_EQ(sl.Scope().Version(), "9.9.9");
  EXPECT_EQ(sl.LogRecords().At(0).Body().Str(), "hello");
  EXPECT_EQ(r.core->WithMessage("Starting lumbra receiver").size(), 1u);
  ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  EXPECT_EQ(r.core->WithMessage("Stopping lumbra receiver").size(), 1u);
}

TEST(ReceiverTest, BatchingEmitterFlushesOnShutdown) {
  ScopedGate batching(lumbra::metadata::SynchronousLogEmitterGate(), false);
  Rig r;
  ASSERT_TRUE(r.created.ok()) << r.created.Message();
  ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<FakeHost>()).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TestInput::last->Emit("line").ok());
  // The count is checked after the shutdown because until then the batch may still be waiting in
  // the emitter; Shutdown has to deliver what is left before it returns.
  ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  EXPECT_EQ(r.sink.Records(), 3);
}

TEST(ReceiverTest, FailingConsumerLogsAndDrops) {
  ScopedGate sync(lumbra::metadata::SynchronousLogEmitterGate(), true);
  Rig r;
  r.sink.fail = true;
  ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<FakeHost>()).ok());
  // Emit succeeds although the consumer refuses: this input does not reread, so the loss shows in
  // the log and not in the return value.
  ASSERT_TRUE(TestInput::last->Emit("a").ok());
  ASSERT_TRUE(TestInput::last->Emit("b").ok());
  // The first refusal in full; the second is summed, its record written at
  // the latest by the shutdown.
  auto logged = r.core->WithMessage("ConsumeLogs() failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("error"), Plain("Permanent error: refused"));
  EXPECT_EQ(*logged[0].Find("refused_items"), Plain(int64_t{1}));
  EXPECT_EQ(r.sink.Records(), 0);
  ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  auto summed = r.core->WithMessage("ConsumeLogs() failed (and 1 more like it in the last 0 s: 1 items)");
  ASSERT_EQ(summed.size(), 1u);
  EXPECT_EQ(*summed[0].Find("refused_items"), Plain(int64_t{1}));
}

// A refusal for room is waited out until the receiver stops. Then an input
// that reads again what was not taken (its context marked by
// helper::WithRereads) gets ErrNotTaken and nothing is recorded as lost; for
// any other input the records are dropped, counted in "ConsumeLogs()
// failed" with dropped_items (no other record names them). Both emitters.
TEST(ReceiverTest, ARefusalTheStopEndsIsKeptForAnInputThatRereads) {
  for (const bool sync : {true, false}) {
    for (const bool rereads : {true, false}) {
      SCOPED_TRACE(std::string(sync ? "synchronous" : "batching") + (rereads ? ", rereads" : ", does not reread"));
      ScopedGate gate(lumbra::metadata::SynchronousLogEmitterGate(), sync);
      Rig r;
      r.sink.full = true;
      ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<FakeHost>()).ok());
      const Context ctx = rereads ? helper::WithRereads(Context::Background()) : Context::Background();
      Error emitted;
      // Emit needs its own thread: with the synchronous emitter it blocks in the retry until the
      // receiver stops, and this thread is the one that stops it. Waiting for two refusals proves
      // that the batch was tried again, not just refused once.
      std::thread input([&] { emitted = TestInput::last->Emit("a", ctx); });
      while (r.sink.refusals.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // waiting for room
      ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
      // Joining before `emitted` is read makes the other thread's write to it visible and
      // complete. The join returns because the shutdown has ended the wait.
      input.join();
      EXPECT_EQ(r.sink.Records(), 0);
      if (rereads) {
        EXPECT_TRUE(Is(emitted, lumbraerrors::ErrNotTaken())) << emitted.Message();
        EXPECT_TRUE(r.core->WithMessage("ConsumeLogs() failed").empty());
        EXPECT_EQ(r.core
                      ->WithMessage("ConsumeLogs() refused while stopping. The records are read again at the next "
                                    "start.")
                      .size(),
                  1u);
      } else {
        EXPECT_TRUE(emitted.ok()) << emitted.Message();
        // The only record of the loss: counted as dropped.
        auto dropped = r.core->WithMessage("ConsumeLogs() failed");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(*dropped[0].Find("dropped_items"), Plain(int64_t{1}));
        // The two fields are kept apart: a permanent refusal is counted in `refused_items`,
        // records given up at the stop in `dropped_items`. A record with both would count the loss
        // twice.
        EXPECT_EQ(dropped[0].Find("refused_items"), nullptr);
      }
    }
  }
}

// A refusal for memory: an input that reads again what was not taken is
// let go of at once, with ErrNotTaken and the wait before it reads the
// records again, and nothing is recorded as lost. Both emitters.
TEST(ReceiverTest, ARefusalForMemoryLetsAnInputThatRereadsGo) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synchronous" : "batching");
    ScopedGate gate(lumbra::metadata::SynchronousLogEmitterGate(), sync);
    Rig r;
    r.sink.no_memory = true;
    ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<FakeHost>()).ok());
    // No second thread is needed, unlike with a full queue: Emit must return by itself here,
    // before any Shutdown. Exactly one refusal shows that the batch was not retried.
    Error emitted = TestInput::last->Emit("a", helper::WithRereads(Context::Background()));
    EXPECT_EQ(r.sink.refusals.load(), 1);
    EXPECT_TRUE(Is(emitted, lumbraerrors::ErrNotTaken())) << emitted.Message();
    // The error also carries a delay, which must be above zero or the input would read the same
    // records again at once.
    EXPECT_GT(lumbraerrors::ReadAgainAfter(emitted).count(), 0);
    ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
    EXPECT_TRUE(r.core->WithMessage("ConsumeLogs() failed").empty());
    EXPECT_EQ(r.sink.Records(), 0);
  }
}

TEST(ReceiverTest, OutputOperatorLastMeansNothingReachesTheConsumer) {
  ScopedGate sync(lumbra::metadata::SynchronousLogEmitterGate(), true);
  // Registration comes before the YAML is parsed below, since `type: stdout` is looked up by name
  // there.
  stdoutput::Register();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  stdoutput::SetWriter(devnull);
  RcvConfig cfg;
  operators::Config out;
  ASSERT_TRUE(out.UnmarshalYAML("type: stdout").ok());
  cfg.base.operators.push_back(out);
  Rig r(cfg);
  ASSERT_TRUE(r.created.ok()) << r.created.Message();
  ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<FakeHost>()).ok());
  ASSERT_TRUE(TestInput::last->Emit("a").ok());
  EXPECT_EQ(r.sink.Records(), 0);
  ASSERT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  // The writer is shared by the whole process, so it is pointed back at stdout before `devnull` is
  // closed. This follows the shutdown, after which the operator writes no more.
  stdoutput::SetWriter(stdout);
  std::fclose(devnull);
}

TEST(ReceiverTest, StorageClients) {
  auto host = std::make_shared<FakeHost>();
  auto storage = std::make_shared<FakeStorage>();
  host->extensions[component::ID(component::MustNewType("file_storage"))] = storage;
  host->extensions[component::ID(component::MustNewType("other"))] = std::make_shared<NotStorage>();
  struct Case {
    std::string storage;
    std::string want_err;
  };
  // An empty `storage` leaves the setting unset, and an empty `want_err` means that Start
  // succeeds, as a success has an empty message.
  std::vector<Case> cases = {
      {"", ""},
      {"file_storage", ""},
      {"missing", "storage client: storage extension 'missing' not found"},
      {"other", "storage client: non-storage extension 'other' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    RcvConfig cfg;
    if (!c.storage.empty()) cfg.base.storage = component::ID(component::MustNewType(c.storage));
    Rig r(cfg);
    ASSERT_TRUE(r.created.ok());
    // The extension is looked up in Start, not at creation: even the missing one gives a receiver
    // that was created without error. Shutdown must also succeed after such a failed Start.
    Error err = r.rcv->Start(Context::Background(), host);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  }
  // The caller's type loses its underscores; the client is closed at shutdown.
  EXPECT_EQ(storage->asked, "Receiver filelog/app ''");
  ASSERT_NE(storage->client, nullptr);
  EXPECT_TRUE(storage->client->closed);

  // Without a storage ID: the no-op client.
  auto nop = GetStorageClient(Context::Background(), nullptr, std::nullopt, component::ID());
  ASSERT_TRUE(nop.ok());
  auto got = (*nop)->Get(Context::Background(), "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

// Without storage, what an input keeps reaches the next receiver of the
// same ID and input settings (as a reload builds one), whatever its
// operators or retries, and no other.
TEST(ReceiverTest, WithoutStorageStateGoesToTheNextReceiverOfTheSameIDAndInput) {
  struct Step {
    std::string name;
    std::string id;
    std::string include;
    bool retry = false;
    std::string want;  // what the step finds under the key
  };
  // Each step stores its own name, so `want` tells whose state was found. Input "b" finds nothing,
  // and going back to "a" finds nothing either, because state passes from one receiver to the very
  // next and the "b" step came between. The other ID does not interrupt the chain: the last step
  // still finds "input changed back". These IDs are used by no other test, as the state is shared
  // across the process.
  const std::vector<Step> steps = {
      {"first start", "file_log/handoff", "a", false, ""},
      {"the same again", "file_log/handoff", "a", false, "first start"},
      {"retries changed", "file_log/handoff", "a", true, "the same again"},
      {"input changed", "file_log/handoff", "b", true, ""},
      {"input changed back", "file_log/handoff", "a", true, ""},
      {"another ID", "file_log/other_handoff", "a", true, ""},
      {"back to the first ID", "file_log/handoff", "a", true, "input changed back"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    RcvConfig cfg;
    cfg.include = st.include;
    cfg.base.retry_on_failure.enabled = st.retry;
    Rig r(cfg, st.id);
    ASSERT_TRUE(r.created.ok()) << r.created.Message();
    // A null host is enough here because no storage extension has to be found.
    ASSERT_TRUE(r.rcv->Start(Context::Background(), nullptr).ok());
    ASSERT_NE(TestInput::last->persister, nullptr);
    // Read before the Set below, which replaces the value under the same key.
    auto got = TestInput::last->persister->Get(Context::Background(), "k");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, st.want);
    EXPECT_TRUE(TestInput::last->persister->Set(Context::Background(), "k", st.name).ok());
    EXPECT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
  }
}

TEST(ReceiverTest, BuildErrorsAreReturned) {
  RcvConfig cfg;
  operators::Config clash(std::make_unique<TestInputConfig>());  // a second input with the same id
  cfg.base.operators.push_back(clash);
  // Gives the added operator the ID the receiver's own input goes by, so the pipeline has two
  // operators with one ID. The error comes from CreateLogs, before any Start, and there is no
  // receiver to shut down.
  cfg.base.operators.back().SetID("test_input");
  Rig r(cfg);
  EXPECT_FALSE(r.created.ok());
}

}  // namespace
}  // namespace quarnel::adapter
