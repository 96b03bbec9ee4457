#include "internal/hoststats/devices.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "internal/hoststats/procparse/mountinfo.h"

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"

namespace quarnel::hoststats {

namespace {

std::string ProcFile(const Context& ctx, std::string_view file) {
  return hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {file});
}

// The block device behind a mount's device number, from the sys root's
// "dev/block/M:m/uevent" (DEVNAME=dm-0 gives "/dev/dm-0"); empty when unknown.
std::string BlockDeviceName(const Context& ctx, uint32_t major, uint32_t minor) {
  const std::string path = hostrootenv::GetEnvWithContext(
      ctx, "HOST_SYS", "/sys", {"dev/block", std::to_string(major) + ":" + std::to_string(minor), "uevent"});
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("DEVNAME=") && line.size() > 8) return "/dev/" + std::string(line.substr(8));
  }
  return {};
}

// The file-system types that need a device: the lines of "filesystems"
// without the "nodev" mark.
Result<std::set<std::string, std::less<>>> DeviceTypes(const Context& ctx) {
  Result<std::string> text = ReadFile(ProcFile(ctx, "filesystems"));
  if (!text.ok()) return text.error();
  std::set<std::string, std::less<>> types;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("nodev")) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) types.emplace(line);
  }
  return types;
}

}  // namespace

Partitions ListPartitions(const Context& ctx, bool all) {
  Partitions out;
  std::string path = ProcFile(ctx, "1/mountinfo");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    path = ProcFile(ctx, "self/mountinfo");
    text = ReadFile(path);
  }
  if (!text.ok()) {
    out.err = text.error();
    return out;
  }
  std::vector<procparse::MountEntry> entries;
  out.err = procparse::ParseMountinfo(*text, entries, path);
  std::set<std::string, std::less<>> device_types;
  if (!all) {
    Result<std::set<std::string, std::less<>>> types = DeviceTypes(ctx);
    if (!types.ok()) {
      out.err = out.err ? Errorf("{}; {}", out.err, types.error()) : types.error();
      return out;
    }
    device_types = std::move(*types);
  }
  for (procparse::MountEntry& e : entries) {
    if (!all && (!device_types.contains(e.fs_type) || e.repeated_device || e.IsBindOfPart())) continue;
    Partition p{.device = std::move(e.device),
                .mount_point = std::move(e.mount_point),
                .fs_type = std::move(e.fs_type),
                .options = std::move(e.options)};
    if (p.device == "/dev/root" || p.device.starts_with("/dev/mapper/")) {
      if (std::string dev = BlockDeviceName(ctx, e.major, e.minor); !dev.empty()) p.device = std::move(dev);
    }
    out.list.push_back(std::move(p));
  }
  return out;
}

Result<FsUsage> Usage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error::New("statfs " + path + ": " + std::strerror(errno));
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  FsUsage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * unit;
  u.free = static_cast<uint64_t>(st.f_bavail) * unit;
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
  u.inodes_free = st.f_ffree;
  u.inodes_used = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
  return u;
}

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

namespace {

// TCP sockets from the kernel's socket-diagnostics dump: the same sockets
// as the net/tcp tables, without the kernel formatting a text line for each
// (on a host with a thousand sockets, reading net/tcp costs about 8 ms of
// system time, the dump a fifth of that). family AF_UNSPEC asks for both
// families in one walk of the kernel's socket tables (the older request
// form is the one that takes it); the walk itself is most of the kernel's
// cost, so one walk instead of one per family halves it.
Error DumpTcpSockets(int family, procparse::TcpStateCounts& counts) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error::New(std::string("socket diagnostics: ") + std::strerror(errno));
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  struct {
    nlmsghdr h;
    inet_diag_req r;
  } both{};
  const void* msg = &req;
  size_t msg_len = sizeof(req);
  if (family == AF_UNSPEC) {
    both.h.nlmsg_len = sizeof(both);
    both.h.nlmsg_type = TCPDIAG_GETSOCK;
    both.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    both.h.nlmsg_seq = 1;
    both.r.idiag_states = ~0U;
    msg = &both;
    msg_len = sizeof(both);
  } else {
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.sdiag_family = static_cast<uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0U;
  }
  Error err;
  if (::send(fd, msg, msg_len, 0) != static_cast<ssize_t>(msg_len)) {
    err = Error::New(std::string("socket diagnostics: ") + std::strerror(errno));
  }
  procparse::SockDiagCounter counter(counts);
  std::string buf(64 * 1024, '\0');
  while (!err) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::New(n < 0 ? std::string("socket diagnostics: ") + std::strerror(errno)
                             : std::string("socket diagnostics: the dump ended early"));
      break;
    }
    Result<bool> done = counter.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!done.ok()) err = done.error();
    if (done.ok() && *done) break;
  }
  ::close(fd);
  return err;
}

}  // namespace

Result<procparse::TcpStateCounts> TcpConnections(const Context& ctx) {
  procparse::TcpStateCounts counts;
  // The agent's own proc root shows its own network namespace, which the
  // socket-diagnostics dump reads directly; another root (a host's mounted
  // proc) is read from its files. A dump that fails falls back to the files.
  if (ProcFile(ctx, "net/tcp") == "/proc/net/tcp") {
    procparse::TcpStateCounts dumped;
    if (!DumpTcpSockets(AF_UNSPEC, dumped)) return dumped;
    dumped = {};
    if (!DumpTcpSockets(AF_INET, dumped) && !DumpTcpSockets(AF_INET6, dumped)) return dumped;
  }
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
