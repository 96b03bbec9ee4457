/*
 * Checks the Azure metadata provider, its decoder, the detector and the configuration section.
 * Most tests start a local HTTP server with a canned reply, point the endpoint at it and look at
 * the decoded record or the attributes that come out. The provider tests pin the request and the
 * error text of each failing step; the detector tests build on them and check what becomes of such
 * failures with and without the fail flag. The decoder and section tests work on literal text and
 * need no server.
 */
#include "processor/resourcedetectionprocessor/internal/azure/azure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "cfgmap/testing/conf.h"
#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::azure {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
namespace mp = metadataproviders::azure;

// The compute document as the service publishes it (trimmed of members the
// detector does not read).
constexpr std::string_view kCompute = R"({
  "azEnvironment": "AzurePublicCloud",
  "location": "westeurope",
  "name": "vm-web-1",
  "osProfile": {"adminUsername": "azureuser", "computerName": "web-1", "disablePasswordAuthentication": "true"},
  "osType": "Linux",
  "resourceGroupName": "rg-prod",
  "subscriptionId": "8d10da13-8125-4ba9-a717-bf7490507b3d",
  "tagsList": [{"name": "env", "value": "prod"}, {"name": "environment", "value": "production"},
               {"name": "team", "value": "core"}],
  "vmId": "02aab8a4-74ef-476e-8182-f6d2ba4166a6",
  "vmScaleSetName": "web-ss",
  "vmSize": "Standard_D2s_v3",
  "zone": "2"
})";

// Comes from the same factory that NewDetector uses, so the tests run with the production client
// defaults.
std::shared_ptr<confighttp::Client> Client() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

std::string Endpoint(const TestServer& s) { return s.URL("/metadata/instance/compute"); }

// Copies the attributes into an ordered map, so that comparisons do not depend on the order in
// which they were set. Each value is read as text, which fits because this detector sets text
// values. The callback returns true to go on to the next attribute.
std::map<std::string, std::string> Attrs(const internal::Detected& d) {
  std::map<std::string, std::string> out;
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out[std::string(k)] = std::string(v.Str());
    return true;
  });
  return out;
}

// Overwrites the caller's endpoint with the server's, so a case needs to fill in just tags and
// switches. A creation error comes back the same way as a detection error; a caller that must tell
// them apart has to build the detector itself.
Result<internal::Detected> DetectWith(const TestServer& s, Config cfg, bool fail, const Context& ctx) {
  cfg.endpoint = Endpoint(s);
  auto d = NewDetectorWithProvider(Logger::Nop(), cfg, mp::NewProvider(cfg.endpoint, Client()), fail);
  if (!d.ok()) return d.error();
  return (*d)->Detect(ctx);
}

// Pins the request as well as the decoding: the endpoint is configured without a query, so the
// api-version and format seen by the server were added by the provider. Exactly one request is
// expected for one Metadata call.
TEST(AzureProviderTest, SendsThePinnedHeaderAndQuery) {
  TestServer s({.handler = [](const Recorded&) { return Reply{.body = std::string(kCompute)}; }});
  auto p = mp::NewProvider(Endpoint(s), Client());
  Result<std::optional<mp::ComputeMetadata>> md = p->Metadata(Context::Background());
  ASSERT_TRUE(md.ok()) << md.error().Message();
  const std::vector<Recorded> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Recorded& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/metadata/instance/compute?api-version=2020-09-01&format=json");
  EXPECT_EQ(r.header.Get("Metadata"), "true");
  EXPECT_EQ((*md)->vm_id, "02aab8a4-74ef-476e-8182-f6d2ba4166a6");
  EXPECT_EQ((*md)->subscription_id, "8d10da13-8125-4ba9-a717-bf7490507b3d");
  EXPECT_EQ((*md)->os_profile.computer_name, "web-1");
  // The size is asserted before the index below, which would otherwise read past the end of a
  // short list.
  ASSERT_EQ((*md)->tags_list.size(), 3u);
  EXPECT_EQ((*md)->tags_list[2].value, "core");
}

// Each failing step has its own prefix: a bad status, a body that cannot be read and a body that
// cannot be decoded. Only the prefix is compared, because the decoder's own text follows it in
// some cases.
TEST(AzureProviderTest, FailuresCarryTheirStep) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_prefix;
  };
  // The truncated case keeps the first 80 characters of the document, which ends before the
  // closing brace. The wrong kind is valid JSON with a number where text is expected. The huge
  // body is one byte over the limit, 1048577 against 1048576, and so fails while being read,
  // before decoding.
  const std::vector<Case> cases = {
      {"not found", Reply{.status = 404, .body = "no"}, "Azure IMDS replied with status code: 404 Not Found"},
      {"server error", Reply{.status = 500}, "Azure IMDS replied with status code: 500 Internal Server Error"},
      {"garbage", Reply{.body = "<html>"}, "failed to decode Azure IMDS reply: "},
      {"truncated", Reply{.body = std::string(kCompute.substr(0, 80))}, "failed to decode Azure IMDS reply: "},
      {"wrong kind", Reply{.body = R"({"name": 7})"}, "failed to decode Azure IMDS reply: "},
      {"huge", Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, ' ')},
       "failed to read Azure IMDS reply: metadata answer larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s({.handler = [&c](const Recorded&) { return c.reply; }});
    Result<std::optional<mp::ComputeMetadata>> md = mp::NewProvider(Endpoint(s), Client())
                                                        ->Metadata(Context::Background());
    ASSERT_FALSE(md.ok());
    EXPECT_TRUE(md.error().Message().starts_with(c.want_prefix)) << md.error().Message();
  }
}

// Covers the two ways of getting no answer at all, a refused connection and a server slower than
// the deadline. Both must report the query step rather than the read or decode step.
TEST(AzureProviderTest, RefusedAndSlowServicesFailWithinTheDeadline) {
  int closed_port;
  {
    // The server lives just for this block: it picks a free port, and its end leaves that port
    // without a listener, so the connection below is refused.
    TestServer gone;
    closed_port = gone.Port();
  }
  auto refused = mp::NewProvider("http://127.0.0.1:" + std::to_string(closed_port) + "/metadata/instance/compute",
                                 Client())
                     ->Metadata(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("failed to query Azure IMDS: ")) << refused.error().Message();

  TestServer slow({.handler = [](const Recorded&) { return Reply{.body = "{}", .delay = 3000ms}; }});
  // The deadline of 200 ms is far below the reply delay of 3000 ms, so the context must end the
  // call.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto md = mp::NewProvider(Endpoint(slow), Client())->Metadata(ctx);
  cancel();
  ASSERT_FALSE(md.ok());
  EXPECT_TRUE(md.error().Message().starts_with("failed to query Azure IMDS: ")) << md.error().Message();
  // The bound of 2500 ms leaves a slow machine ample room after the 200 ms deadline, yet stays
  // below the reply delay, so waiting for the reply would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // the answer would have taken 3 s
}

// Field names match in any case, nested ones included, and an unknown member such as "extra" is
// skipped whatever its type. "Location" and "location" are the same field, so the second one gives
// "y".
TEST(AzureDecodeTest, MemberNamesIgnoreCase) {
  auto md = mp::DecodeComputeMetadata(
      R"({"VMSIZE": "a", "Location": "x", "location": "y", "osprofile": {"COMPUTERNAME": "h"}, "extra": [1]})");
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ((*md)->vm_size, "a");
  EXPECT_EQ((*md)->location, "y");
  EXPECT_EQ((*md)->os_profile.computer_name, "h");

  auto later = mp::DecodeComputeMetadata(R"({"location": "y", "LOCATION": "z"})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)->location, "z");  // a later member of the same field replaces the earlier

  // Null is a success without a record, not a decode error; the detector itself turns it into a
  // miss.
  auto null = mp::DecodeComputeMetadata("null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
}

TEST(AzureDetectorTest, ReportsTheMachine) {
  TestServer s({.handler = [](const Recorded&) { return Reply{.body = std::string(kCompute)}; }});
  Config cfg;
  // The zone is off by default, so without this line the "2" in the record would not be reported.
  cfg.resource_attributes.cloud_availability_zone.enabled = true;
  Result<internal::Detected> d = DetectWith(s, cfg, false, Context::Background());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->schema_url, kSchemaURL);
  // Comparing the whole map also catches attributes that should not be there. No azure.tag entry
  // is expected, although the record has three tags, because no pattern is configured.
  EXPECT_EQ(Attrs(*d), (std::map<std::string, std::string>{
                           {"azure.resourcegroup.name", "rg-prod"},
                           {"azure.vm.name", "vm-web-1"},
                           {"azure.vm.scaleset.name", "web-ss"},
                           {"azure.vm.size", "Standard_D2s_v3"},
                           {"cloud.account.id", "8d10da13-8125-4ba9-a717-bf7490507b3d"},
                           {"cloud.availability_zone", "2"},
                           {"cloud.platform", "azure.vm"},
                           {"cloud.provider", "azure"},
                           {"cloud.region", "westeurope"},
                           {"host.id", "02aab8a4-74ef-476e-8182-f6d2ba4166a6"},
                           {"host.name", "web-1"},
                       }));
}

// Each case names a few attributes that must be there and a few that must not, and leaves the rest
// unchecked. Together they cover the host name fallback, the fields dropped when empty and the
// choice of tags.
TEST(AzureDetectorTest, ConditionalAttributesAndTags) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> tags;
    bool all_disabled = false;
    std::map<std::string, std::string> want_some;  // must be present with these values
    std::vector<std::string> want_absent;
  };
  // The pattern "env" is unanchored and takes both "env" and "environment", while "^team$" takes
  // one name exactly. The empty region is still reported as "", whereas the empty zone and scale
  // set are left out. Of two tags named "a", the value "2" of the later one stays.
  const std::vector<Case> cases = {
      {"host name from name", R"({"name": "vm1", "osProfile": {}})", {}, false, {{"host.name", "vm1"}}, {}},
      {"no host name", R"({"osProfile": {"computerName": ""}})", {}, false, {}, {"host.name"}},
      {"no zone, no scale set, empty region",
       R"({"name": "vm1"})",
       {},
       false,
       {{"cloud.region", ""}},
       {"cloud.availability_zone", "azure.vm.scaleset.name"}},
      {"no patterns, no tags", std::string(kCompute), {}, false, {}, {"azure.tag.env", "azure.tag.team"}},
      {"pattern env",
       std::string(kCompute),
       {"env"},
       false,
       {{"azure.tag.env", "prod"}, {"azure.tag.environment", "production"}},
       {"azure.tag.team"}},
      {"tags with every attribute off",
       std::string(kCompute),
       {"^team$"},
       true,
       {{"azure.tag.team", "core"}},
       {"cloud.provider", "host.name"}},
      {"later tag wins",
       R"({"tagsList": [{"name": "a", "value": "1"}, {"name": "a", "value": "2"}]})",
       {"a"},
       false,
       {{"azure.tag.a", "2"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s({.handler = [&c](const Recorded&) { return Reply{.body = c.body}; }});
    Config cfg;
    cfg.tags = c.tags;
    // Switched on so that a missing zone attribute is due to the empty field and not to the
    // default.
    cfg.resource_attributes.cloud_availability_zone.enabled = true;
    // Must follow the line above, since it replaces the whole set of switches. A value-initialized
    // set has every attribute off, unlike the defaults in Config.
    if (c.all_disabled) cfg.resource_attributes = ResourceAttributesConfig{};
    Result<internal::Detected> d = DetectWith(s, cfg, false, Context::Background());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    std::map<std::string, std::string> got = Attrs(*d);
    for (const auto& [k, v] : c.want_some) {
      // Checked first because operator[] would insert an empty value for a missing key, and an
      // expected "" would then pass.
      ASSERT_TRUE(got.contains(k)) << k;
      EXPECT_EQ(got[k], v) << k;
    }
    for (const std::string& k : c.want_absent) EXPECT_FALSE(got.contains(k)) << k;
  }
}

// Runs failures with the flag off and on. Off, the detection succeeds with an empty resource and
// an empty schema URL; on, the provider's error is wrapped in the detector's text. The null reply
// shows that a decoded but absent record counts as missing too.
TEST(AzureDetectorTest, MissingMetadata) {
  struct Case {
    std::string name;
    Reply reply;
    bool fail;
    std::string want_error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"404 quietly", Reply{.status = 404}, false, ""},
      {"404 under the flag", Reply{.status = 404}, true,
       "azure metadata unavailable: Azure IMDS replied with status code: 404 Not Found"},
      {"not json quietly", Reply{.body = "not json"}, false, ""},
      {"null under the flag", Reply{.body = "null"}, true,
       "azure metadata unavailable: Azure IMDS replied with no compute record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s({.handler = [&c](const Recorded&) { return c.reply; }});
    Result<internal::Detected> d = DetectWith(s, Config{}, c.fail, Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_EQ(d->resource->Attributes().Len(), 0);
      EXPECT_EQ(d->schema_url, "");
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), c.want_error);
    }
  }
}

// The first pattern compiles and the second does not, so one bad entry is enough to refuse the
// whole detector. Creation stops before any detection, hence no server is needed. The text sought
// is the regex library's own.
TEST(AzureDetectorTest, BadTagPatternFailsCreation) {
  Config cfg;
  cfg.tags = {"ok", "("};
  auto d = NewDetectorWithProvider(Logger::Nop(), cfg, mp::NewProvider(cfg.endpoint, Client()), false);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("missing )"), std::string::npos) << d.error().Message();
}

// Checks the defaults first and then a section decoded over them, so that a switch named in the
// section changes and the others keep their value: host.id stays on while host.name goes off.
TEST(AzureConfigTest, SectionDecoded) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  EXPECT_FALSE(pc.detector_config.azure_config.resource_attributes.cloud_availability_zone.enabled);
  EXPECT_TRUE(pc.detector_config.azure_config.resource_attributes.host_name.enabled);
  EXPECT_EQ(pc.detector_config.azure_config.endpoint, mp::kDefaultEndpoint);
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
detectors: [azure]
azure:
  tags: ["^env"]
  endpoint: http://127.0.0.1:9/compute
  resource_attributes:
    cloud.availability_zone: {enabled: true}
    host.name: {enabled: false}
)");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  // Kept in a named variable because any_cast on its address returns a pointer into it; a
  // temporary would leave that pointer dangling. The cast gives null if the section holds another
  // type.
  const std::any section = pc.detector_config.GetConfigFromType("azure");
  const Config* c = std::any_cast<Config>(&section);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tags, (std::vector<std::string>{"^env"}));
  EXPECT_EQ(c->endpoint, "http://127.0.0.1:9/compute");
  EXPECT_TRUE(c->resource_attributes.cloud_availability_zone.enabled);
  EXPECT_FALSE(c->resource_attributes.host_name.enabled);
  EXPECT_TRUE(c->resource_attributes.host_id.enabled);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::azure
