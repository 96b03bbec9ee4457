// The fake engine against an independent Engine API client (python3-docker):
// what the client reads must be what the fake serves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/docker/dockertest/fake_engine.h"

namespace quarnel::docker {
namespace {

using Json = nlohmann::json;

std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(FidelityTest, PythonDockerReadsTheFake) {
  const std::string python = "/usr/bin/python3";
  if (RunShell(python + " -c 'import docker' 2>/dev/null").second != 0) {
    GTEST_SKIP() << "python3-docker is not installed (scripts/setup.sh)";
  }
  for (bool v2 : {false, true}) {
    dockertest::FakeEngine engine({.cgroup_v2 = v2, .sample_interval = std::chrono::milliseconds(20)});
    auto seconds = std::make_shared<std::atomic<int64_t>>(1000);
    engine.SetClock([seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); });
    engine.Add({.id = "web", .name = "/web", .image = "nginx:1.25", .health = "healthy", .env = {"A=1"}});
    engine.Add({.id = "db", .name = "/db", .image = "postgres:16"});
    seconds->store(1001);
    engine.Stop("db");
    seconds->store(1002);
    engine.Destroy("db");
    engine.Add({.id = "cache", .name = "/cache", .image = "redis:7"});
    seconds->store(1010);

    const char* root = std::getenv("QUARNEL_SOURCE_DIR");
    const std::string script = std::string(root != nullptr ? root : ".") +
                               "/internal/docker/dockertest/python_client.py";
    auto [out, rc] = RunShell(python + " " + script + " " + engine.SocketPath() + " 1000 1002 2>&1");
    ASSERT_EQ(rc, 0) << out;
    Json got = Json::parse(out);
    EXPECT_EQ(got["list"], Json({"cache", "web"}));
    EXPECT_EQ(
        got["inspect"]["web"],
        Json({{"name", "/web"}, {"image", "nginx:1.25"}, {"running", true}, {"health", "healthy"}, {"env", {"A=1"}}}));
    ASSERT_EQ(got["stats"].size(), 2u) << v2;
    EXPECT_EQ(got["stats"][0]["id"], "cache");  // the first listed, in id order
    // The second sample of a stream carries the first as its previous one.
    EXPECT_EQ(got["stats"][1]["pre_total"], got["stats"][0]["total"]);
    EXPECT_GT(got["stats"][1]["rx"].get<int64_t>(), got["stats"][0]["rx"].get<int64_t>());
    EXPECT_EQ(got["stats"][0]["memory"], v2 ? 50000000 : 104857600);
    EXPECT_EQ(got["events"], Json::parse(R"([["create","web"],["start","web"],["create","db"],["start","db"],)"
                                         R"(["die","db"],["stop","db"],["destroy","db"],["create","cache"],)"
                                         R"(["start","cache"]])"));
    EXPECT_EQ(got["not_found"], "No such container: no-such-container");
  }
}

}  // namespace
}  // namespace quarnel::docker
