// The tick source of the limiter's check task. The real one ticks every
// period from its creation; ticks do not pile up: after a wait that missed
// several, one tick is delivered at once and the rest are dropped. Tests
// substitute one they drive by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quarnel::memorylimiter {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until a tick is due (true) or stop is requested (false).
  virtual bool Wait(std::stop_token stop) = 0;
  // No tick is delivered after this.
  virtual void Stop() = 0;
};

// Ticks every period, the first one period after this call.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

// A ticker driven by Tick(); at most one tick waits, like the real one.
class ManualTicker final : public Ticker {
 public:
  bool Wait(std::stop_token stop) override;
  void Stop() override;
  void Tick();
  // Blocks until a waiter has taken every tick given so far.
  void AwaitTaken();
  bool Stopped();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool stopped_ = false;
  int waiting_ = 0;
};

}  // namespace quarnel::memorylimiter
