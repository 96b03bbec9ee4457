/*
 * Runs the detector against a loopback IMDS server and checks the attributes, log lines and
 * requests that result. Ec2Fixture combines that server with a fake EC2 API and passes both
 * through NewDetectorWithSources, so a test can change replies, tags or the build error before it
 * calls Detect. One test goes through NewDetector instead, to cover the real client builder and
 * the signed query request. The last one creates a whole processor from the factory and looks only
 * at its deprecation warning.
 */
#include "processor/resourcedetectionprocessor/internal/ec2/ec2.h"

#include <gtest/gtest.h>

#include <map>

#include "config/confighttp/client_test_server.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/aws/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::ec2 {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using Ec2Attrs = std::map<std::string, std::string>;
namespace api = aws::ec2api;

// Each value here reappears in kIdentity, so a change to one needs the same change in the other.
constexpr std::string_view kEc2Document = R"({"accountId":"123456789012","availabilityZone":"us-west-2b",
  "imageId":"ami-5fb8c835","instanceId":"i-0abc","instanceType":"t2.micro","region":"us-west-2"})";

// IMDS of one instance: items by path under /latest/, 404 for the rest.
struct Ec2Imds {
  // The tag listing holds an indented key, a blank line and a key whose value answers 500, so one
  // reply covers trimming, skipping and a failing value. Tests replace entries before they call
  // Detect.
  std::map<std::string, Reply> items = {
      {"/latest/meta-data/instance-id", Reply{.body = "i-0abc"}},
      {"/latest/meta-data/hostname", Reply{.body = "ip-10-0-0-1.us-west-2.compute.internal"}},
      {"/latest/dynamic/instance-identity/document", Reply{.body = std::string(kEc2Document)}},
      {"/latest/meta-data/tags/instance", Reply{.body = "env\n  team \n\nName\nbroken"}},
      {"/latest/meta-data/tags/instance/env", Reply{.body = "prod"}},
      {"/latest/meta-data/tags/instance/team", Reply{.body = "core"}},
      {"/latest/meta-data/tags/instance/Name", Reply{.body = "web-1"}},
      {"/latest/meta-data/tags/instance/broken", Reply{.status = 500}},
  };
  // Guards asked, which the server's handler appends to and Asked reads.
  std::mutex mu;
  std::vector<std::string> asked;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  TestServer server{{.handler = [this](const Recorded& r) {
    // IMDSv2 hands out its session token in reply to a PUT. Returning early keeps token requests
    // out of asked, so the counts cover metadata requests only.
    if (r.method == "PUT") return Reply{.body = "token"};
    std::lock_guard lock(mu);
    asked.push_back(r.target);
    auto it = items.find(r.target);
    return it == items.end() ? Reply{.status = 404} : it->second;
  }}};
  // Counts exact matches of the whole target: asking for the tag listing's path does not count
  // requests for single tags beneath it.
  int Asked(std::string_view target) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(asked.begin(), asked.end(), target));
  }
};

// The same default client that NewDetector makes, with default telemetry settings. The Result is
// dereferenced unchecked, as a test cannot go on without it.
std::shared_ptr<confighttp::Client> Ec2Http() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// Answers DescribeTags with a fixed list whatever the filter says. Pattern selection is therefore
// left to the detector, and the filter's content is checked in TagsThroughTheQueryAPI.
class FakeEc2API final : public api::API {
 public:
  explicit FakeEc2API(std::vector<api::TagDescription> tags) : tags_(std::move(tags)) {}
  Result<std::vector<api::TagDescription>> DescribeTags(const Context&, const std::vector<api::Filter>& f) override {
    filters = f;
    return tags_;
  }
  Result<std::vector<api::Reservation>> DescribeInstances(const Context&, const std::vector<std::string>&) override {
    return Error::New("not used by the ec2 detector");
  }
  std::vector<api::Filter> filters;

 private:
  std::vector<api::TagDescription> tags_;
};

// The client builder made by Make captures this, so a fixture has to stay in place and outlive the
// detectors it makes.
struct Ec2Fixture {
  Ec2Imds imds;
  int builds = 0;
  std::string built_region;
  // While this holds no error the builder succeeds. A test sets it to make the builder fail, which
  // happens after the call has been counted and its region recorded.
  Error build_error;
  // Two tags, so that a pattern can select one and leave the other.
  std::vector<api::TagDescription> api_tags = {{.key = "env", .value = "prod"}, {.key = "cost", .value = "42"}};
  Result<std::shared_ptr<internal::Detector>> Make(Config cfg, bool fail, const Logger& logger = Logger::Nop()) {
    // The IMDS client is built here and not from cfg, so cfg's imds_endpoint, max_attempts and
    // max_backoff have no effect in these tests. A single attempt makes an error reply final at
    // once, and the sleep returns without waiting.
    auto client = std::make_shared<aws::imds::Client>(
        aws::imds::Options{.endpoint = imds.server.URL(""),
                           .max_attempts = 1,
                           .sleep = [](const Context&, std::chrono::nanoseconds) { return true; }},
        Ec2Http());
    Sources src{.metadata = metadataproviders::ec2::NewProvider(client),
                .build_client = [this](const Context&, const std::string& region,
                                       std::shared_ptr<confighttp::Client>) -> Result<std::unique_ptr<api::API>> {
                  ++builds;
                  built_region = region;
                  if (build_error) return build_error;
                  return std::unique_ptr<api::API>(std::make_unique<FakeEc2API>(api_tags));
                },
                .default_http = Ec2Http()};
    return NewDetectorWithSources(logger, cfg, fail, std::move(src));
  }
};

// The full set of attributes for a working instance: two constants set by the detector, six values
// from the identity document and the hostname from its own request.
const Ec2Attrs kIdentity = {{"cloud.provider", "aws"},
                            {"cloud.platform", "aws_ec2"},
                            {"cloud.region", "us-west-2"},
                            {"cloud.account.id", "123456789012"},
                            {"cloud.availability_zone", "us-west-2b"},
                            {"host.id", "i-0abc"},
                            {"host.image.id", "ami-5fb8c835"},
                            {"host.type", "t2.micro"},
                            {"host.name", "ip-10-0-0-1.us-west-2.compute.internal"}};

// insert keeps existing entries, so a key that is already in kIdentity would not be replaced by
// the one passed in.
Ec2Attrs WithTags(Ec2Attrs more) {
  Ec2Attrs out = kIdentity;
  out.insert(more.begin(), more.end());
  return out;
}

TEST(Ec2DetectorTest, IdentityAndTags) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    bool from_imds;
    Ec2Attrs want;
    // How often the EC2 client is built: once when tags come from the API, and not at all when
    // there are no patterns or IMDS supplies the tags.
    int want_builds;
  };
  // Patterns match anywhere in a key: "cos" selects cost, and "e" alone already selects env, team,
  // Name and broken. The last of these is then left out because its value request answers 500.
  const std::vector<Case> cases = {
      {"no patterns: no tag request", {}, false, kIdentity, 0},
      {"api tags", {"^env$", "cos"}, false, WithTags({{"ec2.tag.env", "prod"}, {"ec2.tag.cost", "42"}}), 1},
      {"imds tags, trimmed keys, a failing value left out",
       {"e", "^Name$", "broken"},
       true,
       WithTags({{"ec2.tag.env", "prod"}, {"ec2.tag.team", "core"}, {"ec2.tag.Name", "web-1"}}),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts builds and asked from zero.
    Ec2Fixture fx;
    Config cfg;
    cfg.tags = c.tags;
    cfg.tags_from_imds = c.from_imds;
    internal::detectortest::Logs logs;
    Result<internal::Detected> got = (*fx.Make(cfg, false, logs.logger))->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(internal::detectortest::Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, internal::kSchemaURL);
    EXPECT_EQ(fx.builds, c.want_builds);
    // The background context carries no HTTP client, so each API case falls back to the default
    // client and logs that once.
    if (c.want_builds > 0) {
      EXPECT_EQ(fx.built_region, "us-west-2");
      EXPECT_EQ(logs.Count("Error retrieving client from context thus creating default"), 1);
    }
    // The error of the one unreadable value is logged although the other tags were read and
    // reported.
    if (c.from_imds) {
      EXPECT_NE(logs.ErrorOf("failed to fetch tags from IMDS").find("failed to get tag value for key \"broken\": "),
                std::string::npos);
    }
    // With no patterns the detector returns before it lists the tags.
    if (c.tags.empty()) {
      EXPECT_EQ(fx.imds.Asked("/latest/meta-data/tags/instance"), 0);
    }
  }
}

// The first two detections run with the fail flag on, to show that it covers the identity requests
// but not the tags. In the first, the client builder fails and the complete identity still comes
// back.
TEST(Ec2DetectorTest, TagFailuresNeverFailTheDetection) {
  Ec2Fixture fx;
  fx.build_error = Error::New("no credentials");
  Config cfg;
  cfg.tags = {".*"};
  internal::detectortest::Logs logs;
  Result<internal::Detected> got = (*fx.Make(cfg, true, logs.logger))->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource), kIdentity);
  EXPECT_EQ(logs.ErrorOf("failed to build ec2 client"), "no credentials");

  // A blank IMDS listing: no tags, no error; tags even with every attribute off.
  Ec2Fixture blank;
  blank.imds.items["/latest/meta-data/tags/instance"] = Reply{.body = "\n \n"};
  cfg.tags_from_imds = true;
  EXPECT_EQ(internal::detectortest::Attrs(*(*blank.Make(cfg, true))->Detect(Context::Background())->resource),
            kIdentity);
  Ec2Fixture off;
  Config none = cfg;
  none.tags = {"^env$"};
  // With every identity attribute switched off, the one selected tag is all that remains, because
  // tags do not pass through the resource builder.
  for (internal::ResourceAttributeConfig* a :
       {&none.resource_attributes.cloud_account_id, &none.resource_attributes.cloud_availability_zone,
        &none.resource_attributes.cloud_platform, &none.resource_attributes.cloud_provider,
        &none.resource_attributes.cloud_region, &none.resource_attributes.host_id,
        &none.resource_attributes.host_image_id, &none.resource_attributes.host_name,
        &none.resource_attributes.host_type}) {
    a->enabled = false;
  }
  EXPECT_EQ(internal::detectortest::Attrs(*(*off.Make(none, false))->Detect(Context::Background())->resource),
            (Ec2Attrs{{"ec2.tag.env", "prod"}}));
  // The disabled host name is still asked for.
  EXPECT_EQ(off.imds.Asked("/latest/meta-data/hostname"), 1);
}

// Each case breaks one reply of an otherwise working instance and runs with the flag on or off.
// The outcomes are an error, an empty resource, or the identity without its host name.
TEST(Ec2DetectorTest, MissingMetadata) {
  struct Case {
    std::string name;
    std::string path;
    Reply reply;
    bool fail;
    std::string want_error;  // empty: an empty resource and no error
    // Tells apart the two outcomes that have no error: true expects the identity minus host.name,
    // false an empty resource.
    bool want_identity = false;
  };
  // The document cases show the line between absent and broken: with the flag off, a 404 gives an
  // empty resource, while a 500 or a body that is not JSON is an error.
  const std::vector<Case> cases = {
      {"off EC2", "/latest/meta-data/instance-id", Reply{.status = 404}, false, ""},
      {"off EC2, flag", "/latest/meta-data/instance-id", Reply{.status = 404}, true,
       "failed to get instance-id from IMDS: imds: GET /latest/meta-data/instance-id answered status 404 Not Found"},
      {"document 404", "/latest/dynamic/instance-identity/document", Reply{.status = 404}, false, ""},
      {"document 404, flag", "/latest/dynamic/instance-identity/document", Reply{.status = 404}, true,
       "failed getting identity document: failed to get instance identity document: imds: GET "
       "/latest/dynamic/instance-identity/document answered status 404 Not Found"},
      {"document 500", "/latest/dynamic/instance-identity/document", Reply{.status = 500}, false,
       "failed getting identity document: failed to get instance identity document: imds: GET "
       "/latest/dynamic/instance-identity/document answered status 500 Internal Server Error"},
      {"document garbage", "/latest/dynamic/instance-identity/document", Reply{.body = "<html>"}, false,
       "failed getting identity document: failed to get instance identity document: imds: identity document: json: "},
      {"hostname fails, flag", "/latest/meta-data/hostname", Reply{.status = 500}, true,
       "failed getting hostname: failed to get hostname from IMDS: imds: GET /latest/meta-data/hostname answered "
       "status 500 Internal Server Error"},
      {"hostname fails", "/latest/meta-data/hostname", Reply{.status = 500}, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ec2Fixture fx;
    fx.imds.items[c.path] = c.reply;
    Result<internal::Detected> got = (*fx.Make(Config{}, c.fail))->Detect(Context::Background());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      // Compared as a prefix because the garbage case goes on with the JSON parser's own wording.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      // A failed Result holds no resource for the checks below to look at.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (c.want_identity) {
      Ec2Attrs want = kIdentity;
      want.erase("host.name");
      EXPECT_EQ(internal::detectortest::Attrs(*got->resource), want);
    } else {
      EXPECT_TRUE(internal::IsEmptyResource(*got->resource));
    }
  }
  // The deprecated per-detector flag acts as the processor's.
  Ec2Fixture fx;
  fx.imds.items["/latest/meta-data/instance-id"] = Reply{.status = 404};
  Config cfg;
  cfg.fail_on_missing_metadata = true;
  // The processor's flag is false here, so the failure comes from the section's flag alone.
  EXPECT_FALSE((*fx.Make(cfg, false))->Detect(Context::Background()).ok());
}

// The first pattern compiles and the second does not, so one bad entry is enough to refuse the
// detector. The expected text joins RE2's own message, which repeats the offending piece, with the
// quoted pattern.
TEST(Ec2DetectorTest, BadPatternFailsCreation) {
  Ec2Fixture fx;
  Config cfg;
  cfg.tags = {"ok", "(unclosed"};
  Result<std::shared_ptr<internal::Detector>> d = fx.Make(cfg, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "error parsing regexp: missing ): (unclosed: \"(unclosed\"");
}

// The detector's own client builder over a loopback EC2 API and IMDS:
// the DescribeTags request carries the instance's filter and a signature.
TEST(Ec2DetectorTest, TagsThroughTheQueryAPI) {
  Ec2Imds imds;
  std::mutex mu;
  std::string body, auth;
  // The handler writes body and auth by reference, so they and mu are declared before the server
  // and outlive it.
  TestServer ec2({.handler = [&](const Recorded& r) {
    std::lock_guard lock(mu);
    body = r.body;
    auth = r.header.Get("Authorization");
    return Reply{.body = R"(<DescribeTagsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><tagSet>
      <item><resourceId>i-0abc</resourceId><resourceType>instance</resourceType><key>env</key><value>prod</value></item>
      </tagSet><nextToken>more</nextToken></DescribeTagsResponse>)"};
  }});
  Config cfg;
  cfg.tags = {"env"};
  // Both endpoints point at the loopback servers, which lets NewDetector build its real clients
  // without reaching AWS.
  cfg.imds_endpoint = imds.server.URL("");
  cfg.ec2_endpoint = ec2.URL("");
  internal::detectortest::Logs logs;
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(), cfg, false);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The credentials are read at the first signed request.
  setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret-key", 1);
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  // Unset before the first assertion on the result, so a failing ASSERT cannot leave the variables
  // set for later tests.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource), WithTags({{"ec2.tag.env", "prod"}}));
  std::lock_guard lock(mu);
  // body holds the latest request. The reply offers a nextToken, so a request for a second page
  // would overwrite the text expected here.
  EXPECT_EQ(body, "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-0abc");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << auth;
  // The region in the credential scope is the one from the identity document, since the
  // configuration names none.
  EXPECT_NE(auth.find("/us-west-2/ec2/aws4_request"), std::string::npos) << auth;
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::ec2

namespace quarnel::resourcedetectionprocessor::ec2 {
namespace {

// The warning depends on the section's flag and not on which detectors run: ec2 is not in the list
// below and is still reported.
TEST(Ec2DetectorTest, DeprecatedSectionFlagIsWarnedAbout) {
  for (bool flag : {false, true}) {
    // Spelled out because plain Config in this namespace is the ec2 section's type.
    resourcedetectionprocessor::Config cfg = NewDefaultConfig();
    cfg.detectors = {"lambda"};  // no request at start
    cfg.detector_config.ec2_config.fail_on_missing_metadata = flag;
    internal::detectortest::Logs logs;
    auto sink = consumer::NewConsumer<ttrace::Traces>([](const Context&, ttrace::Traces) { return Error(); });
    Result<std::shared_ptr<processor::Traces>> p = NewFactory()->CreateTraces(Context::Background(), logs.Settings(),
                                                                              component::NewConfig(cfg), *sink);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const auto warned = logs.core->WithMessage(
        "per-detector fail_on_missing_metadata fields are deprecated; use the top-level fail_on_missing_metadata "
        "instead");
    // One warning with the flag on and none with it off, so warned[0] is read only in the first
    // case.
    ASSERT_EQ(warned.size(), flag ? 1u : 0u);
    if (flag) {
      const Plain* affected = warned[0].Find("affected_detectors");
      ASSERT_NE(affected, nullptr);
      ASSERT_TRUE(affected->IsList());
      ASSERT_EQ(affected->AsList().size(), 1u);
      EXPECT_EQ(affected->AsList()[0].AsString(), "ec2");
    }
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::ec2
