/*
 * Checks the detector against a local HTTP server that serves one JSON document. A table covers
 * good, partial and broken answers under both values of the failure flag, a second test measures
 * the client's own time limit, and the last one takes the flag from a YAML section. On builds the
 * detector for the first two; the last uses NewDetector, since On takes no section.
 */
#include "processor/resourcedetectionprocessor/internal/upcloud/upcloud.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/upcloud/metadata.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::upcloud {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::upcloud;

// The metadata document as the service publishes it (trimmed).
constexpr std::string_view kDocument = R"json({
  "cloud_name": "upcloud", "instance_id": "00133099-f1fd-4ed3-8a8f-0ad2e5d3a6fe", "hostname": "web-1",
  "platform": "servers", "subplatform": "metadata (http://169.254.169.254)", "public_keys": ["ssh-ed25519 AAAA"],
  "region": "fi-hel2", "network": {"interfaces": []}, "storage": {"disks": []}, "tags": [], "user_data": "",
  "vendor_data": ""
})json";

std::shared_ptr<internal::Detector> On(const TestServer& s, bool fail, Logger logger = Logger::Nop()) {
  component::TelemetrySettings set;
  // The server's address goes to the provider; Config{} keeps its default endpoint and an unset
  // flag, so fail is the flag in force.
  return NewDetectorWithProvider(
      std::move(logger), Config{},
      mp::NewProvider(s.URL("/metadata/v1.json"), *metadataproviders::metadatahttp::NewDefaultClient(set)), fail);
}

TEST(UpcloudDetectorTest, Answers) {
  struct Case {
    std::string name;
    Reply reply;
    Attributes want;    // on success
    std::string error;  // under the flag; "" for success
  };
  // A document that lacks members still succeeds, with "" for what is absent, while a member of
  // the wrong JSON kind fails the whole read. A bare null parses as JSON but counts as no
  // document, so it must not pass as one with every member missing.
  const std::vector<Case> cases = {
      {"server",
       Reply{.body = std::string(kDocument)},
       {{"cloud.provider", "upcloud"},
        {"cloud.region", "fi-hel2"},
        {"host.id", "00133099-f1fd-4ed3-8a8f-0ad2e5d3a6fe"},
        {"host.name", "web-1"}},
       ""},
      {"members missing",
       Reply{.body = R"({"hostname": "h"})"},
       {{"cloud.provider", ""}, {"cloud.region", ""}, {"host.id", ""}, {"host.name", "h"}},
       ""},
      {"404", Reply{.status = 404}, {}, "Upcloud metadata replied with status code: 404 Not Found"},
      {"not json", Reply{.body = "<html>"}, {}, "decode Upcloud metadata: "},
      {"null", Reply{.body = "null"}, {}, "decode Upcloud metadata: no document"},
      {"wrong kind",
       Reply{.body = R"({"region": 7})"},
       {},
       "decode Upcloud metadata: member \"region\" is not a string"},
      {"huge",
       Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, ' ')},
       {},
       "read Upcloud metadata: metadata answer larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference, which holds because the server is destroyed at the end of each
    // round, before c. A wrong method or path gets 400, so it cannot be mistaken for the 404 case.
    TestServer s({.handler = [&c](const Recorded& r) {
      return r.method == "GET" && r.target == "/metadata/v1.json" ? c.reply : Reply{.status = 400};
    }});
    for (bool fail : {false, true}) {
      Logs logs;
      Result<internal::Detected> got = On(s, fail, logs.logger)->Detect(Context::Background());
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(Attrs(*got->resource), c.want);
        EXPECT_EQ(got->schema_url, kSchemaURL);
        continue;
      }
      // The miss is logged once under either flag value; the flag decides whether Detect also
      // returns it. Texts are compared by prefix because the "not json" case leaves out the
      // details of the decoding error.
      EXPECT_EQ(logs.Count("Upcloud metadata unavailable"), 1);
      EXPECT_TRUE(logs.ErrorOf("Upcloud metadata unavailable").starts_with(c.error));
      if (fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      } else {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->resource->Attributes().Len(), 0);
        // With nothing detected the schema URL stays empty too, unlike a success, which carries
        // kSchemaURL.
        EXPECT_EQ(got->schema_url, "");
      }
    }
  }
}

TEST(UpcloudDetectorTest, SlowServiceFailsAfterTwoSeconds) {
  TestServer s({.handler = [](const Recorded&) { return Reply{.body = std::string(kDocument), .delay = 5000ms}; }});
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = On(s, true)->Detect(Context::Background());  // no deadline of its own
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("query Upcloud metadata: ")) << got.error().Message();
  // The server would send a good document after 5000 ms, so a failure in this window shows that
  // the client gave up by itself. 1900 ms allows for timer slack, and 4000 ms stays below the
  // server's delay.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4000ms);
}

TEST(UpcloudDetectorTest, SectionFlag) {
  TestServer s({.handler = [](const Recorded&) { return Reply{.status = 404}; }});
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML("upcloud:\n  endpoint: " + s.URL("/metadata/v1.json") +
                                                    "\n  fail_on_missing_metadata: true\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  Logs logs;
  // The processor's flag is passed as false, so the error below arises from the section's
  // fail_on_missing_metadata.
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(),
                                                              pc.detector_config.GetConfigFromType("upcloud"), false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Upcloud metadata replied with status code: 404 Not Found");
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::upcloud
