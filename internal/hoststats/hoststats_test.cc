/*
 * Runs the statistics reader against small proc trees written to a temporary directory, and
 * against the real /proc of the machine. A HostTree owns such a directory and hands out a context
 * whose root path points at it, so the reader goes through the same path lookup as it does for a
 * mounted host. The last test compares the two sources of TCP counts by reaching the real proc
 * files through a second path.
 */
#include "internal/hoststats/hoststats.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/devices.h"

namespace quarnel::hoststats {
namespace {

namespace fs = std::filesystem;

// A host tree under a root path, as a container sees the host's.
class HostTree {
 public:
  // The process id keeps parallel runs apart and the counter keeps the trees of one run apart.
  // Distinct roots also matter because boot times are kept per proc root for the whole process.
  HostTree()
      : root_(fs::path(::testing::TempDir()) /
              ("hoststats-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(root_ / "proc");
  }
  // remove_all deletes a symbolic link without following it, which the TCP test relies on when its
  // tree links to the real /proc.
  ~HostTree() { fs::remove_all(root_); }
  // Creates missing parent directories and replaces the file if it exists, so a test can change a
  // file between two reads.
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void MakeDir(const std::string& rel) const { fs::create_directories(root_ / rel); }
  // The variables are computed on each call, and any HOST_ variable set in the agent's own
  // environment is left out of them, so these tests expect HOST_PROC to be unset.
  Context Ctx() const {
    return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root_.string()));
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(HostStats, ReadsTheHostTreeOfTheContext) {
  HostTree t;
  t.Write("proc/stat",
          "cpu 1 1 1 1\ncpu0 100 0 0 0\ncpu1 200 0 0 0\nbtime 1600000000\nprocesses 9\n"
          "procs_running 2\nprocs_blocked 0\n");
  t.Write("proc/meminfo", "MemTotal: 4 kB\nMemFree: 1 kB\n");
  t.Write("proc/loadavg", "0.5 0.25 0.125 1/2 3\n");
  t.Write("proc/vmstat", "pgfault 2\npgmajfault 1\n");
  t.MakeDir("proc/1");
  t.MakeDir("proc/20");
  // Not numeric, so it must appear neither in the pid list nor in procs_total.
  t.MakeDir("proc/self");
  const Context ctx = t.Ctx();
  Result<std::vector<CPUTimes>> cpus = PerCPUTimes(ctx);
  ASSERT_TRUE(cpus.ok()) << cpus.error().Message();
  ASSERT_EQ(cpus->size(), 2u);
  // The stat file counts in clock ticks: at 100 ticks per second, 200 ticks are 2 seconds.
  EXPECT_DOUBLE_EQ((*cpus)[1].user, 200 / TicksPerSecond());
  // The leading "cpu" total line is not counted as a CPU.
  EXPECT_EQ(*LogicalCPUCount(ctx), 2);
  // The file's unit is kB and the result is in bytes: 4 times 1024.
  EXPECT_EQ(VirtualMemory(ctx)->total, 4096u);
  EXPECT_EQ(LoadAverage(ctx)->load15, 0.125);
  EXPECT_EQ(SwapMemory(ctx)->pgfault, 2u);
  Result<MiscStats> misc = Misc(ctx);
  ASSERT_TRUE(misc.ok());
  EXPECT_EQ(misc->procs_created, 9u);
  EXPECT_EQ(misc->procs_running, 2u);
  EXPECT_EQ(misc->procs_total, 2u);
  EXPECT_EQ(*Pids(ctx), (std::vector<int64_t>{1, 20}));
}

TEST(HostStats, BootTimeIsKeptUntilAFreshRead) {
  HostTree t;
  t.Write("proc/stat", "cpu0 1 1 1 1\nbtime 1000\n");
  const Context ctx = t.Ctx();
  ASSERT_EQ(*BootTime(ctx), 1000u);
  t.Write("proc/stat", "cpu0 1 1 1 1\nbtime 2000\n");
  // The file now says 2000, but the value kept for this root is returned without opening it.
  EXPECT_EQ(*BootTime(ctx), 1000u);
  EXPECT_EQ(*FreshBootTime(ctx), 2000u);
  // The fresh read replaced the kept value, so the plain call returns it too.
  EXPECT_EQ(*BootTime(ctx), 2000u);
}

TEST(HostStats, MissingAndUnreadableFilesNameThePath) {
  HostTree t;
  // open succeeds on a directory when only reading is asked for, and the read then fails, which
  // reaches the "read" form of the error instead of "open".
  t.MakeDir("proc/meminfo");  // a directory cannot be read as a file
  const Context ctx = t.Ctx();
  EXPECT_EQ(VirtualMemory(ctx).error().Message(), "read " + t.Path("proc/meminfo") + ": Is a directory");
  EXPECT_EQ(PerCPUTimes(ctx).error().Message(), "open " + t.Path("proc/stat") + ": No such file or directory");
  // This failure is not kept: the later BootTime call goes back to the file and gets a different
  // error.
  EXPECT_FALSE(BootTime(ctx).ok());
  t.Write("proc/stat", "garbage\n");
  EXPECT_EQ(PerCPUTimes(ctx).error().Message(), t.Path("proc/stat") + ": no cpu lines in stat");
  t.Write("proc/stat", "cpu0 1 1 1 1\n");
  // The file parses, since it has a cpu line, but its boot time stays zero, which is reported as
  // missing.
  EXPECT_EQ(BootTime(ctx).error().Message(), "could not find btime in " + t.Path("proc/stat"));
  // No vmstat file was written to this tree.
  EXPECT_FALSE(SwapMemory(ctx).ok());
}

TEST(HostStats, LoadFallsBackToSysinfo) {
  HostTree t;
  t.Write("proc/loadavg", "garbage");
  Result<LoadAvg> l = LoadAverage(t.Ctx());
  ASSERT_TRUE(l.ok());
  // The value comes from the running machine, so nothing tighter than its sign can be checked.
  EXPECT_GE(l->load1, 0);
}

TEST(HostStats, ThisMachine) {
  const Context ctx = Context::Background();
  Result<uint64_t> boot = BootTime(ctx);
  ASSERT_TRUE(boot.ok()) << boot.error().Message();
  Result<uint64_t> up = Uptime();
  ASSERT_TRUE(up.ok());
  const auto now = static_cast<uint64_t>(::time(nullptr));
  // Boot time plus uptime should give the present. All three are whole seconds read at slightly
  // different moments, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(*boot + *up), static_cast<double>(now), 3.0);
  Result<int64_t> logical = LogicalCPUCount(ctx);
  ASSERT_TRUE(logical.ok());
  EXPECT_EQ(*logical, ::sysconf(_SC_NPROCESSORS_ONLN));
  Result<int64_t> physical = PhysicalCPUCount(ctx);
  ASSERT_TRUE(physical.ok());
  EXPECT_GE(*physical, 1);
  // Holds with and without core ids, because distinct pairs cannot outnumber the processor
  // entries.
  EXPECT_LE(*physical, *logical);
  Result<std::vector<std::string>> own = ProcessStatus(ctx, ::getpid());
  ASSERT_TRUE(own.ok());
  // The process is on a CPU while it reads its own stat file, so its state there is running.
  EXPECT_EQ((*own)[0], "running");
}

// The agent's own TCP sockets come from the kernel's socket-diagnostics
// dump; they must be the sockets the net/tcp tables list. Other processes
// open and close sockets meanwhile, so the listeners (which change least)
// are compared on a reading where both sources agree, and a loopback pair
// of this test must be seen.
TEST(HostStats, TcpConnectionsAgreeWithTheTables) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero, so the kernel picks a free one at bind; getsockname below writes it back
  // into addr for the client to use.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards without blocking.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // And an IPv6 pair where the host has IPv6 loopback: both families are
  // in the dump.
  int fds6[3] = {::socket(AF_INET6, SOCK_STREAM, 0), -1, -1};
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  socklen_t len6 = sizeof addr6;
  // The chain stops at its first failure and leaves v6 false, so a host without IPv6 loopback
  // lowers the expected counts instead of failing the test. Descriptors not reached stay -1.
  const bool v6 = fds6[0] >= 0 && ::bind(fds6[0], reinterpret_cast<sockaddr*>(&addr6), len6) == 0 &&
                  ::listen(fds6[0], 4) == 0 &&
                  ::getsockname(fds6[0], reinterpret_cast<sockaddr*>(&addr6), &len6) == 0 &&
                  (fds6[1] = ::socket(AF_INET6, SOCK_STREAM, 0)) >= 0 &&
                  ::connect(fds6[1], reinterpret_cast<sockaddr*>(&addr6), len6) == 0 &&
                  (fds6[2] = ::accept(fds6[0], nullptr, nullptr)) >= 0;

  HostTree files;  // the same files, read through a root path
  fs::create_directories(fs::path(files.Path("proc")).parent_path());
  // The constructor made proc a real directory; it is still empty, so remove can delete it and
  // make room for the link.
  fs::remove(files.Path("proc"));
  fs::create_directory_symlink("/proc", files.Path("proc"));
  bool agreed = false;
  // The two readings are not simultaneous, and another process may open or close a listener in
  // between, so a mismatch is tried again, up to 20 times.
  for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
    Result<procparse::TcpStateCounts> dumped = TcpConnections(Context::Background());
    // The path under this root is not literally /proc/net/tcp, which makes TcpConnections parse
    // the tables instead of asking for the dump.
    Result<procparse::TcpStateCounts> tables = TcpConnections(files.Ctx());
    ASSERT_TRUE(dumped.ok()) << dumped.error().Message();
    ASSERT_TRUE(tables.ok()) << tables.error().Message();
    EXPECT_GE(dumped->by_state[1], v6 ? 4u : 2u);  // both ends of each pair
    // Index 1 above is the kernel's established state and index 10 is listen. Other sockets on the
    // machine can only add to the counts, hence lower bounds.
    EXPECT_GE(dumped->by_state[10], v6 ? 2u : 1u);
    agreed = dumped->by_state[10] == tables->by_state[10];
  }
  EXPECT_TRUE(agreed) << "the listeners never agreed between the dump and net/tcp";
  for (int fd : {server, client, listener, fds6[0], fds6[1], fds6[2]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace quarnel::hoststats
