/*
 * Checks how a root path becomes HOST_ variables and how a lookup then picks between the context,
 * the agent's environment and the default directory. The lookup tests build an EnvMap, put it in a
 * context and compare the joined paths; the last two exercise the root path kept for the process.
 * Both that path and the agent's variables are process-wide, so the fixture clears them around
 * each test.
 */
#include "internal/hostrootenv/hostrootenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace quarnel::hostrootenv {
namespace {

class HostRootEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, the root path accepted by one test would make ValidateRootPath refuse a
    // different one in the next.
    ResetRootPathForTesting();
    for (const HostVariable& v : kHostVariables) ::unsetenv(std::string(v.name).c_str());
  }
  // The same clearing again, so a HOST_PROC set by the last test does not leak into other tests of
  // this binary.
  void TearDown() override { SetUp(); }
};

TEST_F(HostRootEnv, AnAgentVariableWinsOverTheRootPath) {
  ::setenv("HOST_PROC", "/custom", 1);
  EnvMap env = SetHostRootEnvVars("/hostfs");
  // Six variables less the HOST_PROC that the agent defines.
  EXPECT_EQ(env.vars.size(), 5u);
  EXPECT_EQ(env.vars.count("HOST_PROC"), 0u);
  EXPECT_EQ(env.vars.at("HOST_SYS"), "/hostfs/sys");
  Context ctx = WithEnv(Context::Background(), env);
  // The context holds no HOST_PROC, so the lookup reaches the agent's value, which is used as it
  // stands, without the /hostfs prefix.
  EXPECT_EQ(GetEnvWithContext(ctx, "HOST_PROC", "/proc"), "/custom");
  EXPECT_EQ(GetEnvWithContext(ctx, "HOST_ETC", "/etc", {"passwd"}), "/hostfs/etc/passwd");
}

TEST_F(HostRootEnv, AnEmptyAgentVariableKeepsTheRootPathOutButTheDefaultApplies) {
  ::setenv("HOST_PROC", "", 1);
  EnvMap env = SetHostRootEnvVars("/hostfs");
  // Defined but empty still counts as defined here, while the lookup below treats empty as absent
  // and goes on to /proc.
  EXPECT_EQ(env.vars.count("HOST_PROC"), 0u);
  EXPECT_EQ(GetEnvWithContext(WithEnv(Context::Background(), env), "HOST_PROC", "/proc", {"42", "cgroup"}),
            "/proc/42/cgroup");
}

TEST_F(HostRootEnv, LookupsWithoutAnEnvironmentUseTheAgentsViewOnly) {
  EXPECT_EQ(GetEnvWithContext(Context::Background(), "HOST_PROC", "/proc", {"42", "cgroup"}), "/proc/42/cgroup");
  EXPECT_TRUE(SetHostRootEnvVars("/").vars.empty());
  EXPECT_TRUE(SetHostRootEnvVars("").vars.empty());
  // The trailing slash must not survive as a double slash in the joined path.
  EnvMap env = SetHostRootEnvVars("/hostfs/");
  EXPECT_EQ(GetEnvWithContext(WithEnv(Context::Background(), env), "HOST_PROC", "/proc", {"42", "cgroup"}),
            "/hostfs/proc/42/cgroup");
}

TEST_F(HostRootEnv, TheFirstRootPathStaysForTheProcess) {
  const std::string a = ::testing::TempDir();
  // When the temporary directory ends in a slash, parent_path drops just that slash: the two then
  // name one directory but differ as text, which is enough for a mismatch.
  const std::string b = std::filesystem::path(a).parent_path().string();
  EXPECT_FALSE(ValidateRootPath("/"));
  EXPECT_FALSE(ValidateRootPath(""));
  EXPECT_FALSE(ValidateRootPath(a));
  // Accepting "/" in between neither replaces nor clears the kept path, so a still passes
  // afterwards.
  EXPECT_FALSE(ValidateRootPath("/"));
  EXPECT_FALSE(ValidateRootPath(a));
  EXPECT_EQ(ValidateRootPath(b).Message(),
            "inconsistent root_path configuration detected among components: `" + a + "` != `" + b + "`");
}

TEST_F(HostRootEnv, AMissingRootPathFailsAndStillBecomesTheFirst) {
  EXPECT_EQ(ValidateRootPath("/no/such/root").Message(),
            "invalid root_path: stat /no/such/root: No such file or directory");
  // The path that failed is already kept, so the refusal is about the mismatch and not about /tmp
  // itself.
  EXPECT_EQ(ValidateRootPath("/tmp").Message(),
            "inconsistent root_path configuration detected among components: `/no/such/root` != `/tmp`");
}

}  // namespace
}  // namespace quarnel::hostrootenv
