/*
 * Runs the classic detector against a local HTTP server that plays the metadata API. Service
 * answers each getX.txt name from a fixed table or from a case's overrides, On joins a real
 * provider and client to that server, and the one table test checks attributes, schema URL, log
 * line and error text with fail_on_missing_metadata off and on.
 */
#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/ibmcloudclassic.h"

#include <gtest/gtest.h>

#include <map>

#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/ibmcloudclassic/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudclassic {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::ibmcloudclassic;

// The closing slash matters: cutting kBase off a request target has to leave the bare name, such
// as "getId.txt", which keys both tables.
constexpr std::string_view kBase = "/rest/v3.1/SoftLayer_Resource_Metadata/";

// The resource metadata API: each text as the service answers it (quoted
// JSON strings are what getX.txt never sends; plain text with a newline is).
TestServer Service(std::map<std::string, Reply> overrides = {}) {
  // The handler owns its overrides, because it goes on answering after Service has returned.
  return TestServer({.handler = [overrides = std::move(overrides)](const Recorded& r) {
    if (!r.target.starts_with(kBase)) return Reply{.status = 404};
    const std::string name = r.target.substr(kBase.size());
    // Overrides are looked up first, so a case replaces one answer and keeps the good ones for the
    // rest.
    if (auto it = overrides.find(name); it != overrides.end()) return it->second;
    // The stray blanks and newlines are deliberate: "  vsi-classic-1 \n" must come out as
    // "vsi-classic-1", and "123456789\n" as "123456789".
    static const std::map<std::string, std::string> kTexts = {
        {"getId.txt", "123456789\n"},
        {"getHostname.txt", "  vsi-classic-1 \n"},
        {"getDatacenter.txt", "dal13"},
        {"getAccountId.txt", "1234567"},
        {"getGlobalIdentifier.txt", "a1b2c3d4-e5f6-7890-abcd-ef1234567890"}};
    auto it = kTexts.find(name);
    if (it == kTexts.end()) return Reply{.status = 404, .body = R"({"error":"Not found"})"};
    return Reply{.body = it->second};
  }});
}

std::shared_ptr<internal::Detector> On(const TestServer& s, bool fail, Logger logger = Logger::Nop()) {
  component::TelemetrySettings set;
  // Config{} leaves the attribute switches at their defaults; the address under test comes from
  // the server's URL, not from the config.
  return NewDetectorWithProvider(
      std::move(logger), Config{},
      mp::NewProvider(s.URL(std::string(kBase)), *metadataproviders::metadatahttp::NewDefaultClient(set)), fail);
}

TEST(IBMCloudClassicDetectorTest, Answers) {
  struct Case {
    std::string name;
    std::map<std::string, Reply> overrides;
    Attributes want;    // on success
    std::string error;  // under the flag; "" for success
  };
  // A datacenter of just "\n" is trimmed to "" and still emitted as an attribute, while a 404 on
  // the hostname fails everything. The huge id is kMaxBody + 1 bytes, one more than the 1048576
  // that the error text names.
  const std::vector<Case> cases = {
      {"server",
       {},
       {{"cloud.account.id", "1234567"},
        {"cloud.availability_zone", "dal13"},
        {"cloud.platform", "ibm_cloud.classic"},
        {"cloud.provider", "ibm_cloud"},
        {"cloud.resource_id", "a1b2c3d4-e5f6-7890-abcd-ef1234567890"},
        {"host.id", "123456789"},
        {"host.name", "vsi-classic-1"}},
       ""},
      {"empty datacenter kept",
       {{"getDatacenter.txt", Reply{.body = "\n"}}},
       {{"cloud.account.id", "1234567"},
        {"cloud.availability_zone", ""},
        {"cloud.platform", "ibm_cloud.classic"},
        {"cloud.provider", "ibm_cloud"},
        {"cloud.resource_id", "a1b2c3d4-e5f6-7890-abcd-ef1234567890"},
        {"host.id", "123456789"},
        {"host.name", "vsi-classic-1"}},
       ""},
      {"hostname 404",
       {{"getHostname.txt", Reply{.status = 404, .body = R"({"error":"Not found"})"}}},
       {},
       "ibmcloud classic metadata unavailable: failed to get hostname: getHostname.txt returned 404: "
       "\"{\\\"error\\\":\\\"Not found\\\"}\""},
      {"huge id",
       {{"getId.txt", Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, '1')}}},
       {},
       "ibmcloud classic metadata unavailable: failed to get instance ID: failed to read response for getId.txt: "
       "metadata answer larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Service(c.overrides);
    // Success must look the same under both flag values; only a failure depends on the flag.
    for (bool fail : {false, true}) {
      Logs logs;
      Result<internal::Detected> got = On(s, fail, logs.logger)->Detect(Context::Background());
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(Attrs(*got->resource), c.want);
        EXPECT_EQ(got->schema_url, kSchemaURL);
        continue;
      }
      // The line is logged once for a failure whether or not the error is also returned.
      EXPECT_EQ(logs.Count("IBM Cloud Classic metadata not available"), 1);
      if (fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), c.error);
      } else {
        // With the flag off, a failure turns into a successful but empty detection, whose schema
        // URL is empty too.
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->resource->Attributes().Len(), 0);
        EXPECT_EQ(got->schema_url, "");
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::ibmcloudclassic
