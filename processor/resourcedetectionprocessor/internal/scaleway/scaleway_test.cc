/*
 * Runs the Scaleway detector and its metadata client against local HTTP servers. Service answers
 * the root probe and the metadata request, Document supplies the body for a chosen zone, and Of
 * turns the detected attributes into a map for comparison. The tests cover the reported
 * attributes, the region derived from the zone, the order in which endpoints are tried, missing
 * metadata with and without the strict flag, and the decoding of the configuration section.
 */
#include "processor/resourcedetectionprocessor/internal/scaleway/scaleway.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::scaleway {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
namespace mp = metadataproviders::scaleway;
using Attrs = std::map<std::string, std::string>;

std::string Document(std::string_view zone) {
  // The raw string is closed and reopened around zone_id, the one value that varies between tests.
  return R"({"id": "a1b2c3d4-0000-4000-8000-000000000001", "name": "scw-web", "hostname": "scw-web",
    "organization": "0d1e2f3a-0000-4000-8000-00000000000f", "project": "p", "commercial_type": "DEV1-S",
    "tags": [], "state_detail": "booted", "public_ip": {"address": "51.15.0.1"},
    "location": {"zone_id": ")" +
         std::string(zone) + R"(", "platform_id": "14", "cluster_id": "7", "hypervisor_id": "901", "node_id": "3"},
    "image": {"id": "e2f3a4b5-0000-4000-8000-0000000000aa", "name": "Debian Bookworm"}})";
}

std::shared_ptr<confighttp::Client> Client() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// The map sorts by key, so comparisons ignore the order in which the detector set its attributes.
Attrs Of(const internal::Detected& d) {
  Attrs out;
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out[std::string(k)] = std::string(v.Str());
    return true;
  });
  return out;
}

// Answers the root probe with probe_status and the document at /conf.
TestServer::Options Service(std::string zone, int probe_status = 200) {
  // The zone is captured by value because the handler runs after this function has returned. The
  // probe status affects only "/", so a server whose probe fails can still deliver the document.
  return {.handler = [zone, probe_status](const Recorded& r) {
    if (r.target == "/") return Reply{.status = probe_status};
    if (r.target == "/conf?format=json") return Reply{.body = Document(zone)};
    return Reply{.status = 404};
  }};
}

TEST(ScalewayDetectorTest, ReportsTheServer) {
  TestServer s(Service("fr-par-1"));
  auto d = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient({s.URL("/")}, Client()), false);
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, kSchemaURL);
  // Compares the whole map, so an unexpected extra attribute fails the test just as a missing one
  // does.
  EXPECT_EQ(Of(*got), (Attrs{{"cloud.account.id", "0d1e2f3a-0000-4000-8000-00000000000f"},
                             {"cloud.availability_zone", "fr-par-1"},
                             {"cloud.provider", "scaleway_cloud"},
                             {"cloud.platform", "scaleway_cloud_compute"},
                             {"cloud.region", "fr-par"},
                             {"host.id", "a1b2c3d4-0000-4000-8000-000000000001"},
                             {"host.image.id", "e2f3a4b5-0000-4000-8000-0000000000aa"},
                             {"host.image.name", "Debian Bookworm"},
                             {"host.name", "scw-web"},
                             {"host.type", "DEV1-S"}}));
}

TEST(ScalewayDetectorTest, RegionFromZone) {
  struct Case {
    std::string zone;
    std::optional<std::string> region;
  };
  // The last three zones are the edge cases: "zone" has no dash, "-x" has nothing before it, and
  // "a-" yields the shortest possible region, "a".
  for (const Case& c : std::vector<Case>{
           {"nl-ams-1", "nl-ams"}, {"pl-waw-3", "pl-waw"}, {"zone", std::nullopt}, {"-x", std::nullopt}, {"a-", "a"}}) {
    SCOPED_TRACE(c.zone);
    TestServer s(Service(c.zone));
    auto d = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient({s.URL("/")}, Client()), false);
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok());
    Attrs a = Of(*got);
    EXPECT_EQ(a["cloud.availability_zone"], c.zone);
    if (c.region) {
      EXPECT_EQ(a["cloud.region"], *c.region);
    } else {
      // Uses contains because a["cloud.region"] would insert an empty entry instead of showing
      // that the key is absent.
      EXPECT_FALSE(a.contains("cloud.region"));
    }
  }
}

TEST(ScalewayClientTest, ProbesTheAddressesInOrder) {
  int closed_port;
  {
    // Started only to obtain a port number. Once the block ends the server is gone, and
    // connections to that port should be refused.
    TestServer gone;
    closed_port = gone.Port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port);
  {
    TestServer second(Service("fr-par-2"));
    // The refused first address must not end the search; the zone "fr-par-2" proves that the
    // second server supplied the document.
    auto md = mp::NewClient({refused, second.URL("/")}, Client())->GetMetadataWithContext(Context::Background());
    ASSERT_TRUE(md.ok()) << md.error().Message();
    EXPECT_EQ((*md)->zone_id, "fr-par-2");
  }
  {
    // Neither root answers 200: the first address is read.
    TestServer first(Service("nl-ams-1", 500));
    // The two servers report different zones, so the result shows which one was read.
    TestServer second(Service("fr-par-2", 404));
    auto md = mp::NewClient({first.URL("/"), second.URL("/")}, Client())->GetMetadataWithContext(Context::Background());
    ASSERT_TRUE(md.ok()) << md.error().Message();
    EXPECT_EQ((*md)->zone_id, "nl-ams-1");
    // A second request would mean that the document had been fetched from here as well.
    EXPECT_EQ(second.Requests().size(), 1u);  // only probed
  }
}

TEST(ScalewayDetectorTest, MissingMetadata) {
  struct Case {
    std::string name;
    Reply conf;
    std::string want_error;
  };
  // Three ways to get no metadata: valid JSON that holds no document, a refused request, and
  // broken JSON. Cutting the body at 60 characters ends it inside the name, right after "scw-".
  const std::vector<Case> cases = {
      {"null", Reply{.body = "null"}, "scaleway metadata unavailable: scaleway metadata is nil"},
      {"forbidden", Reply{.status = 403},
       "scaleway metadata unavailable: scaleway: metadata request answered status 403 Forbidden"},
      {"truncated", Reply{.body = Document("fr-par-1").substr(0, 60)},
       "scaleway metadata unavailable: scaleway: failed to decode metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root probe succeeds in each case, so the failure can come only from the metadata
    // request.
    TestServer s({.handler = [&c](const Recorded& r) { return r.target == "/" ? Reply{} : c.conf; }});
    auto core = std::make_shared<ObserverCore>();
    // The same server is asked twice, and only the last argument differs. With false the miss
    // yields an empty resource and one log line; with true it becomes an error.
    auto quiet = NewDetectorWithClient(Logger(core), Config{}, mp::NewClient({s.URL("/")}, Client()), false);
    Result<internal::Detected> got = quiet->Detect(Context::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->resource->Attributes().Len(), 0);
    EXPECT_EQ(core->WithMessage("Scaleway detector: not running on Scaleway or metadata unavailable").size(), 1u);
    auto strict = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient({s.URL("/")}, Client()), true);
    Result<internal::Detected> failed = strict->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    // Only the beginning is compared, because the decoding error goes on with the parser's own
    // text.
    EXPECT_TRUE(failed.error().Message().starts_with(c.want_error)) << failed.error().Message();
  }
}

TEST(ScalewayDetectorTest, SectionDecoded) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  EXPECT_EQ(pc.detector_config.scaleway_config.endpoints,
            (std::vector<std::string>{"http://169.254.42.42", "http://[fd00:42::42]"}));
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
scaleway:
  endpoints: ["http://127.0.0.1:9"]
  resource_attributes:
    host.type: {enabled: false}
)");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  const std::any section = pc.detector_config.GetConfigFromType("scaleway");
  // The pointer form returns null unless the section holds exactly this Config type.
  // SectionOrDefaults uses the same cast, so with another type it would fall back to the defaults
  // without an error.
  const Config* c = std::any_cast<Config>(&section);
  ASSERT_NE(c, nullptr);
  // The configured list replaces the two default endpoints and isn't appended to them.
  EXPECT_EQ(c->endpoints, (std::vector<std::string>{"http://127.0.0.1:9"}));
  EXPECT_FALSE(c->resource_attributes.host_type.enabled);
  // host.name isn't mentioned in the YAML, so it keeps its default and stays enabled.
  EXPECT_TRUE(c->resource_attributes.host_name.enabled);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::scaleway
