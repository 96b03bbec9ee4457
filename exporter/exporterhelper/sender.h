// The stages of an exporter's sender chain and the errors they speak.
//
//   queue stage -> export statistics -> retry -> time-out -> push
//
// Every stage is a Sender: Send passes one request down and returns the
// final error of what lies below. The push stage calls the exporter's push
// function; the time-out stage gives each attempt its own deadline; the
// retry stage repeats retryable failures with exponential back-off.
//
// Texts:
//   shutdown error           "interrupted due to shutdown: " + inner text
//   throttle error           "Throttle (<delay>), error: " + inner text
//   retry endings            "not retryable error: %w", "no more retries left: %w",
//                            "request will be cancelled before next retry: %w",
//                            "request is cancelled or timed out: %w"
//   retry wait (info log)    "Exporting failed. Will retry the request after interval."
//   time-out validation      "timeout value must be greater than or equal to 0"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "config/configretry/backoff.h"
#include "exporter/exporterhelper/request.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::exporterhelper {

using Duration = std::chrono::nanoseconds;

// One stage of the chain.
class Sender : public component::Component {
 public:
  virtual Error Send(const Context& ctx, const RequestPtr& req) = 0;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};
using SenderPtr = std::shared_ptr<Sender>;

// Time as the retry stage and the batchers see it. Tests replace it so that
// back-off and flush waits pass without real waiting.
class Clock {
 public:
  using TimePoint = Context::Clock::time_point;
  enum class WaitEnd { Elapsed, Stopped, ContextDone };

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits d, or less when stop is requested or ctx ends (cancelled, or its
  // deadline passed); says which came first.
  virtual WaitEnd Wait(const Context& ctx, std::stop_token stop, Duration d) const = 0;
};
// The steady clock with real waits; lives forever.
const Clock& SystemClock();

// The error of a retry that shutdown interrupted.
class ShutdownErr final : public ErrorBase {
 public:
  explicit ShutdownErr(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "interrupted due to shutdown: " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};
Error NewShutdownErr(Error err);
bool IsShutdownErr(const Error& err);

// A failure after which the destination asked for a pause of delay.
class ThrottleRetry final : public ErrorBase {
 public:
  ThrottleRetry(Error err, Duration delay) : err_(std::move(err)), delay_(delay) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  Duration Delay() const { return delay_; }

 private:
  Error err_;
  Duration delay_;
};
// A negative delay is treated as no delay: the back-off alone decides.
Error NewThrottleRetry(Error err, Duration delay);

// The delay a server's retry-after value asks for, in whole seconds; absent
// (nullopt) for a negative value or one too large to be a duration.
std::optional<Duration> RetryAfterDelay(int64_t seconds);

struct TimeoutConfig {
  Duration timeout{};  // of each attempt; 0: only the caller's deadline counts

  Error Validate() const;
  static cfgmap::FieldList<TimeoutConfig> Fields();
};
TimeoutConfig NewDefaultTimeoutConfig();  // 5 s

using RequestConsumeFunc = std::function<Error(const Context&, const RequestPtr&)>;

// The push stage: calls fn.
SenderPtr NewPushSender(RequestConsumeFunc fn);
// The time-out stage: each Send runs with a deadline of now + timeout, or
// the caller's earlier one.
SenderPtr NewTimeoutSender(TimeoutConfig cfg, SenderPtr next);

// Injected parts of the retry stage.
struct RetryOptions {
  const Clock* clock = nullptr;      // SystemClock() when null
  std::function<double()> random{};  // uniform in [0, 1); a per-thread generator when unset
  // Whether a retry being sent when shutdown comes is cancelled. Off where
  // something else bounds every attempt at a stop (the exporter's drain,
  // which lets an attempt the backend is answering end and cancels one
  // that gets no answer): a retry that the backend takes is then taken,
  // not cut and sent again after the next start.
  bool cancel_retry_at_shutdown = true;
  // Whether a retry waiting out its back-off when shutdown comes is sent
  // once more at once rather than ended with the shutdown error, asked at
  // that moment. Set where something bounds every attempt at a stop (the
  // drain): a backend that answers again takes it; false while a reload
  // hands the request to the exporter that replaces this one.
  std::function<bool()> attempt_at_shutdown{};
};

using configretry::BackOff;

class RetrySender final : public Sender {
 public:
  RetrySender(configretry::BackOffConfig cfg, Logger logger, SenderPtr next, RetryOptions opts = {});
  Error Send(const Context& ctx, const RequestPtr& req) override;
  // Raises the stop signal: every waiting Send (unless
  // RetryOptions::attempt_at_shutdown says to send it once more), and every
  // retry being sent (unless RetryOptions::cancel_retry_at_shutdown is
  // off), ends with the shutdown error.
  Error Shutdown(const Context& ctx) override;

 private:
  configretry::BackOffConfig cfg_;
  Logger logger_;
  SenderPtr next_;
  RetryOptions opts_;
  std::stop_source stop_;
};

}  // namespace quarnel::exporterhelper
