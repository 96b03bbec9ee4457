#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace quarnel {
namespace {

// The name as the kernel shows it to other programs.
std::string KernelName() {
  std::ifstream f("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(ThreadNameTest, NamesTheCallingThreadAndCutsAtTheKernelLimit) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"batch-worker", "batch-worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
      // "é" takes bytes 15 and 16: the cut goes before it, not through it.
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},
      {"fifteen-bytes--\xC3\xA9", "fifteen-bytes--"},
  };
  for (const Case& c : cases) {
    std::string got, kernel;
    std::thread t([&] {
      NameThisThread(c.name);
      got = ThisThreadName();
      kernel = KernelName();
    });
    t.join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(kernel, c.want) << c.name;
  }
}

TEST(ThreadNameTest, OtherThreadsKeepTheirNames) {
  std::string before = ThisThreadName();
  std::thread t([] { NameThisThread("other"); });
  t.join();
  EXPECT_EQ(ThisThreadName(), before);
}

// The affinity counts, not the machine's CPUs: a process given one CPU
// (taskset -c 3, a cpuset) sizes its pools for one.
TEST(UsableCPUsTest, FollowsTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableCPUs(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // On a thread of its own, so the test program's other threads keep theirs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(UsableCPUs(), 1u);
  }).join();
}

}  // namespace
}  // namespace quarnel
