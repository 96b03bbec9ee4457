#include "lumbra/consumerretry/consumerretry.h"

#include <mutex>
#include <random>
#include <stop_token>

#include "consumer/consumererror/consumererror.h"
#include "internal/base/loss_log.h"
#include "internal/memorylimiter/memorylimiter.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::consumerretry {

namespace {

constexpr double kRandomizationFactor = 0.5;
constexpr double kMultiplier = 1.5;

double UniformRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Marks the error of a wait that the context or the stop ended (WaitEnded).
Error WaitEndedMark() {
  static const Error err = Error::Sentinel("the wait for the next consumer ended");
  return err;
}

// The back-off of a refused batch while retry_on_failure is disabled.
Config BackPressure() {
  return Config{.enabled = false,
                .initial_interval = std::chrono::milliseconds(5),
                .max_interval = std::chrono::milliseconds(500),
                .max_elapsed_time = cfgmap::Duration::zero()};
}

// The waits before a caller that reads again reads a refused batch again,
// while retry_on_failure is disabled: a reading does not come faster than
// the memory limiter checks again.
Config ReadAgainPacing() {
  return Config{.enabled = false,
                .initial_interval = std::chrono::milliseconds(200),
                .max_interval = std::chrono::seconds(5),
                .max_elapsed_time = cfgmap::Duration::zero()};
}

// The mark of ReadsAgain.
struct ReadsAgainMark {};

class LogsConsumer final : public consumer::Consumer<tlog::Logs> {
 public:
  LogsConsumer(const Config& cfg, Logger logger, consumer::ConsumerPtr<tlog::Logs> next, const Options& opts)
      : cfg_(cfg),
        logger_(std::move(logger)),
        losses_(LossLog::New(logger_)),
        next_(std::move(next)),
        random_(opts.random),
        stop_(opts.stop) {}

  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }

  Error Consume(const Context& ctx, tlog::Logs batch) override {
    // Disabled, a refusal that is not permanent (a full sending queue, the
    // memory limiter) is waited out without a budget: the reading slows
    // down, and nothing read is dropped for it. A caller that reads again
    // is let go of when the memory limiter refused (LetGo).
    const bool reads_again = ctx.Value<ReadsAgainMark>() != nullptr;
    Backoff backoff(cfg_.enabled ? cfg_ : BackPressure(), random_);
    tlog::Logs current = batch;
    bool warned = false;
    bool part_taken = false;
    for (;;) {
      Error err = next_->ConsumeLogs(ctx, current);
      if (!err) {
        if (reads_again) EndRefusals();
        return {};
      }
      if (consumererror::IsPermanent(err)) {
        if (reads_again) EndRefusals();
        losses_->Record(Level::Error, "ConsumeLogs() failed. The error is not retryable. Dropping data.", "dropped",
                        current.LogRecordCount(), {ErrorField(err)});
        return err;
      }
      if (const auto* partial = As<consumererror::Logs>(err)) {
        current = partial->Data();
        part_taken = true;
      }
      // Refused for memory: held, the batch would be part of the heap the
      // limiter waits to see go down.
      if (reads_again && !part_taken && Is(err, memorylimiter::ErrMemoryRefused())) return LetGo(err, current);
      std::optional<std::chrono::nanoseconds> delay = backoff.Next();
      if (!delay) return DropExpired(err, current);
      if (cfg_.enabled) {
        DebugRetry(err, *delay, current);
      } else if (!warned) {
        warned = true;
        logger_.Warn("ConsumeLogs() refused. Reading waits until the next consumer takes the data.",
                     {ErrorField(err), {"logs_count", current.LogRecordCount()}});
      }
      // A pause ends early when the caller's context ends or the receiver
      // stops, whichever comes first.
      auto [pause, end_pause] = ctx.WithCancel();
      const bool slept = [&, &pause = pause, &end_pause = end_pause] {
        std::stop_callback on_stop(stop_.StopToken(), end_pause);
        return pause.Sleep(*delay) && !stop_.Done() && !ctx.Done();
      }();
      end_pause();
      if (!slept) {
        return Error::Wrapping(fmt::format("context is cancelled or timed out {}", err.Message()),
                               {err, WaitEndedMark()});
      }
    }
  }

 private:
  // A refusal of a batch its caller reads again: the caller lets go of it
  // and reads it again after the wait of the refusals' back-off, or, once
  // their budget is spent, it is dropped.
  Error LetGo(const Error& err, const tlog::Logs& current) {
    std::optional<std::chrono::nanoseconds> delay;
    bool warn = false;
    {
      std::lock_guard lock(mu_);
      if (!refusals_) {
        refusals_.emplace(cfg_.enabled ? cfg_ : ReadAgainPacing(), random_);
        // Once for a row of refusals, at most once a minute.
        const auto now = std::chrono::steady_clock::now();
        warn = !warned_at_ || now - *warned_at_ >= std::chrono::minutes(1);
        if (warn) warned_at_ = now;
      }
      delay = refusals_->Next();
      if (!delay) refusals_.reset();  // the next refused batch has a budget of its own
    }
    if (!delay) return DropExpired(err, current);
    if (cfg_.enabled) {
      DebugRetry(err, *delay, current);
    } else if (warn) {
      logger_.Warn("ConsumeLogs() refused. The records are read again once the next consumer takes data.",
                   {ErrorField(err), {"logs_count", current.LogRecordCount()}});
    }
    return lumbraerrors::NotTakenFor(*delay, err);
  }

  // The batch whose retries used their budget: dropped, counted.
  Error DropExpired(const Error& err, const tlog::Logs& current) {
    losses_->Record(Level::Error, "Max elapsed time expired. Dropping data.", "dropped", current.LogRecordCount(),
                    {ErrorField(err)});
    return err;
  }

  void DebugRetry(const Error& err, std::chrono::nanoseconds delay, const tlog::Logs& current) {
    logger_.Debug(
        "ConsumeLogs() failed. Will retry the request after interval.",
        {ErrorField(err), {"interval", cfgmap::FormatDuration(delay)}, {"logs_count", current.LogRecordCount()}});
  }

  void EndRefusals() {
    std::lock_guard lock(mu_);
    refusals_.reset();
  }

  Config cfg_;
  Logger logger_;
  // The drop records, bounded in rate; the last are written when it goes.
  std::shared_ptr<LossLog> losses_;
  consumer::ConsumerPtr<tlog::Logs> next_;
  std::function<double()> random_;
  Context stop_;
  std::mutex mu_;
  // The back-off of the refusals in a row of batches whose callers read
  // them again, from the first refusal until a batch is taken or dropped.
  std::optional<Backoff> refusals_;
  std::optional<std::chrono::steady_clock::time_point> warned_at_;  // the last warning of a row of refusals
};

}  // namespace

Config NewDefaultConfig() { return Config{}; }

bool WaitEnded(const Error& err) { return Is(err, WaitEndedMark()); }

Context ReadsAgain(const Context& ctx) { return ctx.WithValue(ReadsAgainMark{}); }

Backoff::Backoff(const Config& cfg, std::function<double()> random, Clock now)
    : cfg_(cfg),
      random_(random ? std::move(random) : std::function<double()>(UniformRandom)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(now_()),
      base_(static_cast<double>(cfg.initial_interval.count())) {}

std::optional<std::chrono::nanoseconds> Backoff::Next() {
  auto elapsed = now_() - start_;
  double delta = kRandomizationFactor * base_;
  double low = base_ - delta;
  double high = base_ + delta;
  // Every value of [low, high] with equal chance.
  auto delay = std::chrono::nanoseconds(static_cast<int64_t>(low + random_() * (high - low + 1)));
  double max = static_cast<double>(cfg_.max_interval.count());
  base_ = base_ >= max / kMultiplier ? max : base_ * kMultiplier;
  if (cfg_.max_elapsed_time.count() != 0 && elapsed + delay > cfg_.max_elapsed_time) return std::nullopt;
  return delay;
}

consumer::ConsumerPtr<tlog::Logs> NewLogs(const Config& cfg, const Logger& logger,
                                          consumer::ConsumerPtr<tlog::Logs> next, const Options& opts) {
  return std::make_shared<LogsConsumer>(cfg, logger, std::move(next), opts);
}

}  // namespace quarnel::consumerretry
