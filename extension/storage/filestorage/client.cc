/*
 * Keeps key/value pairs in one LMDB file for a component and shrinks that file when it holds
 * mostly free pages. New locks the file, reads it once in a child process, opens it and may start
 * the compaction thread. Get, Set and Delete go through Batch, which like Walk runs in WriteTxn,
 * where a full map is grown and the work repeated. Those calls share compaction_mutex_ and take
 * txn_mutex_ after it; Compact and Close hold compaction_mutex_ alone, because they replace or end
 * env_ and lock_fd_.
 */
#include "extension/storage/filestorage/client.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

#include "cfgmap/duration.h"
#include "internal/base/thread.h"

namespace quarnel::filestorage {

// The sentinels are local statics, built at first use and the same object on each call, so a
// caller can match them with Is.
const Error& ErrStorageNotInitialized() {
  static const Error err = Error::Sentinel("storage not initialized");
  return err;
}
const Error& ErrWrongOperationType() {
  static const Error err = Error::Sentinel("wrong operation type");
  return err;
}
const Error& ErrOutOfSpace() {
  static const Error err = Error::Sentinel("the storage extension has run out of available space");
  return err;
}
const Error& ErrStorageClosed() {
  static const Error err = Error::Sentinel("storage is closed");
  return err;
}
const Error& ErrDatabaseNotOpen() {
  static const Error err = Error::Sentinel("database not open");
  return err;
}
const Error& ErrTimeout() {
  static const Error err = Error::Sentinel("timeout");
  return err;
}
const Error& ErrStopWalk() {
  static const Error err = Error::Sentinel("skip everything and stop the walk");
  return err;
}

// ENOSPC is enough by itself, while EIO has other causes and counts only when under 1 MiB is left
// to ordinary users. With 4096-byte blocks, 255 free blocks are 1044480 bytes and mean full; 256
// are 1048576 and do not. An empty result tells the caller to use the general text.
std::string FullFileSystemText(const std::string& dir, int err) {
  if (err != ENOSPC && err != EIO) return {};
  if (err == EIO) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return {};
    if (static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= 1024 * 1024) return {};
  }
  return "the file system holding " + dir + " is full";
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + std::strerror(errno_); }

Error NewPathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

namespace {

// A database result code with what was being done: "<what>: <text>", the
// text naming the full file system when that is why a write failed.
class DbError final : public ErrorBase {
 public:
  // The code is kept beside the text, because WriteTxn must still recognise MDB_MAP_FULL after the
  // error has been wrapped.
  DbError(std::string what, int rc, std::string text)
      : what_(std::move(what)), rc_(rc), text_(text.empty() ? mdb_strerror(rc) : std::move(text)) {}
  std::string Message() const override { return what_ + ": " + text_; }
  int Code() const { return rc_; }

 private:
  std::string what_;
  int rc_;
  std::string text_;
};

Error NewDbError(std::string what, int rc) { return Error::Make<DbError>(std::move(what), rc, std::string()); }

// A failed write of the database file at path: the database reports a write
// the file system had no room for as ENOSPC, or as EIO ("Input/output
// error") when the write was cut short; either is told as "the file system
// holding <folder> is full" when the file system has no room left.
Error NewWriteError(std::string what, const std::string& path, int rc) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return Error::Make<DbError>(std::move(what), rc, FullFileSystemText(dir, rc));
}

bool HasCode(const Error& err, int rc) {
  const DbError* e = As<DbError>(err);
  return e != nullptr && e->Code() == rc;
}

// Result codes that mean the file's pages are not what the database wrote.
bool IsDamage(int rc) { return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND; }

constexpr char kBucket[] = "default";
// The first map of an unbounded file; it doubles whenever it is full.
constexpr int64_t kInitialMapSize = 16 * kMiB;
// This is 16 TiB. Doubling from 16 MiB reaches it after 20 steps, and WriteTxn grows no further.
constexpr int64_t kLargestMapSize = int64_t{1} << 44;
constexpr int64_t kPageSize = 4096;
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// The exit codes of the probe process.
constexpr int kProbeOk = 0;
// The parent turns a rejected file into a plain open error and a damaged one into a DatabaseFault,
// so the two codes must stay apart.
constexpr int kProbeRejected = 3;
constexpr int kProbeDamaged = 4;

// Opens (creating) path and takes the exclusive lock on it, polling until
// the timeout (0: without limit). The path may be replaced while we wait
// (a compaction moves a new file onto it): the lock counts only when it is
// held on the file the path names now.
Result<int> LockFile(const std::string& path, std::chrono::nanoseconds timeout) {
  // Set once, before the outer loop, so that starting over on a replaced file does not extend the
  // wait. With a timeout of 0 the value is not used.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return NewPathError("open", path, errno);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved at once, since the close below may overwrite errno.
      int e = errno;
      if (e == EINTR) continue;
      if (e != EWOULDBLOCK) {
        ::close(fd);
        return NewPathError("flock", path, e);
      }
      if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return ErrTimeout();
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    struct stat held {};
    struct stat named {};
    // A waiter may get its lock on a file that was renamed over meanwhile. Another process could
    // then lock the new file at the path, and both would believe they own the database. Comparing
    // inode and device finds this, and the loop opens the path again.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return fd;
    }
    ::close(fd);
  }
}

// Reads every page the database reaches from its roots: the free list, the
// main database and "default", touching each value's first and last byte.
int ProbeWalk(MDB_txn* txn, MDB_dbi dbi) {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &cur);
  if (rc != 0) return rc;
  MDB_val k{};
  MDB_val v{};
  // Volatile keeps the compiler from dropping the reads below, whose result nobody uses.
  volatile unsigned char sink = 0;
  while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
    if (v.mv_size > 0) {
      const auto* p = static_cast<const unsigned char*>(v.mv_data);
      // The value lies in the memory map, so a page that cannot be read raises a signal here, in
      // the child.
      sink = sink ^ p[0] ^ p[v.mv_size - 1];
    }
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND is how the cursor reports its end, so it counts as success.
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// Runs in the probe process; returns its exit code and a text.
int ProbeChild(const std::string& path, std::string& msg) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 2);
  // The parent already holds the file lock, so the child opens read-only and without the
  // database's own lock file.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) {
    msg = mdb_strerror(rc);
    return kProbeRejected;
  }
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env, &info);
  mdb_env_stat(env, &st);
  struct stat fs {};
  if (::stat(path.c_str(), &fs) != 0) {
    msg = std::strerror(errno);
    return kProbeRejected;
  }
  // Page numbers start at 0, hence the plus one: a last page of 5 with 4096-byte pages needs 24576
  // bytes, and a file of 20480 is truncated. Testing this before the walk gives a text with sizes
  // instead of a bare signal.
  const uint64_t need = (uint64_t{info.me_last_pgno} + 1) * st.ms_psize;
  if (static_cast<uint64_t>(fs.st_size) < need) {
    msg = "truncated: the file holds " + std::to_string(fs.st_size) + " bytes of the " + std::to_string(need) +
          " its pages need";
    return kProbeDamaged;
  }
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  // In LMDB handle 0 is the free list and handle 1 the main database; both exist in any
  // environment, without being opened by name.
  if (rc == 0) rc = ProbeWalk(txn, 0);
  if (rc == 0) rc = ProbeWalk(txn, 1);
  if (rc == 0) {
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, kBucket, 0, &dbi);
    if (rc == 0) {
      rc = ProbeWalk(txn, dbi);
    } else if (rc == MDB_NOTFOUND) {
      rc = 0;
    }
  }
  if (rc != 0) {
    msg = mdb_strerror(rc);
    return kProbeDamaged;
  }
  return kProbeOk;
}

// Reads the file once in a child process, so that a file that makes the
// database fault ends the child, not the agent. An empty file is new.
Error ProbeFile(const std::string& path) {
  struct stat fs {};
  if (::stat(path.c_str(), &fs) != 0) return NewPathError("stat", path, errno);
  if (fs.st_size == 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return NewPathError("pipe", path, errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return NewPathError("fork", path, e);
  }
  // The child must leave through _exit: returning would run the agent's own code twice, and a
  // normal exit would run its exit handlers and flush its buffers.
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    int code = ProbeChild(path, msg);
    ssize_t n = ::write(fds[1], msg.data(), msg.size());
    (void)n;  // the parent reads what arrives; nothing else to do here
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // Reads until end of file, which arrives once the child is gone, however it ended. That depends
  // on the parent having closed its own write end above; otherwise the read would wait forever.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      msg.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A signal to the agent may interrupt the wait; without the retry, status would stay 0 and look
  // like a good probe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kProbeOk: return {};
      case kProbeRejected: return Errorf("open {}: {}", path, msg);
      case kProbeDamaged: return Error::Make<DatabaseFault>(path, msg);
      default:
        return Error::Make<DatabaseFault>(
            path, "reading the file ended with exit status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  // Reached when the child did not exit by itself. On x86 Linux a bus error gives "reading the
  // file raised signal 7 (Bus error)".
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return Error::Make<DatabaseFault>(
      path, "reading the file raised signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
}

// A plain carrier without a destructor: whoever receives it must hand env and lock_fd to a client
// or call CloseDb.
struct Db {
  MDB_env* env = nullptr;
  int lock_fd = -1;
  int64_t map_size = 0;
};

// The environment is closed before the lock is released, so no other process gets the file while
// it is still mapped here. Both values are reset, which makes a second call harmless.
void CloseDb(MDB_env*& env, int& lock_fd) {
  if (env != nullptr) mdb_env_close(env);
  env = nullptr;
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
}

// Locks, probes (when asked) and opens the file. The database's own
// reader and writer locks are off: the file lock keeps other processes
// out, and the client runs one transaction at a time.
Result<Db> OpenDb(const std::string& path, const DbOptions& opts, bool probe, int64_t map_size) {
  Result<int> fd = LockFile(path, opts.timeout);
  if (!fd.ok()) return fd.error();
  Db db;
  db.lock_fd = *fd;
  // New asks for the probe; Compact does not when it reopens the file under its running client.
  // The probe runs after locking, so that no other process using the lock changes the file
  // meanwhile.
  if (probe) {
    if (Error err = ProbeFile(path)) {
      CloseDb(db.env, db.lock_fd);
      return err;
    }
  }
  int rc = mdb_env_create(&db.env);
  if (rc != 0) {
    CloseDb(db.env, db.lock_fd);
    return NewDbError("open " + path, rc);
  }
  // A bound is rounded down to whole pages, with one page as the least: 10000 becomes 8192, and
  // 100 becomes 4096. An unbounded file starts at 16 MiB or at the size passed in, so a map grown
  // earlier keeps its size across a compaction.
  if (opts.max_size > 0) {
    map_size = std::max(opts.max_size / kPageSize * kPageSize, kPageSize);
  } else {
    map_size = std::max(map_size, kInitialMapSize);
  }
  rc = mdb_env_set_maxdbs(db.env, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(db.env, static_cast<size_t>(map_size));
  unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (opts.no_sync ? MDB_NOSYNC : 0u);
  if (rc == 0) rc = mdb_env_open(db.env, path.c_str(), flags, 0600);
  if (rc != 0) {
    CloseDb(db.env, db.lock_fd);
    if (IsDamage(rc)) return Error::Make<DatabaseFault>(path, mdb_strerror(rc));
    return NewDbError("open " + path, rc);
  }
  MDB_envinfo info{};
  // Read back because LMDB uses a larger map than asked when the file already holds more pages;
  // WriteTxn doubles from the real size.
  mdb_env_info(db.env, &info);
  db.map_size = static_cast<int64_t>(info.me_mapsize);
  return db;
}

// LMDB refuses empty and overlong keys. Get and Delete treat such a key as absent, since it cannot
// have been stored, while Set reports it.
bool KeyFits(MDB_env* env, std::string_view key) {
  return !key.empty() && key.size() <= static_cast<size_t>(mdb_env_get_maxkeysize(env));
}

// Applies the operations in order inside txn; the first error ends it.
Error ApplyOps(MDB_env* env, MDB_txn* txn, MDB_dbi dbi, std::vector<storage::Operation>& ops) {
  for (storage::Operation& op : ops) {
    MDB_val k{op.key.size(), op.key.data()};
    switch (op.type) {
      case storage::OpType::Get: {
        // Cleared first, so that a missing key gives an empty value and a repeated run leaves
        // nothing from the one before.
        op.value.clear();
        if (!KeyFits(env, op.key)) break;
        MDB_val v{};
        int rc = mdb_get(txn, dbi, &k, &v);
        if (rc == MDB_NOTFOUND) break;
        if (rc != 0) return NewDbError("get", rc);
        // Copied, because the memory LMDB returns is valid only until the next write or the end of
        // the transaction.
        op.value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
        break;
      }
      case storage::OpType::Set: {
        if (op.key.empty()) return Error::New("key required");
        if (!KeyFits(env, op.key)) {
          return Errorf("key too large: {} bytes, at most {}", op.key.size(), mdb_env_get_maxkeysize(env));
        }
        MDB_val v{op.value.size(), op.value.data()};
        int rc = mdb_put(txn, dbi, &k, &v, 0);
        if (rc != 0) return NewDbError("put", rc);
        break;
      }
      case storage::OpType::Delete: {
        if (!KeyFits(env, op.key)) break;
        int rc = mdb_del(txn, dbi, &k, nullptr);
        // Deleting a missing key succeeds.
        if (rc != 0 && rc != MDB_NOTFOUND) return NewDbError("delete", rc);
        break;
      }
      // The error makes WriteTxn abort, which also undoes the operations before this one in the
      // batch.
      default: return ErrWrongOperationType();
    }
  }
  return {};
}

// Runs fn in one write transaction on "default" and commits when it
// succeeds. A full map is the out-of-space error when the file is bounded;
// otherwise the map grows and fn runs again from the start.
Error WriteTxn(MDB_env* env, const std::string& path, int64_t max_size, int64_t& map_size,
               const std::function<Error(MDB_txn*, MDB_dbi)>& fn) {
  // Each turn is a complete attempt with its own transaction. Since fn may run several times,
  // whatever it changes outside the transaction must bear being done again.
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return NewDbError("begin transaction on " + path, rc);
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, kBucket, 0, &dbi);
    Error err;
    if (rc == MDB_NOTFOUND) {
      err = ErrStorageNotInitialized();
    } else if (rc != 0) {
      err = NewDbError("open database", rc);
    } else {
      err = fn(txn, dbi);
    }
    if (err) {
      // Abort is only for the path without a commit: mdb_txn_commit frees the transaction even
      // when it fails, and a second release would touch freed memory.
      mdb_txn_abort(txn);
    } else if ((rc = mdb_txn_commit(txn)) != 0) {
      // The code passes through unchanged, so a map that fills up only during the commit is also
      // seen by the test below.
      err = NewWriteError("write " + path, path, rc);
    }
    if (!HasCode(err, MDB_MAP_FULL)) return err;
    // Only a full map gets here. A bounded file may not grow, and an unbounded one stops at the
    // largest size.
    if (max_size > 0 || map_size >= kLargestMapSize) return ErrOutOfSpace();
    // LMDB allows resizing only while this process has no open transaction: the one above has
    // ended, and the caller's txn_mutex_ keeps others from starting. map_size follows only after
    // success.
    rc = mdb_env_set_mapsize(env, static_cast<size_t>(map_size * 2));
    if (rc != 0) return NewDbError("grow the map of " + path, rc);
    map_size *= 2;
  }
}

}  // namespace

// A max_size of zero or below becomes 0, which the rest of the code reads as unbounded.
DbOptions OptionsOf(const Config& cfg) {
  return {.timeout = cfg.timeout, .no_sync = !cfg.fsync, .max_size = cfg.max_size > 0 ? cfg.max_size : 0};
}

// Both limits are inclusive. With a trigger of 10 and a need of 100, a file of 120 MiB holding 8
// MiB is due; it is not with 11 MiB of data, nor at 99 MiB in total.
bool ReboundDue(const CompactionConfig& cfg, int64_t total_bytes, int64_t data_bytes) {
  if (data_bytes > cfg.rebound_trigger_threshold_mib * kMiB) return false;
  return total_bytes >= cfg.rebound_needed_threshold_mib * kMiB;
}

// Any failure but "remove" leaves dst as it was. "remove" means dst already has the new content
// and only src was left behind; Compact relies on this difference.
Error MoveFileWithFallback(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  int e = errno;
  if (e != EXDEV) return Errorf("rename {} {}: {}", src, dst, std::strerror(e));
  // Another file system: copy next to dst, flush, then rename onto dst, so
  // that dst never holds a partial copy.
  const std::string part = dst + ".moving";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return NewPathError("open", src, errno);
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    e = errno;
    ::close(in);
    return NewPathError("open", part, e);
  }
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = NewPathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = NewPathError("write", part, errno);
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  // Flushed before the rename, so that a crash cannot leave dst naming a file whose data never
  // reached the disk.
  if (!err && ::fsync(out) != 0) err = NewPathError("sync", part, errno);
  // Closing can report a late write error, which counts unless an earlier one is already held.
  if (::close(out) != 0 && !err) err = NewPathError("close", part, errno);
  ::close(in);
  if (!err && ::rename(part.c_str(), dst.c_str()) != 0) err = NewPathError("rename", part, errno);
  if (err) {
    ::unlink(part.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return NewPathError("remove", src, errno);
  return {};
}

FileStorageClient::FileStorageClient(Logger logger, std::string path, DbOptions opts, CompactionConfig compaction)
    : logger_(std::move(logger)), path_(std::move(path)), opts_(opts), compaction_(std::move(compaction)) {}

// A destructor cannot return the error, so it is logged. After an explicit Close this call finds
// closed_ set and does nothing more.
FileStorageClient::~FileStorageClient() {
  Error err = Close(Context::Background());
  if (err) logger_.Debug("Closing the storage file failed", {ErrorField(err)});
}

Result<std::shared_ptr<FileStorageClient>> FileStorageClient::New(Logger logger, const std::string& path,
                                                                  const Config& cfg) {
  DbOptions opts = OptionsOf(cfg);
  Result<Db> db = OpenDb(path, opts, /*probe=*/true, 0);
  if (!db.ok()) return db.error();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(db->env, nullptr, 0, &txn);
  if (rc == 0) {
    MDB_dbi dbi = 0;
    // MDB_CREATE leaves an existing "default" and its content alone. Every later transaction opens
    // the database without that flag and depends on this step.
    rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  // Covers a failed begin, open or commit alike; the transaction is already freed in each case.
  if (rc != 0) {
    CloseDb(db->env, db->lock_fd);
    if (rc == MDB_MAP_FULL) return ErrOutOfSpace();
    return NewDbError("create the default database in " + path, rc);
  }
  std::shared_ptr<FileStorageClient> c(new FileStorageClient(std::move(logger), path, opts, cfg.compaction));
  c->env_ = db->env;
  c->lock_fd_ = db->lock_fd;
  c->map_size_ = db->map_size;
  // Started last, because the thread uses env_ and the other fields as soon as its first check is
  // due.
  if (cfg.compaction.on_rebound) c->StartCompactionLoop();
  return c;
}

// The caller must hold both mutexes and have checked env_. map_size_ is passed by reference and
// keeps any growth.
Error FileStorageClient::UpdateLocked(std::vector<storage::Operation>& ops) {
  MDB_env* env = env_;
  return WriteTxn(env_, path_, opts_.max_size, map_size_,
                  [&](MDB_txn* txn, MDB_dbi dbi) { return ApplyOps(env, txn, dbi, ops); });
}

Error FileStorageClient::Batch(const Context&, std::vector<storage::Operation>& ops) {
  // The shared lock keeps Compact and Close from swapping env_ during the batch. txn_mutex_ admits
  // one transaction at a time, which is needed because the environment is opened without LMDB's
  // own locking.
  std::shared_lock lock(compaction_mutex_);
  std::lock_guard txn_lock(txn_mutex_);
  // Close sets env_ to null, and so does a compaction that could not reopen the file.
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  return UpdateLocked(ops);
}

Result<std::string> FileStorageClient::Get(const Context& ctx, std::string_view key) {
  // A missing key comes back as an empty string without an error, the same as a stored empty
  // value.
  std::vector<storage::Operation> ops{storage::GetOperation(std::string(key))};
  if (Error err = Batch(ctx, ops)) return err;
  return std::move(ops[0].value);
}

Error FileStorageClient::Set(const Context& ctx, std::string_view key, std::string_view value) {
  std::vector<storage::Operation> ops{storage::SetOperation(std::string(key), std::string(value))};
  return Batch(ctx, ops);
}

Error FileStorageClient::Delete(const Context& ctx, std::string_view key) {
  std::vector<storage::Operation> ops{storage::DeleteOperation(std::string(key))};
  return Batch(ctx, ops);
}

Error FileStorageClient::Walk(const Context& ctx, const WalkFunc& fn) {
  if (ctx.Done()) return ctx.Err();
  std::shared_lock lock(compaction_mutex_);
  if (closed_) return ErrStorageClosed();
  std::lock_guard txn_lock(txn_mutex_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  MDB_env* env = env_;
  // A map that must grow runs the walk again from the first pair.
  return WriteTxn(env_, path_, opts_.max_size, map_size_, [&](MDB_txn* txn, MDB_dbi dbi) -> Error {
    // Changes wait here until the cursor is closed, so the walk does not see its own edits, and
    // they commit in the same transaction. Declared inside the lambda, the list starts empty when
    // the walk is repeated.
    std::vector<storage::Operation> collected;
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return NewDbError("open cursor", rc);
    MDB_val k{};
    MDB_val v{};
    while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
      if (ctx.Done()) {
        mdb_cursor_close(cur);
        return ctx.Err();
      }
      // Both views point into the map and are valid only during this call; fn must copy what it
      // wants to keep.
      Error err = fn(std::string_view(static_cast<const char*>(k.mv_data), k.mv_size),
                     std::string_view(static_cast<const char*>(v.mv_data), v.mv_size), collected);
      // Stopping early is handled like reaching the end: the operations collected so far are still
      // applied. Any other error drops them.
      if (Is(err, ErrStopWalk())) {
        rc = MDB_NOTFOUND;
        break;
      }
      if (err) {
        mdb_cursor_close(cur);
        return err;
      }
    }
    mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) return NewDbError("walk", rc);
    return ApplyOps(env, txn, dbi, collected);
  });
}

Result<std::vector<std::string>> FileStorageClient::ListKeys(const Context& ctx) {
  std::vector<std::string> keys;
  // LMDB returns keys in ascending order, so a key not above the last one shows a new run: after
  // "a", "b", a second "a" empties the list.
  Error err = Walk(ctx, [&keys](std::string_view k, std::string_view, std::vector<storage::Operation>&) {
    // A walk run again from the first pair (the map grew) starts over.
    if (!keys.empty() && k <= keys.back()) keys.clear();
    keys.emplace_back(k);
    return Error();
  });
  if (err) return err;
  return keys;
}

Error FileStorageClient::Close(const Context&) {
  // Must come before the lock. The loop thread may be waiting for compaction_mutex_ in Compact,
  // and joining it while holding that mutex would never end.
  StopCompactionLoop();
  std::unique_lock lock(compaction_mutex_);
  if (closed_) return {};
  closed_ = true;
  MDB_env* env = env_;
  env_ = nullptr;
  if (env != nullptr) mdb_env_close(env);
  if (lock_fd_ >= 0 && ::close(lock_fd_) != 0) {
    // Cleared on failure as well, so the descriptor number is not closed again after it may have
    // been given to another file.
    lock_fd_ = -1;
    return NewPathError("close", path_, errno);
  }
  lock_fd_ = -1;
  return {};
}

Error FileStorageClient::Compact(const std::string& directory, std::chrono::nanoseconds timeout,
                                 int64_t /*max_transaction_size*/) {
  // mkstemp replaces the six X characters in this string, so name holds the real path afterwards.
  std::string name = (std::filesystem::path(directory) / "tempdbXXXXXX").string();
  int tfd = ::mkstemp(name.data());
  if (tfd < 0) return NewPathError("open", name, errno);
  const std::string temp = name;
  if (::close(tfd) != 0) return NewPathError("close", temp, errno);
  struct RemoveTemp {
    const std::string& path;
    Logger& logger;
    // Runs on every return below. ENOENT is the usual outcome after a successful move, because the
    // file then has its new name.
    ~RemoveTemp() {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger.Error("removing temporary compaction file failed", {ErrorField(NewPathError("remove", path, errno))});
      }
    }
  } remove_temp{temp, logger_};

  DbOptions opts = opts_;
  // The timeout only bounds taking the file lock again at the reopening, not the copy or the wait
  // for the mutex.
  opts.timeout = timeout;
  // Waits for running batches and walks, then holds new ones back until the file is reopened, so
  // no write can fall between the copy and the switch.
  std::unique_lock lock(compaction_mutex_);
  if (closed_) {
    logger_.Debug("skipping compaction since database is already closed");
    return {};
  }
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  logger_.Debug("starting compaction", {{"directory", path_}, {"tempDirectory", temp}});
  int wfd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (wfd < 0) return NewPathError("open", temp, errno);
  const auto start = std::chrono::steady_clock::now();
  // The compacting copy writes every page of one read snapshot, packed, so
  // it needs no bound on the size of a transaction.
  int rc = mdb_env_copyfd2(env_, wfd, MDB_CP_COMPACT);
  Error sync_err;
  if (rc == 0 && !opts.no_sync && ::fsync(wfd) != 0) sync_err = NewPathError("sync", temp, errno);
  ::close(wfd);
  if (rc != 0) {
    // Damage is found while reading the old file and is reported for path_. A failed write
    // concerns temp, whose folder may lie on another file system.
    if (IsDamage(rc)) return Error::Make<DatabaseFault>(path_, mdb_strerror(rc));
    return NewWriteError("compact " + path_, temp, rc);
  }
  if (sync_err) return sync_err;

  // Until here a failure leaves the client working on its old file. The environment must be closed
  // before the file under it is replaced, and the old lock is released because it belongs to the
  // old file; OpenDb locks whatever the path names next.
  mdb_env_close(env_);
  env_ = nullptr;
  ::close(lock_fd_);
  lock_fd_ = -1;
  Error moved = MoveFileWithFallback(temp, path_);
  // Reopens even when the move failed, so the client goes on with the old file. If this fails,
  // env_ stays null and later operations return ErrDatabaseNotOpen.
  Result<Db> db = OpenDb(path_, opts, /*probe=*/false, map_size_);
  if (!db.ok()) return Errorf("failed to open db after compaction: {}", db.error());
  env_ = db->env;
  lock_fd_ = db->lock_fd;
  map_size_ = db->map_size;
  if (moved) {
    const PathError* pe = As<PathError>(moved);
    // The compacted file is already in place and open; only the temporary copy remains, so a
    // warning is enough.
    if (pe != nullptr && pe->Op() == "remove") {
      logger_.Warn("failed to remove temporary db after compaction",
                   {{"directory", path_}, {"tempDirectory", temp}, ErrorField(moved)});
      return {};
    }
    return Errorf("failed to move compacted database, compaction aborted: {}", moved);
  }
  logger_.Info("finished compaction",
               {{"directory", path_},
                {"elapsed", cfgmap::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start))}});
  return {};
}

// The total counts pages up to the last one in use, and the data is that less the free pages. A
// last page of 99 with 60 free pages of 4096 bytes gives a total of 409600 and 163840 of data.
Result<FileStorageClient::DbSize> FileStorageClient::GetDbSize() {
  std::shared_lock lock(compaction_mutex_);
  std::lock_guard txn_lock(txn_mutex_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return NewDbError("begin transaction on " + path_, rc);
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  // Each record of the free list holds a count followed by that many page
  // numbers.
  int64_t free_pages = 0;
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, 0, &cur);
  if (rc == 0) {
    MDB_val k{};
    MDB_val v{};
    while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
      // A record too short for its count is skipped, since the copy below would read past its end.
      if (v.mv_size < sizeof(size_t)) continue;
      size_t n = 0;
      std::memcpy(&n, v.mv_data, sizeof n);
      free_pages += static_cast<int64_t>(n);
    }
    mdb_cursor_close(cur);
    if (rc == MDB_NOTFOUND) rc = 0;
  }
  // Ends the read transaction; it changed nothing, so there is nothing to commit.
  mdb_txn_abort(txn);
  if (rc != 0) return NewDbError("read the free list of " + path_, rc);
  DbSize size;
  size.total = static_cast<int64_t>(info.me_last_pgno + 1) * static_cast<int64_t>(st.ms_psize);
  size.data = size.total - free_pages * static_cast<int64_t>(st.ms_psize);
  return size;
}

bool FileStorageClient::ShouldCompact() {
  if (!compaction_.on_rebound) return false;
  Result<DbSize> size = GetDbSize();
  // A size that cannot be read means no compaction now; the loop asks again at its next check.
  if (!size.ok()) {
    logger_.Error("failed to get db size", {ErrorField(size.error())});
    return false;
  }
  logger_.Debug("shouldCompact check", {{"totalSizeBytes", size->total}, {"dataSizeBytes", size->data}});
  if (!ReboundDue(compaction_, size->total, size->data)) return false;
  logger_.Debug("shouldCompact returns true", {{"totalSizeBytes", size->total}, {"dataSizeBytes", size->data}});
  return true;
}

void FileStorageClient::StartCompactionLoop() {
  logger_.Debug("starting compaction loop",
                {{"compaction_check_interval", cfgmap::FormatDuration(compaction_.check_interval)}});
  loop_ = std::jthread([this](std::stop_token stop) {
    NameThisThread("file-storage");
    const auto period = compaction_.check_interval;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock lock(loop_mutex_);
        // The predicate is constantly false, so a stray wakeup goes back to waiting, and only the
        // deadline or a stop request ends it.
        loop_cv_.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) {
        logger_.Debug("shutting down compaction loop");
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      // Checks keep a fixed rhythm, and missed ones are not made up one by one. With a period of
      // 5, a compaction from 10 to 22 passes the check due at 15, which runs at 22; next would be
      // 20, already past, so it becomes 27.
      next += period;
      if (next <= now) next = now + period;
      if (!ShouldCompact()) continue;
      // A failure is logged and the loop goes on.
      if (Error err = Compact(compaction_.directory, opts_.timeout, compaction_.max_transaction_size)) {
        logger_.Error("compaction failure", {{"directory", compaction_.directory}, ErrorField(err)});
      }
    }
  });
}

void FileStorageClient::StopCompactionLoop() {
  // Close may run more than once, as the destructor calls it too. A loop that was never started is
  // not joinable and is skipped.
  std::call_once(stop_once_, [this] {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  });
}

}  // namespace quarnel::filestorage
