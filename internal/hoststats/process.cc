/*
 * Reads the files of one process and hands their text to the procparse parsers. Each Process
 * method builds a path with Path, reads it anew and returns either the parsed value or the first
 * error met, so two calls may see different moments of the process. Exe reads a link instead, and
 * Tasks and FDCount list directories through EachEntry. UserNames differs in that it reads the
 * passwd file once, at the first lookup, and answers from memory afterwards.
 */
#include "internal/hoststats/process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "internal/hoststats/procparse/passwd.h"

namespace quarnel::hoststats {

namespace {

// Takes the error number as an argument, so it is read from errno before the strings here are
// built. Gives for example "open /proc/7/fd: No such file or directory".
Error SysError(std::string_view op, const std::string& path, int e) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(e));
}

// At most 18 digits stay below the int64_t limit, which has 19, so std::stoll in Tasks cannot go
// out of range.
bool Numeric(std::string_view name) {
  return !name.empty() && name.size() <= 18 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls f for every entry name of dir but "." and "..".
template <class F>
Error EachEntry(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // name points into the entry that readdir returned and may be overwritten by the next call, so
    // f must copy what it wants to keep.
    f(name);
  }
  ::closedir(d);
  return {};
}

}  // namespace

// name may hold slashes, as in "task/7/status". The path is built from the context at each call.
std::string Process::Path(std::string_view name) const {
  return hostrootenv::GetEnvWithContext(ctx_, "HOST_PROC", "/proc", {std::to_string(pid_), name});
}

Result<std::string> Process::File(std::string_view name) const { return ReadFile(Path(name)); }

Result<std::string> Process::Exe() const {
  const std::string path = Path("exe");
  std::string buf(4096, '\0');
  // readlink returns the length and writes no terminating zero, so the buffer is cut to n below.
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return SysError("readlink", path, errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<procparse::ProcStat> Process::Stat() const {
  const std::string path = Path("stat");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  return procparse::ParseProcStat(*text, path);
}

// -1 stands for the process itself rather than one of its tasks.
Result<procparse::ProcStatus> Process::Status() const { return TaskStatus(-1); }

Result<procparse::ProcStatus> Process::TaskStatus(int64_t tid) const {
  // Any negative tid selects the file of the process. The path is kept in a variable because the
  // parser receives it too.
  const std::string path = tid < 0 ? Path("status") : Path("task/" + std::to_string(tid) + "/status");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  procparse::ProcStatus st;
  if (Error err = procparse::ParseProcStatus(*text, st, path)) return err;
  return st;
}

Result<procparse::ProcIo> Process::IO() const {
  const std::string path = Path("io");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  procparse::ProcIo io;
  if (Error err = procparse::ParseProcIo(*text, io, path)) return err;
  return io;
}

Result<std::vector<std::string>> Process::Cmdline() const {
  Result<std::string> text = File("cmdline");
  if (!text.ok()) return text.error();
  return procparse::ParseCmdline(*text);
}

Result<std::vector<procparse::ProcLimit>> Process::Limits() const {
  const std::string path = Path("limits");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::vector<procparse::ProcLimit> out;
  if (Error err = procparse::ParseProcLimits(*text, out, path)) return err;
  return out;
}

Result<std::vector<int64_t>> Process::Tasks() const {
  std::vector<int64_t> tids;
  if (Error err = EachEntry(Path("task"), [&](std::string_view name) {
        // Entries that are not plain numbers are skipped, so std::stoll gets only digits.
        if (Numeric(name)) tids.push_back(std::stoll(std::string(name)));
      })) {
    return err;
  }
  // readdir promises no order, so the ascending order has to be made here.
  std::sort(tids.begin(), tids.end());
  return tids;
}

Result<int64_t> Process::FDCount() const {
  int64_t n = 0;
  // Counts names without opening them; EachEntry has already left out "." and "..".
  if (Error err = EachEntry(Path("fd"), [&](std::string_view) { ++n; })) return err;
  return n;
}

// Needs no file of the process, so a caller that already holds a stat record avoids a second read.
// At 100 ticks per second a utime of 250 gives 2.5 seconds.
ProcessCPUTimes Process::CPUTimesOf(const procparse::ProcStat& st) {
  const double tps = TicksPerSecond();
  return ProcessCPUTimes{.user = static_cast<double>(st.utime) / tps,
                         .system = static_cast<double>(st.stime) / tps,
                         .iowait = static_cast<double>(st.blkio_ticks) / tps};
}

Result<ProcessCPUTimes> Process::CPUTimes() const {
  Result<procparse::ProcStat> st = Stat();
  if (!st.ok()) return st.error();
  return CPUTimesOf(*st);
}

Result<int64_t> Process::CreateTimeMillis() const {
  Result<procparse::ProcStat> st = Stat();
  if (!st.ok()) return st.error();
  Result<uint64_t> boot = BootTime(ctx_);
  if (!boot.ok()) return boot.error();
  const double tps = TicksPerSecond();
  // starttime counts ticks since boot, and the boot time is in seconds. With boot 1700000000,
  // starttime 12345 and 100 ticks per second this is 1700000000000 + 123450 = 1700000123450.
  // Scaling by 1000 before the cast keeps the milliseconds.
  return static_cast<int64_t>(*boot) * 1000 + static_cast<int64_t>(static_cast<double>(st->starttime) * 1000.0 / tps);
}

Result<std::string> UserNames::Name(uint32_t uid) {
  if (!read_) {
    // Set before the read, so a failure is remembered as well: later calls return the same err_
    // and do not try the file again.
    read_ = true;
    const std::string path = hostrootenv::GetEnvWithContext(ctx_, "HOST_ETC", "/etc", {"passwd"});
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) {
      err_ = text.error();
    } else {
      (void)procparse::ParsePasswd(*text, by_uid_, path);  // bad lines are skipped
    }
  }
  if (err_) return err_;
  auto it = by_uid_.find(uid);
  // An unknown id is not stored in err_, so lookups of other ids still work.
  if (it == by_uid_.end()) return Error::New("user: unknown userid " + std::to_string(uid));
  return it->second;
}

}  // namespace quarnel::hoststats
