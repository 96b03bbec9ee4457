/*
 * Checks the Alibaba Cloud ECS detector against a local copy of its metadata protocol. Service
 * hands out numbered tokens and accepts only the latest, and single paths can be overridden to
 * break one step at a time. Most tests go through Detect; one asks the provider directly to look
 * at its error text. Together they cover the mapping, token renewal, both ways of treating a miss,
 * and deadlines.
 */
#include "processor/resourcedetectionprocessor/internal/alibabaecs/alibabaecs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/alibabaecs/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::alibabaecs {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::alibabaecs;

// The service: token "ecs-tok-<n>" for the n-th token request, the items
// for the current token only; overrides answer single paths.
struct Service {
  // The handler captures this, so the object must not move. The server comes last among the
  // members, so the overrides and the counter exist before it starts and outlast it.
  explicit Service(std::map<std::string, Reply> overrides = {})
      : overrides(std::move(overrides)), server({.handler = [this](const Recorded& r) { return Answer(r); }}) {}
  Reply Answer(const Recorded& r) {
    // Overrides come before the method and token checks, so an overridden item is answered
    // whatever token the request carries, and an overridden token path leaves the counter alone.
    if (auto it = overrides.find(r.target); it != overrides.end()) return it->second;
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      if (r.header.Get("X-aliyun-ecs-metadata-token-ttl-seconds") != "21600") return Reply{.status = 400};
      return Reply{.body = "ecs-tok-" + std::to_string(++tokens)};
    }
    if (r.method != "GET" || !r.target.starts_with("/latest/meta-data/")) return Reply{.status = 404};
    if (r.header.Get("X-aliyun-ecs-metadata-token") != "ecs-tok-" + std::to_string(tokens.load())) {
      // Echoes the rejected token, so a client that quotes the body in an error has a token to
      // hide.
      return Reply{.status = 401, .body = "invalid token " + r.header.Get("X-aliyun-ecs-metadata-token")};
    }
    static const std::map<std::string, std::string> kItems = {
        {"hostname", "iZbp1abcdZ\n"},          {"image-id", "aliyun_3_x64_20G_alibase_20240819.vhd"},
        {"instance-id", "i-bp1abcd"},          {"instance/instance-type", "ecs.g7.large"},
        {"owner-account-id", "1234567890123"}, {"region-id", "cn-hangzhou"},
        {"zone-id", "cn-hangzhou-i"}};
    // 18 is the length of "/latest/meta-data/", checked as a prefix above, so
    // "/latest/meta-data/zone-id" is looked up as "zone-id".
    auto it = kItems.find(r.target.substr(18));
    if (it == kItems.end()) return Reply{.status = 404, .body = "Not Found"};
    return Reply{.body = it->second};
  }
  std::map<std::string, Reply> overrides;
  std::atomic<int> tokens{0};
  TestServer server;
};

std::shared_ptr<confighttp::Client> Http() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// The same detector is used throughout, since the token is kept inside its provider. The
// hostname's trailing line break must reach host.name unchanged.
TEST(AlibabaECSDetectorTest, ReportsTheInstanceAndKeepsTheToken) {
  Service svc;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto d = NewDetectorWithProvider(Logger::Nop(), Config{},
                                   mp::NewProvider(svc.server.URL("/"), Http(), [now] { return *now; }), true);
  for (int i = 0; i < 2; ++i) {
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->schema_url, kSchemaURL);
    EXPECT_EQ(Attrs(*got->resource), (Attributes{{"cloud.account.id", "1234567890123"},
                                                 {"cloud.availability_zone", "cn-hangzhou-i"},
                                                 {"cloud.platform", "alibaba_cloud_ecs"},
                                                 {"cloud.provider", "alibaba_cloud"},
                                                 {"cloud.region", "cn-hangzhou"},
                                                 {"host.id", "i-bp1abcd"},
                                                 {"host.image.id", "aliyun_3_x64_20G_alibase_20240819.vhd"},
                                                 {"host.name", "iZbp1abcdZ\n"},
                                                 {"host.type", "ecs.g7.large"}}));
  }
  EXPECT_EQ(svc.tokens.load(), 1);  // seven items twice, one token
  *now += 21299s;
  // The lifetime is 21600 seconds and renewal is due 300 seconds earlier, at 21300. At 21299 the
  // first token must still be in use.
  ASSERT_TRUE(d->Detect(Context::Background()).ok());
  EXPECT_EQ(svc.tokens.load(), 1);
  *now += 1s;
  // One more second reaches 21300 exactly, so the boundary itself already counts as due.
  ASSERT_TRUE(d->Detect(Context::Background()).ok());
  EXPECT_EQ(svc.tokens.load(), 2);  // renewed five minutes before the lifetime ends
}

// Each failure is run twice, with a tolerant and a strict detector. One bad item out of seven is
// enough to lose the whole result. The token cases leave the item name out of the prefix, so they
// do not depend on which item is asked for first.
TEST(AlibabaECSDetectorTest, Failures) {
  struct Case {
    std::string name;
    std::map<std::string, Reply> overrides;
    std::string want_prefix, want_part;
  };
  const std::vector<Case> cases = {
      {"token forbidden",
       {{"/latest/api/token", Reply{.status = 403, .body = "forbidden"}}},
       "failed to get ",
       ": token request returned 403: \"forbidden\""},
      {"one item missing",
       {{"/latest/meta-data/zone-id", Reply{.status = 404, .body = "Not Found"}}},
       "failed to get zone-id: metadata zone-id returned 404: \"Not Found\"",
       ""},
      {"item huge",
       {{"/latest/meta-data/hostname", Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, 'x')}}},
       "failed to get hostname: failed to read metadata hostname: metadata answer larger than 1048576 bytes",
       ""},
      {"token not a header value",
       {{"/latest/api/token", Reply{.body = "a\r\nInjected: 1"}}},
       "failed to get ",
       ": failed to read token response: not a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(c.overrides);
    Logs logs;
    // The tolerant detector must return an empty success and log the miss once. The logs belong to
    // this pass, so other cases do not add to the count.
    auto quiet = NewDetectorWithProvider(logs.logger, Config{}, mp::NewProvider(svc.server.URL("/"), Http()), false);
    Result<internal::Detected> got = quiet->Detect(Context::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->resource->Attributes().Len(), 0);  // not even cloud.provider
    EXPECT_EQ(got->schema_url, "");
    EXPECT_EQ(logs.Count("Alibaba Cloud ECS metadata unavailable"), 1);

    // A second provider on the same server starts without a token, so the strict run goes through
    // the token step again.
    auto strict = NewDetectorWithProvider(Logger::Nop(), Config{}, mp::NewProvider(svc.server.URL("/"), Http()), true);
    Result<internal::Detected> failed = strict->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().Message().starts_with(c.want_prefix)) << failed.error().Message();
    // An empty want_part is found in any text, so for those cases the prefix check alone decides.
    EXPECT_NE(failed.error().Message().find(c.want_part), std::string::npos) << failed.error().Message();
  }
}

// The override sends 401 with a token in its body. The error must still quote that body for
// diagnosis, with the token replaced by a marker, so the whole text is compared.
TEST(AlibabaECSDetectorTest, TokenNeverInErrors) {
  // An item that rejects the token and echoes it back.
  Service svc({{"/latest/meta-data/region-id", Reply{.status = 401, .body = "invalid token ecs-tok-1"}}});
  Result<mp::Metadata> got = mp::NewProvider(svc.server.URL("/"), Http())->GetMetadata(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to get region-id: metadata region-id returned 401: \"invalid token [redacted]\"");
}

// The argument is false and the section says true, so an error from Detect proves that the
// section's flag was read. The closed port in the text proves nothing by itself; the token request
// error shows that the attempt was made.
TEST(AlibabaECSDetectorTest, SectionFlagAndEndpoint) {
  int closed_port;
  {
    // Only the port number outlives this block; the server is gone before the detector is built.
    TestServer gone;
    closed_port = gone.Port();
  }
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "alibaba_ecs:\n  endpoint: http://127.0.0.1:" + std::to_string(closed_port) +
      "\n  fail_on_missing_metadata: true\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  Logs logs;
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(
      logs.Settings(), pc.detector_config.GetConfigFromType("alibaba_ecs"), false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_FALSE(got.ok());  // the section's flag alone
  EXPECT_TRUE(got.error().Message().starts_with("failed to get ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("failed to get metadata token: "), std::string::npos);
}

// The token reply is held back for 5000 ms while the context allows 200 ms. Finishing within 1500
// ms shows that the deadline cut the request short, with room for a slow test machine.
TEST(AlibabaECSDetectorTest, HungServiceEndsAtTheDeadline) {
  Service svc({{"/latest/api/token", Reply{.body = "t", .delay = 5000ms}}});
  auto d = NewDetectorWithProvider(Logger::Nop(), Config{}, mp::NewProvider(svc.server.URL("/"), Http()), true);
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->Detect(ctx).ok());
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::alibabaecs
