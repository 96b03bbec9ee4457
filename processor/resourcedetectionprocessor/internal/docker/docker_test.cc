/*
 * Tests the docker detector and its provider against a fake engine, with the environment and host
 * name injected so that the machine's own Docker setup plays no part. The detector tests check the
 * attributes, the number of engine requests, the escaping of the container name, and misses with
 * and without the flag. Others cover the deadline, building the provider from environment
 * variables, and switching attributes through YAML.
 */
#include "processor/resourcedetectionprocessor/internal/docker/docker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cfgmap/testing/conf.h"
#include "internal/docker/dockertest/fake_engine.h"
#include "internal/httpserver/handler.h"
#include "internal/metadataproviders/docker/metadata.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::docker {
namespace {

using namespace std::chrono_literals;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::docker;
using quarnel::docker::dockertest::FakeEngine;

// A provider on the fake engine (or on host when given), this host being
// named hostname.
std::unique_ptr<mp::Provider> EngineProvider(const std::string& host, std::string hostname = "agent-1") {
  // The hostname matters beyond a label: it is the name under which the provider looks up the
  // container, so tests register "/agent-1" for the default "agent-1".
  Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider(
      {}, Logger::Nop(),
      {.env = [host](const char* name) -> std::optional<std::string> {
         if (std::string_view(name) == "DOCKER_HOST") return host;
         // Every other variable reads as unset, so TLS or API version settings of the test machine
         // cannot leak in.
         return std::nullopt;
       },
       .hostname = [hostname]() -> Result<std::string> { return hostname; }});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return std::move(*p);
}

Config WithContainer() {
  Config c;
  c.resource_attributes.container_name.enabled = true;
  c.resource_attributes.container_image_name.enabled = true;
  return c;
}

// Bare hex digits; the expected container.image.name puts "sha256:" in front of them.
constexpr std::string_view kImageID = "5d0da3dc976460b72c77d94c8a1ad043720b0416bfc16c52c45d4847e53fadb6";

// A socket path where no engine listens, so connecting fails without waiting for a timeout.
std::string ClosedSocket() { return "unix://" + ::testing::TempDir() + "/no-engine-here.sock"; }

// Runs with the flag on, so a failed lookup appears as an error and not as an empty resource. The
// os.type column also shows the mapping from engine names, such as zos to z_os.
TEST(DockerDetectorTest, EngineAnswers) {
  struct Case {
    std::string name;
    std::string engine_os;
    Config cfg;
    Attributes want;
    int64_t requests;
  };
  Config none;
  // Value-initialized entries are disabled, which replaces the enabled defaults of these two
  // attributes.
  none.resource_attributes = ResourceAttributesConfig{.host_name = {}, .os_type = {}};
  const std::vector<Case> cases = {
      {"defaults: no inspection", "linux", Config{}, {{"host.name", "engine-host"}, {"os.type", "linux"}}, 2},
      {"z/OS", "zos", Config{}, {{"host.name", "engine-host"}, {"os.type", "z_os"}}, 2},
      {"DragonFly", "dragonfly", Config{}, {{"host.name", "engine-host"}, {"os.type", "dragonflybsd"}}, 2},
      {"container on, name kept with its slash",
       "windows",
       WithContainer(),
       {{"host.name", "engine-host"},
        {"os.type", "windows"},
        {"container.name", "/agent-1"},
        {"container.image.name", "sha256:" + std::string(kImageID)}},
       3},
      {"every attribute off", "linux", none, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.SetInfo("engine-host", c.engine_os);
    engine.Add({.id = "4c01db0b339c", .name = "/agent-1", .image = std::string(kImageID)});
    // The count starts before the provider is built, so the expected numbers include construction.
    // The case with every attribute off expects 0, which shows that building the provider contacts
    // no engine. The defaults need 2 requests, one each for the system and the host name, and the
    // container inspection makes it 3.
    const int64_t before = engine.Requests();
    auto d = NewDetectorWithProvider(Logger::Nop(), c.cfg, EngineProvider(engine.Endpoint()), true);
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSchemaURL);
    EXPECT_EQ(engine.Requests() - before, c.requests);
  }
}

// The name holds a space, "?" and "#". Unescaped, "?" would begin a query and "#" a fragment, and
// the engine would see a shortened container name.
TEST(DockerDetectorTest, ContainerNameIsPercentEncodedInThePath) {
  FakeEngine engine;
  std::mutex mu;
  std::vector<std::string> targets;
  // Records the target and returns false, which lets the fake engine answer as usual. It runs on
  // the server's side, hence the mutex around targets.
  engine.SetIntercept([&](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    targets.push_back(r.target);
    return false;
  });
  engine.Add({.id = "9f0e", .name = "/a b?c#d", .image = "x"});
  Config cfg = WithContainer();
  // With host name and system off, the inspection is the sole request, so targets can be compared
  // as a whole.
  cfg.resource_attributes.host_name.enabled = false;
  cfg.resource_attributes.os_type.enabled = false;
  auto d = NewDetectorWithProvider(Logger::Nop(), cfg, EngineProvider(engine.Endpoint(), "a b?c#d"), true);
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource)["container.name"], "/a b?c#d");
  std::lock_guard lock(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1.44/containers/a%20b%3Fc%23d/json"}));
}

TEST(DockerDetectorTest, MissesFollowTheFlag) {
  struct Case {
    std::string name;
    bool engine_up;
    Config cfg;
    std::string want_error;  // with the flag
  };
  // In the second case the system and host name requests succeed and just the inspection fails, as
  // no container was added. The resource must still come out empty, without the values already
  // fetched.
  const std::vector<Case> cases = {
      {"engine unreachable", false, Config{}, "docker metadata unavailable: failed to fetch Docker OS type: "},
      {"not in a container", true, WithContainer(),
       "docker metadata unavailable: failed to fetch container information: Error response from daemon: No such "
       "container: agent-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    const std::string host = c.engine_up ? engine.Endpoint() : ClosedSocket();
    Logs logs;
    auto quiet = NewDetectorWithProvider(logs.logger, c.cfg, EngineProvider(host), false);
    Result<internal::Detected> got = quiet->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->resource->Attributes().Len(), 0);
    // A miss carries no schema URL either, unlike a detection that succeeds with no attributes
    // enabled.
    EXPECT_EQ(got->schema_url, "");
    EXPECT_EQ(logs.Count("docker metadata unavailable"), 1);
    // The debug entry carries the same text that the strict detector returns as its error.
    // Prefixes are compared because the unreachable case ends in connection details.
    EXPECT_TRUE(logs.ErrorOf("docker metadata unavailable").starts_with(c.want_error));

    auto strict = NewDetectorWithProvider(Logger::Nop(), c.cfg, EngineProvider(host), true);
    Result<internal::Detected> failed = strict->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().Message().starts_with(c.want_error)) << failed.error().Message();
  }
}

TEST(DockerDetectorTest, HungEngineEndsAtTheDeadline) {
  FakeEngine engine;
  // Holds each request for 1.5 s and then lets the engine answer normally, so the call would
  // succeed if the context's deadline were ignored.
  engine.SetIntercept([](nethttp::ResponseWriter&, nethttp::ServerRequest&) {
    std::this_thread::sleep_for(1500ms);
    return false;
  });
  auto d = NewDetectorWithProvider(Logger::Nop(), Config{}, EngineProvider(engine.Endpoint()), true);
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = d->Detect(ctx);
  cancel();
  EXPECT_FALSE(got.ok());
  // The bound lies between the 200 ms deadline and the 1.5 s delay, so passing means the deadline
  // ended the call and not the engine's late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// Checks construction alone. The tcp case succeeds without a server on that port, since building
// the client does not connect, while malformed settings are rejected at once.
TEST(DockerProviderTest, ClientFromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_error;  // "" when built
  };
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      {"tcp host", {{"DOCKER_HOST", "tcp://127.0.0.1:2375"}}, ""},
      {"bad host",
       {{"DOCKER_HOST", "ftp://engine"}},
       "could not initialize Docker client: could not create docker client: unable to parse docker host "
       "\"ftp://engine\""},
      {"bad version", {{"DOCKER_API_VERSION", "one"}}, "could not initialize Docker client: invalid version \"one\""},
      {"certificates missing",
       {{"DOCKER_CERT_PATH", "/nonexistent-certs"}, {"DOCKER_TLS_VERIFY", "1"}},
       "could not initialize Docker client: could not load docker client TLS config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider(
        {}, Logger::Nop(), {.env = [&c](const char* name) -> std::optional<std::string> {
          // A variable missing from the case's map reads as unset, which is different from being
          // set to an empty text.
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        }});
    if (c.want_error.empty()) {
      EXPECT_TRUE(p.ok()) << p.error().Message();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.error().Message().starts_with(c.want_error)) << p.error().Message();
    }
  }
}

// The section names two attributes; the other two must keep their defaults, with host.name on and
// container.image.name off.
TEST(DockerDetectorTest, SectionSwitchesAttributes) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "docker:\n  resource_attributes:\n    container.name: {enabled: true}\n    os.type: {enabled: false}\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  const ResourceAttributesConfig& ra = pc.detector_config.docker_config.resource_attributes;
  EXPECT_TRUE(ra.container_name.enabled);
  EXPECT_FALSE(ra.container_image_name.enabled);
  EXPECT_FALSE(ra.os_type.enabled);
  EXPECT_TRUE(ra.host_name.enabled);
  // GetConfigFromType returns the section in a std::any that must hold exactly this Config type,
  // otherwise any_cast throws.
  EXPECT_TRUE(
      std::any_cast<Config>(pc.detector_config.GetConfigFromType("docker")).resource_attributes.container_name.enabled);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::docker
