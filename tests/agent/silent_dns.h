// A DNS server that never answers, and the agent run behind it: in a mount
// namespace of its own whose /etc/resolv.conf names the server, with the
// resolver's longest timeout (30 s a try), and whose hosts file names
// localhost and the names the test adds. Needs root (port 53 and the namespace's bind mounts).
//
//   if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
//   SilentDns dns;
//   Background agent(BehindSilentDns(dns, dir, {AGENT_BIN, "--config=file:" + config}), env, dir / "agent.log");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::agenttest {

// Reads DNS queries on port 53 of a loopback address of its own (127.0.0.77
// or the next free one: the rows run side by side) and answers none.
class SilentDns {
 public:
  SilentDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int last = 77; fd_ >= 0 && last < 127 && !bound_; ++last) {
      address_ = "127.0.0." + std::to_string(last);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!bound_) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        if (::recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      }
    });
  }
  ~SilentDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;
  bool Bound() const { return bound_; }
  const std::string& Address() const { return address_; }
  int Queries() const { return queries_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

// Why the agent cannot run behind a silent server here ("" when it can).
inline std::string SilentDnsMissing() {
  if (::geteuid() != 0) return "needs root for port 53 and a mount namespace";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) return "no mount namespaces here";
  return "";
}

// The command line that runs `agent` (the program and its arguments) behind dns, with its resolv.conf and hosts file
// written to dir. The shell binds the files over the namespace's own and becomes the agent: the same process, so that a
// signal reaches the agent. `hosts_lines` are more lines of the hosts file ("127.0.0.1 db.test\n"): those names resolve
// at once.
inline std::vector<std::string> BehindSilentDns(const SilentDns& dns, const std::filesystem::path& dir,
                                                const std::vector<std::string>& agent,
                                                const std::string& hosts_lines = "") {
  const std::string resolv = (dir / "resolv.conf").string();
  std::ofstream(resolv) << "nameserver " << dns.Address() << "\noptions timeout:30 attempts:1\n";
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" << hosts_lines;
  std::vector<std::string> args = {"/usr/bin/unshare",
                                   "--mount",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$0\" /etc/resolv.conf && mount --bind \"$1\" /etc/hosts && "
                                   "shift && exec \"$@\"",
                                   resolv,
                                   hosts};
  args.insert(args.end(), agent.begin(), agent.end());
  return args;
}

}  // namespace quarnel::agenttest
