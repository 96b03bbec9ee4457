#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/logs_testing.h"

#include <gtest/gtest.h>

#include "client/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "consumer/consumererror/consumererror.h"
#include "consumer/durable.h"
#include "consumer/finalflush.h"
#include "extension/storage/filestorage/client.h"
#include "extension/storage/filestorage/testing_host.h"
#include "extension/storage/filestorage/testing_util.h"
#include "tdata/tlog/marshal.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::exporterhelper {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  component::ConfigPtr cfg = component::NewConfig(Dummy{});
  Fixture() {
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(logs);
  }
};

queuebatch::Config Queue(bool batch = false) {
  queuebatch::Config cfg = queuebatch::NewDefaultQueueConfig();
  cfg.num_consumers = 2;
  cfg.batch = batch ? configoptional::Optional<queuebatch::BatchConfig>::Some(cfg.batch.GetOrInsertDefault())
                    : configoptional::Optional<queuebatch::BatchConfig>::None();
  return cfg;
}

// A memory queue of one exporting task bounded in unencoded bytes.
queuebatch::Config OneTaskUnencodedBound(int64_t max_unencoded_bytes, bool batch = false) {
  queuebatch::Config cfg = Queue(batch);
  cfg.num_consumers = 1;
  cfg.max_unencoded_bytes = max_unencoded_bytes;
  return cfg;
}

// A step of an export held until the test opens the gate; it counts the
// calls that went through.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    ++passed_;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int passed_ = 0;
};

TEST(ExporterTest, CreationErrors) {
  Fixture f;
  consumer::ConsumeLogsFunc push = [](const Context&, tlog::Logs) { return Error(); };
  RequestConsumeFunc rpush = [](const Context&, const RequestPtr&) { return Error(); };
  RequestConverterFunc<tlog::Logs> conv = [](const Context&, tlog::Logs b) -> Result<RequestPtr> {
    return NewLogsRequest(std::move(b));
  };
  queuebatch::Config persistent = Queue();
  persistent.storage = component::MustNewID("file_storage");
  queuebatch::Config partitioned = Queue(true);
  partitioned.batch.Get()->partition.metadata_keys = {"tenant"};
  const auto some = [](queuebatch::Config c) { return configoptional::Optional<queuebatch::Config>::Some(c); };
  struct Case {
    std::string name;
    std::function<Error()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config absent", [&] { return NewLogs(Context::Background(), f.set, nullptr, push).error(); }, "nil config"},
      {"push absent", [&] { return NewLogs(Context::Background(), f.set, f.cfg, nullptr).error(); }, "nil PushLogs"},
      {"traces push absent", [&] { return NewTraces(Context::Background(), f.set, f.cfg, nullptr).error(); },
       "nil PushTraces"},
      {"profiles push absent", [&] { return NewProfiles(Context::Background(), f.set, f.cfg, nullptr).error(); },
       "nil PushProfiles"},
      {"converter absent", [&] { return NewMetricsRequest(Context::Background(), f.set, nullptr, rpush).error(); },
       "nil RequestFromMetricsFunc"},
      {"request push absent", [&] { return NewLogsRequest(Context::Background(), f.set, conv, nullptr).error(); },
       "nil RequestConsumeFunc"},
      {"queue on a request exporter without settings",
       [&] { return NewLogsRequest(Context::Background(), f.set, conv, rpush, {.queue = some(Queue())}).error(); },
       "WithQueue option is not available for the new request exporters, use WithQueueBatch instead"},
      {"persistent queue without encoding",
       [&] {
         return NewLogsRequest(Context::Background(), f.set, conv, rpush,
                               {.queue_batch = QueueBatchOption{.config = some(persistent), .settings = {}}})
             .error();
       },
       "`Settings.Encoding` must not be nil when persistent queue is enabled"},
      {"metadata keys with a partitioner",
       [&] {
         return NewLogsRequest(
                    Context::Background(), f.set, conv, rpush,
                    {.queue_batch =
                         QueueBatchOption{
                             .config = some(partitioned),
                             .settings = {.partitioner = std::make_shared<queuebatch::MetadataKeysPartitioner>(
                                              std::vector<std::string>{"x"})}}})
             .error();
       },
       "cannot use metadata_keys when a custom partitioner is already configured"},
      {"metadata keys with a merge function",
       [&] {
         return NewLogsRequest(
                    Context::Background(), f.set, conv, rpush,
                    {.queue_batch = QueueBatchOption{.config = some(partitioned),
                                                     .settings = {.merge_ctx = [](const Context& a,
                                                                                  const Context&) { return a; }}}})
             .error();
       },
       "cannot use metadata_keys when a custom merge function is already configured"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make().Message(), c.want) << c.name;
  // A queue whose storage is unset needs no encoding.
  EXPECT_TRUE(NewLogsRequest(Context::Background(), f.set, conv, rpush,
                             {.queue_batch = QueueBatchOption{.config = some(Queue()), .settings = {}}})
                  .ok());
}

// Only a sending queue kept in storage makes the exporter durable: what it
// accepted is stored before its consume call returns.
TEST(ExporterTest, DurableOnlyWithAQueueKeptInStorage) {
  Fixture f;
  queuebatch::Config persistent = Queue();
  persistent.storage = component::MustNewID("file_storage");
  const std::vector<std::pair<configoptional::Optional<queuebatch::Config>, bool>> cases = {
      {configoptional::Optional<queuebatch::Config>::None(), false},
      {configoptional::Optional<queuebatch::Config>::Some(Queue()), false},
      {configoptional::Optional<queuebatch::Config>::Some(persistent), true},
  };
  for (const auto& [queue, want] : cases) {
    auto exp = NewLogs(Context::Background(), f.set, f.cfg, [](const Context&, tlog::Logs) { return Error(); },
                       {.queue = queue});
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    EXPECT_EQ(consumer::IsDurable(exp.value().get()), want);
  }
}

TEST(ExporterTest, RejectionLogCarriesTheHintsInOptionOrder) {
  Fixture f;
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [](const Context&, tlog::Logs) { return Error::New("unreachable"); },
                     {.retry = configretry::BackOffConfig{.enabled = false},
                      .queue = configoptional::Optional<queuebatch::Config>::None()});
  ASSERT_TRUE(exp.ok());
  tlog::Logs logs = MakeLogs(4);
  EXPECT_EQ(exp.value()->ConsumeLogs(Context::Background(), logs).Message(), "unreachable");
  auto logged = f.logs->All();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Error);
  EXPECT_EQ(logged[0].entry.message,
            "Exporting failed. Rejecting data. Try enabling retry_on_failure config option to retry on retryable "
            "errors. Try enabling sending_queue to survive temporary failures.");
  EXPECT_EQ(logged[0].Find("rejected_items")->AsInt(), 4);
}

TEST(ExporterTest, CapabilitiesWithBatching) {
  Fixture f;
  auto push = [](const Context&, tlog::Logs) { return Error(); };
  for (bool batch : {false, true}) {
    auto exp = NewLogs(Context::Background(), f.set, f.cfg, push,
                       {.capabilities = consumer::Capabilities{.mutates_data = false},
                        .queue = configoptional::Optional<queuebatch::Config>::Some(Queue(batch))});
    ASSERT_TRUE(exp.ok());
    EXPECT_EQ(exp.value()->Capabilities().mutates_data, batch);
  }
}

TEST(ExporterTest, TimeoutStageGivesEachAttemptADeadline) {
  Fixture f;
  std::optional<Context::Clock::time_point> seen;
  auto push = [&](const Context& ctx, tlog::Logs) {
    seen = ctx.Deadline();
    return Error();
  };
  auto with_default = NewLogs(Context::Background(), f.set, f.cfg, push);
  const auto before = Context::Clock::now();
  ASSERT_FALSE(with_default.value()->ConsumeLogs(Context::Background(), MakeLogs(1)));
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, before + 5s);
  EXPECT_LE(*seen, Context::Clock::now() + 5s);
  auto without = NewLogs(Context::Background(), f.set, f.cfg, push, {.timeout = TimeoutConfig{.timeout = 0s}});
  ASSERT_FALSE(without.value()->ConsumeLogs(Context::Background(), MakeLogs(1)));
  EXPECT_FALSE(seen.has_value());
}

TEST(ExporterTest, QueuedFailureIsLoggedAsDroppedAndWithWaitForResultAlsoAsRejected) {
  for (bool wait : {false, true}) {
    Fixture f;
    queuebatch::Config q = Queue();
    q.wait_for_result = wait;
    auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                       [](const Context&, tlog::Logs) { return Error::New("refused"); },
                       {.retry = configretry::BackOffConfig{.enabled = false},
                        .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp.ok());
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    Error err = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3));
    const std::string message =
        "Exporting failed. Dropping data. Try enabling retry_on_failure config option to retry on retryable errors.";
    // The failure before the stop (a failure during the drain is counted in
    // its one record instead).
    for (int i = 0; i < 3000 && f.logs->WithMessage(message).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    EXPECT_EQ(err.Message(), wait ? "refused" : "");
    auto dropped = f.logs->WithMessage(message);
    ASSERT_EQ(dropped.size(), 1u) << wait;
    EXPECT_EQ(dropped[0].Find("dropped_items")->AsInt(), 3);
    EXPECT_EQ(f.logs->All().size(), wait ? 2u : 1u);
  }
}

TEST(ExporterTest, RetriesThroughTheQueueUntilEveryRequestIsDelivered) {
  Fixture f;
  std::mutex mu;
  int64_t delivered = 0;
  std::atomic<int> calls{0};
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [&](const Context&, tlog::Logs ld) {
                       if (calls.fetch_add(1) % 2 == 0) return Error::New("flaky");
                       std::lock_guard lock(mu);
                       delivered += ld.LogRecordCount();
                       return Error();
                     },
                     {.retry = configretry::BackOffConfig{.enabled = true,
                                                          .initial_interval = 1ms,
                                                          .max_elapsed_time = 0s,
                                                          .max_interval = 1ms,
                                                          .multiplier = 1,
                                                          .randomization_factor = 0},
                      .queue = configoptional::Optional<queuebatch::Config>::Some(Queue())});
  ASSERT_TRUE(exp.ok());
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(2)));
  // Every failed attempt is retried until it succeeds.
  for (;;) {
    std::lock_guard lock(mu);
    if (delivered >= 100) break;
  }
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(delivered, 100);
  EXPECT_GE(calls.load(), 100);
}

// A batch of no records is never pushed, with or without a queue and
// whatever the queue's sizer: Send succeeds and nothing is logged.
TEST(ExporterTest, EmptyBatchIsNotPushed) {
  struct Case {
    std::string name;
    std::optional<queuebatch::Config> queue;
  };
  queuebatch::Config items = Queue();
  items.sizer = SizerType::Items();
  const Case cases[] = {{"no queue", std::nullopt}, {"requests sizer", Queue()}, {"items sizer", items}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> pushes{0};
    std::atomic<int64_t> records{0};
    Options opts{.retry = configretry::BackOffConfig{.enabled = false}};
    if (c.queue) opts.queue = configoptional::Optional<queuebatch::Config>::Some(*c.queue);
    auto exp = NewLogs(
        Context::Background(), f.set, f.cfg,
        [&](const Context&, tlog::Logs ld) {
          ++pushes;
          records += ld.LogRecordCount();
          return Error();
        },
        opts);
    ASSERT_TRUE(exp.ok());
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    EXPECT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(0)));
    tlog::Logs no_records = tlog::NewLogs();
    no_records.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
    EXPECT_FALSE(exp.value()->ConsumeLogs(Context::Background(), no_records));
    EXPECT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(2)));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    EXPECT_EQ(pushes.load(), 1);
    EXPECT_EQ(records.load(), 2);
    EXPECT_TRUE(f.logs->All().empty());
  }
}

// A peer that never answers: shutdown drains the queue until no export has
// ended for a second, then cancels the export in progress and fails the one
// still queued without an attempt, both counted in one record with the
// shutdown error.
TEST(ExporterTest, DrainAtShutdownCancelsWhatThePeerHolds) {
  Fixture f;
  queuebatch::Config q = Queue();
  q.num_consumers = 1;
  std::atomic<int> pushes{0};
  std::atomic<bool> cancelled{false};
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [&](const Context& ctx, tlog::Logs) {
                       ++pushes;
                       // Bounded, so that a fault fails the test rather than
                       // holding it.
                       auto [waiting, cancel] = ctx.WithTimeout(60s);
                       std::mutex mu;
                       std::condition_variable_any cv;
                       std::unique_lock lock(mu);
                       waiting.Wait(cv, lock, [] { return false; });
                       cancel();
                       cancelled = ctx.Done();
                       return Error::New("no answer");
                     },
                     {.retry = configretry::BackOffConfig{.enabled = false},
                      .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
  ASSERT_TRUE(exp.ok());
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(2)));
  ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3)));
  while (pushes.load() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(pushes.load(), 1);
  EXPECT_TRUE(cancelled.load()) << "the export in progress is cancelled";
  EXPECT_TRUE(f.logs
                  ->WithMessage("Exporting failed. Dropping data. Try enabling retry_on_failure config option to "
                                "retry on retryable errors.")
                  .empty());
  auto dropped = f.logs->WithMessage(
      "Exporting failed at shutdown. Dropping data. Try enabling retry_on_failure config option to retry on "
      "retryable errors.");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Find("dropped_items")->AsInt(), 5);
  EXPECT_EQ(dropped[0].Find("dropped_requests")->AsInt(), 2);
  EXPECT_EQ(dropped[0].Find("error")->AsString().rfind("interrupted due to shutdown: ", 0), 0u)
      << dropped[0].Find("error")->AsString();
}

// Without a queue, the stop gives up a send that gets no answer for a
// second (its caller told the agent is stopping, a retryable answer), and
// with it the drain: a later send, such as a processor's final flush,
// fails at once, rather than wait on a peer that took nothing for a second
// of its own. Before that, a send the peer takes goes through.
TEST(ExporterTest, WithoutAQueueTheStopCancelsASilentSendAndThoseAfterIt) {
  Fixture f;
  std::atomic<bool> silent{true};
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [&](const Context& ctx, tlog::Logs) {
                       if (!silent.load()) return Error();
                       auto [waiting, cancel] = ctx.WithTimeout(60s);  // bounded: a fault fails the test
                       std::mutex mu;
                       std::condition_variable_any cv;
                       std::unique_lock lock(mu);
                       waiting.Wait(cv, lock, [] { return false; });
                       cancel();
                       return Error::New("no answer");
                     },
                     {.retry = configretry::BackOffConfig{.enabled = false}});
  ASSERT_TRUE(exp.ok());
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  auto* listener = dynamic_cast<component::StopListener*>(exp.value().get());
  ASSERT_NE(listener, nullptr);
  listener->StopBegins();
  silent = false;
  EXPECT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(1))) << "taken during the drain";
  silent = true;
  Error first = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(2));
  EXPECT_EQ(first.Message(), "interrupted due to shutdown: export cancelled: the agent is stopping");
  EXPECT_TRUE(IsShutdownErr(first));
  EXPECT_FALSE(Is(first, Context::Canceled())) << "a cancellation would not read as retryable";
  silent = false;
  EXPECT_EQ(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3)).Message(), first.Message());
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
}

// Two exporters without a queue, called one after the other as a pipeline's
// fan-out calls them, from the stop's beginning on. Behind a first peer
// that never answers, the second does not wait out a quiet second of its
// own (2 s, one after the other): its send is given up within
// kDrainGrace, unless its peer takes it at once. Peers that take each
// export after 600 ms make progress for both, two rounds (2.4 s) of them.
TEST(ExporterTest, WithoutAQueueExportersCalledOneAfterTheOtherShareTheStopsQuietSecond) {
  enum class Peer { kSilent, kAtOnce, kSlow };
  auto push = [](Peer peer) {
    return [peer](const Context& ctx, tlog::Logs) {
      if (peer == Peer::kAtOnce) return Error();
      auto [waiting, cancel] = ctx.WithTimeout(peer == Peer::kSlow ? 600ms : 60s);  // bounded: a fault fails the test
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      waiting.Wait(cv, lock, [] { return false; });
      cancel();
      if (peer == Peer::kSlow && !ctx.Done()) return Error();
      return Error::New("no answer");
    };
  };
  struct Case {
    std::string name;
    Peer first, second;
    int rounds;
    bool taken;  // both sends of every round succeed
  };
  const Case cases[] = {
      {"both silent", Peer::kSilent, Peer::kSilent, 1, false},
      {"a silent first, a second that answers", Peer::kSilent, Peer::kAtOnce, 1, false},
      {"both slow", Peer::kSlow, Peer::kSlow, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<ExporterPtr<tlog::Logs>> exps;
    for (Peer peer : {c.first, c.second}) {
      auto exp = NewLogs(Context::Background(), f.set, f.cfg, push(peer),
                         {.retry = configretry::BackOffConfig{.enabled = false}});
      ASSERT_TRUE(exp.ok());
      ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
      exps.push_back(exp.value());
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto& exp : exps) {
      auto* listener = dynamic_cast<component::StopListener*>(exp.get());
      ASSERT_NE(listener, nullptr);
      listener->StopBegins();
    }
    for (int round = 0; round < c.rounds; ++round) {
      Error first = exps[0]->ConsumeLogs(Context::Background(), MakeLogs(1));
      Error second = exps[1]->ConsumeLogs(Context::Background(), MakeLogs(1));
      if (c.taken) {
        EXPECT_FALSE(first) << round << ": " << first.Message();
        EXPECT_FALSE(second) << round << ": " << second.Message();
        continue;
      }
      EXPECT_TRUE(IsShutdownErr(first)) << first.Message();
      if (c.second == Peer::kAtOnce) {
        EXPECT_FALSE(second) << "a send its peer takes at once, after the first was given up: " << second.Message();
      } else {
        EXPECT_TRUE(IsShutdownErr(second)) << second.Message();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, kDrainQuiet + 4 * kDrainGrace) << "the second waited a quiet second of its own";
      }
    }
    for (auto& exp : exps) ASSERT_FALSE(exp->Shutdown(Context::Background()));
  }
}

// Without a queue, a processor's final flush during the stop is bounded by
// the drain, not by its deadline for room in a queue: a peer that takes it
// after 300 ms gets it, past a 100 ms deadline.
TEST(ExporterTest, WithoutAQueueAFinalFlushOutlivesItsDeadlineForRoom) {
  Fixture f;
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [](const Context& ctx, tlog::Logs) {
                       auto [waiting, cancel] = ctx.WithTimeout(300ms);
                       std::mutex mu;
                       std::condition_variable_any cv;
                       std::unique_lock lock(mu);
                       waiting.Wait(cv, lock, [] { return false; });
                       cancel();
                       return ctx.Done() ? Error::New("cut short") : Error();
                     },
                     {.retry = configretry::BackOffConfig{.enabled = false}});
  ASSERT_TRUE(exp.ok());
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  auto* listener = dynamic_cast<component::StopListener*>(exp.value().get());
  ASSERT_NE(listener, nullptr);
  listener->StopBegins();
  auto [flush, cancel] = consumer::WithFinalFlush(Context::Background()).WithTimeout(100ms);
  Error err = exp.value()->ConsumeLogs(flush, MakeLogs(1));
  cancel();
  EXPECT_FALSE(err) << err.Message();
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
}

// A push in three steps: each request is encoded and finished once however
// often it is retried, every attempt sends the same body, and a failed
// encoding is permanent (not retried).
TEST(ExporterTest, EncodeOnceSendsTheSameBodyOnEveryAttempt) {
  Fixture f;
  std::mutex mu;
  std::map<std::string, int> attempts;  // by body
  std::atomic<int> encoded{0}, finished{0};
  EncodeOnce<tlog::Logs> push;
  push.encode = [&](const tlog::Logs& ld, size_t) -> Result<SharedBytes> {
    const int n = encoded.fetch_add(1);
    if (ld.LogRecordCount() == 5) return Error::New("cannot encode");
    return SharedBytes(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(ld.LogRecordCount())});
  };
  push.finish = [&](SharedBytes bytes) -> Result<EncodedBody> {
    finished.fetch_add(1);
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    out.push_back('z');
    return EncodedBody{.bytes = SharedBytes(std::move(out)), .content_encoding = "gzip"};
  };
  push.send = [&](const Context&, const EncodedBody& body) {
    EXPECT_EQ(body.content_encoding, "gzip");
    EXPECT_EQ(body.bytes.Span().back(), 'z');
    std::lock_guard lock(mu);
    const int n = ++attempts[std::string(body.bytes.begin(), body.bytes.end())];
    return n < 3 ? Error::New("flaky") : Error();
  };
  auto exp = NewLogs(Context::Background(), f.set, f.cfg, push,
                     {.retry = configretry::BackOffConfig{.enabled = true,
                                                          .initial_interval = 1ms,
                                                          .max_elapsed_time = 0s,
                                                          .max_interval = 1ms,
                                                          .multiplier = 1,
                                                          .randomization_factor = 0},
                      .queue = configoptional::Optional<queuebatch::Config>::Some(Queue())});
  ASSERT_TRUE(exp.ok()) << exp.error().Message();
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(2)));
  ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(5)));  // fails to encode
  auto all_delivered = [&] {
    std::lock_guard lock(mu);
    int done = 0;
    for (const auto& [body, n] : attempts) done += n >= 3 ? 1 : 0;
    return done == 20;
  };
  // The request that fails to encode may still be queued when the others
  // are delivered; a loss the stop finds is logged in the stop's record.
  const auto encode_failure_logged = [&] { return !f.logs->WithMessage("Exporting failed. Dropping data.").empty(); };
  for (int i = 0; i < 2000 && !(all_delivered() && encode_failure_logged()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(encoded.load(), 21);
  EXPECT_EQ(finished.load(), 20);
  ASSERT_EQ(attempts.size(), 20u) << "one body per request";
  for (const auto& [body, n] : attempts) EXPECT_EQ(n, 3);
  auto dropped = f.logs->WithMessage("Exporting failed. Dropping data.");
  ASSERT_EQ(dropped.size(), 1u) << "the permanent failure, not retried";
  EXPECT_EQ(dropped[0].Find("dropped_items")->AsInt(), 5);
}

// With the queue bounded to one request's bytes, a request being sent no
// longer counts once its body is made: the next is accepted while the
// first send is still held up.
TEST(ExporterTest, EncodedRequestGivesItsUnencodedBytesBackBeforeItIsSent) {
  Fixture f;
  Gate send;
  EncodeOnce<tlog::Logs> push;
  const int64_t request_bytes = NewLogsRequest(MakeLogs(4))->BytesSize();
  push.encode = [&](const tlog::Logs& ld, size_t) -> Result<SharedBytes> {
    // As long as the protobuf encoding: its length is what the bound counts.
    return SharedBytes(std::vector<uint8_t>(static_cast<size_t>(NewLogsRequest(ld)->BytesSize()), 'r'));
  };
  push.finish = [](SharedBytes bytes) -> Result<EncodedBody> {
    return EncodedBody{.bytes = std::move(bytes), .content_encoding = ""};
  };
  push.send = [&](const Context&, const EncodedBody&) {
    send.Pass();
    return Error();
  };
  auto exp = NewLogs(
      Context::Background(), f.set, f.cfg, push,
      {.queue = configoptional::Optional<queuebatch::Config>::Some(OneTaskUnencodedBound(request_bytes))});
  ASSERT_TRUE(exp.ok()) << exp.error().Message();
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(4)));
  // Waits until the first one's body is made; the deadline only keeps a fault from
  // hanging the test (the first send never ends before `open`).
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  EXPECT_FALSE(exp.value()->ConsumeLogs(ctx, MakeLogs(4)));
  EXPECT_EQ(send.Passed(), 0);
  send.Open();
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(send.Passed(), 2);
  cancel();
}

// With the memory queue's bound on unencoded bytes, a request is measured
// by its encoding, made on the sending thread before it is queued, and the
// first attempt sends that encoding; one the bound splits is queued in
// parts as records, each part encoded by its own first attempt. With the
// queue's own batching the records are needed in the queue, and each
// request is encoded by its attempt. What is sent is the same in every
// case: every record once, in order, as the batch's protobuf encoding.
TEST(ExporterTest, EncodeOnceMeasuresByTheEncodingMadeBeforeQueueing) {
  auto logs_of = [](int n) {
    tlog::Logs logs = tlog::NewLogs();
    auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i < n; ++i) {
      auto r = records.AppendEmpty();
      r.Body().SetStr("record " + std::to_string(i));
      r.Attributes().PutStr("k", std::string(static_cast<size_t>(i % 7), 'v'));
    }
    return logs;
  };
  const int64_t ten_records = NewLogsRequest(logs_of(10))->BytesSize();
  struct Case {
    std::string name;
    int64_t bound;     // max_unencoded_bytes
    bool batching;     // the queue's own batching
    int ahead;         // encodings made on the sending thread
    size_t min_parts;  // requests sent
  };
  const Case cases[] = {
      {"fits the bound", int64_t{8} << 20, false, 1, 1},
      {"split by the bound", ten_records, false, 1, 8},
      {"queue batching", int64_t{8} << 20, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::thread::id sender = std::this_thread::get_id();
    std::mutex mu;
    int ahead = 0, in_attempts = 0;
    std::vector<std::vector<uint8_t>> sent;
    EncodeOnce<tlog::Logs> push;
    push.encode = [&](const tlog::Logs& ld, size_t) -> Result<SharedBytes> {
      {
        std::lock_guard lock(mu);
        ++(std::this_thread::get_id() == sender ? ahead : in_attempts);
      }
      auto bytes = tlog::ProtoMarshaler().MarshalLogs(ld);
      if (!bytes.ok()) return bytes.error();
      return SharedBytes(std::move(bytes).value());
    };
    push.finish = [](SharedBytes bytes) -> Result<EncodedBody> {
      return EncodedBody{.bytes = std::move(bytes), .content_encoding = ""};
    };
    push.send = [&](const Context&, const EncodedBody& body) {
      std::lock_guard lock(mu);
      sent.emplace_back(body.bytes.begin(), body.bytes.end());
      return Error();
    };
    auto exp = NewLogs(
        Context::Background(), f.set, f.cfg, push,
        {.queue = configoptional::Optional<queuebatch::Config>::Some(OneTaskUnencodedBound(c.bound, c.batching))});
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), logs_of(100)));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));

    EXPECT_EQ(ahead, c.ahead);
    ASSERT_GE(sent.size(), c.min_parts);
    // A request that fits sends the encoding made ahead, not another one.
    EXPECT_EQ(in_attempts, c.ahead == 1 && c.min_parts == 1 ? 0 : static_cast<int>(sent.size()));
    const tlog::Logs want = logs_of(100);
    if (sent.size() == 1) {
      auto whole = tlog::ProtoMarshaler().MarshalLogs(want);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(sent[0], whole.value()) << "the bytes of the batch's own encoding";
    }
    auto want_records = want.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    int next = 0;
    for (const auto& body : sent) {
      auto got = tlog::ProtoUnmarshaler().UnmarshalLogs(body);
      ASSERT_TRUE(got.ok());
      if (c.min_parts > 1) {
        EXPECT_LE(static_cast<int64_t>(body.size()), 2 * c.bound);
      }
      auto records = got.value().ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
      for (int i = 0; i < records.Len(); ++i, ++next) {
        ASSERT_LT(next, want_records.Len());
        EXPECT_EQ(records.At(i).Body().Str(), want_records.At(next).Body().Str());
        EXPECT_EQ(records.At(i).Attributes().Get("k").first.Str(),
                  want_records.At(next).Attributes().Get("k").first.Str());
      }
    }
    EXPECT_EQ(next, want_records.Len()) << "every record once";
  }
}

// While a request's encoding is not yet finished into its body, its bytes
// keep the bound full: the next request is held back, and without
// block_on_overflow refused once nothing came back for bytes_stall.
TEST(ExporterTest, EncodedAheadRequestHoldsTheBoundUntilItsBodyIsMade) {
  Fixture f;
  Gate finish;
  EncodeOnce<tlog::Logs> push;
  push.encode = [](const tlog::Logs& ld, size_t) -> Result<SharedBytes> {
    auto bytes = tlog::ProtoMarshaler().MarshalLogs(ld);
    if (!bytes.ok()) return bytes.error();
    return SharedBytes(std::move(bytes).value());
  };
  push.finish = [&](SharedBytes bytes) -> Result<EncodedBody> {
    finish.Pass();
    return EncodedBody{.bytes = std::move(bytes), .content_encoding = ""};
  };
  push.send = [](const Context&, const EncodedBody&) { return Error(); };
  auto exp = NewLogs(Context::Background(), f.set, f.cfg, push,
                     {.queue = configoptional::Optional<queuebatch::Config>::Some(
                          OneTaskUnencodedBound(NewLogsRequest(MakeLogs(4))->BytesSize()))});
  ASSERT_TRUE(exp.ok()) << exp.error().Message();
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(4)));
  Error refused = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(4));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("sending queue is full"), std::string::npos) << refused.Message();
  EXPECT_EQ(finish.Passed(), 0);
  finish.Open();
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(finish.Passed(), 1);
}

TEST(ExporterTest, RetryWithoutQueueAndWithoutGiveUpTimeStillEnds) {
  Fixture f;
  class Instant final : public Clock {
   public:
    TimePoint Now() const override { return now; }
    WaitEnd Wait(const Context&, std::stop_token, Duration d) const override {
      now += d;
      return WaitEnd::Elapsed;
    }
    mutable TimePoint now = Context::Clock::now();
  } clock;
  std::atomic<int> attempts{0};
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [&](const Context&, tlog::Logs) {
                       ++attempts;
                       return Error::New("down");
                     },
                     {.retry = configretry::BackOffConfig{.enabled = true,
                                                          .initial_interval = 100s,
                                                          .max_elapsed_time = 0s,
                                                          .max_interval = 100s,
                                                          .multiplier = 1,
                                                          .randomization_factor = 0},
                      .retry_options = {.clock = &clock}});
  ASSERT_TRUE(exp.ok());
  Error err = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(1));
  EXPECT_EQ(err.Message(), "no more retries left: down");
  EXPECT_EQ(attempts.load(), 4);  // at 0, 100, 200 and 300 s
}

TEST(ExporterTest, ConversionFailureIsPermanentAndLogged) {
  Fixture f;
  auto exp = NewLogsRequest(
      Context::Background(), f.set,
      [](const Context&, tlog::Logs) -> Result<RequestPtr> { return Error::New("bad batch"); },
      [](const Context&, const RequestPtr&) { return Error(); });
  ASSERT_TRUE(exp.ok());
  Error err = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(5));
  EXPECT_TRUE(consumererror::IsPermanent(err));
  auto logged = f.logs->WithMessage("Failed to convert logs. Dropping data.");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("dropped_log_records")->AsInt(), 5);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "bad batch");
}

TEST(ExporterTest, FailedStartLeavesTheQueueUnstarted) {
  Fixture f;
  std::atomic<int> pushed{0};
  auto exp = NewLogs(
      Context::Background(), f.set, f.cfg,
      [&](const Context&, tlog::Logs) {
        ++pushed;
        return Error();
      },
      {.start = {[](const Context&, const std::shared_ptr<component::Host>&) { return Error::New("no endpoint"); }},
       .queue = configoptional::Optional<queuebatch::Config>::Some(Queue())});
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(exp.value()->Start(Context::Background(), nullptr).Message(), "no endpoint");
  EXPECT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(pushed.load(), 0);
}

TEST(ExporterTest, RequestTheBatcherCannotSplitIsCountedAsFailed) {
  Fixture f;
  auto meters = std::make_shared<telemetry::RecordingMeterProvider>();
  f.set.telemetry.meter_provider = meters;
  queuebatch::Config q = Queue(true);
  q.wait_for_result = true;
  q.batch.Get()->sizer = SizerType::Bytes();
  q.batch.Get()->min_size = 1;
  q.batch.Get()->max_size = 5;  // smaller than any record
  std::atomic<int> pushed{0};
  auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                     [&](const Context&, tlog::Logs) {
                       ++pushed;
                       return Error();
                     },
                     {.queue = configoptional::Optional<queuebatch::Config>::Some(q)});
  ASSERT_TRUE(exp.ok());
  ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
  Error err = exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3));
  ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
  EXPECT_EQ(err.Message(), "single log record exceeds the max size limit, dropping items: 3");
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(meters->Sum("tessark_exporter_send_failed_log_records", {{"exporter", std::string("otlp_http")},
                                                                     {"error.type", std::string("_OTHER")},
                                                                     {"error.permanent", false}}),
            3);
  auto dropped = f.logs->WithMessage("Exporting failed. Dropping data.");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Find("dropped_items")->AsInt(), 3);
}

// A request whose bytes pass the memory queue's max_unencoded_bytes is
// queued as several requests that hold every record once, in order, each
// near the bound (a record larger than the bound travels alone, whole);
// a batch shared with other consumers is left as it was.
TEST(ExporterTest, OversizedRequestIsQueuedInPartsWithEveryRecord) {
  auto logs_of = [](int n, bool huge) {
    tlog::Logs logs = tlog::NewLogs();
    auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i < n; ++i) {
      records.AppendEmpty().Body().SetStr(huge && i == n / 2 ? std::string(4000, 'h') : "record " + std::to_string(i));
    }
    return logs;
  };
  const int64_t bound = NewLogsRequest(logs_of(10, false))->BytesSize();
  struct Case {
    std::string name;
    bool huge;       // one record larger than the bound
    bool read_only;  // the batch is shared
  };
  const Case cases[] = {
      {"plain", false, false}, {"a record larger than the bound", true, false}, {"shared batch", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const queuebatch::Config q = OneTaskUnencodedBound(bound);
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<int64_t> part_bytes;
    auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                       [&](const Context&, tlog::Logs ld) {
                         std::lock_guard lock(mu);
                         part_bytes.push_back(NewLogsRequest(ld)->BytesSize());
                         auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
                         for (int i = 0; i < records.Len(); ++i) {
                           bodies.emplace_back(records.At(i).Body().Str());
                         }
                         return Error();
                       },
                       {.queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp.ok());
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    tlog::Logs input = logs_of(100, c.huge);
    if (c.read_only) input.MarkReadOnly();
    ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), input));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    const tlog::Logs want = logs_of(100, c.huge);
    auto want_records = want.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    ASSERT_EQ(bodies.size(), static_cast<size_t>(want_records.Len()));
    for (int i = 0; i < want_records.Len(); ++i) {
      EXPECT_EQ(bodies[static_cast<size_t>(i)], want_records.At(i).Body().Str()) << i;
    }
    EXPECT_GE(part_bytes.size(), 8u);
    for (int64_t b : part_bytes) {
      if (!c.huge) {
        EXPECT_LE(b, 2 * bound);
      }
    }
    if (c.read_only) {
      EXPECT_EQ(input.LogRecordCount(), 100);
    }
  }
}

// Logs of n records whose bodies are prefix0, prefix1, ...
tlog::Logs NamedLogs(const std::string& prefix, int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr(prefix + std::to_string(i));
  return logs;
}

// Two callers waiting for the result of the batch their records were
// merged into (and, with max_size, cut from), which the peer refuses: each
// is told of the refusal and holds its own records, all of them, to send
// again. Before, the first caller's batch had become the merged one (the
// records of both, or the last cut piece) and the second's was empty.
TEST(ExporterTest, ARefusedBatchedExportLeavesEachWaitingCallerItsRecords) {
  for (int64_t max_size : {0, 4}) {
    SCOPED_TRACE(max_size);
    Fixture f;
    queuebatch::Config q = Queue(/*batch=*/true);
    q.wait_for_result = true;
    queuebatch::BatchConfig* b = q.batch.Get();
    b->min_size = 6;
    b->max_size = max_size;
    // Sent once both are in; what a cut leaves is sent at the timeout.
    b->flush_timeout = max_size == 0 ? 1h : 300ms;
    std::atomic<int> pushes{0};
    auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                       [&](const Context&, tlog::Logs) {
                         pushes.fetch_add(1);
                         return Error::New("refused");
                       },
                       {.retry = configretry::BackOffConfig{.enabled = false},
                        .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp.ok());
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    const tlog::Logs a = NamedLogs("a", 3);
    const tlog::Logs c = NamedLogs("c", 3);
    Error a_err;
    Error c_err;
    std::thread ta([&] { a_err = exp.value()->ConsumeLogs(Context::Background(), a); });
    std::thread tc([&] { c_err = exp.value()->ConsumeLogs(Context::Background(), c); });
    ta.join();
    tc.join();
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    EXPECT_GE(pushes.load(), 1);
    EXPECT_TRUE(a_err.Message().starts_with("refused")) << a_err.Message();
    EXPECT_TRUE(c_err.Message().starts_with("refused")) << c_err.Message();
    EXPECT_EQ(Bodies(a), Bodies(NamedLogs("a", 3)));
    EXPECT_EQ(Bodies(c), Bodies(NamedLogs("c", 3)));
  }
}

// A request larger than the unencoded bound is offered in parts, and the
// peer refuses some of them: the caller is told of the refusal and holds
// exactly the records of the refused parts, in order, so that sending its
// batch again delivers every record once. Before, it held the last part's
// records only, whatever was refused.
TEST(ExporterTest, ARefusedPartLeavesTheCallerExactlyTheRecordsNotTaken) {
  const int64_t bound = NewLogsRequest(NamedLogs("record ", 10))->BytesSize();
  struct Case {
    std::string name;
    std::vector<int> refused;  // the pushes refused, counted from 0
  };
  const Case cases[] = {{"a middle part", {2}}, {"the first and the last", {0, -1}}, {"every part", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    queuebatch::Config q = OneTaskUnencodedBound(bound);
    q.wait_for_result = true;
    std::mutex mu;
    std::vector<std::vector<std::string>> parts;  // as pushed
    auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                       [&](const Context&, tlog::Logs ld) {
                         std::lock_guard lock(mu);
                         parts.push_back(Bodies(ld));
                         return Error::New("refused");
                       },
                       {.retry = configretry::BackOffConfig{.enabled = false},
                        .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp.ok());
    // A first exporter, refusing all, shows the parts as they are cut; a
    // second refuses those the case names.
    tlog::Logs probe = NamedLogs("record ", 100);
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    EXPECT_TRUE(exp.value()->ConsumeLogs(Context::Background(), probe));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    const int n = static_cast<int>(parts.size());
    ASSERT_GE(n, 4);
    std::vector<bool> refuse(static_cast<size_t>(n), c.refused.empty());
    for (int r : c.refused) refuse[static_cast<size_t>(r < 0 ? n + r : r)] = true;

    Fixture g;
    std::atomic<int> calls{0};
    std::vector<std::string> delivered;
    auto exp2 = NewLogs(Context::Background(), g.set, g.cfg,
                        [&](const Context&, tlog::Logs ld) {
                          const int i = calls.fetch_add(1);
                          if (refuse[static_cast<size_t>(i)]) return Error::New("refused");
                          std::lock_guard lock(mu);
                          for (auto& body : Bodies(ld)) delivered.push_back(std::move(body));
                          return Error();
                        },
                        {.retry = configretry::BackOffConfig{.enabled = false},
                         .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp2.ok());
    ASSERT_FALSE(exp2.value()->Start(Context::Background(), nullptr));
    tlog::Logs input = NamedLogs("record ", 100);
    EXPECT_EQ(exp2.value()->ConsumeLogs(Context::Background(), input).Message(), "refused");
    ASSERT_EQ(calls.load(), n);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) {
      if (refuse[static_cast<size_t>(i)])
        want.insert(want.end(), parts[static_cast<size_t>(i)].begin(), parts[static_cast<size_t>(i)].end());
    }
    EXPECT_EQ(Bodies(input), want);
    // Sent again, the caller's batch completes the records, each once.
    std::fill(refuse.begin(), refuse.end(), false);
    refuse.resize(static_cast<size_t>(2 * n), false);
    EXPECT_FALSE(exp2.value()->ConsumeLogs(Context::Background(), input));
    ASSERT_FALSE(exp2.value()->Shutdown(Context::Background()));
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> all = Bodies(NamedLogs("record ", 100));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(delivered, all);
  }
}

TEST(ExporterEncodingTest, StoresEnvelopesAndReadsPlainOtlpToo) {
  auto enc = LogsEncoding({"tenant"});
  Context ctx = client::NewContext(
      Context::Background(),
      client::Info{.addr = std::nullopt, .auth = nullptr, .metadata = client::NewMetadata({{"tenant", {"blue"}}})});
  auto bytes = enc->Marshal(ctx, *NewLogsRequest(MakeLogs(3)));
  ASSERT_TRUE(bytes.ok());
  ASSERT_GE(bytes->size(), 5u);
  EXPECT_EQ((*bytes)[0], 0x0D);  // an envelope, not a plain export request
  auto back = enc->Unmarshal(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->second->ItemsCount(), 3);
  EXPECT_EQ(client::FromContext(back->first).metadata.Get("tenant"), std::vector<std::string>{"blue"});

  // Plain OTLP (values stored before envelopes) and an empty value.
  auto plain = enc->Unmarshal(tlog::ProtoMarshaler().MarshalLogs(MakeLogs(2)).value());
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->second->ItemsCount(), 2);
  EXPECT_EQ(plain->first.Value<client::Info>(), nullptr);
  auto empty = enc->Unmarshal({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->second->ItemsCount(), 0);

  // A damaged envelope is an error; it is not read as plain OTLP.
  std::vector<uint8_t> damaged = bytes.value();
  damaged.resize(damaged.size() - 1);
  auto bad = enc->Unmarshal(damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal logs request: ")) << bad.error().Message();

  EXPECT_EQ(enc->Marshal(Context::Background(), *NewTracesRequest(ttrace::NewTraces())).error(), ErrInvalidInputType());
}

using filestorage::testing::StorageHost;

// Every byte under dir, files concatenated.
std::string ReadAll(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out += filestorage::testing::ReadFile(e.path().string());
  }
  return out;
}

// A request queued on file storage: of its client metadata only the keys
// batching is partitioned by reach the disk, and no credential header does,
// even one named as a partition key.
TEST(ExporterEncodingTest, QueuedRequestsOnFileStorageKeepNoCredentials) {
  struct Case {
    std::string name;
    bool batch;
    std::vector<std::string> metadata_keys;
  };
  const Case cases[] = {
      {"partitioned by a tenant", true, {"X-Tenant"}},
      {"partitioned by a tenant and the credentials", true, {"x-tenant", "authorization", "Cookie"}},
      {"no batching", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filestorage::testing::TempDir dir;
    Fixture f;
    queuebatch::Config q = Queue(c.batch);
    q.storage = component::MustNewID("file_storage");
    if (c.batch) {
      q.batch.Get()->partition.metadata_keys = c.metadata_keys;
      q.batch.Get()->flush_timeout = 1ms;
    }
    // The export waits for the test, so the request stays stored meanwhile.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::optional<client::Info> pushed;
    auto exp = NewLogs(Context::Background(), f.set, f.cfg,
                       [&](const Context& ctx, tlog::Logs) {
                         std::unique_lock lock(mu);
                         pushed = client::FromContext(ctx);
                         cv.notify_all();
                         cv.wait(lock, [&] { return release; });
                         return Error();
                       },
                       {.queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE(exp.value()->Start(Context::Background(), std::make_shared<StorageHost>(dir.Path())));

    tlog::Logs logs = tlog::NewLogs();
    logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetStr(
        "stored-body-marker");
    const Context ctx = client::NewContext(
        Context::Background(), client::Info{.addr = std::nullopt,
                                            .auth = nullptr,
                                            .metadata = client::NewMetadata({{"Authorization", {"Bearer secret-token"}},
                                                                             {"Cookie", {"sid=secret-cookie"}},
                                                                             {"X-Tenant", {"acme-tenant"}},
                                                                             {"x-other", {"unlisted-value"}}})});
    ASSERT_FALSE(exp.value()->ConsumeLogs(ctx, std::move(logs)));

    const std::string stored = ReadAll(dir.Path());
    EXPECT_NE(stored.find("stored-body-marker"), std::string::npos);  // the scan sees the stored request
    EXPECT_EQ(stored.find("acme-tenant") != std::string::npos, c.batch);
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    EXPECT_EQ(stored.find("Bearer"), std::string::npos);
    EXPECT_EQ(stored.find("unlisted-value"), std::string::npos);

    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return pushed.has_value(); }));
      release = true;
      cv.notify_all();
    }
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    if (c.batch) {
      EXPECT_EQ(pushed->metadata.Get("x-tenant"), std::vector<std::string>{"acme-tenant"});
    }
    EXPECT_TRUE(pushed->metadata.Get("authorization").empty());
  }
}

// Shutdown interrupts a retry of a request queued on file storage, with
// two more queued behind it (one consumer): the retry is sent once more,
// refused again, and all three stay stored, one
// record names them instead of "Dropping data." ("3 requests kept in the
// persistent queue for the next start", their 9 items), and the next start
// sends them.
TEST(ExporterEncodingTest, PersistentQueueKeepsWhatShutdownInterrupted) {
  filestorage::testing::TempDir dir;
  queuebatch::Config q = Queue();
  q.num_consumers = 1;
  q.storage = component::MustNewID("file_storage");
  const configretry::BackOffConfig slow_retry{.enabled = true,
                                              .initial_interval = 1h,
                                              .max_elapsed_time = 0s,
                                              .max_interval = 1h,
                                              .multiplier = 1,
                                              .randomization_factor = 0};
  Fixture first;
  std::atomic<int> attempts{0};
  auto failing = NewLogs(Context::Background(), first.set, first.cfg,
                         [&](const Context&, tlog::Logs) {
                           ++attempts;
                           return Error::New("connection refused");
                         },
                         {.retry = slow_retry, .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
  ASSERT_TRUE(failing.ok()) << failing.error().Message();
  ASSERT_FALSE(failing.value()->Start(Context::Background(), std::make_shared<StorageHost>(dir.Path())));
  for (int n : {3, 2, 4}) ASSERT_FALSE(failing.value()->ConsumeLogs(Context::Background(), MakeLogs(n)));
  for (int i = 0; i < 6000 && attempts.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(attempts.load(), 1);  // now waiting for its retry
  ASSERT_FALSE(failing.value()->Shutdown(Context::Background()));
  EXPECT_EQ(attempts.load(), 2) << "the retry's last attempt, and the queue handed out nothing more once shut down";
  EXPECT_TRUE(first.logs->WithMessage("Exporting failed. Dropping data.").empty());
  EXPECT_TRUE(first.logs->WithMessage("Exporting failed at shutdown. Dropping data.").empty());
  auto kept = first.logs->WithMessage("3 requests kept in the persistent queue for the next start");
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_NE(kept[0].Find("kept_items"), nullptr);
  EXPECT_EQ(kept[0].Find("kept_items")->AsInt(), 9);
  ASSERT_NE(kept[0].Find("kept_requests"), nullptr);
  EXPECT_EQ(kept[0].Find("kept_requests")->AsInt(), 3);
  EXPECT_EQ(kept[0].entry.level, Level::Info);

  Fixture second;
  std::atomic<int64_t> delivered{0};
  auto working = NewLogs(Context::Background(), second.set, second.cfg,
                         [&](const Context&, tlog::Logs ld) {
                           delivered += ld.LogRecordCount();
                           return Error();
                         },
                         {.retry = slow_retry, .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
  ASSERT_TRUE(working.ok()) << working.error().Message();
  ASSERT_FALSE(working.value()->Start(Context::Background(), std::make_shared<StorageHost>(dir.Path())));
  for (int i = 0; i < 6000 && delivered.load() < 9; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(working.value()->Shutdown(Context::Background()));
  EXPECT_EQ(delivered.load(), 9);
  for (const auto& l : second.logs->All()) {
    EXPECT_EQ(l.entry.message.find("kept in the persistent queue"), std::string::npos) << l.entry.message;
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
