/*
 * Log entries arriving through BufferedCore collect in a vector guarded by a mutex until TakeLogs
 * moves them out, once; ReplayInto can then write them to another core. CollectorCore stores
 * nothing and looks up its delegate on each call.
 */
#include "tessark/startup_logger.h"

namespace quarnel::tessark {

Logger ApplyLoggerOptions(Logger log, const LoggerOptions& opts) {
  for (const LoggerOption& opt : opts) {
    // An empty std::function throws when called, so it is skipped; each option receives the logger
    // returned by the one before.
    if (opt) log = opt(log);
  }
  return log;
}

void BufferedCore::Write(const Entry& e, const Fields& fields) {
  if (Error err = WriteEntry(e, fields)) PrintProcessLog("write error: " + err.Message());
}

Error BufferedCore::WriteEntry(const Entry& e, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (logs_taken_) {
    return Error::New("the buffered logs have already been taken so writing is no longer supported");
  }
  logs_.push_back(LoggedEntry{.entry = e, .context = Fields(fields.begin(), fields.end())});
  return {};
}

std::vector<LoggedEntry> BufferedCore::TakeLogs() {
  std::lock_guard lock(mu_);
  if (logs_taken_) return {};
  logs_taken_ = true;
  return std::exchange(logs_, {});
}

void CollectorCore::Write(const Entry& e, const Fields& fields) {
  // One load serves both the level check and the write, so a concurrent SetCore cannot split them
  // across two cores.
  std::shared_ptr<Core> d = delegate_.load();
  if (d->Enabled(e.level)) d->Write(e, fields);
}

Result<Logger> NewFallbackLogger(const LoggerOptions& opts, std::FILE* out) {
  if (out == nullptr) return Error::New("open stderr: no standard error stream");
  return ApplyLoggerOptions(Logger(std::make_shared<StreamCore>(Encoding::Console, Level::Debug, out)), opts);
}

void ReplayInto(const std::vector<LoggedEntry>& entries, Core& target) {
  for (const LoggedEntry& le : entries) {
    if (target.Enabled(le.entry.level)) target.Write(le.entry, le.context);
  }
}

}  // namespace quarnel::tessark
