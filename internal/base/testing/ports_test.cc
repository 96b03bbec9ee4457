#include "internal/base/testing/ports.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace quarnel::nettest {
namespace {

// A port handed out to one test process is given to no other while it
// lives, and can be had again once that process ended. The other process
// is a child: a process of its own, which inherits none of the parent's
// claims as its own.
TEST(FreeLoopbackPortTest, NoTwoLiveTestProcessesAreGivenOnePort) {
  std::set<int> ours;
  for (int i = 0; i < 20; ++i) {
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ours.insert(port);
  }
  // Exit 1: a port of the parent's was claimed.
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int port : ours) {
      if (detail::Claim(port)) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A child is given a port and tells it, then waits to be let go: while it
  // lives the parent cannot claim the port, once it ended it can.
  int told[2], release[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid = ::fork();
  if (pid == 0) {
    const int port = FreeLoopbackPort();
    if (::write(told[1], &port, sizeof port) != sizeof port) ::_exit(3);
    char byte;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  int port = 0;
  ASSERT_EQ(::read(told[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  EXPECT_FALSE(detail::Claim(port)) << "a live process's port was claimed";
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(detail::Claim(port)) << "the port stayed claimed after its process ended";
  for (int fd : {told[0], told[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace quarnel::nettest
