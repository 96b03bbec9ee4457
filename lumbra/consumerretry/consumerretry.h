// Blocking retry of the next logs consumer of a log receiver: the calling
// task waits and sends the batch again with exponential back-off (factor
// 1.5, randomised by ±50 %, base capped at max_interval) until it is
// accepted, the failure is permanent, the time budget is spent or the
// caller's context ends. After a partial failure only the part that failed
// is sent again. Enabled, the back-off and the budget (max_elapsed_time, 0:
// none) are the configured ones. Disabled, a refusal that is not permanent
// (a full sending queue, the memory limiter) is still waited out, from 5 ms
// up to 500 ms between tries and without a budget, so that a slow pipeline
// slows the reading down instead of losing what was read; it is logged
// once per batch ("ConsumeLogs() refused. ..."), and the waiting ends when
// the caller's context or Options::stop (the receiver stops) is done.
//
// A caller that reads a batch again from its kept position (a call marked
// by ReadsAgain: the file and journald inputs) is not held for memory: the
// memory limiter's refusal (memorylimiter::ErrMemoryRefused) of a batch no
// part of which was taken ends the call at once with
// lumbraerrors::NotTakenFor and the wait the caller lets pass before it
// reads the batch again. The batch it let go of is then no longer part of
// the heap the limiter waits to see go down. Other refusals (a full
// sending queue, which frees within milliseconds) hold it as above. The
// waits of refusals for memory grow from one refusal to the next until a
// batch is taken (one back-off for all the receiver's callers): enabled,
// the configured back-off, and once the refusals have lasted
// max_elapsed_time the refused batch is dropped, its records counted ("Max
// elapsed time expired. Dropping data."); disabled, from 200 ms up to 5 s,
// without a budget, with one warning for a row of refusals at most once a
// minute. A partial failure is retried as above, holding only the part that
// failed: what was taken is not read twice.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "cfgmap/codec.h"
#include "consumer/consumer.h"
#include "internal/base/log.h"
#include "tdata/tlog/logs.h"

namespace quarnel::consumerretry {

struct Config {
  bool enabled = false;                                         // key `enabled`
  cfgmap::Duration initial_interval = std::chrono::seconds(1);  // key `initial_interval`
  cfgmap::Duration max_interval = std::chrono::seconds(30);     // key `max_interval`
  cfgmap::Duration max_elapsed_time = std::chrono::minutes(5);  // key `max_elapsed_time`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("enabled", &Config::enabled)
                .Doc("Retry a refused batch with this back-off, and drop it once refused for max_elapsed_time. "
                     "Off, a batch refused for now (a full sending queue, memory_limiter) is waited out without "
                     "a bound, and reading stops meanwhile; file_log and journald let go of a batch "
                     "memory_limiter refused and read it again later. On or off, a batch refused for good is "
                     "dropped, counted in the log (\"Dropping data.\" with dropped_items)."),
            cfgmap::Field("initial_interval", &Config::initial_interval).Doc("Wait after the first refusal."),
            cfgmap::Field("max_interval", &Config::max_interval).Doc("Longest wait between two tries."),
            cfgmap::Field("max_elapsed_time", &Config::max_elapsed_time)
                .Doc("Drop a batch after retrying for this long; 0 retries forever.")};
  }
};

// The defaults every log receiver starts from.
Config NewDefaultConfig();

// The back-off of one batch. `random` gives values in [0, 1).
class Backoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Backoff(const Config& cfg, std::function<double()> random = nullptr, Clock now = nullptr);
  // The next wait, or nullopt when the budget does not allow it.
  std::optional<std::chrono::nanoseconds> Next();

 private:
  Config cfg_;
  std::function<double()> random_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  double base_;  // nanoseconds
};

struct Options {
  std::function<double()> random = nullptr;  // the back-off's random source; uniform by default
  // Ends the waiting too once done (the receiver stops), whatever the
  // caller's context says.
  Context stop = Context::Background();
};

// Whether err is a refusal that was not permanent and whose wait the
// caller's context or Options::stop ended ("context is cancelled or timed
// out ..."): the batch was not dropped for good, and a caller that can read
// it again keeps it.
bool WaitEnded(const Error& err);

// Marks the context of a call whose caller reads the batch again from its
// kept position when it is not taken.
Context ReadsAgain(const Context& ctx);

// Always wraps, also when retry is disabled.
consumer::ConsumerPtr<tlog::Logs> NewLogs(const Config& cfg, const Logger& logger,
                                          consumer::ConsumerPtr<tlog::Logs> next, const Options& opts = {});

}  // namespace quarnel::consumerretry
