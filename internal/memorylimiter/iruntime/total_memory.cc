/*
 * Turns a control group quota and the kernel's memory table into one byte count. The mount table
 * picks the control group version first, both branches then end in the same quota variable, and
 * the host table is read only when that quota gives no figure.
 */
#include "internal/memorylimiter/iruntime/total_memory.h"

#include <fstream>
#include <sstream>

#include "internal/memorylimiter/cgroups/cgroups.h"

namespace quarnel::iruntime {

Result<uint64_t> ReadMemInfo(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  if (!in) return Errorf("open {}: cannot read the host's memory information", meminfo_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    uint64_t value = 0;
    std::string unit;
    if (!(fields >> value)) break;
    fields >> unit;
    if (unit == "kB") {
      // Guards the product: a figure above 2^64/1024 would wrap to a small total, so it ends in
      // the error below instead.
      if (value > UINT64_MAX / 1024) break;
      value *= 1024;
    }
    return value;
  }
  return Errorf("no valid MemTotal in {}", meminfo_path);
}

Result<uint64_t> TotalMemory(const Options& opts) {
  Result<bool> v2 = cgroups::IsCGroupV2At(opts.mountinfo_path);
  if (!v2.ok()) return v2.error();
  cgroups::Quota quota;
  if (*v2) {
    Result<cgroups::Quota> q = cgroups::MemoryQuotaV2At(opts.cgroup_v2_dir, "memory.max");
    if (!q.ok()) return q.error();
    quota = *q;
  } else {
    Result<cgroups::CGroups> groups = cgroups::NewCGroups(opts.mountinfo_path, opts.cgroup_path);
    if (!groups.ok()) return groups.error();
    Result<cgroups::Quota> q = groups->MemoryQuota();
    if (!q.ok()) return q.error();
    quota = *q;
  }
  // The marker for an unset version 1 limit is compared after both branches, so the same figure
  // read under version 2 also means no limit.
  if (quota.defined && quota.limit != cgroups::kUnsetV1Limit) return static_cast<uint64_t>(quota.limit);
  return ReadMemInfo(opts.meminfo_path);
}

}  // namespace quarnel::iruntime
