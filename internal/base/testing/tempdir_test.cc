#include "internal/base/testing/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace quarnel::fstest {
namespace {

namespace fs = std::filesystem;

// Runs fn in a child process, as an unprivileged user when this one is
// root (root would remove what permissions forbid anyway); fn's result is
// the child's exit status, -1 when the child did not exit.
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whatever a test did to the permissions inside, the directory goes at the
// end, unless it is kept. Exit codes of the child: 0 as expected, 1 the
// directory was not made, 2 it was made wrongly, 3 it did not go (or went
// when kept).
TEST(TempDirTest, RemovesEverythingUnlessKept) {
  struct Case {
    const char* name;
    mode_t inner_mode;  // of the nested directory "a/b"
    bool keep;
  };
  for (const Case& c : {Case{"plain", 0755, false}, Case{"unwritable", 0500, false}, Case{"unreadable", 0, false},
                        Case{"kept", 0755, true}}) {
    // The child's directories are made in one the child may write to.
    const TempDir parent("tempdir-parent");
    ASSERT_EQ(::chmod(parent.Path().c_str(), 0777), 0);
    int rc = InChild([&]() -> int {
      const fs::path under = parent.Path();
      std::string path;
      try {
        TempDir dir("tempdir-test", under);
        path = dir.Path();
        if (fs::path(path).parent_path() != under) return 2;
        if (fs::path(path).filename().string().rfind("tempdir-test-", 0) != 0) return 2;
        fs::create_directories(dir / "a/b");
        std::ofstream(dir / "a/b/file") << "x";
        if (::chmod((dir / "a/b").c_str(), c.inner_mode) != 0 || ::chmod(path.c_str(), 0500) != 0) return 2;
        dir.KeepWhen([keep = c.keep] { return keep; });
      } catch (const std::exception&) {
        return 1;
      }
      std::error_code ec;
      const bool gone = !fs::exists(path, ec);
      if (c.keep) {
        const bool whole = fs::exists(fs::path(path) / "a/b/file", ec);
        ::chmod(path.c_str(), 0755);
        fs::remove_all(path, ec);
        return !gone && whole ? 0 : 3;
      }
      return gone ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

// The directory belongs to the object it was moved to: it stays while that
// one lives, whatever becomes of the one moved from.
TEST(TempDirTest, MovedDirectoryLivesWithItsNewOwner) {
  std::optional<TempDir> from;
  from.emplace("tempdir-test");
  const std::string path = from->Path();
  {
    TempDir to(std::move(*from));
    from.reset();
    EXPECT_EQ(to.Path(), path);
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quarnel::fstest
