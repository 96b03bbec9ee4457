// The file storage client: a key-value store in one database file (LMDB),
// reached through the storage client contract.
//
// Every key lives in the named database "default", created when the file is
// opened. Each call runs in one transaction. The file is opened with an
// exclusive lock on it (a second opener waits up to the timeout and then
// fails with ErrTimeout()), its map is bounded by max_size when that is set
// (a write past it fails with ErrOutOfSpace() and changes nothing), and it is
// compacted into a fresh, fully packed copy at creation (when asked) and in
// the background when it spans much more than the data it holds.
//
// Before a file is opened it is read once in a separate process: a file that
// makes the database fault, or whose pages are missing or damaged, is
// reported as a DatabaseFault instead of bringing the agent down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extension/storage/filestorage/config.h"
#include "extension/storage/storage.h"
#include "internal/base/log.h"

struct MDB_env;

namespace quarnel::filestorage {

// "storage not initialized": the "default" database is missing.
const Error& ErrStorageNotInitialized();
// "wrong operation type"
const Error& ErrWrongOperationType();
// "the storage extension has run out of available space": a write would
// take the file past max_size.
const Error& ErrOutOfSpace();
// "storage is closed" (Walk after Close).
const Error& ErrStorageClosed();
// "database not open": any operation after Close, or after a failed reopen.
const Error& ErrDatabaseNotOpen();
// "timeout": the file stayed locked by another opener for the whole timeout.
const Error& ErrTimeout();
// "skip everything and stop the walk": returned by a Walk callback, ends the
// walk and applies the operations collected so far.
const Error& ErrStopWalk();

// A failed file-system call on a path: "<op> <path>: <system text>".
class PathError final : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};
Error NewPathError(std::string op, std::string path, int err);

// What a write that failed with the error number err says when the file
// system holding dir is full: "the file system holding <dir> is full" for
// ENOSPC, and for EIO (the database's word for a write cut
// short) when the file system has less than 1 MiB left that the agent may
// use; empty otherwise.
std::string FullFileSystemText(const std::string& dir, int err);

// The database faulted on the file, or found it damaged (truncated, pages
// missing or malformed): "database file <path> is damaged: <what>".
class DatabaseFault final : public ErrorBase {
 public:
  DatabaseFault(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  std::string Message() const override { return "database file " + path_ + " is damaged: " + what_; }
  // The fault's own text, without the path.
  const std::string& What() const { return what_; }

 private:
  std::string path_;
  std::string what_;
};

// How a file is opened: the lock timeout, flushing, the map bound.
struct DbOptions {
  std::chrono::nanoseconds timeout{};
  bool no_sync = true;
  // Map (and so file) bound in bytes; 0: the map grows as needed.
  int64_t max_size = 0;
};

DbOptions OptionsOf(const Config& cfg);

// The rebound test on sizes already measured: total at or above the needed
// threshold and data at or below the trigger threshold.
bool ReboundDue(const CompactionConfig& cfg, int64_t total_bytes, int64_t data_bytes);

// Renames src onto dst. Across file systems (EXDEV) the data is copied into
// a neighbour of dst, flushed and renamed onto dst, so dst holds either its
// old or its new content at every moment; then src is removed. A failure of
// that last removal is a PathError with op "remove" (dst is complete).
Error MoveFileWithFallback(const std::string& src, const std::string& dst);

class FileStorageClient final : public storage::Client {
 public:
  // Opens (creating it if absent) the file at path and makes sure the
  // "default" database exists; starts the background compaction task when
  // on_rebound is set.
  static Result<std::shared_ptr<FileStorageClient>> New(Logger logger, const std::string& path, const Config& cfg);
  ~FileStorageClient() override;

  // All operations in one transaction, in order; the first error rolls the
  // whole batch back. Gets fill the operation's value (empty when absent).
  Error Batch(const Context& ctx, std::vector<storage::Operation>& ops) override;
  Error Close(const Context& ctx) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  // Errors as Walk's ("storage is closed" after Close).
  Result<std::vector<std::string>> ListKeys(const Context& ctx) override;

  // Visits every pair in key order; the callback appends operations to ops
  // and returns an error: ErrStopWalk() ends the walk and applies what was
  // collected, any other error (or a done context) applies nothing. The
  // value is the database's own memory, valid during the call.
  using WalkFunc =
      std::function<Error(std::string_view key, std::string_view value, std::vector<storage::Operation>& ops)>;
  Error Walk(const Context& ctx, const WalkFunc& fn);

  // Copies the file into a fresh, packed temporary file ("tempdb*" in
  // directory), moves it onto the live path and reopens it (lock timeout:
  // timeout). Operations wait while it runs.
  Error Compact(const std::string& directory, std::chrono::nanoseconds timeout, int64_t max_transaction_size);

  // The rebound test on the live file (false when on_rebound is off).
  bool ShouldCompact();
  struct DbSize {
    int64_t total = 0;  // the extent of the file the database uses
    int64_t data = 0;   // total minus free pages
  };
  Result<DbSize> GetDbSize();

  const std::string& Path() const { return path_; }

 private:
  FileStorageClient(Logger logger, std::string path, DbOptions opts, CompactionConfig compaction);
  // The batch inside one write transaction; callers hold the locks.
  Error UpdateLocked(std::vector<storage::Operation>& ops);
  void StartCompactionLoop();
  void StopCompactionLoop();

  Logger logger_;
  std::string path_;
  DbOptions opts_;
  CompactionConfig compaction_;

  // Operations hold it shared; compaction and Close exclusive.
  std::shared_mutex compaction_mutex_;
  // One transaction at a time: the file is opened without the database's
  // own locks, since the exclusive file lock already keeps other processes
  // out.
  std::mutex txn_mutex_;
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
  // The current map size when the map is unbounded.
  int64_t map_size_ = 0;
  bool closed_ = false;

  std::once_flag stop_once_;
  std::jthread loop_;
  std::mutex loop_mutex_;
  std::condition_variable_any loop_cv_;
};

}  // namespace quarnel::filestorage
