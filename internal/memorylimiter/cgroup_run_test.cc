// The limiter in a memory cgroup of its own, with nothing injected: the
// total comes from the cgroup's limit, the heap from the process's
// allocator. A child process joins a fresh cgroup limited to 256 MiB, fills
// its heap past the soft limit and frees it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/memorylimiter/memorylimiter.h"

namespace quarnel::memorylimiter {
namespace {

constexpr uint64_t kCgroupLimit = 256ULL << 20;

// The directory of this process's cgroup v1 memory controller, or empty.
std::string OwnMemoryCgroup() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  while (std::getline(cg, line)) {
    // "4:memory:/some/path"
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::stringstream controllers(line.substr(a + 1, b - a - 1));
    for (std::string c; std::getline(controllers, c, ',');) {
      if (c == "memory") rel = line.substr(b + 1);
    }
  }
  if (rel.empty()) return "";
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    // "id parent maj:min root mountpoint options ... - fstype source superoptions"
    std::istringstream f(line);
    std::string id, parent, dev, root, mount;
    f >> id >> parent >> dev >> root >> mount;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source, super;
    tail >> fstype >> source >> super;
    if (fstype != "cgroup" || ("," + super + ",").find(",memory,") == std::string::npos) continue;
    if (rel.rfind(root, 0) != 0) continue;
    std::string inside = root == "/" ? rel : rel.substr(root.size());
    return mount + inside;
  }
  return "";
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

template <class Pred>
bool WaitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs in the child; the exit status says which step failed.
[[noreturn]] void LimitedChild(const std::string& dir) {
  if (!WriteText(dir + "/cgroup.procs", "0")) _exit(10);
  Config cfg = NewDefaultConfig();
  cfg.check_interval = std::chrono::milliseconds(10);
  cfg.limit_percentage = 50;
  cfg.spike_limit_percentage = 10;
  cfg.min_gc_interval_when_soft_limited = std::chrono::nanoseconds(0);
  auto ml = MemoryLimiter::New(cfg, Logger());
  if (!ml.ok()) _exit(11);
  // Half of the cgroup's 256 MiB, a tenth of it for spikes.
  if ((*ml)->UsageChecker().mem_alloc_limit != kCgroupLimit / 2) _exit(12);
  if ((*ml)->UsageChecker().mem_spike_limit != kCgroupLimit / 10) _exit(13);
  (void)(*ml)->Start(Context::Background(), nullptr);
  if ((*ml)->MustRefuse()) _exit(14);
  std::vector<char*> blocks;
  for (int i = 0; i < 110; ++i) {  // 110 MiB: past the soft limit (~102 MiB), under the hard one
    auto* b = static_cast<char*>(std::malloc(1 << 20));
    if (b == nullptr) _exit(15);
    std::memset(b, i, 1 << 20);
    blocks.push_back(b);
  }
  if (!WaitFor([&] { return (*ml)->MustRefuse(); })) _exit(16);
  for (char* b : blocks) std::free(b);
  if (!WaitFor([&] { return !(*ml)->MustRefuse(); })) _exit(17);
  (void)(*ml)->Shutdown(Context::Background());
  _exit(0);
}

TEST(MemoryLimiterCgroupTest, RefusesAndAcceptsAgainUnderARealCgroupLimit) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizer's allocator replaces the one whose figures the limiter reads";
#endif
  std::string own = OwnMemoryCgroup();
  if (own.empty()) GTEST_SKIP() << "no cgroup v1 memory controller for this process";
  std::string dir = own + "/quarnel-memlimit-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a memory cgroup under " << own << ": " << std::strerror(errno);
  }
  struct Remove {
    std::string dir;
    // The kernel may still be uncharging the child's pages for a moment.
    ~Remove() {
      (void)WaitFor([&] { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; });
    }
  } remove{dir};
  ASSERT_TRUE(WriteText(dir + "/memory.limit_in_bytes", std::to_string(kCgroupLimit))) << std::strerror(errno);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) LimitedChild(dir);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  const char* steps[] = {"joining the cgroup",
                         "making the limiter",
                         "hard limit from the cgroup",
                         "spike limit from the cgroup",
                         "refusing before anything was allocated",
                         "allocating",
                         "refusing above the soft limit",
                         "accepting again after the free"};
  int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << "failed at: " << (code >= 10 && code <= 17 ? steps[code - 10] : "?");
}

}  // namespace
}  // namespace quarnel::memorylimiter
