/*
 * Runs the detector against a local HTTP server that plays the metadata service, so requests,
 * error texts and the failure flag are checked end to end. Service answers a small tree of paths
 * and lets a case replace single answers; On joins a detector to that server with a chosen flag.
 * The last test goes through YAML and NewDetector instead, which covers the section's own flag and
 * endpoint.
 */
#include "processor/resourcedetectionprocessor/internal/tencentcvm/tencentcvm.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/tencentcvm/metadata.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::tencentcvm {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::tencentcvm;

// The metadata tree as the service answers it; overrides answer single paths.
TestServer Service(std::map<std::string, Reply> overrides = {}) {
  // The handler owns the moved map because it runs after Service has returned. Overrides are
  // looked up first and by full request target, so they win over the built-in items and the method
  // check.
  return TestServer({.handler = [overrides = std::move(overrides)](const Recorded& r) {
    if (auto it = overrides.find(r.target); it != overrides.end()) return it->second;
    static const std::map<std::string, std::string> kItems = {{"instance-name", "web-gz-1\n"},
                                                              {"instance/image-id", "img-pi0ii46r"},
                                                              {"instance-id", "ins-r8hr2upy"},
                                                              {"instance/instance-type", "S5.MEDIUM4"},
                                                              {"app-id", "1251000000"},
                                                              {"placement/region", "ap-guangzhou"},
                                                              {"placement/zone", "ap-guangzhou-3"}};
    if (r.method != "GET" || !r.target.starts_with("/latest/meta-data/")) return Reply{.status = 404};
    // The prefix "/latest/meta-data/" is 18 characters long, so "/latest/meta-data/placement/zone"
    // looks up "placement/zone". The starts_with test above also guarantees that substr(18) stays
    // in range and cannot throw.
    auto it = kItems.find(r.target.substr(18));
    if (it == kItems.end()) return Reply{.status = 404, .body = "<html>404</html>"};
    return Reply{.body = it->second};
  }});
}

std::shared_ptr<internal::Detector> On(const TestServer& s, bool fail, Logger logger = Logger::Nop()) {
  component::TelemetrySettings set;
  // The default Config leaves the section's flag false, so fail alone decides the outcome. The
  // address under test reaches the detector through the provider, not through Config::endpoint.
  return NewDetectorWithProvider(std::move(logger), Config{},
                                 mp::NewProvider(s.URL("/"), *metadataproviders::metadatahttp::NewDefaultClient(set)),
                                 fail);
}

TEST(TencentCVMDetectorTest, ReportsTheInstance) {
  TestServer s = Service();
  Result<internal::Detected> got = On(s, true)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, kSchemaURL);
  // The whole map is compared, so an extra attribute fails the test as much as a missing one.
  EXPECT_EQ(Attrs(*got->resource), (Attributes{{"cloud.account.id", "1251000000"},
                                               {"cloud.availability_zone", "ap-guangzhou-3"},
                                               {"cloud.platform", "tencent_cloud_cvm"},
                                               {"cloud.provider", "tencent_cloud"},
                                               {"cloud.region", "ap-guangzhou"},
                                               {"host.id", "ins-r8hr2upy"},
                                               {"host.image.id", "img-pi0ii46r"},
                                               {"host.name", "web-gz-1\n"},
                                               {"host.type", "S5.MEDIUM4"}}));
}

TEST(TencentCVMDetectorTest, Failures) {
  struct Case {
    std::string name;
    std::map<std::string, Reply> overrides;
    std::string want;
  };
  // Each case breaks one item and leaves the rest of the tree intact, which shows that a single
  // unreadable item spoils the whole detection. kMaxBody + 1 is the smallest body over the limit,
  // and a 500-character error body is quoted as its first 64 characters, with "..." after the
  // closing quote.
  const std::vector<Case> cases = {
      {"app-id missing",
       {{"/latest/meta-data/app-id", Reply{.status = 404, .body = "<html>404</html>"}}},
       "failed to get app-id: metadata app-id returned 404: \"<html>404</html>\""},
      {"zone huge",
       {{"/latest/meta-data/placement/zone",
         Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, 'z')}}},
       "failed to get zone: failed to read metadata placement/zone: metadata answer larger than 1048576 bytes"},
      {"long error body cut",
       {{"/latest/meta-data/instance-id", Reply{.status = 500, .body = std::string(500, 'e')}}},
       "failed to get instance-id: metadata instance-id returned 500: \"" + std::string(64, 'e') + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Service(c.overrides);
    Logs logs;
    // The same failure is run under both flag values. Off, Detect succeeds with no attributes and
    // the cause goes to the log; on, Detect returns that same text as its error.
    Result<internal::Detected> quiet = On(s, false, logs.logger)->Detect(Context::Background());
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->resource->Attributes().Len(), 0);
    EXPECT_EQ(logs.ErrorOf("Tencent Cloud CVM metadata unavailable"), c.want);
    Result<internal::Detected> failed = On(s, true)->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

TEST(TencentCVMDetectorTest, SectionFlagAndHungService) {
  TestServer s({.handler = [](const Recorded&) { return Reply{.body = "x", .delay = 5000ms}; }});
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML("tencent_cvm:\n  endpoint: " + s.URL("/") +
                                                    "\n  fail_on_missing_metadata: true\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  Logs logs;
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(
      logs.Settings(), pc.detector_config.GetConfigFromType("tencent_cvm"), false);
  ASSERT_TRUE(d.ok());
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = (*d)->Detect(ctx);
  cancel();
  ASSERT_FALSE(got.ok());  // the section's flag alone
  EXPECT_TRUE(got.error().Message().starts_with("failed to get ")) << got.error().Message();
  // The limit sits between the context's 200 ms and the server's 5000 ms: it leaves room for a
  // slow machine but fails if Detect waits for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
