// A DNS server that never answers (but for one name, when asked to), and
// the agent run behind it: in a mount namespace of its own whose
// /etc/resolv.conf names the server, with the resolver's longest timeout
// (30 s a try), whose hosts file names localhost and the names the test
// adds, and whose name service switch file is the machine's, one the test
// writes, or none. Needs root (port 53 and the namespace's bind mounts).
//
//   if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
//   SilentDns dns;                                     // answers nothing
//   SilentDns dns({.name = "web.test", .ipv4 = "127.0.0.1"});  // answers web.test only
//   Background agent(BehindSilentDns(dns, dir, {AGENT_BIN, "--config=file:" + config}), env, dir / "agent.log");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::agenttest {

// The one name a SilentDns answers: its A query with the address, its
// AAAA query with no addresses (the name has none of that type); queries of
// other types for it are not answered either.
struct AnsweredName {
  std::string name;  // any case
  std::string ipv4;
};

// The answer to query (a DNS message) when it asks for `answered` (of
// class IN, type A or AAAA); none otherwise.
inline std::optional<std::string> AnswerOf(const std::string& query, const AnsweredName& answered) {
  if (query.size() < 12 || (static_cast<uint8_t>(query[2]) & 0x80) != 0) return std::nullopt;  // a query
  if (query[4] != 0 || query[5] != 1) return std::nullopt;                                     // of one question
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const size_t len = static_cast<uint8_t>(query[at]);
    if (len > 63 || at + 1 + len >= query.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  if (at + 5 > query.size()) return std::nullopt;
  const int type = (static_cast<uint8_t>(query[at + 1]) << 8) | static_cast<uint8_t>(query[at + 2]);
  const int klass = (static_cast<uint8_t>(query[at + 3]) << 8) | static_cast<uint8_t>(query[at + 4]);
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  if (klass != 1 || (type != 1 && type != 28) || lower(name) != lower(answered.name)) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, answered.ipv4.c_str(), &address) != 1) return std::nullopt;
  const bool a = type == 1;
  // The header: the query's id and recursion flag, an answer (with
  // recursion available), no error, the question and one answer or none.
  std::string out = query.substr(0, 2);
  out += static_cast<char>(0x80 | (query[2] & 0x01));
  out += static_cast<char>(0x80);
  out += std::string("\0\1\0", 3) + static_cast<char>(a ? 1 : 0) + std::string(4, '\0');
  out.append(query, 12, at + 5 - 12);
  if (a) {
    // The question's name (a pointer to it), A, IN, a minute, four bytes.
    out += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
    out.append(reinterpret_cast<const char*>(&address), 4);
  }
  return out;
}

// Reads DNS queries on port 53 of a loopback address of its own (127.0.0.77
// or the next free one: the rows run side by side) and answers none, but
// for the queries of `answered` when given.
class SilentDns {
 public:
  explicit SilentDns(std::optional<AnsweredName> answered = std::nullopt) : answered_(std::move(answered)) {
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
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        ++queries_;
        if (!answered_) continue;
        if (std::optional<std::string> answer = AnswerOf(std::string(buf, static_cast<size_t>(n)), *answered_)) {
          ++answers_;
          (void)::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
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
  // The queries of the answered name it answered.
  int Answers() const { return answers_; }

 private:
  std::optional<AnsweredName> answered_;
  int fd_ = -1;
  bool bound_ = false;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::atomic<int> answers_ = 0;
  std::thread thread_;
};

// Why the agent cannot run behind a silent server here ("" when it can).
inline std::string SilentDnsMissing() {
  if (::geteuid() != 0) return "needs root for port 53 and a mount namespace";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) return "no mount namespaces here";
  return "";
}

// The name service switch file the agent sees: the machine's, none, or the
// text given.
struct SwitchFile {
  enum Kind { kMachines, kNone, kText } kind = kMachines;
  std::string text;
};

// The command line that runs `agent` (the program and its arguments) behind dns, with its resolv.conf and hosts file
// written to dir. The shell binds the files over the namespace's own and becomes the agent: the same process, so that a
// signal reaches the agent. `hosts_lines` are more lines of the hosts file ("127.0.0.1 db.test\n"): those names resolve
// at once. Without a switch file the namespace's /etc is a folder of dir whose entries link to the machine's (bound at
// dir/etc-machine), but for the switch file, left out, and the two files written.
inline std::vector<std::string> BehindSilentDns(const SilentDns& dns, const std::filesystem::path& dir,
                                                const std::vector<std::string>& agent,
                                                const std::string& hosts_lines = "", const SwitchFile& sw = {}) {
  const std::string resolv = (dir / "resolv.conf").string();
  std::ofstream(resolv) << "nameserver " << dns.Address() << "\noptions timeout:30 attempts:1\n";
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" << hosts_lines;
  const std::string switch_file = (dir / "nsswitch.conf").string();
  std::string script = "mount --bind \"$0\" /etc/resolv.conf && mount --bind \"$1\" /etc/hosts && ";
  if (sw.kind == SwitchFile::kText) {
    std::ofstream(switch_file) << sw.text;
    script += "mount --bind \"$2\" /etc/nsswitch.conf && ";
  } else if (sw.kind == SwitchFile::kNone) {
    const std::string machines = (dir / "etc-machine").string();
    const std::string etc = (dir / "etc").string();
    std::filesystem::create_directories(machines);
    std::filesystem::create_directories(etc);
    script += "mount --bind /etc \"" + machines + "\" && for f in \"" + machines + "\"/* \"" + machines +
              "\"/.[!.]*; do [ -e \"$f\" ] && ln -s \"$f\" \"" + etc + "/\"; done; rm -f \"" + etc +
              "\"/nsswitch.conf \"" + etc + "\"/resolv.conf \"" + etc + "\"/hosts && cp \"$0\" \"$1\" \"" + etc +
              "/\" && mount --bind \"" + etc + "\" /etc && ";
  }
  script += "shift 2 && exec \"$@\"";
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, resolv, hosts, switch_file};
  args.insert(args.end(), agent.begin(), agent.end());
  return args;
}

}  // namespace quarnel::agenttest
