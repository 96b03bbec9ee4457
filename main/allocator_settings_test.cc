// The agent's allocator settings take effect: jemalloc reads the program's
// malloc_conf at its start.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <sys/types.h>

#include <cstdlib>

namespace {

TEST(AllocatorSettings, FreedPagesDecayWithinASecond) {
  if (std::getenv("MALLOC_CONF") != nullptr) GTEST_SKIP() << "MALLOC_CONF overrides the program's settings";
  ssize_t decay = -2;
  size_t len = sizeof decay;
  ASSERT_EQ(mallctl("opt.dirty_decay_ms", &decay, &len, nullptr, 0), 0);
  EXPECT_EQ(decay, 1000);
}

}  // namespace
