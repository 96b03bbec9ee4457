/*
 * Builds the retry, time-out and push stages, each handing a request to the next and passing the
 * resulting error back up. The retry stage keeps back-off, give-up time and the current request
 * local to each Send, so concurrent calls share little beyond the stop signal that Shutdown
 * raises. That signal is never reset: a later Send still makes its first attempt, but a back-off
 * wait then ends at once.
 */
#include "exporter/exporterhelper/sender.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "cfgmap/duration.h"
#include "consumer/consumererror/consumererror.h"

namespace quarnel::exporterhelper {

using namespace std::chrono_literals;

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return Context::Clock::now(); }

  WaitEnd Wait(const Context& ctx, std::stop_token stop, Duration d) const override {
    // The condition variable takes a single stop token, so shutdown and cancellation are merged
    // into one source; the checks after the wait tell them apart, and shutdown wins when both
    // hold.
    std::stop_source any;
    std::stop_callback on_stop(stop, [&] { any.request_stop(); });
    std::stop_callback on_cancel(ctx.StopToken(), [&] { any.request_stop(); });
    TimePoint until = SaturatingAdd(Now(), d);
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the
    // merged stop or the time ends it.
    cv.wait_until(lock, any.get_token(), until, [] { return false; });
    if (stop.stop_requested()) return WaitEnd::Stopped;
    if (ctx.Done()) return WaitEnd::ContextDone;
    return WaitEnd::Elapsed;
  }

  static TimePoint SaturatingAdd(TimePoint t, Duration d) {
    if (d > TimePoint::max() - t) return TimePoint::max();
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
  }
};

Clock::TimePoint AddSaturating(Clock::TimePoint t, Duration d) {
  // Compares against the room left before adding, since the sum itself could overflow. A throttle
  // delay of Duration::max() thus becomes the latest time point, which lies past an ordinary
  // give-up time.
  if (d > Clock::TimePoint::max() - t) return Clock::TimePoint::max();
  return t + d;
}

class PushSender final : public Sender {
 public:
  explicit PushSender(RequestConsumeFunc fn) : fn_(std::move(fn)) {}
  Error Send(const Context& ctx, const RequestPtr& req) override { return fn_(ctx, req); }

 private:
  RequestConsumeFunc fn_;
};

class TimeoutSender final : public Sender {
 public:
  TimeoutSender(TimeoutConfig cfg, SenderPtr next) : cfg_(cfg), next_(std::move(next)) {}
  Error Send(const Context& ctx, const RequestPtr& req) override {
    auto [sub, cancel] = ctx.WithTimeout(cfg_.timeout);
    Error err = next_->Send(sub, req);
    // The derived context ends with the attempt, so a push function must not rely on it after
    // returning.
    cancel();
    return err;
  }

 private:
  TimeoutConfig cfg_;
  SenderPtr next_;
};

}  // namespace

const Clock& SystemClock() {
  static const SteadyClock kClock;
  return kClock;
}

Error NewShutdownErr(Error err) { return Error::Make<ShutdownErr>(std::move(err)); }
bool IsShutdownErr(const Error& err) { return As<ShutdownErr>(err) != nullptr; }

std::string ThrottleRetry::Message() const {
  return "Throttle (" + cfgmap::FormatDuration(delay_) + "), error: " + err_.Message();
}

Error NewThrottleRetry(Error err, Duration delay) {
  return Error::Make<ThrottleRetry>(std::move(err), delay < Duration::zero() ? Duration::zero() : delay);
}

std::optional<Duration> RetryAfterDelay(int64_t seconds) {
  // The bound is tested before the conversion, which multiplies by 10^9: 9223372036 seconds still
  // fit in 64-bit nanoseconds, 9223372037 do not.
  if (seconds < 0 || seconds > std::numeric_limits<int64_t>::max() / 1'000'000'000) return std::nullopt;
  return std::chrono::seconds(seconds);
}

Error TimeoutConfig::Validate() const {
  if (timeout < Duration::zero()) return Error::New("timeout value must be greater than or equal to 0");
  return {};
}

cfgmap::FieldList<TimeoutConfig> TimeoutConfig::Fields() {
  return {cfgmap::Field("timeout", &TimeoutConfig::timeout).Doc("Time one send may take; 0 is no limit.")};
}

TimeoutConfig NewDefaultTimeoutConfig() { return {.timeout = 5s}; }

SenderPtr NewPushSender(RequestConsumeFunc fn) { return std::make_shared<PushSender>(std::move(fn)); }

SenderPtr NewTimeoutSender(TimeoutConfig cfg, SenderPtr next) {
  return std::make_shared<TimeoutSender>(cfg, std::move(next));
}

RetrySender::RetrySender(configretry::BackOffConfig cfg, Logger logger, SenderPtr next, RetryOptions opts)
    : cfg_(cfg), logger_(std::move(logger)), next_(std::move(next)), opts_(std::move(opts)) {
  // The clock is held as a plain pointer, so one passed in must outlive this sender.
  if (opts_.clock == nullptr) opts_.clock = &SystemClock();
}

Error RetrySender::Shutdown(const Context&) {
  // Returns without waiting for running Sends to finish; callbacks registered on the token run on
  // this thread.
  stop_.request_stop();
  return {};
}

Error RetrySender::Send(const Context& ctx, const RequestPtr& request) {
  const Clock& clock = *opts_.clock;
  BackOff backoff(cfg_, opts_.random);
  std::optional<Clock::TimePoint> give_up;
  // Counted from before the first attempt, so time spent sending uses up the allowance too.
  // Without a positive limit, give_up stays empty and retries have no time bound.
  if (cfg_.max_elapsed_time > Duration::zero()) give_up = AddSaturating(clock.Now(), cfg_.max_elapsed_time);
  RequestPtr req = request;
  for (bool retry = false;; retry = true) {
    // A retry (the request failed before) is given up when shutdown comes,
    // also while it is being sent: a peer that does not answer would hold
    // the shutdown for the whole attempt. A first attempt runs its course,
    // and so does a retry where the caller bounds the attempt itself.
    Error err;
    if (retry && opts_.cancel_retry_at_shutdown) {
      auto cancellable = ctx.WithCancel();
      const Context& attempt = cancellable.first;
      auto& cancel = cancellable.second;
      // If the stop was already requested, the callback runs right here and the attempt starts
      // cancelled. Declared after cancellable, it is destroyed first, so it cannot call a dead
      // cancel.
      std::stop_callback on_stop(stop_.get_token(), [&cancel] { cancel(); });
      err = next_->Send(attempt, req);
      cancel();
      // Comes before the permanent check, so after a stop any failure of this attempt is a
      // shutdown error; a success still counts.
      if (err && stop_.stop_requested()) return NewShutdownErr(err);
    } else {
      err = next_->Send(ctx, req);
    }
    if (!err) return {};
    if (consumererror::IsPermanent(err)) return Errorf("not retryable error: {}", err);
    // The request may shrink to the part that failed: 10 records of which 3 were refused are
    // retried as 3.
    req = req->OnError(err);
    Duration delay = backoff.Next();
    if (const auto* throttle = As<ThrottleRetry>(err); throttle != nullptr && throttle->Delay() > delay) {
      delay = throttle->Delay();
    }
    const Clock::TimePoint next_time = AddSaturating(clock.Now(), delay);
    // A wait ending exactly at the limit is allowed: with a 10s limit and 4s gone, a 6s delay is
    // waited and a 7s one gives up.
    if (give_up && *give_up < next_time) return Errorf("no more retries left: {}", err);
    if (auto dl = ctx.Deadline(); dl && *dl < next_time) {
      return Errorf("request will be cancelled before next retry: {}", err);
    }
    // Cancelled already (the stop gave the export up): no retry to wait for.
    if (ctx.Done()) return Errorf("request is cancelled or timed out: {}", err);
    logger_.Info("Exporting failed. Will retry the request after interval.",
                 {ErrorField(err), {"interval", cfgmap::FormatDuration(delay)}});
    switch (clock.Wait(ctx, stop_.get_token(), delay)) {
      case Clock::WaitEnd::Elapsed: break;
      case Clock::WaitEnd::Stopped: {
        // Without the option, or when it answers false, the last known failure is returned wrapped
        // as a shutdown error.
        if (!opts_.attempt_at_shutdown || !opts_.attempt_at_shutdown() || ctx.Done()) return NewShutdownErr(err);
        // The last attempt, bounded as every attempt at the stop is.
        Error last = next_->Send(ctx, req);
        if (!last) return {};
        if (consumererror::IsPermanent(last)) return Errorf("not retryable error: {}", last);
        return NewShutdownErr(last);
      }
      case Clock::WaitEnd::ContextDone: return Errorf("request is cancelled or timed out: {}", err);
    }
  }
}

}  // namespace quarnel::exporterhelper
