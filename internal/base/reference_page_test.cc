#include "internal/base/reference_page.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/tempdir.h"

namespace quarnel {
namespace {

TEST(ReferencePageTest, InstalledPagesBesideTheProgramElseTheSourceTree) {
  const fstest::TempDir dir("reference-page");
  const std::filesystem::path prefix = std::filesystem::path(dir.Path()) / "usr";
  std::filesystem::create_directories(prefix / "bin");
  // Not installed: the source tree's page.
  EXPECT_EQ(ReferencePageFor(prefix / "bin" / "quarnel-agent", "host_metrics.md#root"),
            "docs/components/host_metrics.md#root");
  std::filesystem::create_directories(prefix / "share/doc/quarnel-agent/components");
  EXPECT_EQ(ReferencePageFor(prefix / "bin" / "quarnel-agent", "postgresql.md"),
            (prefix / "share/doc/quarnel-agent/components/postgresql.md").string());
  EXPECT_EQ(ReferencePageFor({}, "apache.md"), "docs/components/apache.md");
}

}  // namespace
}  // namespace quarnel
