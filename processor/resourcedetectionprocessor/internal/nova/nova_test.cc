/*
 * Runs the detector against a local HTTP server that plays the metadata service. Service sets up
 * the answers, On builds a detector pointed at that server, and the tests compare the whole
 * attribute map or the start of the error text. The last test goes through NewDetector and a YAML
 * section instead, to cover the path from the configuration to the effective flag.
 */
#include "processor/resourcedetectionprocessor/internal/nova/nova.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/nova/metadata.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::nova {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::nova;

// The document as the service publishes it (trimmed).
constexpr std::string_view kDocument = R"({
  "uuid": "d8e02d56-2648-49a3-bf97-6be8f1204f38", "availability_zone": "nova", "hostname": "test.novalocal",
  "launch_index": 0, "name": "test", "project_id": "f7ac731cc11f40efbc03a9f9e1d1d21f",
  "meta": {"team": "core", "team-owner": "ana", "owner-team": "bo", "priority": "1"},
  "devices": [], "public_keys": {"mykey": "ssh-rsa AAAA"}
})";

// Answers the two paths the detector asks for and gives 404 for the rest. The handler owns its
// copies of the replies, so they last as long as the server. The default type reply is a good one,
// which lets a test of a broken document leave the second request alone.
TestServer Service(Reply doc, Reply type = Reply{.body = "m1.small\n"}) {
  return TestServer({.handler = [doc = std::move(doc), type = std::move(type)](const Recorded& r) {
    if (r.target == "/openstack/latest/meta_data.json") return doc;
    if (r.target == "/latest/meta-data/instance-type") return type;
    return Reply{.status = 404};
  }});
}

// Builds the detector through the entry point that takes a provider, so `fail` is the effective
// flag and the endpoint in cfg plays no part. The server must stay alive until the last Detect.
Result<std::shared_ptr<internal::Detector>> On(const TestServer& s, const Config& cfg, bool fail,
                                               Logger logger = Logger::Nop()) {
  component::TelemetrySettings set;
  return NewDetectorWithProvider(std::move(logger), cfg,
                                 mp::NewProvider(s.URL("/"), *metadataproviders::metadatahttp::NewDefaultClient(set)),
                                 fail);
}

// What kDocument and the default type reply give with no labels and all seven attributes on. Other
// members of the document, such as launch_index and name, must not show up.
const Attributes kInstance = {{"cloud.account.id", "f7ac731cc11f40efbc03a9f9e1d1d21f"},
                              {"cloud.availability_zone", "nova"},
                              {"cloud.platform", "openstack_nova"},
                              {"cloud.provider", "openstack"},
                              {"host.id", "d8e02d56-2648-49a3-bf97-6be8f1204f38"},
                              {"host.name", "test.novalocal"},
                              {"host.type", "m1.small\n"}};

// Takes `a` by value, so kInstance itself stays unchanged. insert keeps the value already there
// when a key is in both maps.
Attributes Plus(Attributes a, Attributes more) {
  a.insert(more.begin(), more.end());
  return a;
}

TEST(NovaDetectorTest, InstanceAndLabels) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    bool attributes_off;
    Reply type;
    Attributes want;
  };
  // The document's meta keys are team, team-owner, owner-team and priority. "^team" therefore
  // finds two of them and "team" three, while "^prio" finds only priority.
  const std::vector<Case> cases = {
      {"no labels", {}, false, Reply{.body = "m1.small\n"}, kInstance},
      {"anchored label",
       {"^team"},
       false,
       Reply{.body = "m1.small\n"},
       Plus(kInstance, {{"openstack.nova.meta.team", "core"}, {"openstack.nova.meta.team-owner", "ana"}})},
      {"unanchored label",
       {"team"},
       false,
       Reply{.body = "m1.small\n"},
       Plus(kInstance, {{"openstack.nova.meta.team", "core"},
                        {"openstack.nova.meta.team-owner", "ana"},
                        {"openstack.nova.meta.owner-team", "bo"}})},
      {"labels with every attribute off",
       {"^prio"},
       true,
       Reply{.body = "m1.small\n"},
       {{"openstack.nova.meta.priority", "1"}}},
      {"no instance type",
       {},
       false,
       Reply{.status = 404},
       [] {
         // A failed type request takes away host.type and nothing else, and detection still
         // succeeds although the flag is on.
         Attributes a = kInstance;
         a.erase("host.type");
         return a;
       }()},
      {"empty instance type",
       {},
       false,
       Reply{.body = ""},
       [] {
         // An empty type must leave the attribute out, not set it to an empty string.
         Attributes a = kInstance;
         a.erase("host.type");
         return a;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Service(Reply{.body = std::string(kDocument)}, c.type);
    Config cfg;
    cfg.labels = c.labels;
    // Gives each of the seven attributes an empty setting in place of its default, which is on.
    // Only the label entry is expected then, which shows that labels don't depend on these
    // switches.
    if (c.attributes_off) cfg.resource_attributes = ResourceAttributesConfig{{}, {}, {}, {}, {}, {}, {}};
    // With the flag on, a document that can't be read shows up as an error here and not as an
    // empty resource.
    Result<std::shared_ptr<internal::Detector>> d = On(s, cfg, true);
    ASSERT_TRUE(d.ok());
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Compares the complete maps, so an attribute too many fails the test just as a missing one
    // does.
    EXPECT_EQ(Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSchemaURL);
  }
}

TEST(NovaDetectorTest, Failures) {
  struct Case {
    std::string name;
    Reply doc;
    std::string want;
    bool always;  // an error even without the flag
  };
  // Each `want` is only the start of the text: "garbage" stops before the decoder's own words.
  // "huge" is a single byte over the limit, 1048577 against 1048576, and so tests the boundary
  // itself.
  const std::vector<Case> cases = {
      {"not openstack", Reply{.status = 404, .body = "Not Found"}, "metadata service returned 404: \"Not Found\"",
       false},
      {"no uuid", Reply{.body = R"({"hostname": "h"})"}, "instance ID (uuid) not found in metadata", false},
      {"garbage", Reply{.body = "<html>"}, "failed to decode nova metadata: ", false},
      {"huge", Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, ' ')},
       "failed to query nova metadata service: metadata answer larger than 1048576 bytes", false},
      {"no hostname", Reply{.body = R"({"uuid": "u"})"}, "failed getting hostname: hostname not found in metadata",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Service(c.doc);
    // The same reply is tried with both flag values. The logs are new in each round, so a line
    // from the round before can't satisfy the check.
    for (bool fail : {false, true}) {
      Logs logs;
      Result<internal::Detected> got = (*On(s, Config{}, fail, logs.logger))->Detect(Context::Background());
      if (fail || c.always) {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
      } else {
        // Without the flag a miss is a success with no attributes at all, and the reason is found
        // only in the log line.
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->resource->Attributes().Len(), 0);
        EXPECT_TRUE(logs.ErrorOf("OpenStack Nova metadata unavailable").starts_with(c.want));
      }
    }
  }
}

TEST(NovaDetectorTest, SectionFlagAndBadLabel) {
  // Only the document request gets the 500; it has an empty body, which is why the expected text
  // ends in an empty quoted string.
  TestServer s = Service(Reply{.status = 500});
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML("nova:\n  endpoint: " + s.URL("/") +
                                                    "\n  fail_on_missing_metadata: true\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  Logs logs;
  // The flag passed here is false, so the error expected below can only come from
  // fail_on_missing_metadata in the section.
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(),
                                                              pc.detector_config.GetConfigFromType("nova"), false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "metadata service returned 500: \"\"");

  Config bad;
  // "ok" compiles, while "[z-a]" is a range in reverse order, which RE2 rejects. This shows that a
  // good pattern in front doesn't hide a bad one behind it; the server is never asked.
  bad.labels = {"ok", "[z-a]"};
  Result<std::shared_ptr<internal::Detector>> refused = On(s, bad, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("[z-a]"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::nova
