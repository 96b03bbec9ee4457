#include "internal/hoststats/devices.h"

#include <unistd.h>

#include <cerrno>

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"

namespace quarnel::hoststats {

namespace {

std::string ProcFile(const Context& ctx, std::string_view file) {
  return hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {file});
}

}  // namespace

Result<std::vector<procparse::DiskCounters>> IOCounters(const Context& ctx) {
  const std::string path = ProcFile(ctx, "diskstats");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::vector<procparse::DiskCounters> out;
  if (Error err = procparse::ParseDiskstats(*text, out, path)) return err;
  return out;
}

Result<std::vector<procparse::InterfaceCounters>> NetIOCounters(const Context& ctx) {
  const std::string path = ProcFile(ctx, "net/dev");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::vector<procparse::InterfaceCounters> out;
  if (Error err = procparse::ParseNetDev(*text, out, path)) return err;
  return out;
}

Result<procparse::TcpStateCounts> TcpConnections(const Context& ctx) {
  procparse::TcpStateCounts counts;
  for (std::string_view table : {"net/tcp", "net/tcp6"}) {
    const std::string path = ProcFile(ctx, table);
    if (table == "net/tcp6" && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) return text.error();
    if (Error err = procparse::ParseNetTcp(*text, counts, path)) return err;
  }
  return counts;
}

Result<ConntrackStats> Conntrack(const Context& ctx) {
  ConntrackStats st;
  for (auto [file, field] : {std::pair{"sys/net/netfilter/nf_conntrack_count", &ConntrackStats::count},
                             std::pair{"sys/net/netfilter/nf_conntrack_max", &ConntrackStats::max}}) {
    const std::string path = ProcFile(ctx, file);
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) return text.error();
    Result<int64_t> v = procparse::ParseConntrackValue(*text, path);
    if (!v.ok()) return v.error();
    st.*field = *v;
  }
  return st;
}

}  // namespace quarnel::hoststats
