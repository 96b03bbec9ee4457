// At most one log line a period from a place that can fail many times a
// second (a request path under a fault), with the count of what was left out.
//
//   if (int64_t left_out; failures_.Allow(left_out)) {
//     logger_.Error("A request failed", {{"error", CurrentExceptionText()}, {"left_out", left_out}});
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace quarnel {

class LineLimit {
 public:
  explicit LineLimit(std::chrono::nanoseconds period = std::chrono::seconds(1)) : period_ns_(period.count()) {}

  // Whether a line may be written now: the first call does, then one a
  // period; when it may, `left_out` is how many calls were refused since the
  // last line. Safe from any thread; never throws.
  bool Allow(int64_t& left_out) noexcept {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t next = next_ns_.load(std::memory_order_relaxed);
    if (now < next || !next_ns_.compare_exchange_strong(next, now + period_ns_, std::memory_order_relaxed)) {
      left_out_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    left_out = left_out_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  int64_t period_ns_;
  std::atomic<int64_t> next_ns_{0};
  std::atomic<int64_t> left_out_{0};
};

// Inside a handler: the text of the exception being handled, "unknown
// exception" when it is not a std::exception.
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quarnel
