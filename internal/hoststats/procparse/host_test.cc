// The parsers on this machine's own files, checked against the system's
// tools (ss, findmnt) and calls (getpid, getpwuid) within tolerances: the
// host changes between the two reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/hoststats/procparse/diskstats.h"
#include "internal/hoststats/procparse/mountinfo.h"
#include "internal/hoststats/procparse/netdev.h"
#include "internal/hoststats/procparse/nettcp.h"
#include "internal/hoststats/procparse/passwd.h"
#include "internal/hoststats/procparse/process.h"

namespace quarnel::procparse {
namespace {

// A file that cannot be opened gives an empty string, so its absence shows only in what the parser
// makes of no text. The stream is read to its end because files under /proc report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command's standard output; empty when it cannot run.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Near enough means at most 5 apart or within a tenth of the larger value: 3 and 8 pass by the
// first rule, 100 and 110 by the second (100 <= 110), while 100 and 112 fail (120 > 112). The
// smaller is taken from the larger because the values are unsigned.
bool Near(uint64_t a, uint64_t b) {
  uint64_t d = a > b ? a - b : b - a;
  return d <= 5 || d * 10 <= std::max(a, b);
}

// A listener and one connection to it on loopback, so that some states are in use.
class LoopbackPair {
 public:
  // Any failing step returns early and leaves server_ at -1, which is what ok() tests. The port is
  // left at 0 so that the kernel picks a free one; getsockname then writes it into addr for the
  // connect below.
  LoopbackPair() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    // One thread is enough for both ends: the kernel completes the handshake into the listen
    // queue, so connect returns before accept is called.
    server_ = ::accept(listener_, nullptr, nullptr);
  }
  ~LoopbackPair() {
    // After an early return some descriptors are still -1 and must not be closed.
    for (int fd : {server_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return server_ >= 0; }

 private:
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
};

TEST(HostFilesTest, TcpStatesMatchSs) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  // The state names ss prints, mapped to indexes of kTcpStateNames; UNCONN is what ss calls CLOSE.
  const std::map<std::string, size_t> ss_names = {
      {"ESTAB", 1},  {"SYN-SENT", 2},   {"SYN-RECV", 3}, {"FIN-WAIT-1", 4}, {"FIN-WAIT-2", 5}, {"TIME-WAIT", 6},
      {"UNCONN", 7}, {"CLOSE-WAIT", 8}, {"LAST-ACK", 9}, {"LISTEN", 10},    {"CLOSING", 11},
  };
  // Other programs (tests beside this one) open and close sockets between
  // the two reads: the counts must agree in one of a few rounds.
  std::string mismatch;
  for (int round = 0; round < 10; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Fresh in every round, and filled from both tables because ss lists IPv4 and IPv6 sockets
    // together.
    TcpStateCounts counts;
    Error err = ParseNetTcp(ReadFile("/proc/net/tcp"), counts, "/proc/net/tcp");
    ASSERT_FALSE(err) << err.Message();
    err = ParseNetTcp(ReadFile("/proc/net/tcp6"), counts, "/proc/net/tcp6");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_GE(counts.by_state[1], 2u);   // both ends of the pair
    EXPECT_GE(counts.by_state[10], 1u);  // the listener

    std::string ss = RunCommand("ss -tan -H 2>/dev/null");
    if (ss.empty()) GTEST_SKIP() << "ss is not available";
    std::array<uint64_t, kTcpStateNames.size()> want{};
    std::istringstream lines(ss);
    std::string line;
    while (std::getline(lines, line)) {
      std::string state = line.substr(0, line.find(' '));
      auto it = ss_names.find(state);
      // A state name missing from the map counts at index 0, where ParseNetTcp puts codes it has
      // no name for.
      want[it == ss_names.end() ? 0 : it->second]++;
    }
    // Cleared in each round, so the assertion after the loop sees only the differences of the last
    // one.
    mismatch.clear();
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Near(counts.by_state[i], want[i])) {
        mismatch += std::string(kTcpStateNames[i]) + ": " + std::to_string(counts.by_state[i]) + " vs ss " +
                    std::to_string(want[i]) + "\n";
      }
    }
    if (mismatch.empty()) break;
  }
  EXPECT_EQ(mismatch, "");
}

TEST(HostFilesTest, MountsMatchFindmnt) {
  std::vector<MountEntry> mounts;
  Error err = ParseMountinfo(ReadFile("/proc/self/mountinfo"), mounts);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(mounts.empty());
  // findmnt -r escapes white space and backslashes as \xNN; mount points
  // here rarely have them, and those that do are compared the same way.
  std::string out = RunCommand("findmnt -rn -o TARGET,FSTYPE 2>/dev/null");
  if (out.empty()) GTEST_SKIP() << "findmnt is not available";
  // Rewrites our decoded mount points the way findmnt prints them, so "a b" becomes "a\x20b". The
  // unsigned loop variable keeps bytes from 0x80 up positive, both for the range test and for the
  // two-digit format; four characters and the terminator fill buf.
  auto hex_escape = [](const std::string& s) {
    std::string r;
    for (unsigned char c : s) {
      if (c <= ' ' || c == '\\' || c >= 0x7f) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        r += buf;
      } else {
        r.push_back(static_cast<char>(c));
      }
    }
    return r;
  };
  // A multiset, because the same target and type can be mounted more than once. Each match is
  // erased below, so one of our entries cannot answer for two findmnt lines.
  std::multiset<std::string> ours;
  for (const MountEntry& m : mounts) ours.insert(hex_escape(m.mount_point) + " " + m.fs_type);
  std::istringstream lines(out);
  std::string line;
  size_t theirs = 0, found = 0;
  while (std::getline(lines, line)) {
    ++theirs;
    auto it = ours.find(line);
    if (it != ours.end()) {
      ++found;
      ours.erase(it);
    }
  }
  // Two checks are needed: the first compares the table sizes, the second whether the entries
  // themselves agree. Both allow for mounts that come or go between the reads.
  EXPECT_TRUE(Near(theirs, mounts.size())) << theirs << " vs " << mounts.size();
  EXPECT_TRUE(Near(found, theirs)) << found << " of " << theirs << " findmnt entries found";
}

TEST(HostFilesTest, OwnProcessFiles) {
  Result<ProcStat> st = ParseProcStat(ReadFile("/proc/self/stat"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->pid, ::getpid());
  EXPECT_EQ(st->ppid, ::getppid());
  // The process is running while it reads its own stat file, so no other state is expected.
  EXPECT_EQ(st->state, 'R');
  EXPECT_GE(st->num_threads, 1);
  EXPECT_GT(st->vsize, 0u);

  ProcStatus status;
  Error err = ParseProcStatus(ReadFile("/proc/self/status"), status);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.ppid, ::getppid());
  // Index 0 is the real ID and index 1 the effective one, hence getuid here and getegid for the
  // group.
  EXPECT_EQ(status.uids[0], ::getuid());
  EXPECT_EQ(status.gids[1], ::getegid());
  EXPECT_GT(status.vm_rss, 0u);
  // The two names arrive by different routes: stat's is the text between the parentheses, status's
  // has gone through UnescapeName.
  EXPECT_EQ(status.name, st->comm);

  ProcIo io;
  err = ParseProcIo(ReadFile("/proc/self/io"), io);
  ASSERT_FALSE(err) << err.Message();
  // The reads made earlier in this test already count, so neither figure can still be zero.
  EXPECT_GT(io.rchar, 0u);
  EXPECT_GT(io.syscr, 0u);

  std::vector<ProcLimit> limits;
  err = ParseProcLimits(ReadFile("/proc/self/limits"), limits);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(limits.size(), 16u);
  // Holds only if the rows before this one were all parsed and kept in table order, so position
  // and resource number coincide.
  EXPECT_EQ(limits[kLimitPendingSignals].resource, kLimitPendingSignals);

  std::vector<std::string> args = ParseCmdline(ReadFile("/proc/self/cmdline"));
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("procparse_tests"), std::string::npos);
  // Kernel threads have empty command lines.
  if (::access("/proc/2/cmdline", R_OK) == 0 && ReadFile("/proc/2/stat").find("(kthreadd)") != std::string::npos) {
    EXPECT_TRUE(ParseCmdline(ReadFile("/proc/2/cmdline")).empty());
  }
}

TEST(HostFilesTest, DevicesInterfacesUsers) {
  std::vector<DiskCounters> disks;
  Error err = ParseDiskstats(ReadFile("/proc/diskstats"), disks);
  // The disk list itself is not checked, as a machine may have no device with non-zero counters;
  // only parse errors fail here.
  EXPECT_FALSE(err) << err.Message();

  std::vector<InterfaceCounters> ifs;
  err = ParseNetDev(ReadFile("/proc/net/dev"), ifs);
  ASSERT_FALSE(err) << err.Message();
  bool lo = false;
  for (const auto& i : ifs) lo = lo || (i.name == "lo" && i.packets_recv > 0);
  EXPECT_TRUE(lo);

  std::unordered_map<uint32_t, std::string> users;
  err = ParsePasswd(ReadFile("/etc/passwd"), users);
  EXPECT_FALSE(err) << err.Message();
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
    // The subscript inserts an empty name when the user ID was not parsed, so a missing entry
    // fails the comparison. A user without a passwd entry skips the check.
    EXPECT_EQ(users[::getuid()], pw->pw_name);
  }
}

}  // namespace
}  // namespace quarnel::procparse
