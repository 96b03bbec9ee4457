// LossLog: the records of data dropped or refused, at a bounded rate with
// exact counts.
//
// Every loss is logged (past any sampling: Logger::Unsampled), yet one
// record per request grows with the refusal rate: a backend refusing 100
// requests a second would write megabytes a minute. A LossLog keeps one
// component's loss records: the first of a burst (per level and message) is
// written in full, those that follow within the window (1 s) are summed,
// and the window ends in one record with the sums,
//
//   Exporting failed. Dropping data. (and 99 more like it in the last 1 s: 9900 items)
//
// with the count fields "<kind>_items" and "<kind>_requests" and the error of
// the last one summed. Summing "<kind>_items" over the records gives the
// items lost exactly. A burst goes on window after window, one summary each;
// a window with nothing to sum ends it, and the next loss is written in full
// again. Summaries are written when their window ends (by one thread of the
// process, "loss-log", that runs while sums wait; without it by the next
// record), and at the latest when the LossLog goes (or Flush), so that no
// count is left out at shutdown. (A SamplingCore thins out repeated
// records too, but what it leaves out is gone, counts and all.)
//
//   std::shared_ptr<LossLog> losses = LossLog::New(set.telemetry.logger);
//   losses->Record(Level::Error, "Exporting failed. Dropping data.", "dropped", n, {ErrorField(err)});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace quarnel {

class LossLog : public std::enable_shared_from_this<LossLog> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::nanoseconds window = std::chrono::seconds(1);
    // The time (tests); the steady clock when empty.
    std::function<Clock::time_point()> now{};
    // Whether the process's flushing thread writes the summaries when their
    // window ends; without it they wait for the next record or Flush.
    bool background = true;
  };

  static std::shared_ptr<LossLog> New(Logger logger, Options opts);
  static std::shared_ptr<LossLog> New(Logger logger) { return New(std::move(logger), Options{}); }
  // Writes what is still summed.
  ~LossLog();
  LossLog(const LossLog&) = delete;
  LossLog& operator=(const LossLog&) = delete;

  // One loss of `items` (one request): `kind` names the count fields
  // ("dropped": "dropped_items", "dropped_requests"); `fields` are the
  // record's own (the error), the count of items follows them.
  void Record(Level level, std::string_view message, std::string_view kind, int64_t items, Fields fields = {},
              SourceLocation loc = SourceLocation::current());
  // Writes every summary waiting, whether its window ended or not.
  void Flush();
  // Writes the summaries whose window ended; whether sums still wait.
  bool FlushDue();

 private:
  struct PassKey {};

 public:
  LossLog(PassKey, Logger logger, Options opts);

 private:
  struct Slot {
    Level level = Level::Info;
    std::string message;
    std::string kind;
    SourceLocation loc;  // of the burst's first record
    Clock::time_point window_start{};
    Clock::time_point window_end{};
    int64_t requests = 0;  // summed in the window
    int64_t items = 0;
    Fields fields;  // the last summed record's own
  };
  struct Pending {
    Level level;
    std::string message;
    Fields fields;
    SourceLocation loc;
  };
  Clock::time_point Now() const;
  // Caller holds mu_: the summary of s, its sums cleared.
  Pending Summary(Slot& s, Clock::time_point now);
  void Write(const Pending& p) const;

  Logger logger_;
  Options opts_;
  std::mutex mu_;
  std::vector<Slot> slots_;
};

}  // namespace quarnel
