#include "internal/base/loss_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/base/thread.h"

namespace quarnel {

namespace {

// The process's one flushing thread and the logs whose sums wait for it.
// It runs while some log has sums waiting and ends when none has; a log
// with new sums starts it again. Never destroyed: the thread may outlive
// the statics of the program's end.
class LossLogFlusher {
 public:
  static LossLogFlusher& Get() {
    static auto* f = new LossLogFlusher();  // NOLINT(cppcoreguidelines-owning-memory)
    return *f;
  }

  void Add(const std::weak_ptr<LossLog>& log) {
    std::lock_guard lock(mu_);
    waiting_.push_back(log);
    if (running_) return;
    // A thread that could not be made is tried again a second later at the
    // earliest; meanwhile the next record or Flush writes the sums.
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_at_) return;
    Result<std::jthread> t = StartThread("loss-log", [this] { Loop(); });
    if (!t.ok()) {
      retry_at_ = now + std::chrono::seconds(1);
      return;
    }
    running_ = true;
    t.value().detach();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!waiting_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(kTick);
      lock.lock();
      std::vector<std::weak_ptr<LossLog>> logs;
      logs.swap(waiting_);
      lock.unlock();
      std::vector<std::weak_ptr<LossLog>> still;
      for (const std::weak_ptr<LossLog>& w : logs) {
        if (std::shared_ptr<LossLog> log = w.lock(); log && log->FlushDue()) still.push_back(w);
      }
      lock.lock();
      // Logs added meanwhile are already in waiting_; one listed twice is
      // flushed twice, which writes nothing the second time.
      waiting_.insert(waiting_.end(), still.begin(), still.end());
    }
    running_ = false;
  }

  static constexpr std::chrono::milliseconds kTick{100};
  std::mutex mu_;
  std::vector<std::weak_ptr<LossLog>> waiting_;
  bool running_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
};

// "1 s", "0.4 s": tenths of a second, whole seconds without them.
std::string LossSpanText(std::chrono::nanoseconds span) {
  const int64_t tenths = (span.count() + 50'000'000) / 100'000'000;
  if (tenths % 10 == 0) return fmt::format("{} s", tenths / 10);
  return fmt::format("{}.{} s", tenths / 10, tenths % 10);
}

}  // namespace

std::shared_ptr<LossLog> LossLog::New(Logger logger, Options opts) {
  return std::make_shared<LossLog>(PassKey{}, std::move(logger).Unsampled(), std::move(opts));
}

LossLog::LossLog(PassKey, Logger logger, Options opts) : logger_(std::move(logger)), opts_(std::move(opts)) {}

LossLog::~LossLog() { Flush(); }

LossLog::Clock::time_point LossLog::Now() const { return opts_.now ? opts_.now() : Clock::now(); }

void LossLog::Record(Level level, std::string_view message, std::string_view kind, int64_t items, Fields fields,
                     SourceLocation loc) {
  const Clock::time_point now = Now();
  std::vector<Pending> out;
  bool first_sum = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.level == level && s.message == message; });
    if (it == slots_.end()) {
      slots_.push_back(
          Slot{.level = level, .message = std::string(message), .kind = std::string(kind), .loc = loc, .fields = {}});
      it = slots_.end() - 1;
    }
    Slot& s = *it;
    if (s.requests > 0 && now >= s.window_end) {
      // The window ended before its sums were written: written now, and
      // this record opens the next window of the burst.
      out.push_back(Summary(s, now));
    }
    if (now >= s.window_end) {
      // Nothing summed lately: the first of a burst, written in full.
      s.window_start = now;
      s.window_end = now + opts_.window;
      fields.push_back({s.kind + "_items", items});
      out.push_back(Pending{level, s.message, std::move(fields), loc});
    } else {
      first_sum = s.requests == 0;
      ++s.requests;
      s.items += items;
      s.fields = std::move(fields);
    }
  }
  for (const Pending& p : out) Write(p);
  if (first_sum && opts_.background) LossLogFlusher::Get().Add(weak_from_this());
}

LossLog::Pending LossLog::Summary(Slot& s, Clock::time_point now) {
  const Clock::time_point end = std::min(now, s.window_end);
  Fields fields = std::move(s.fields);
  fields.push_back({s.kind + "_items", s.items});
  fields.push_back({s.kind + "_requests", s.requests});
  Pending p{s.level,
            fmt::format("{} (and {} more like it in the last {}: {} items)", s.message, s.requests,
                        LossSpanText(end - s.window_start), s.items),
            std::move(fields), s.loc};
  s.requests = 0;
  s.items = 0;
  s.fields = {};
  if (now >= s.window_end) {
    // The burst may go on: the next window starts at once.
    s.window_start = now;
    s.window_end = now + opts_.window;
  }
  return p;
}

bool LossLog::FlushDue() {
  const Clock::time_point now = Now();
  std::vector<Pending> out;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (s.requests == 0) continue;
      if (now >= s.window_end) {
        out.push_back(Summary(s, now));
      } else {
        waiting = true;
      }
    }
  }
  for (const Pending& p : out) Write(p);
  return waiting;
}

void LossLog::Flush() {
  const Clock::time_point now = Now();
  std::vector<Pending> out;
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (s.requests > 0) out.push_back(Summary(s, now));
    }
  }
  for (const Pending& p : out) Write(p);
}

void LossLog::Write(const Pending& p) const {
  if (auto ce = logger_.Check(p.level, p.message, p.loc)) ce->Write(p.fields);
}

}  // namespace quarnel
