#include "lumbra/fileconsumer/attrs/attrs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lumbra/fileconsumer/fakes_test.h"

namespace quarnel::fileconsumer::attrs {
namespace {

std::string Get(const entry::Map& m, std::string_view key) {
  const entry::Value* v = m.Find(key);
  return v == nullptr ? "<absent>" : *v->AsString();
}

TEST(AttrsTest, ResolvesNamesPathsThroughLinksAndPermissions) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  testing::WriteFile(dir + "/target.log", "x\n");
  ::chmod((dir + "/target.log").c_str(), 04755);
  std::filesystem::create_symlink(dir + "/target.log", dir + "/link.log");
  int fd = ::open((dir + "/link.log").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  auto defaults = Resolver{}.Resolve(fd, dir + "/link.log");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->size(), 1u);
  EXPECT_EQ(Get(*defaults, kLogFileName), "link.log");

  Resolver all{true, true, true, true, false, false, true};
  auto got = all.Resolve(fd, dir + "/link.log");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Get(*got, kLogFilePath), dir + "/link.log");
  EXPECT_EQ(Get(*got, kLogFileNameResolved), "target.log");
  EXPECT_EQ(Get(*got, kLogFilePathResolved), std::filesystem::canonical(dir + "/target.log").string());
  EXPECT_EQ(Get(*got, kLogFilePermissions), "755");

  // Removed after opening: links cannot be resolved.
  std::filesystem::remove(dir + "/link.log");
  auto gone = all.Resolve(fd, dir + "/link.log");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Message().starts_with("resolve symlinks: ")) << gone.error().Message();
  ::close(fd);
}

TEST(AttrsTest, AccountFileLookup) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  testing::WriteFile(dir + "/passwd",
                     "# comment\nbroken\nroot:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home:/bin/sh\n");
  EXPECT_EQ(*LookupAccountName(dir + "/passwd", 1000), "alice");
  EXPECT_EQ(*LookupAccountName(dir + "/passwd", 0), "root");
  EXPECT_FALSE(LookupAccountName(dir + "/passwd", 4242).ok());
}

}  // namespace
}  // namespace quarnel::fileconsumer::attrs
