// Memory limits of the process's control group, read from the mount
// information and control-group files of /proc and the limit files under
// /sys. Nothing is cached: every call reads the files again.
//
// Error texts:
//   "invalid format for MountPoint: <quoted line>"
//   "invalid format for CGroupSubsys: <quoted line>"
//   "path <quoted path> is not a descendant of mount point root <quoted root>
//    and cannot be exposed from <quoted mount point>"
//   "unexpected EOF" for a limit file without any line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::cgroups {

// The version 1 reading of an unset limit: the largest signed 64-bit value
// less 4095.
inline constexpr int64_t kUnsetV1Limit = 9223372036854771712;

// One line of a mount-information file.
struct MountPoint {
  int64_t mount_id = 0;
  int64_t parent_id = 0;
  std::string device_id{};  // major:minor as written
  std::string root{};
  std::string mount_point{};
  std::vector<std::string> options{};
  std::vector<std::string> optional_fields{};
  std::string fs_type{};
  std::string mount_source{};
  std::vector<std::string> super_options{};

  // The directory under which this mount exposes the control-group path.
  Result<std::string> Translate(std::string_view path) const;
};

Result<MountPoint> NewMountPointFromLine(std::string_view line);

// One line of a control-group file.
struct CGroupSubsys {
  int64_t id = 0;  // the hierarchy number
  std::vector<std::string> subsystems{};
  std::string name{};  // the path within the hierarchy
};

Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line);

// One control group: its directory.
class CGroup {
 public:
  explicit CGroup(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  std::string ParamPath(std::string_view param) const;
  Result<std::string> ReadFirstLine(std::string_view param) const;
  Result<int64_t> ReadInt(std::string_view param) const;

 private:
  std::string path_;
};

// A limit reading: defined is false when no limit is set.
struct Quota {
  int64_t limit = -1;
  bool defined = false;
};

// Control groups by controller name ("memory", "cpu" ...).
class CGroups {
 public:
  std::map<std::string, CGroup, std::less<>>& Groups() { return groups_; }
  const std::map<std::string, CGroup, std::less<>>& Groups() const { return groups_; }
  // The version 1 memory limit ("memory.limit_in_bytes").
  Result<Quota> MemoryQuota() const;

 private:
  std::map<std::string, CGroup, std::less<>> groups_;
};

// Calls fn with each parsed line of the mount-information file at path.
Error ParseMountInfo(const std::string& path, const std::function<Error(const MountPoint&)>& fn);
// Maps each controller name of the control-group file at path to its line.
Result<std::map<std::string, CGroupSubsys>> ParseCGroupSubsystems(const std::string& path);

Result<CGroups> NewCGroups(const std::string& mountinfo_path, const std::string& cgroup_path);
Result<CGroups> NewCGroupsForCurrentProcess();

// Whether the mount information shows a version 2 hierarchy at /sys/fs/cgroup.
Result<bool> IsCGroupV2At(const std::string& mountinfo_path);
Result<bool> IsCGroupV2();

// The version 2 limit in dir/file: undefined when the file is missing or
// holds "max".
Result<Quota> MemoryQuotaV2At(const std::string& dir, const std::string& file);
Result<Quota> MemoryQuotaV2();

// Lexical path helpers (no file system access).
std::string CleanPath(std::string_view path);
Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace quarnel::cgroups
