/*
 * Runs the detector against a local HTTP server in place of the droplet metadata service. One test
 * goes the whole way from YAML through NewDetector to the emitted attributes; the others inject a
 * client through NewDetectorWithClient to cover unusable answers and a slow server. Failure cases
 * build a quiet and a strict detector on the same server, so the effect of
 * fail_on_missing_metadata shows side by side.
 */
#include "processor/resourcedetectionprocessor/internal/digitalocean/digitalocean.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "cfgmap/testing/conf.h"
#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
namespace mp = metadataproviders::digitalocean;

// The droplet document as the service publishes it (trimmed).
constexpr std::string_view kDroplet = R"({
  "droplet_id": 2756294, "hostname": "sample-droplet", "vendor_data": "#cloud-config\n", "public_keys": [],
  "auth_key": "", "region": "nyc3",
  "interfaces": {"public": [{"ipv4": {"ip_address": "104.131.20.105"}, "type": "public"}]},
  "floating_ip": {"ipv4": {"active": false}}, "dns": {"nameservers": ["2001:4860:4860::8844"]},
  "features": {"dhcp_enabled": false}
})";

// Built by the same function NewDetector uses, so the timing test below exercises the real client
// timeout.
std::shared_ptr<confighttp::Client> Client() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// Copies the attributes into a sorted map, so comparisons do not depend on the order in which the
// resource holds them. Returning true keeps Range going.
std::map<std::string, std::string> Attrs(const internal::Detected& d) {
  std::map<std::string, std::string> out;
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out[std::string(k)] = std::string(v.Str());
    return true;
  });
  return out;
}

TEST(DigitalOceanDetectorTest, ReportsTheDroplet) {
  // Any other path gets a 404, so a wrongly joined URL turns into a miss and fails the attribute
  // check. The endpoint set below ends in a slash, yet the request must still arrive as
  // /metadata/v1.json.
  TestServer s({.handler = [](const Recorded& r) {
    return r.target == "/metadata/v1.json" ? Reply{.body = std::string(kDroplet)} : Reply{.status = 404};
  }});
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  // The default is written out in Config and again in the client's constant; this keeps the two
  // equal.
  EXPECT_EQ(pc.detector_config.digitalocean_config.endpoint, mp::kDefaultEndpoint);
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML("digitalocean:\n  endpoint: " + s.URL("/") +
                                                    "\n  resource_attributes:\n    host.name: {enabled: false}\n");
  Error err = conf.Unmarshal(&pc);
  ASSERT_FALSE(err) << err.Message();
  component::CreateSettings set;
  auto d = NewDetector(set, pc.detector_config.GetConfigFromType("digitalocean"), false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, kSchemaURL);
  // host.name is missing although the document carries a hostname, because the section switched it
  // off. The numeric droplet_id 2756294 comes out as text.
  EXPECT_EQ(Attrs(*got), (std::map<std::string, std::string>{
                             {"cloud.provider", "digitalocean"}, {"host.id", "2756294"}, {"cloud.region", "nyc3"}}));
}

TEST(DigitalOceanDetectorTest, MissingMetadata) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_error;  // under the flag
  };
  // The cases cover an HTTP error status, a null document, a body that is not JSON, and valid JSON
  // with a member of the wrong type.
  const std::vector<Case> cases = {
      {"not found", Reply{.status = 404, .body = "droplet metadata not found"},
       "digitalocean metadata unavailable: unexpected response from metadata API, status 404: droplet metadata not "
       "found"},
      {"null document", Reply{.body = "null"}, "digitalocean metadata unavailable: digitalocean metadata is nil"},
      {"garbage", Reply{.body = "<html>"},
       "digitalocean metadata unavailable: digitalocean: failed to decode metadata: "},
      {"wrong kind", Reply{.body = R"({"droplet_id": "x"})"},
       "digitalocean metadata unavailable: digitalocean: failed to decode metadata: member \"droplet_id\" is not an "
       "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s({.handler = [&c](const Recorded&) { return c.reply; }});
    auto core = std::make_shared<ObserverCore>();
    auto quiet = NewDetectorWithClient(Logger(core), Config{}, mp::NewClient(s.URL("/"), Client()), false);
    Result<internal::Detected> got = quiet->Detect(Context::Background());
    ASSERT_TRUE(got.ok());
    // Without the flag a miss is a success with an empty resource, and the debug line below is its
    // trace.
    EXPECT_EQ(got->resource->Attributes().Len(), 0);
    EXPECT_EQ(core->WithMessage("DigitalOcean detector: not running on DigitalOcean or metadata unavailable").size(),
              1u);
    auto strict = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient(s.URL("/"), Client()), true);
    Result<internal::Detected> failed = strict->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    // Compared as a prefix, since the text for the garbage body ends with decoder details that the
    // table leaves out.
    EXPECT_TRUE(failed.error().Message().starts_with(c.want_error)) << failed.error().Message();
  }
}

TEST(DigitalOceanDetectorTest, HangingServiceEndsAtTheDeadline) {
  // The 6 s delay is longer than both limits under test, so neither detection can succeed by
  // waiting for the answer.
  TestServer s({.handler = [](const Recorded&) { return Reply{.body = std::string(kDroplet), .delay = 6000ms}; }});
  auto d = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient(s.URL("/"), Client()), true);
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    Result<internal::Detected> got = d->Detect(ctx);
    cancel();
    EXPECT_FALSE(got.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // the detection's deadline, not the client's 2 s
  }
  {
    // The background context has no deadline, which leaves the client's timeout as the one limit.
    const auto start = std::chrono::steady_clock::now();
    Result<internal::Detected> got = d->Detect(Context::Background());
    EXPECT_FALSE(got.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);  // the client's own 2 s, not the 6 s answer
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::digitalocean
