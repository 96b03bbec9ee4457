// One process of the host, read from its files under the proc root of the
// context's host-root environment ("<proc>/<pid>/..."); user names come
// from the passwd file under HOST_ETC. Every read is fresh; a process that
// exited between the listing and a read fails that read ("open <path>: No
// such file or directory").
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hoststats/procparse/process.h"

namespace quarnel::hoststats {

struct ProcessCPUTimes {
  double user = 0, system = 0, iowait = 0;  // seconds
};

class Process {
 public:
  Process(Context ctx, int64_t pid) : ctx_(std::move(ctx)), pid_(pid) {}
  int64_t Pid() const { return pid_; }
  const Context& Ctx() const { return ctx_; }

  // The target of "exe".
  Result<std::string> Exe() const;
  // The whole text of a file of the process ("stat", "cgroup", "task/7/status").
  Result<std::string> File(std::string_view name) const;
  Result<procparse::ProcStat> Stat() const;
  Result<procparse::ProcStatus> Status() const;
  // The status record of one of its tasks.
  Result<procparse::ProcStatus> TaskStatus(int64_t tid) const;
  Result<procparse::ProcIo> IO() const;
  Result<std::vector<std::string>> Cmdline() const;
  Result<std::vector<procparse::ProcLimit>> Limits() const;
  // The thread ids of "task", ascending.
  Result<std::vector<int64_t>> Tasks() const;
  // Entries of "fd".
  Result<int64_t> FDCount() const;
  // From "stat" and the host's boot time.
  Result<ProcessCPUTimes> CPUTimes() const;
  // The CPU times of a stat record already read.
  static ProcessCPUTimes CPUTimesOf(const procparse::ProcStat& st);
  Result<int64_t> CreateTimeMillis() const;

 private:
  std::string Path(std::string_view name) const;
  Context ctx_;
  int64_t pid_;
};

// User names by user id from "<HOST_ETC>/passwd"; read once per instance.
class UserNames {
 public:
  explicit UserNames(const Context& ctx) : ctx_(ctx) {}
  // Fails when the file cannot be read or holds no such user.
  Result<std::string> Name(uint32_t uid);

 private:
  Context ctx_;
  bool read_ = false;
  Error err_;
  std::unordered_map<uint32_t, std::string> by_uid_;
};

}  // namespace quarnel::hoststats
