#include "exporter/exporterhelper/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "consumer/consumererror/consumererror.h"
#include "exporter/exporterhelper/batchrequest.h"

namespace quarnel::exporterhelper {
namespace {

using namespace std::chrono_literals;

// A clock whose waits pass at once: each wait moves the time on by its
// length and is remembered. A wait whose stop was requested or whose
// context ended before it began ends at once.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WaitEnd Wait(const Context& ctx, std::stop_token stop, Duration d) const override {
    std::lock_guard lock(mu_);
    if (stop.stop_requested()) return WaitEnd::Stopped;
    if (ctx.Done()) return WaitEnd::ContextDone;
    waits_.push_back(d);
    now_ += d;
    return WaitEnd::Elapsed;
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_ = Context::Clock::now();
  mutable std::vector<Duration> waits_;
};

tlog::Logs LogsToSend(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r" + std::to_string(i));
  return logs;
}

configretry::BackOffConfig Exact(Duration initial, double multiplier, Duration max_interval, Duration max_elapsed) {
  return {.enabled = true,
          .initial_interval = initial,
          .max_elapsed_time = max_elapsed,
          .max_interval = max_interval,
          .multiplier = multiplier,
          .randomization_factor = 0};
}

// The push stage under test: answers attempt i with results[i] (success
// once the list is used up) and remembers the item count of each attempt.
struct Script {
  std::vector<Error> results{};
  std::vector<int64_t> attempts{};
  std::mutex mu{};
  SenderPtr Sender() {
    return NewPushSender([this](const Context&, const RequestPtr& req) {
      std::lock_guard lock(mu);
      attempts.push_back(req->ItemsCount());
      return attempts.size() <= results.size() ? results[attempts.size() - 1] : Error();
    });
  }
};

struct Logged {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  Logger logger{core};
};

TEST(RetrySenderTest, EndingsOfASend) {
  const Error boom = Error::New("boom");
  const Error permanent = consumererror::NewPermanent(Error::New("bad data"));
  struct Case {
    std::string name;
    configretry::BackOffConfig cfg;
    std::vector<Error> results;
    std::string want_err;  // empty: success
    std::vector<Duration> want_waits;
  };
  const std::vector<Case> cases = {
      {"success at once", Exact(5s, 1.5, 30s, 300s), {}, "", {}},
      {"permanent error is not retried",
       Exact(5s, 1.5, 30s, 300s),
       {permanent},
       "not retryable error: Permanent error: bad data",
       {}},
      {"retried until success", Exact(5s, 1.5, 30s, 300s), {boom, boom}, "", {5s, 7500ms}},
      {"exact waits grow to the max interval",
       Exact(1s, 2, 5s, 0s),
       {boom, boom, boom, boom, boom},
       "",
       {1s, 2s, 4s, 5s, 5s}},
      // 145 s, 145 s: the third wait would end at 435 s, past the 300 s give-up time.
      {"gives up before a wait that passes the give-up time",
       Exact(145s, 1, 145s, 300s),
       {boom, boom, boom, boom},
       "no more retries left: boom",
       {145s, 145s}},
      {"throttle delay longer than the draw is waited",
       Exact(5s, 1.5, 30s, 300s),
       {NewThrottleRetry(boom, 60s)},
       "",
       {60s}},
      {"throttle delay shorter than the draw leaves the draw",
       Exact(5s, 1.5, 30s, 300s),
       {NewThrottleRetry(boom, 1s)},
       "",
       {5s}},
      {"negative throttle delay counts as none", Exact(5s, 1.5, 30s, 300s), {NewThrottleRetry(boom, -10s)}, "", {5s}},
      {"a throttle delay beyond every bound gives up instead of overflowing",
       Exact(5s, 1.5, 30s, 300s),
       {NewThrottleRetry(boom, Duration::max())},
       "no more retries left: Throttle (2562047h47m16.854775807s), error: boom",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Script script{.results = c.results};
    Logged log;
    RetrySender retry(c.cfg, log.logger, script.Sender(), {.clock = &clock});
    Error err = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(2)));
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(clock.Waits(), c.want_waits);
    // One attempt per wait, plus the last.
    EXPECT_EQ(script.attempts.size(), c.want_waits.size() + 1);
    EXPECT_EQ(log.core->WithMessage("Exporting failed. Will retry the request after interval.").size(),
              c.want_waits.size());
    // Every ending wraps the last attempt's error.
    if (!c.want_err.empty()) {
      EXPECT_TRUE(Is(err, c.results[script.attempts.size() - 1]));
    }
  }
}

TEST(RetrySenderTest, WithoutGiveUpTimeRetriesUntilSuccess) {
  FakeClock clock;
  Script script{.results = std::vector<Error>(60, Error::New("down"))};
  RetrySender retry(Exact(1s, 2, 30s, 0s), Logger::Nop(), script.Sender(), {.clock = &clock});
  EXPECT_FALSE(retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))));
  EXPECT_EQ(script.attempts.size(), 61u);
}

TEST(RetrySenderTest, ThrottleWaitIsLoggedAsDurationText) {
  FakeClock clock;
  Script script{.results = {NewThrottleRetry(Error::New("slow down"), 60s)}};
  Logged log;
  RetrySender retry(Exact(5s, 1.5, 30s, 300s), log.logger, script.Sender(), {.clock = &clock});
  EXPECT_FALSE(retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))));
  auto logged = log.core->WithMessage("Exporting failed. Will retry the request after interval.");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Info);
  ASSERT_NE(logged[0].Find("interval"), nullptr);
  EXPECT_EQ(logged[0].Find("interval")->AsString(), "1m0s");
  EXPECT_EQ(logged[0].Find("error")->AsString(), "Throttle (1m0s), error: slow down");
}

TEST(RetrySenderTest, DeadlineBeforeTheNextRetryEndsAtOnce) {
  FakeClock clock;
  Script script{.results = {Error::New("boom")}};
  RetrySender retry(Exact(5s, 1.5, 30s, 300s), Logger::Nop(), script.Sender(), {.clock = &clock});
  auto [ctx, cancel] = Context::Background().WithTimeout(2s);
  Error err = retry.Send(ctx, NewLogsRequest(LogsToSend(1)));
  cancel();
  EXPECT_EQ(err.Message(), "request will be cancelled before next retry: boom");
  EXPECT_TRUE(clock.Waits().empty());
}

TEST(RetrySenderTest, CancellationWhileWaitingWrapsTheLastAttemptsError) {
  FakeClock clock;
  auto [ctx, cancel] = Context::Background().WithCancel();
  const Error boom = Error::New("boom");
  SenderPtr push = NewPushSender([&, cancel = cancel](const Context&, const RequestPtr&) {
    cancel();
    return boom;
  });
  RetrySender retry(Exact(5s, 1.5, 30s, 300s), Logger::Nop(), push, {.clock = &clock});
  Error err = retry.Send(ctx, NewLogsRequest(LogsToSend(1)));
  EXPECT_EQ(err.Message(), "request is cancelled or timed out: boom");
  EXPECT_TRUE(Is(err, boom));
  EXPECT_FALSE(Is(err, Context::Canceled()));
}

TEST(RetrySenderTest, PartialFailureResendsOnlyTheFailedPart) {
  FakeClock clock;
  Script script{.results = {consumererror::NewLogs(Error::New("3 refused"), LogsToSend(3))}};
  RetrySender retry(Exact(1s, 1.5, 30s, 300s), Logger::Nop(), script.Sender(), {.clock = &clock});
  EXPECT_FALSE(retry.Send(Context::Background(), NewLogsRequest(LogsToSend(10))));
  EXPECT_EQ(script.attempts, (std::vector<int64_t>{10, 3}));
}

TEST(RetrySenderTest, ShutdownWakesEveryWaitingSend) {
  // Real waits of an hour: only the stop signal can end them.
  std::atomic<int> attempts{0};
  SenderPtr push = NewPushSender([&](const Context&, const RequestPtr&) {
    attempts.fetch_add(1);
    return Error::New("down");
  });
  RetrySender retry(Exact(1h, 1.5, 2h, 0s), Logger::Nop(), push);
  std::vector<Error> errs(10);
  std::vector<std::thread> callers;
  for (auto& e : errs) {
    callers.emplace_back([&] { e = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))); });
  }
  while (attempts.load() < 10) std::this_thread::yield();
  EXPECT_FALSE(retry.Shutdown(Context::Background()));
  for (auto& t : callers) t.join();
  for (const Error& e : errs) {
    EXPECT_EQ(e.Message(), "interrupted due to shutdown: down");
    EXPECT_TRUE(IsShutdownErr(e));
  }
  // After shutdown an attempt is still made, and its failure is not waited on.
  Error late = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1)));
  EXPECT_TRUE(IsShutdownErr(late));
  EXPECT_EQ(attempts.load(), 11);
}

// A retry being sent when shutdown comes (a peer that does not answer)
// ends with the shutdown error at once; a first attempt is left to end.
TEST(RetrySenderTest, ShutdownEndsARetryBeingSent) {
  std::atomic<int> attempts{0};
  std::atomic<bool> first_cancelled{false};
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  SenderPtr push = NewPushSender([&](const Context& ctx, const RequestPtr& req) -> Error {
    const bool retried = req->ItemsCount() == 1;
    if (attempts.fetch_add(1) == 0 || !retried) {
      // A first attempt: fails once it is let go, and reports whether
      // shutdown cancelled it meanwhile.
      if (!retried) {
        first_released.wait();
        first_cancelled = ctx.Done();
      }
      return Error::New("down");
    }
    // The retry: no answer until the attempt is given up.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)ctx.Wait(cv, lock, [] { return false; });
    return Error::New("no answer");
  });
  RetrySender retry(Exact(1ms, 1.0, 1ms, 0s), Logger::Nop(), push);
  Error retried;
  std::thread retrying([&] { retried = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))); });
  while (attempts.load() < 2) std::this_thread::yield();
  Error first;
  std::thread first_attempt([&] { first = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(2))); });
  while (attempts.load() < 3) std::this_thread::yield();
  EXPECT_FALSE(retry.Shutdown(Context::Background()));
  retrying.join();
  EXPECT_TRUE(IsShutdownErr(retried));
  EXPECT_EQ(retried.Message(), "interrupted due to shutdown: no answer");
  release_first.set_value();
  first_attempt.join();
  EXPECT_FALSE(first_cancelled.load());
  EXPECT_EQ(first.Message(), "interrupted due to shutdown: down");
}

// Where the caller bounds every attempt itself (the exporter's drain), a
// retry being sent when shutdown comes runs its course: a backend that
// takes it has taken it, and a retryable failure ends with the shutdown
// error without a wait.
TEST(RetrySenderTest, ARetryBeingSentRunsItsCourseWhereTheCallerBoundsIt) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the retry is taken" : "the retry fails");
    std::atomic<int> attempts{0};
    std::atomic<bool> cancelled{false};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    SenderPtr push = NewPushSender([&](const Context& ctx, const RequestPtr&) -> Error {
      if (attempts.fetch_add(1) == 0) return Error::New("down");
      answered.wait();
      cancelled = ctx.Done();
      return taken ? Error() : Error::New("still down");
    });
    RetrySender retry(Exact(1ms, 1.0, 1ms, 0s), Logger::Nop(), push, {.cancel_retry_at_shutdown = false});
    Error result;
    std::thread sending([&] { result = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))); });
    while (attempts.load() < 2) std::this_thread::yield();
    EXPECT_FALSE(retry.Shutdown(Context::Background()));
    answer.set_value();
    sending.join();
    EXPECT_FALSE(cancelled.load());
    EXPECT_EQ(attempts.load(), 2);
    if (taken) {
      EXPECT_FALSE(result) << result.Message();
    } else {
      EXPECT_TRUE(IsShutdownErr(result));
      EXPECT_EQ(result.Message(), "interrupted due to shutdown: still down");
    }
  }
}

// Where the caller bounds every attempt (the exporter's drain), a retry
// waiting out its back-off when shutdown comes is sent once more at once,
// unless the exporter says not to (a reload hands it on): a backend that
// answers again takes it.
TEST(RetrySenderTest, AWaitingRetryIsSentOnceMoreAtShutdownWhereAsked) {
  struct Case {
    const char* name;
    bool attempt;      // what attempt_at_shutdown answers
    Error last;        // the last attempt's answer
    int attempts;      // made in all
    std::string want;  // the Send's error, empty for success
    bool shutdown_err;
  };
  for (const Case& c : {
           Case{"taken", true, Error(), 2, "", false},
           Case{"still down", true, Error::New("still down"), 2, "interrupted due to shutdown: still down", true},
           Case{"refused for good", true, consumererror::NewPermanent(Error::New("bad")), 2,
                "not retryable error: Permanent error: bad", false},
           Case{"handed on instead", false, Error(), 1, "interrupted due to shutdown: down", true},
       }) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempts{0};
    SenderPtr push = NewPushSender([&](const Context&, const RequestPtr&) -> Error {
      return attempts.fetch_add(1) == 0 ? Error::New("down") : c.last;
    });
    // A back-off of an hour: only the stop ends it.
    RetrySender retry(Exact(1h, 1.0, 1h, 0s), Logger::Nop(), push,
                      {.cancel_retry_at_shutdown = false, .attempt_at_shutdown = [&] { return c.attempt; }});
    Error result;
    std::thread sending([&] { result = retry.Send(Context::Background(), NewLogsRequest(LogsToSend(1))); });
    while (attempts.load() < 1) std::this_thread::yield();
    EXPECT_FALSE(retry.Shutdown(Context::Background()));
    sending.join();
    EXPECT_EQ(attempts.load(), c.attempts);
    EXPECT_EQ(result.Message(), c.want);
    EXPECT_EQ(IsShutdownErr(result), c.shutdown_err);
  }
}

TEST(BackOffTest, DrawsLieAroundTheIntervalAndGrow) {
  configretry::BackOffConfig cfg{.enabled = true,
                                 .initial_interval = 5s,
                                 .max_elapsed_time = 300s,
                                 .max_interval = 30s,
                                 .multiplier = 1.5,
                                 .randomization_factor = 0.5};
  struct Case {
    double u;
    std::vector<Duration> want;
  };
  const std::vector<Case> cases = {
      // c(1-r) + u(c(1+r) - c(1-r) + 1), truncated to nanoseconds.
      {0.0, {2500ms, 3750ms, 5625ms, 8437500000ns, 12656250000ns, 15s, 15s}},
      {0.5, {5s, 7500ms, 11250ms, 16875000000ns, 25312500000ns, 30s, 30s}},
  };
  for (const Case& c : cases) {
    BackOff b(cfg, [u = c.u] { return u; });
    std::vector<Duration> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(b.Next());
    EXPECT_EQ(got, c.want) << "u=" << c.u;
  }
  // A draw at the top of the range stays within (1 + r) times the interval.
  BackOff top(cfg, [] { return 0.9999999; });
  for (int i = 0; i < 10; ++i) EXPECT_LE(top.Next(), 45s + 1ns);
}

TEST(RetryAfterDelayTest, NegativeAndOverflowingValuesAreAbsent) {
  EXPECT_EQ(RetryAfterDelay(0), Duration::zero());
  EXPECT_EQ(RetryAfterDelay(120), Duration(120s));
  EXPECT_EQ(RetryAfterDelay(-1), std::nullopt);
  EXPECT_EQ(RetryAfterDelay(9223372037), std::nullopt);  // seconds beyond the largest duration
  EXPECT_EQ(RetryAfterDelay(9223372036), Duration(9223372036s));
}

TEST(TimeoutSenderTest, EachAttemptGetsTheEarlierDeadline) {
  std::optional<Context::Clock::time_point> seen;
  SenderPtr push = NewPushSender([&](const Context& ctx, const RequestPtr&) {
    seen = ctx.Deadline();
    return Error();
  });
  SenderPtr timeout = NewTimeoutSender({.timeout = 1h}, push);
  const auto before = Context::Clock::now();
  EXPECT_FALSE(timeout->Send(Context::Background(), NewLogsRequest(LogsToSend(1))));
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, before + 1h);

  auto [ctx, cancel] = Context::Background().WithTimeout(1s);
  EXPECT_FALSE(timeout->Send(ctx, NewLogsRequest(LogsToSend(1))));
  EXPECT_EQ(seen, ctx.Deadline());
  cancel();
}

TEST(TimeoutConfigTest, Validation) {
  EXPECT_EQ(NewDefaultTimeoutConfig().timeout, Duration(5s));
  EXPECT_FALSE(TimeoutConfig{.timeout = 0s}.Validate());
  EXPECT_EQ(TimeoutConfig{.timeout = -1ns}.Validate().Message(), "timeout value must be greater than or equal to 0");
}

TEST(SenderErrorsTest, TextsAndUnwrapping) {
  const Error inner = Error::New("connection refused");
  Error shut = NewShutdownErr(inner);
  EXPECT_EQ(shut.Message(), "interrupted due to shutdown: connection refused");
  EXPECT_TRUE(Is(shut, inner));
  EXPECT_TRUE(IsShutdownErr(Errorf("export: {}", shut)));
  EXPECT_FALSE(IsShutdownErr(inner));
  EXPECT_EQ(NewThrottleRetry(inner, 1500ms).Message(), "Throttle (1.5s), error: connection refused");
  EXPECT_EQ(NewThrottleRetry(inner, 0s).Message(), "Throttle (0s), error: connection refused");
  EXPECT_TRUE(Is(NewThrottleRetry(inner, 1s), inner));
}

}  // namespace
}  // namespace quarnel::exporterhelper
