#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>

#include "consumer/consumer.h"
#include "extension/storage/filestorage/testing_host.h"
#include "internal/base/testing/tempdir.h"
#include "receiver/azureeventhubreceiver/factory.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"
#include "receiver/azureeventhubreceiver/testing/large_frame_peer.h"
#include "receiver/azureeventhubreceiver/testing/oversized_frame_peer.h"

namespace quarnel::azureeventhubreceiver::amqptest {
namespace {

using namespace std::chrono_literals;
using testing::FakeEventHubs;
using testing::FakeEventHubsOptions;

// Records every event handed on.
class Sink final : public DataConsumer {
 public:
  // The handler calls this while the test's own thread waits in WaitFor or copies the list, hence
  // the lock. The empty Error it returns means success, so the handler sees no delivery fail.
  Error Consume(const Context&, const Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
    return {};
  }
  // True as soon as at least n events are there, false after 10 s. More than n also satisfies it,
  // so a test that must rule out repeats compares the whole list afterwards.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  // Returns a copy made under the lock, so a caller can loop over it while the handler is still
  // adding events.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    // The loop runs over the copy from Events(), which holds the lock itself. Taking mu_ here as
    // well would lock a non-recursive mutex twice.
    for (const Event& e : Events()) out.push_back(e.body);
    return out;
  }

 private:
  // Guards events_; cv_ is signalled after each addition.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Waits of milliseconds, so that tests which pass through a back-off or a retry finish well within
// the 10 s WaitFor allows.
const HandlerTimings kFast{.poll = 50ms, .max_backoff = 200ms, .retry_initial = 5ms, .retry_max = 40ms};

// Sets the connection only; tests add the partition, storage or offset they need. The key goes on
// to the fake's ConnectionString, which lets a test sign with a key the fake does not hold.
Config MakeConfig(const FakeEventHubs& fake, const std::string& key = "") {
  Config c;
  c.connection = configopaque::String(fake.ConnectionString(key));
  return c;
}

component::CreateSettings Settings(Logger log = {}) {
  component::CreateSettings set;
  set.id = component::MustNewID("azure_event_hub");
  set.telemetry.logger = std::move(log);
  return set;
}

// A value of another kind reads as the empty string, so a search for expected text in it fails as
// an ordinary expectation and AsString is not called on the wrong kind.
std::string Text(const Plain& v) { return v.kind() == Plain::Kind::String ? v.AsString() : ""; }

// For configurations that name no storage. The restart test needs checkpoints and builds a host on
// a real directory instead.
std::shared_ptr<component::Host> NoExtensions() {
  return std::make_shared<filestorage::testing::StorageHost>("/nonexistent");
}

// A handler reading partition "0" of the fake into its sink, logging into
// its core (adjust changes the configuration).
struct PartitionZeroReader {
  // The handler's configuration is final once it is constructed here, which is why changes come in
  // through adjust and are not made afterwards.
  explicit PartitionZeroReader(const FakeEventHubs& fake, const std::function<void(Config&)>& adjust = {})
      : handler(ConfigFor(fake, adjust), Settings(Logger(core)), AmqpHubClients(), kFast) {
    handler.SetDataConsumer(&sink);
  }
  // Runs the handler until its receiver is attached.
  ::testing::AssertionResult Start(FakeEventHubs& fake) {
    // An Error converts to true when it holds a failure, so this branch is the failing one.
    if (Error err = handler.Run(Context::Background(), NoExtensions())) {
      return ::testing::AssertionFailure() << err.Message();
    }
    // With no stored position the link starts at the latest event. An event published before the
    // attach would be skipped, and the test would wait for it in vain.
    if (!fake.WaitUntil([&] { return fake.Receivers() == 1; })) {
      return ::testing::AssertionFailure() << "no receiver attached";
    }
    return ::testing::AssertionSuccess();
  }
  static Config ConfigFor(const FakeEventHubs& fake, const std::function<void(Config&)>& adjust) {
    Config cfg = MakeConfig(fake);
    cfg.partition = "0";
    // Runs last, so it can override the partition too. The check is needed because calling an
    // empty std::function throws.
    if (adjust) adjust(cfg);
    return cfg;
  }

  // The order of these members matters. They are initialised from top to bottom and the handler's
  // initialiser reads core; they are destroyed from bottom to top, so the handler is gone before
  // the sink it delivers to.
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  Sink sink;
  Handler handler;
};

TEST(AmqpHubTest, EventsReachTheConsumerWithTheirSequenceNumbers) {
  FakeEventHubs fake;
  Sink sink;
  Handler h(MakeConfig(fake), Settings(), AmqpHubClients(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  // One receiver for each of the fake's two partitions, "0" and "1". Both must be attached before
  // the first Add, since both start at the latest event.
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.Receivers() == 2; }));
  fake.Add("0", "first", {{"color", "blue"}});
  fake.Add("0", "second");
  fake.Add("1", "other");
  ASSERT_TRUE(sink.WaitFor(3));
  ASSERT_FALSE(h.Close(Context::Background()));
  // The two partitions are read independently, so "other" may come before or after "first".
  // Looking events up by body keeps the checks free of that order.
  std::map<std::string, Event> by_body;
  for (const Event& e : sink.Events()) by_body[e.body] = e;
  ASSERT_EQ(by_body.size(), 3u);
  EXPECT_EQ(by_body["first"].sequence_number, 0);
  EXPECT_EQ(by_body["second"].sequence_number, 1);
  // Sequence numbers count within a partition, so the first event of "1" is 0 again although two
  // events went to "0" before it.
  EXPECT_EQ(by_body["other"].sequence_number, 0);
  ASSERT_TRUE(by_body["second"].enqueued_time.has_value());
  // 1000001 * 1000000 = 1000001000000, one step above the 1000000000000 that the factory test
  // expects for the first event of its partition. A time taken from the neighbouring event would
  // therefore show.
  EXPECT_EQ(static_cast<uint64_t>(*by_body["second"].enqueued_time), 1000001ull * 1000000);
  ASSERT_EQ(by_body["first"].properties.size(), 1u);
  EXPECT_EQ(by_body["first"].properties.at("color").AsString(), "blue");
  // Without a checkpoint both partitions start at the latest event.
  EXPECT_EQ(fake.Filters("0"), std::vector<std::string>{"amqp.annotation.x-opt-offset > '@latest'"});
  EXPECT_EQ(fake.Filters("1"), std::vector<std::string>{"amqp.annotation.x-opt-offset > '@latest'"});
}

TEST(AmqpHubTest, TheFactorysReceiverReadsTheHub) {
  // The receiver the agent makes, in raw format: one log record per event.
  FakeEventHubs fake;
  auto factory = NewFactory();
  component::ConfigPtr cfg = factory->CreateDefaultConfig();
  // The default configuration comes back as a pointer to a const record. The cast lets the test
  // edit it in place, which has to happen before CreateLogs is given it.
  Config* c = const_cast<Config*>(component::RecordOf<Config>(cfg));
  c->connection = configopaque::String(fake.ConnectionString());
  c->format = "raw";
  c->poll_rate = 1;  // a batch is handed on after a second
  c->partition = "1";
  std::mutex mu;
  std::vector<tlog::Logs> got;
  // Called from the receiver's side while the test polls got, so both take mu.
  auto next = consumer::NewLogs([&](const Context&, tlog::Logs l) {
    std::lock_guard lock(mu);
    got.push_back(l);
    return Error();
  });
  ASSERT_TRUE(next.ok());
  auto logs = factory->CreateLogs(Context::Background(), Settings(), cfg, *next);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  ASSERT_FALSE((*logs)->Start(Context::Background(), NoExtensions()));
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.Receivers() == 1; }));
  // The length is passed because the body starts with a NUL byte: built from the literal alone,
  // the string would be empty. The six bytes are 0x00, 0x01, the space and "raw".
  fake.Add("1", std::string("\x00\x01 raw", 6), {{"source", "sensor-7"}});
  ASSERT_TRUE(fake.WaitUntil([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  // Done before mu is taken for the checks. The consumer callback needs the same lock, so a
  // shutdown that waits for a delivery under way could not finish while the test held it.
  ASSERT_FALSE((*logs)->Shutdown(Context::Background()));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  tlog::LogRecord r = got[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  // Raw format keeps the body as bytes. The length checked next shows that the leading NUL did not
  // cut it short.
  EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Bytes);
  EXPECT_EQ(r.Body().Bytes().Len(), 6);
  EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1000000ull * 1000000);  // the enqueued time
  auto [source, found] = r.Attributes().Get("source");
  ASSERT_TRUE(found);
  EXPECT_EQ(source.Str(), "sensor-7");
}

TEST(AmqpHubTest, ARestartResumesAfterTheCheckpoint) {
  FakeEventHubs fake;
  fstest::TempDir dir;
  Config cfg = MakeConfig(fake);
  cfg.storage = component::MustNewID("file_storage");
  cfg.partition = "0";
  // One host serves both runs, so the second handler finds the checkpoint the first one wrote.
  auto host = std::make_shared<filestorage::testing::StorageHost>(dir.Path());
  {
    Sink sink;
    Handler h(cfg, Settings(), AmqpHubClients(), kFast);
    h.SetDataConsumer(&sink);
    ASSERT_FALSE(h.Run(Context::Background(), host));
    ASSERT_TRUE(fake.WaitUntil([&] { return fake.Receivers() == 1; }));
    // a0, a1 and a2 get sequence numbers 0, 1 and 2. The checkpoint to be found later is therefore
    // 2.
    for (int i = 0; i < 3; ++i) fake.Add("0", "a" + std::to_string(i));
    ASSERT_TRUE(sink.WaitFor(3));
    // The checkpoint is written after the batch is handed on.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(h.Close(Context::Background()));
  }
  // Starting at the latest event would miss these two. They arrive only if the second handler
  // resumes from the checkpoint.
  fake.Add("0", "a3");  // while no agent reads
  fake.Add("0", "a4");
  Sink sink;
  Handler h(cfg, Settings(), AmqpHubClients(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), host));
  ASSERT_TRUE(sink.WaitFor(2));
  // WaitFor(2) is already content with two events; the pause gives a repeated a0 to a2 time to
  // arrive and fail the comparison below.
  std::this_thread::sleep_for(100ms);  // nothing more comes
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(sink.Bodies(), (std::vector<std::string>{"a3", "a4"}));
  // Filters also holds the filter of the first run, so the last entry is the one the restarted
  // handler attached with.
  EXPECT_EQ(fake.Filters("0").back(), "amqp.annotation.x-opt-sequence-number > '2'");
}

TEST(AmqpHubTest, AConfiguredOffsetStartsThePartitionAfterIt) {
  FakeEventHubs fake;
  // Published before there is a handler. That works here because the start is a given offset and
  // not the latest event.
  for (int i = 0; i < 4; ++i) fake.Add("1", "e" + std::to_string(i));
  Config cfg = MakeConfig(fake);
  cfg.partition = "1";
  cfg.offset = "10";  // the offset of event 1
  Sink sink;
  Handler h(cfg, Settings(), AmqpHubClients(), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  ASSERT_TRUE(sink.WaitFor(2));
  ASSERT_FALSE(h.Close(Context::Background()));
  // The filter compares with "greater than", so e1, the event at offset 10, is itself left out.
  EXPECT_EQ(sink.Bodies(), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(fake.Filters("1"), std::vector<std::string>{"amqp.annotation.x-opt-offset > '10'"});
}

TEST(AmqpHubTest, ABadSignatureIsRefusedWithAClearErrorThatHoldsNoSecret) {
  // The error and the log are searched for this exact text below, so it has to be a string that
  // would not turn up in them by chance.
  const std::string wrong_key = "d3Jvbmcta2V5LXRoYXQtaXMtc2VjcmV0";
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "the service quotes the token" : "plain refusal");
    FakeEventHubsOptions o;
    // In the second round the service's refusal repeats the token it was sent, so the secret comes
    // back in text that the client puts into its error.
    o.echo_refused_token = echo;
    FakeEventHubs fake(o);
    auto core = std::make_shared<ObserverCore>();
    Sink sink;
    Handler h(MakeConfig(fake, wrong_key), Settings(Logger(core)), AmqpHubClients(), kFast);
    h.SetDataConsumer(&sink);
    Error err = h.Run(Context::Background(), NoExtensions());
    ASSERT_TRUE(err);
    const std::string text = err.Message();
    EXPECT_NE(text.find("refused the access token"), std::string::npos) << text;
    EXPECT_NE(text.find("InvalidSignature"), std::string::npos) << text;
    EXPECT_NE(text.find("\"listen\""), std::string::npos) << text;  // the key's name
    // Exactly one entry: a refused token is reported at once and not tried again.
    EXPECT_EQ(fake.Refusals(), std::vector<std::string>{"InvalidSignature"});
    EXPECT_EQ(fake.TokensAccepted(), 0);
    // Neither the key, nor the token, nor its signature, in the error or the log.
    std::string logged;
    // Collects messages and field values alike, as a secret could sit in either. Fields that are
    // not strings add only a space.
    for (const auto& l : core->All()) {
      logged += l.entry.message;
      for (const auto& f : l.fields) logged += " " + Text(f.value);
    }
    for (const std::string& s : {text, logged}) {
      EXPECT_EQ(s.find(wrong_key), std::string::npos) << s;
      EXPECT_EQ(s.find("SharedAccessSignature"), std::string::npos) << s;
      EXPECT_EQ(s.find("sig="), std::string::npos) << s;
    }
    // Only the quoting service gives the client something to strike out, so the marker is not
    // expected in the plain round.
    if (echo) {
      EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    }
    ASSERT_FALSE(h.Close(Context::Background()));
  }
}

// A hub client of the fake's namespace, used without a handler.
Result<std::unique_ptr<HubClient>> HubOf(const FakeEventHubs& fake, AmqpOptions opts = {}) {
  // A connection string that does not parse comes back as this function's error, so callers check
  // a single Result.
  Result<EventHubConnection> conn = ParseEventHubConnection(fake.ConnectionString());
  if (!conn.ok()) return conn.error();
  return NewAmqpHubClient(*conn, "", 0, std::move(opts));
}

// One receive of up to 10 events, waiting up to d.
Result<std::vector<Event>> ReceiveFor(PartitionClient& pc, std::chrono::milliseconds d) {
  auto [ctx, cancel] = Context::Background().WithTimeout(d);
  // A deadline that passes without events yields an empty list and no error. ReceiveUntil relies
  // on this to tell "nothing yet" from a failure.
  Result<std::vector<Event>> got = pc.Receive(ctx, 10);
  cancel();
  return got;
}

// Receives until n events came (or 10 s passed, or a receive failed).
Result<std::vector<Event>> ReceiveUntil(PartitionClient& pc, size_t n) {
  std::vector<Event> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The time is checked between receives, so the last one may run up to 500 ms past the 10 s.
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    Result<std::vector<Event>> r = ReceiveFor(pc, 500ms);
    if (!r.ok()) return r.error();
    for (Event& e : *r) got.push_back(std::move(e));
  }
  // Running out of time is no error here: the list may be shorter than n, and also longer, as one
  // receive brings up to 10 events. Callers check the size.
  return got;
}

TEST(AmqpHubTest, AStolenLinkIsOwnershipLost) {
  FakeEventHubs fake;
  Result<std::unique_ptr<HubClient>> hub = HubOf(fake);
  ASSERT_TRUE(hub.ok()) << hub.error().Message();
  // Position -1 asks for sequence numbers above -1, so reading starts with event 0 whether it is
  // published before or after the link attaches.
  Result<std::unique_ptr<PartitionClient>> pc = (*hub)->NewPartitionClient(Context::Background(), "0",
                                                                           StartPosition{.after_sequence_number = -1});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  fake.Add("0", "before");
  Result<std::vector<Event>> got = ReceiveFor(**pc, 200ms);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  fake.Steal("0");
  for (int i = 0; i < 2; ++i) {  // for good: the client does not take the partition back
    // The second round shows that the loss is remembered: the same error comes again although
    // nothing new was stolen.
    got = ReceiveFor(**pc, 2s);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrOwnershipLost())) << got.error().Message();
    EXPECT_NE(got.error().Message().find("amqp:link:stolen"), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(fake.Receivers(), 0);
  EXPECT_FALSE((*pc)->Close(Context::Background()));
  EXPECT_FALSE((*hub)->Close(Context::Background()));
}

TEST(AmqpHubTest, AnExclusiveReceiverTakesThePartitionFromTheOneBefore) {
  FakeEventHubs fake;
  Result<std::unique_ptr<HubClient>> first = HubOf(fake), second = HubOf(fake);
  ASSERT_TRUE(first.ok() && second.ok());
  // The receiver `from` has lost the partition, and the next event
  // published reaches `to`.
  auto taken_over = [&fake](PartitionClient& from, PartitionClient& to, const std::string& body) {
    // The losing side is checked before the event is published. Its receive must fail with the
    // ownership error, not just come back empty.
    Result<std::vector<Event>> got = ReceiveFor(from, 2s);
    // A failed ASSERT leaves only this lambda, not the test. The calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrOwnershipLost())) << got.error().Message();
    fake.Add("0", body);
    got = ReceiveFor(to, 2s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].body, body);
  };
  const Context bg = Context::Background();
  // Without a level, receivers share the partition.
  Result<std::unique_ptr<PartitionClient>> plain = (*first)->NewPartitionClient(bg, "0", {.after_sequence_number = -1});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  Result<std::unique_ptr<PartitionClient>> a = (*first)->NewPartitionClient(
      bg, "0", {.after_sequence_number = -1, .owner_level = 0});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // The exclusive one took it from the plain one.
  ASSERT_NO_FATAL_FAILURE(taken_over(**plain, **a, "e0"));
  // Another instance's receiver at the same level takes it in turn, at
  // once, and reads on from where it is told.
  Result<std::unique_ptr<PartitionClient>> b = (*second)->NewPartitionClient(
      bg, "0", {.after_sequence_number = 0, .owner_level = 0});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // e0 has sequence number 0 and was read by a. Since b starts after 0, its first event is e1,
  // which shows that it does not read e0 again.
  ASSERT_NO_FATAL_FAILURE(taken_over(**a, **b, "e1"));
  EXPECT_EQ(fake.Receivers(), 1);
  // Closing succeeds for the two receivers that lost the partition too. The partition clients are
  // closed before the hubs they came from.
  for (auto* pc : {&*plain, &*a, &*b}) EXPECT_FALSE((*pc)->Close(bg));
  EXPECT_FALSE((*first)->Close(bg));
  EXPECT_FALSE((*second)->Close(bg));
}

TEST(AmqpHubTest, AfterASteal) {
  // The handler takes the partition back after its back-off, after the last
  // event it handed on.
  FakeEventHubs fake;
  PartitionZeroReader r(fake);
  ASSERT_TRUE(r.Start(fake));
  fake.Add("0", "e0");
  fake.Add("0", "e1");
  ASSERT_TRUE(r.sink.WaitFor(2));
  fake.Steal("0");
  // Each attach adds a filter, so the second entry proves a new link. The receiver count alone
  // could be met by the old link, before the steal had taken effect.
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.Filters("0").size() == 2 && fake.Receivers() == 1; }));
  fake.Add("0", "e2");
  ASSERT_TRUE(r.sink.WaitFor(3));
  ASSERT_FALSE(r.handler.Close(Context::Background()));
  EXPECT_EQ(r.sink.Bodies(), (std::vector<std::string>{"e0", "e1", "e2"}));
  // e0 and e1 have numbers 0 and 1, hence "after 1". No storage is configured, so this position
  // comes from what the handler remembers while it runs.
  EXPECT_EQ(fake.Filters("0").back(), "amqp.annotation.x-opt-sequence-number > '1'");
  EXPECT_FALSE(r.core->WithMessage("error receiving events").empty());
}

TEST(AmqpHubTest, ADetachInTheMiddleOfABatchLosesAndRepeatsNothing) {
  FakeEventHubs fake;
  // Set up before the reader starts, so that the link is cut once two of the five events have been
  // sent.
  fake.DetachAfter("0", 2, "amqp:internal-error", "The service was unable to process the request");
  // With room for five events in a batch, the two that arrive before the detach leave it
  // part-filled, which is the state under test.
  PartitionZeroReader r(fake, [](Config& c) { c.max_poll_events = 5; });
  ASSERT_TRUE(r.Start(fake));
  for (int i = 0; i < 5; ++i) fake.Add("0", "e" + std::to_string(i));
  ASSERT_TRUE(r.sink.WaitFor(5));
  std::this_thread::sleep_for(100ms);  // nothing comes twice
  ASSERT_FALSE(r.handler.Close(Context::Background()));
  EXPECT_EQ(r.sink.Bodies(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  // The detach must still be reported in the log, although no event is lost by it.
  const auto errors = r.core->WithMessage("error receiving events");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(Text(*errors[0].Find("error")).find("amqp:internal-error"), std::string::npos);
  // The new link starts after event 1, so e0 and e1 had to be handed on despite the error.
  // Dropping them would lose them for good, and starting any earlier would deliver them twice.
  EXPECT_EQ(fake.Filters("0").back(), "amqp.annotation.x-opt-sequence-number > '1'");
}

TEST(AmqpHubTest, ALostConnectionIsOpenedAgainAfterTheLastEvent) {
  FakeEventHubs fake;
  PartitionZeroReader r(fake);
  ASSERT_TRUE(r.Start(fake));
  fake.Add("0", "e0");
  ASSERT_TRUE(r.sink.WaitFor(1));
  // Unlike a steal, this ends the whole connection and not one link, so the client has to connect
  // and present a token again before it can attach.
  fake.DropConnections();
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.Filters("0").size() == 2 && fake.Receivers() == 1; }));
  fake.Add("0", "e1");
  ASSERT_TRUE(r.sink.WaitFor(2));
  ASSERT_FALSE(r.handler.Close(Context::Background()));
  EXPECT_EQ(r.sink.Bodies(), (std::vector<std::string>{"e0", "e1"}));
  // Only e0, number 0, had been handed on when the connection went.
  EXPECT_EQ(fake.Filters("0").back(), "amqp.annotation.x-opt-sequence-number > '0'");
  EXPECT_EQ(fake.TokensAccepted(), 2);  // the new connection put its own token
  const auto errors = r.core->WithMessage("error receiving events");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(Text(*errors[0].Find("error")).find("The service is restarting."), std::string::npos);
}

TEST(AmqpHubTest, ThePrefetchCountIsTheLinksCredit) {
  // want is the highest credit the fake may see on the link during the whole run.
  struct Case {
    int32_t prefetch;
    int64_t max_poll_events;
    int want;
  };
  // 0: the client's default; below 0: credit for what each receive asks.
  for (const Case& tc : std::vector<Case>{{7, 0, 7}, {0, 0, 300}, {-1, 3, 3}}) {
    SCOPED_TRACE(tc.prefetch);
    FakeEventHubs fake;
    Config cfg = MakeConfig(fake);
    cfg.partition = "0";
    cfg.prefetch_count = tc.prefetch;
    cfg.max_poll_events = tc.max_poll_events;
    Sink sink;
    Handler h(cfg, Settings(), AmqpHubClients(), kFast);
    h.SetDataConsumer(&sink);
    ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
    // Credit above zero shows that the link is attached and ready. Events published earlier would
    // lie before the latest position and be missed.
    ASSERT_TRUE(fake.WaitUntil([&] { return fake.MaxCredit("0") > 0; }));
    for (int i = 0; i < 10; ++i) fake.Add("0", "e" + std::to_string(i));
    // Ten events are more than a credit of 7 or 3 covers, so in those rounds they all arrive only
    // if the client grants new credit as it reads.
    ASSERT_TRUE(sink.WaitFor(10));
    ASSERT_FALSE(h.Close(Context::Background()));
    // An exact match, so credit that was topped up too far fails as well. In the last round it
    // must stay at 3 although ten events were waiting.
    EXPECT_EQ(fake.MaxCredit("0"), tc.want);
    EXPECT_EQ(sink.Bodies().back(), "e9");
  }
}

TEST(AmqpHubTest, ATransferThatIsNoMessageIsDroppedAndLogged) {
  // No bytes at all, or bytes that are no event (proton reads these as an
  // empty message): dropped, logged, and the events around them arrive, the
  // last one's sequence number last (a checkpoint).
  for (const std::string& bytes : {std::string(), std::string("this is no AMQP message")}) {
    SCOPED_TRACE(bytes.size());
    FakeEventHubs fake;
    PartitionZeroReader r(fake);
    ASSERT_TRUE(r.Start(fake));
    fake.Add("0", "before");
    // The bad transfer takes sequence number 1, between "before" with 0 and "after" with 2.
    fake.AddRawTransfer("0", bytes);
    fake.Add("0", "after");
    ASSERT_TRUE(r.sink.WaitFor(2));
    ASSERT_FALSE(r.handler.Close(Context::Background()));
    EXPECT_EQ(r.sink.Bodies(), (std::vector<std::string>{"before", "after"}));
    // Had the position stopped at the dropped transfer, a restart would meet it again; the number
    // 2 shows that reading moved past it.
    EXPECT_EQ(r.sink.Events().back().sequence_number, 2);
    const auto dropped = r.core->WithMessage("Dropped a transfer that is not an event");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(Text(*dropped[0].Find("partition")), "0");
    // The size is logged as a signed integer, so it has to be read with AsInt. The two rounds
    // expect 0 and 23.
    ASSERT_TRUE(dropped[0].Find("bytes")->IsSigned());
    EXPECT_EQ(dropped[0].Find("bytes")->AsInt(), static_cast<int64_t>(bytes.size()));
  }
}

TEST(AmqpHubTest, AMebibyteEventArrivesWhole) {
  // Far over a frame (the namespace's are 64 KiB): sent in many, read as one.
  FakeEventHubs fake;
  Result<std::unique_ptr<HubClient>> hub = HubOf(fake);
  ASSERT_TRUE(hub.ok()) << hub.error().Message();
  Result<std::unique_ptr<PartitionClient>> pc = (*hub)->NewPartitionClient(Context::Background(), "0",
                                                                           {.after_sequence_number = -1});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // 1048576 bytes are 16 times 65536, and every frame also carries a header, so the event needs
  // more than 16 frames.
  std::string big(1 << 20, '\0');
  // Since 7919 % 26 is 15, the letters run a, p, e and so on and repeat after 26 bytes. 65536 is
  // no multiple of 26, so losing or swapping a piece of that size changes the text, which a body
  // of one repeated letter would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  fake.Add("0", big);
  // A second event after the big one shows that the client finds the next message's start
  // correctly.
  fake.Add("0", "small");
  Result<std::vector<Event>> got = ReceiveUntil(**pc, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not a mebibyte of
  // letters.
  EXPECT_TRUE((*got)[0].body == big) << (*got)[0].body.size();
  EXPECT_EQ((*got)[1].body, "small");
  EXPECT_FALSE((*pc)->Close(Context::Background()));
  EXPECT_FALSE((*hub)->Close(Context::Background()));
}

TEST(AmqpHubTest, AFrameOverTheBoundIsAFramingErrorBeforeItIsBuffered) {
  // The peer announces a frame over the 512 bytes allowed before the open
  // exchange and keeps writing: the client refuses the length at once
  // instead of buffering what follows.
  for (uint32_t announced : {uint32_t{1} << 30, 0xFFFFFFF0u, 513u}) {
    SCOPED_TRACE(announced);
    // The flood is 256 MiB, far more than socket buffers hold, so a client that kept reading would
    // show clearly in Sent().
    testing::OversizedFramePeer peer({.announced = announced, .flood = int64_t{256} << 20});
    ASSERT_NE(peer.Port(), 0);
    Result<EventHubConnection> conn = ParseEventHubConnection(
        "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) +
        ";SharedAccessKeyName=listen;SharedAccessKey=a2V5;EntityPath=hub1;UseDevelopmentEmulator=true");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    Result<std::unique_ptr<HubClient>> hub = NewAmqpHubClient(*conn, "", 0, {.operation_timeout = 20s});
    // Creating the client succeeds even towards this peer; the failure appears with the first
    // request, GetProperties.
    ASSERT_TRUE(hub.ok()) << hub.error().Message();
    Result<HubProperties> props = (*hub)->GetProperties(Context::Background());
    ASSERT_FALSE(props.ok());
    // The text tells a refusal of the length from the 20 s time-out, which would also make the
    // request fail.
    EXPECT_NE(props.error().Message().find("amqp:connection:framing-error"), std::string::npos)
        << props.error().Message();
    EXPECT_NE(props.error().Message().find("limited to 512 bytes before the open exchange"), std::string::npos)
        << props.error().Message();
    EXPECT_FALSE((*hub)->Close(Context::Background()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (peer.Served() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(peer.Served(), 1);
    // What the kernel's socket buffers held, not the flood.
    EXPECT_LT(peer.Sent(), int64_t{64} << 20);
  }
}

TEST(AmqpHubTest, AfterTheOpenFramesAreBoundByTheAnnouncedSize) {
  // The peer's open came (the client has attached its first links): a frame
  // of the size this client announced is read, a longer one is a framing
  // error from its header on (the peer sends only a part of it, so a client
  // waiting for the rest would wait until the operation's deadline).
  // The same holds for a frame that follows the peer's open in the same
  // read.
  struct Case {
    // frame is the length the peer puts in the header, with_open sends it in the same write as the
    // open, and accepted tells whether the client should read it.
    uint32_t frame;
    bool with_open;
    bool accepted;
  };
  // 65536 equals the announced size and must pass; 65537 is the first length over it. The rounds
  // with the open check that the bound has already moved from 512 bytes when the rest of that read
  // is handled.
  for (const Case& c : {Case{65536, false, true}, Case{65537, false, false}, Case{70000, false, false},
                        Case{65536, true, true}, Case{70000, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.frame << (c.with_open ? " with the open" : " after the attach"));
    testing::LargeFramePeer peer({.max_frame = 65536, .frame = c.frame, .with_open = c.with_open});
    ASSERT_NE(peer.Port(), 0);
    Result<EventHubConnection> conn = ParseEventHubConnection(
        "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) +
        ";SharedAccessKeyName=listen;SharedAccessKey=a2V5;EntityPath=hub1;UseDevelopmentEmulator=true");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    Result<std::unique_ptr<HubClient>> hub = NewAmqpHubClient(*conn, "", 0, {.operation_timeout = 60s});
    ASSERT_TRUE(hub.ok()) << hub.error().Message();
    Result<HubProperties> props = (*hub)->GetProperties(Context::Background());
    // The request fails in the accepted rounds too, because the peer then closes the connection.
    // The error text tells the two outcomes apart.
    ASSERT_FALSE(props.ok());
    const std::string msg = props.error().Message();
    EXPECT_FALSE((*hub)->Close(Context::Background()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (peer.LargeFramesSent() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.LargeFramesSent(), 1) << msg;
    EXPECT_EQ(peer.Mechanism(), "ANONYMOUS");
    // The peer reports the size the client announced. The cases above are built around this number
    // and have to change with it.
    EXPECT_EQ(peer.ClientMaxFrame(), 65536u);
    if (c.accepted) {
      EXPECT_EQ(msg.find("framing-error"), std::string::npos) << msg;
      // The peer's own closing words reached the client, so it read past the large frame and went
      // on to the close behind it.
      EXPECT_NE(msg.find(testing::LargeFramePeer::kCloseDescription), std::string::npos) << msg;
    } else {
      EXPECT_NE(msg.find("amqp:connection:framing-error"), std::string::npos) << msg;
      EXPECT_NE(msg.find("limited to the 65536 bytes this client announced"), std::string::npos) << msg;
    }
  }
}

TEST(AmqpHubTest, AStalledNamespaceHoldsAReceiveNoLongerThanItsDeadline) {
  FakeEventHubs fake;
  // A request gives up after 1 s, well inside the 3 s stall set below.
  Result<std::unique_ptr<HubClient>> hub = HubOf(fake, {.operation_timeout = 1s});
  ASSERT_TRUE(hub.ok()) << hub.error().Message();
  Result<std::unique_ptr<PartitionClient>> pc = (*hub)->NewPartitionClient(Context::Background(), "0",
                                                                           {.after_sequence_number = -1});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  fake.Stall(3s);
  fake.Add("0", "held");  // sent once the namespace answers again
  const auto start = std::chrono::steady_clock::now();
  {
    Result<std::vector<Event>> r = ReceiveFor(**pc, 300ms);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The receive ends at its own 300 ms deadline with an empty list: silence from the namespace
    // is not an error for a reader.
    EXPECT_TRUE(r->empty());
  }
  // The limit lies below the 3 s stall, so a receive that waited for the namespace to wake would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A request meanwhile fails at its time-out, naming what it waited for.
  Result<HubProperties> props = (*hub)->GetProperties(Context::Background());
  // The request starts about 0.3 s into the stall and times out about 1 s later, so the namespace
  // is still silent when it gives up.
  ASSERT_FALSE(props.ok());
  EXPECT_NE(props.error().Message().find("no answer"), std::string::npos) << props.error().Message();
  // Then the events come, and the namespace answers again.
  Result<std::vector<Event>> got = ReceiveUntil(**pc, 1);
  // The link outlived the stall and the failed request: the same partition client delivers the
  // event without being opened again.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].body, "held");
  props = (*hub)->GetProperties(Context::Background());
  EXPECT_TRUE(props.ok()) << props.error().Message();
  EXPECT_FALSE((*pc)->Close(Context::Background()));
  EXPECT_FALSE((*hub)->Close(Context::Background()));
}

TEST(AmqpHubTest, HubAndPartitionErrors) {
  FakeEventHubs fake;
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  // Each want is a part of the message, not the whole. The TLS case stops at the colon because the
  // port differs from run to run.
  const std::vector<Case> cases = {
      {"a partition the hub does not have", [](Config& c) { c.partition = "7"; }, "status 404: partition 7 not found"},
      {"a hub the namespace does not have",
       [&](Config& c) {
         std::string s = fake.ConnectionString();
         // 15 is the length of "EntityPath=hub1", so the whole setting is exchanged and the rest
         // of the string stays as it was.
         s.replace(s.find("EntityPath=hub1"), 15, "EntityPath=nohub");
         c.connection = configopaque::String(s);
       },
       "refused the access token"},
      {"TLS towards a plain peer",
       [&](Config& c) {
         std::string s = fake.ConnectionString();
         // Erases from the setting to the end of the string. Without it the client speaks TLS,
         // which the plain fake does not answer.
         s.erase(s.find(";UseDevelopmentEmulator=true"));
         c.connection = configopaque::String(s);
       },
       "connection to 127.0.0.1:"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = MakeConfig(fake);
    tc.edit(cfg);
    Sink sink;
    // The 5 s bound keeps the cases short if a peer does not answer.
    Handler h(cfg, Settings(), AmqpHubClients(AmqpOptions{.operation_timeout = 5s}), kFast);
    h.SetDataConsumer(&sink);
    Error err = h.Run(Context::Background(), NoExtensions());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
    // Close must also succeed on a handler whose Run failed.
    EXPECT_FALSE(h.Close(Context::Background()));
  }
}

TEST(AmqpHubTest, TlsVerifiesTheNamespacesCertificate) {
  fstest::TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  // Creates a self-signed certificate for the address the client dials, as verification compares
  // the two. The key is left unencrypted (-nodes) so that it loads without a passphrase.
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // The test needs the openssl command on the path and fails here without it. The command's own
  // output is discarded.
  ASSERT_EQ(std::system(make.c_str()), 0);
  FakeEventHubsOptions o;
  o.tls_cert_file = cert;
  o.tls_key_file = key;
  FakeEventHubs fake(o);
  Config cfg;
  cfg.connection = configopaque::String(fake.ConnectionString("", /*emulator=*/false));
  cfg.partition = "0";
  {
    // A certificate the system does not trust: no connection, no token sent.
    Sink sink;
    Handler h(cfg, Settings(), AmqpHubClients(AmqpOptions{.operation_timeout = 5s}), kFast);
    h.SetDataConsumer(&sink);
    Error err = h.Run(Context::Background(), NoExtensions());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
    EXPECT_FALSE(h.Close(Context::Background()));
    // Neither accepted nor refused: the token did not reach the namespace, as the handshake failed
    // before it could be sent.
    EXPECT_EQ(fake.TokensAccepted(), 0);
    EXPECT_TRUE(fake.Refusals().empty());
  }
  // Trusted: the same hub is read over TLS.
  Sink sink;
  // The self-signed certificate serves as its own authority here, so this one option makes the
  // same server acceptable.
  Handler h(cfg, Settings(), AmqpHubClients(AmqpOptions{.ca_file = cert}), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.Receivers() == 1; }));
  fake.Add("0", "over tls");
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_FALSE(h.Close(Context::Background()));
  EXPECT_EQ(sink.Bodies(), std::vector<std::string>{"over tls"});
}

TEST(AmqpHubTest, TheTokenIsRenewedBeforeItExpires) {
  FakeEventHubs fake;
  Config cfg = MakeConfig(fake);
  cfg.partition = "0";
  Sink sink;
  // Tokens valid 3 s, renewed 2 s before: a new one every second.
  Handler h(cfg, Settings(), AmqpHubClients(AmqpOptions{.token_lifetime = 3s, .renew_before = 2s}), kFast);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  // Tokens come at about 0, 1, 2 and 3 s. The fourth is thus accepted about when the first one,
  // valid for 3 s, runs out.
  ASSERT_TRUE(fake.WaitUntil([&] { return fake.TokensAccepted() >= 4; }));
  fake.Add("0", "late");  // the link still works after the first token expired
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_FALSE(h.Close(Context::Background()));
  // Had a renewal come too late or been malformed, the fake would have recorded a refusal.
  EXPECT_TRUE(fake.Refusals().empty());
}

TEST(AmqpHubTest, RepliesOfAnotherFormNameTheHub) {
  // The form a proper reply has: a map with the hub's name and a list of partition ids, each a
  // string. The bad replies below each break it in one place.
  const Plain::Map good = {{"name", Plain("hub1")}, {"partition_ids", Plain(Plain::List{Plain("0"), Plain("1")})}};
  Result<HubProperties> p = HubPropertiesOf({200, "OK", Plain(good)}, "hub1");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->partition_ids, (std::vector<std::string>{"0", "1"}));
  // In order: no map at all, no list of ids, a string in place of the list, and a list in which
  // one id is a number. The last shows that one bad id refuses the whole reply, so no partition is
  // silently left out.
  const std::vector<Plain> bad = {
      Plain("not a map"),
      Plain(Plain::Map{{"name", Plain("hub1")}}),
      Plain(Plain::Map{{"partition_ids", Plain("0,1")}}),
      Plain(Plain::Map{{"partition_ids", Plain(Plain::List{Plain("0"), Plain(1)})}}),
  };
  for (const Plain& body : bad) {
    Result<HubProperties> r = HubPropertiesOf({200, "OK", body}, "hub1");
    ASSERT_FALSE(r.ok());
    // The whole message is compared. It names the hub that was asked for and holds nothing of the
    // reply's contents.
    EXPECT_EQ(r.error().Message(),
              "reading the event hub's properties of event hub \"hub1\": the reply is not of the expected form");
  }
  // The name must be a string as well; the number 7 is refused and not turned into text.
  EXPECT_FALSE(PartitionHubNameOf({200, "OK", Plain(Plain::Map{{"name", Plain(7)}})}, "hub1", "0").ok());
  Result<std::string> name = PartitionHubNameOf({200, "OK", Plain(Plain::Map{{"name", Plain("hub1")}})}, "hub1", "0");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "hub1");
}

TEST(AmqpHubTest, StartFilters) {
  struct Case {
    StartPosition start;
    std::string want;
  };
  // A position with nothing set means the latest event. The comparisons are strict, so 41 starts
  // with event 42.
  const std::vector<Case> cases = {
      {{}, "amqp.annotation.x-opt-offset > '@latest'"},
      {{.after_sequence_number = 41}, "amqp.annotation.x-opt-sequence-number > '41'"},
      {{.offset = "1200"}, "amqp.annotation.x-opt-offset > '1200'"},
      // A quote in a configured offset stays inside the literal.
      {{.offset = "1' OR 1=1 OR '"}, "amqp.annotation.x-opt-offset > '1'' OR 1=1 OR '''"},
  };
  // In the last case each quote in the offset is doubled. The filter's literal then ends only at
  // its own closing quote, and the OR in between remains plain text.
  for (const Case& tc : cases) EXPECT_EQ(StartFilter(tc.start), tc.want);
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver::amqptest
