/*
 * Both tickers block their waiter on a condition variable, under the mutex that guards their
 * state. The real one sleeps towards a stored deadline, the manual one until a flag is set. A stop
 * request or Stop() wakes either.
 */
#include "internal/memorylimiter/ticker.h"

namespace quarnel::memorylimiter {

namespace {

class RealTicker final : public Ticker {
 public:
  // A period of zero or less becomes 1ns, as the catch-up loop in Wait would otherwise never end.
  explicit RealTicker(std::chrono::nanoseconds period)
      : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
        next_(std::chrono::steady_clock::now() + period_) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    while (true) {
      if (stop.stop_requested() || stopped_) return false;
      auto now = std::chrono::steady_clock::now();
      // Whole periods are added, so the phase holds: with period 10, next_ 10 and now 35, next_
      // becomes 40.
      if (now >= next_) {
        // Deliver one tick; the ones missed beyond it are dropped.
        while (next_ <= now) next_ += period_;
        return true;
      }
      cv_.wait_until(lock, stop, next_, [&] { return stopped_; });
    }
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) { return std::make_unique<RealTicker>(period); }

bool ManualTicker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  bool ticked = cv_.wait(lock, stop, [&] { return pending_ || stopped_; });
  --waiting_;
  // Stop wins over a pending tick.
  if (!ticked || stopped_) return false;
  pending_ = false;
  cv_.notify_all();
  return true;
}

void ManualTicker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void ManualTicker::Tick() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

void ManualTicker::AwaitTaken() {
  std::unique_lock lock(mu_);
  // Requiring a waiter means the taker has come back to Wait, its work for the tick done.
  cv_.wait(lock, [&] { return (!pending_ && waiting_ > 0) || stopped_; });
}

bool ManualTicker::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace quarnel::memorylimiter
