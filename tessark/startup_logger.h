// The loggers of the collector's start: what is logged before the service
// logger exists is kept by a buffered core; the configuration providers hold
// a logger over a swappable core that is pointed at the service logger once
// there is one; a failed first start replays the kept entries into the
// fallback logger, which writes them to standard error.
//
//   auto buffered = std::make_shared<BufferedCore>(Level::Debug);
//   auto swappable = std::make_shared<CollectorCore>(buffered);
//   Logger startup(swappable);
//   ...                                   // providers log through startup
//   swappable->SetCore(service_logger.core());
//   ReplayInto(buffered->TakeLogs(), *service_logger.core());
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::tessark {

// An extra step applied to every logger the collector builds (the start-up
// logger, the fallback logger and each service logger), in list order:
// typically a core wrapper that also writes to an observer.
using LoggerOption = std::function<Logger(const Logger&)>;
using LoggerOptions = std::vector<LoggerOption>;

Logger ApplyLoggerOptions(Logger log, const LoggerOptions& opts);

// One kept entry and the fields to write with it.
struct LoggedEntry {
  Entry entry;
  Fields context;
};

// Keeps every entry at or above its level until TakeLogs hands them over;
// writing after that fails.
class BufferedCore final : public Core {
 public:
  explicit BufferedCore(Level min) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  Level MinLevel() const { return min_; }
  // A failed write is reported on the process log and the entry is lost.
  void Write(const Entry& e, const Fields& fields) override;
  // "the buffered logs have already been taken so writing is no longer
  // supported" once the entries were handed over.
  Error WriteEntry(const Entry& e, const Fields& fields);
  // The kept entries in the order written; empty on every later call.
  std::vector<LoggedEntry> TakeLogs();

 private:
  Level min_;
  std::mutex mu_;
  std::vector<LoggedEntry> logs_;
  bool logs_taken_ = false;
};

// Forwards to the core it currently points at; SetCore swaps atomically, so
// a logging call sees either the old or the new core.
class CollectorCore final : public Core {
 public:
  explicit CollectorCore(std::shared_ptr<Core> delegate) : delegate_(std::move(delegate)) {}
  bool Enabled(Level l) const override { return delegate_.load()->Enabled(l); }
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override { delegate_.load()->Sync(); }
  void SetCore(std::shared_ptr<Core> core) { delegate_.store(std::move(core)); }
  std::shared_ptr<Core> Delegate() const { return delegate_.load(); }

 private:
  std::atomic<std::shared_ptr<Core>> delegate_;
};

// The logger of a failed first start: console lines on standard error at
// level debug, with the collector's logger options applied. `out` is for
// tests.
Result<Logger> NewFallbackLogger(const LoggerOptions& opts, std::FILE* out = stderr);

// Writes each entry, in order, to target when target admits its level.
void ReplayInto(const std::vector<LoggedEntry>& entries, Core& target);

}  // namespace quarnel::tessark
