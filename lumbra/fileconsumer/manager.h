// The polling part of the file consumer: one task that, every poll
// interval, matches files, pairs each with what is known of it, reads them
// all to their current end in parallel (in groups), drains rotated files and
// saves the reading positions under "knownFiles".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/fileconsumer/internal/reader/reader.h"
#include "lumbra/fileconsumer/internal/tracker/tracker.h"
#include "lumbra/fileconsumer/matcher/matcher.h"

namespace quarnel::fileconsumer {

inline constexpr size_t kMaxUnreadable = 10000;

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the checkpoint and starts the polling task: "read known files
  // from database: %w".
  Error Start(operators::Persister* persister);
  // Stops the polling task, closes the open files and saves the checkpoint.
  void Stop();

  // One poll, as the polling task runs it (for tests and benchmarks that
  // drive the consumer without the task).
  void Poll(const Context& ctx);

  // The next poll comes no sooner than `wait` from now: the pipeline
  // refused a batch for now and it is read again once the wait passed (any
  // task may call it; the longest wait asked for wins).
  void PauseFor(std::chrono::nanoseconds wait);

 private:
  friend struct Config;
  Manager() = default;

  void Consume(const Context& ctx, std::vector<std::string> paths);
  void MakeReaders(const Context& ctx, const std::vector<std::string>& paths);
  std::optional<std::pair<reader::File, fingerprint::FingerprintPtr>> MakeFingerprint(const std::string& path);
  // A reader, an error, or neither (a file not seen before).
  Result<reader::ReaderPtr> NewReader(const Context& ctx, reader::File& file, const fingerprint::FingerprintPtr& fp,
                                      bool* unmatched);
  void HandleUnmatchedFiles(const Context& ctx);
  void ReadLostFiles(const Context& ctx);
  void CheckTruncation(reader::Metadata& m, const reader::File& file);
  // Reads each reader to its end, one task per reader; `last` (when given)
  // marks the readers whose pass is their file's last.
  void ReadAll(const Context& ctx, const std::vector<reader::Reader*>& readers, const std::vector<bool>& last = {});
  // Whether the records were saved (or there is nowhere to save them).
  bool SaveKnown(const Context& ctx);
  // Warns once about each include pattern that matches no file.
  void WarnUnmatchedPatterns(const std::vector<std::string>& paths);

  component::TelemetrySettings set_;
  std::thread poller_;
  Context::CancelFunc cancel_;
  reader::Factory reader_factory_;
  std::shared_ptr<const matcher::Matcher> file_matcher_;
  std::unique_ptr<tracker::Tracker> tracker_;
  std::chrono::nanoseconds poll_interval_{};
  std::atomic<int64_t> resume_at_{0};  // PauseFor's end, steady-clock nanoseconds
  operators::Persister* persister_ = nullptr;
  int64_t max_batches_ = 0;
  size_t max_batch_files_ = 1;
  int polls_to_archive_ = 0;
  std::string on_truncate_;
  bool skip_unmodified_files_ = false;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder_;
  std::set<std::string> unreadable_;
  // The include patterns, until the first poll has checked each matches a
  // file (and warned about those that match none).
  std::vector<std::string> unchecked_patterns_;
};

}  // namespace quarnel::fileconsumer
