/*
 * Runs the cloud detectors against a local HTTP server, from configuration through to the finished
 * resource. The Hetzner and Vultr tests are tables of canned replies, each passed through Check
 * with the fail flag off and on. The IBM tests use a small stateful service that issues numbered
 * tokens, plus a hand-driven clock to exercise the token cache. The last test calls the two string
 * splitters directly.
 */
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"
#include "processor/resourcedetectionprocessor/internal/hetzner/hetzner.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/ibmcloudvpc.h"
#include "processor/resourcedetectionprocessor/internal/vultr/vultr.h"

namespace quarnel::resourcedetectionprocessor::sdkplatforms {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
using Replies = std::map<std::string, Reply>;  // by method and target: "GET /v1.json"

// Answers from the table by "METHOD target"; anything not listed gets a 404, so a wrong path in a
// detector shows up as a missing item. The handler owns its copy of the table.
TestServer Serving(Replies replies) {
  return TestServer({.handler = [replies = std::move(replies)](const Recorded& r) {
    auto it = replies.find(r.method + " " + r.target);
    return it == replies.end() ? Reply{.status = 404, .body = "not found"} : it->second;
  }});
}

std::shared_ptr<confighttp::Client> Http() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

std::string HostPort(const TestServer& s) {
  std::string url = s.URL("");
  return url.substr(url.find("://") + 3);
}

// A complete, healthy server. The hostname ends in a line break on purpose, so the expected
// "my-server" also proves that replies are trimmed.
const Replies kHetzner = {
    {"GET /hetzner/v1/metadata/hostname", Reply{.body = "my-server\n"}},
    {"GET /hetzner/v1/metadata/instance-id", Reply{.body = "42424242"}},
    {"GET /hetzner/v1/metadata/region", Reply{.body = "eu-central"}},
    {"GET /hetzner/v1/metadata/availability-zone", Reply{.body = "fsn1-dc14"}},
};

// Overrides or adds single replies. Both tables are taken by value, so the shared kHetzner stays
// unchanged.
Replies With(Replies base, Replies changes) {
  for (auto& [k, v] : changes) base[k] = v;
  return base;
}

struct Outcome {
  Attributes attrs;   // on success
  std::string log;    // the one debug line
  std::string error;  // its start, under the flag; "" when the flag changes nothing
};

// Builds a new detector for each flag value and runs it once. An outcome with an error text must
// fail with the flag set and succeed with an empty resource without it; one with no error text
// must give the same attributes both times.
void Check(const std::function<std::shared_ptr<internal::Detector>(Logger, bool)>& make, const Outcome& want) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Logs logs;
    Result<internal::Detected> got = make(logs.logger, fail)->Detect(Context::Background());
    // The logs are new in each round, so the count of one holds per run, whatever the flag is. An
    // empty text means that logging is not checked.
    if (!want.log.empty()) {
      EXPECT_EQ(logs.Count(want.log), 1);
    }
    if (fail && !want.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, because the end may be a parser's own wording, as after
      // "decoding metadata: ".
      EXPECT_TRUE(got.error().Message().starts_with(want.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), want.attrs);
    // A schema URL is expected exactly when attributes are, since an absent or failed detection
    // describes nothing.
    EXPECT_EQ(got->schema_url, want.attrs.empty() ? "" : kSDKSchemaURL);
  }
}

// Separates a partial answer from absence: a bad or missing instance ID costs only host.id, and
// the flag does not matter, while a missing or blank hostname empties the whole result.
// cloud.platform is never expected, as the default settings remove it.
TEST(HetznerDetectorTest, Answers) {
  struct Case {
    std::string name;
    Replies replies;
    Outcome want;
  };
  const std::string absent = "Hetzner detector: not running on a Hetzner Cloud server";
  const std::vector<Case> cases = {
      {"server, platform off by default",
       kHetzner,
       {{{"cloud.provider", "hetzner"},
         {"host.id", "42424242"},
         {"host.name", "my-server"},
         {"cloud.region", "eu-central"},
         {"cloud.availability_zone", "fsn1-dc14"}},
        "",
        ""}},
      {"instance id missing: partial",
       With(kHetzner, {{"GET /hetzner/v1/metadata/instance-id", Reply{.status = 404}}}),
       {{{"cloud.provider", "hetzner"},
         {"host.name", "my-server"},
         {"cloud.region", "eu-central"},
         {"cloud.availability_zone", "fsn1-dc14"}},
        "",
        ""}},
      {"instance id not a number: partial",
       With(kHetzner, {{"GET /hetzner/v1/metadata/instance-id", Reply{.body = "4x"}}}),
       {{{"cloud.provider", "hetzner"},
         {"host.name", "my-server"},
         {"cloud.region", "eu-central"},
         {"cloud.availability_zone", "fsn1-dc14"}},
        "",
        ""}},
      {"no hostname",
       With(kHetzner, {{"GET /hetzner/v1/metadata/hostname", Reply{.status = 404}}}),
       {{}, absent, "hetzner metadata unavailable"}},
      {"blank hostname",
       With(kHetzner, {{"GET /hetzner/v1/metadata/hostname", Reply{.body = " \n"}}}),
       {{}, absent, "hetzner metadata unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Serving(c.replies);
    Check(
        [&](Logger l, bool fail) {
          // The server's address reaches the detector through the endpoint setting; the source
          // passed below sets only the client.
          hetzner::Config cfg;
          cfg.endpoint = s.URL("");
          return *hetzner::NewDetectorWithSource(std::move(l), cfg, fail, {.client = Http()});
        },
        c.want);
  }
}

// Covers each branch of the reply handling: a full document, one with gaps, a 4xx as absence, and
// a 5xx or unreadable body as errors with a different log line. The "older id" case has no region
// code, so its resource is partial yet still succeeds under the flag.
TEST(VultrDetectorTest, Answers) {
  struct Case {
    std::string name;
    Reply reply;
    Outcome want;
  };
  // Holds both kinds of ID, so the expected host.id shows that instance-v2-id wins over
  // instanceid.
  const std::string doc =
      R"({"bgp":{},"hostname":"vultr-guest","instance-v2-id":"a747bfz6-385a-4d3b-9e49-8f09c5e3e4c4",)"
      R"("instanceid":"56186843","public-keys":[],"region":{"regioncode":"EWR"},"tags":[]})";
  const std::string absent = "Vultr detector: metadata unavailable or not running on a Vultr instance";
  const std::vector<Case> cases = {
      {"instance",
       Reply{.body = doc},
       {{{"cloud.provider", "vultr"},
         {"host.id", "a747bfz6-385a-4d3b-9e49-8f09c5e3e4c4"},
         {"host.name", "vultr-guest"},
         {"cloud.region", "EWR"}},
        "",
        ""}},
      {"older id",
       Reply{.body = R"({"hostname":"h","instance-v2-id":"","instanceid":"561","region":{}})"},
       {{{"cloud.provider", "vultr"}, {"host.id", "561"}, {"host.name", "h"}}, "", ""}},
      {"404: absent", Reply{.status = 404}, {{}, absent, "vultr metadata unavailable"}},
      {"500: error", Reply{.status = 500}, {{}, "Vultr metadata unavailable", "metadata request returned status 500"}},
      {"garbage: error", Reply{.body = "<html>"}, {{}, "Vultr metadata unavailable", "decoding metadata: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s = Serving({{"GET /v1.json", c.reply}});
    Check(
        [&](Logger l, bool fail) {
          vultr::Config cfg;
          cfg.endpoint = s.URL("");
          return *vultr::NewDetectorWithSource(std::move(l), cfg, fail, {.client = Http()});
        },
        c.want);
  }
}

// The VPC metadata service: token "vpc-tok-<n>" for the n-th request.
struct VPCService {
  // The handler captures this, so the object must stay where it was built; the atomic members rule
  // out copying and moving it.
  explicit VPCService(std::string instance)
      : instance(std::move(instance)), server({.handler = [this](const Recorded& r) { return Answer(r); }}) {}
  Reply Answer(const Recorded& r) {
    const std::string version = "?version=2026-01-30";
    if (r.method == "PUT" && r.target == "/identity/v1/token" + version) {
      // A wrong header or body gets a 400, so the later success of the test also verifies the form
      // of the token request.
      if (r.header.Get("Metadata-Flavor") != "ibm" || r.body != R"({"expires_in":300})") return Reply{.status = 400};
      if (refuse_tokens) return Reply{.status = 403};
      // The counter goes up before it is printed, so the first token is "vpc-tok-1" and tokens
      // always equals the number of the latest one.
      return Reply{.body = R"({"access_token":"vpc-tok-)" + std::to_string(++tokens) +
                           R"(","created_at":"2026-12-28T10:00:00Z","expires_at":"2026-12-28T10:05:00Z",)"
                           R"("expires_in":300})"};
    }
    if (r.method == "GET" && r.target == "/metadata/v1/instance" + version) {
      // Only the latest token is accepted. A detector that went on sending an older one after
      // renewal would get a 401 and report absence.
      if (r.header.Get("Authorization") != "Bearer vpc-tok-" + std::to_string(tokens.load())) {
        return Reply{.status = 401};
      }
      return Reply{.body = instance};
    }
    return Reply{.status = 404};
  }
  std::string instance;
  // Atomic so that the handler and the test body can use them from different threads.
  std::atomic<int> tokens{0};
  std::atomic<bool> refuse_tokens{false};
  // Declared last, so it is built after the members its handler reads and destroyed before them.
  TestServer server;
};

// Holds more fields than the detector reads ("vpc", "status"), which shows that unknown members
// are ignored.
constexpr std::string_view kVPCInstance = R"({
  "crn": "crn:v1:bluemix:public:is:us-south-1:a/aa2432b1fa4d4ace891e9b80fc104e34::instance:0717_e21b7391",
  "id": "0717_e21b7391-2ca2-4ab5-84a8-b92157a633b0", "name": "my-instance",
  "image": {"id": "r006-1366d3e6", "name": "ibm-ubuntu-22-04"}, "profile": {"name": "bx2-2x8"},
  "zone": {"name": "us-south-1"}, "vpc": {"id": "r006-4727d842"}, "status": "running"
})";

// One detector is used for three runs, because the token cache lives inside it. Afterwards a
// second one is refused a token.
TEST(IBMCloudVPCDetectorTest, InstanceAndTokenLifetime) {
  VPCService svc{std::string(kVPCInstance)};
  // Shared with the clock lambda below, so the test moves the detector's time by changing this
  // value and never has to sleep.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  ibmcloudvpc::Config cfg;
  cfg.host = HostPort(svc.server);
  auto d = *ibmcloudvpc::NewDetectorWithSource(Logger::Nop(), cfg, true,
                                               {.client = Http(), .now = [now] { return *now; }});
  const Attributes want = {{"cloud.provider", "ibm_cloud"},
                           {"cloud.platform", "ibm_cloud.vpc"},
                           {"cloud.region", "us-south"},
                           {"cloud.availability_zone", "us-south-1"},
                           {"cloud.account.id", "aa2432b1fa4d4ace891e9b80fc104e34"},
                           {"cloud.resource_id",
                            "crn:v1:bluemix:public:is:us-south-1:a/aa2432b1fa4d4ace891e9b80fc104e34::instance:0717_"
                            "e21b7391"},
                           {"host.id", "0717_e21b7391-2ca2-4ab5-84a8-b92157a633b0"},
                           {"host.image.id", "r006-1366d3e6"},
                           {"host.image.name", "ibm-ubuntu-22-04"},
                           {"host.name", "my-instance"},
                           {"host.type", "bx2-2x8"}};
  // The runs happen at 0, 269 and 270 s. The first fetches a token, the second reuses it as 269 <
  // 270, and the third is at the limit and fetches another.
  for (auto step : {0s, 269s, 1s}) {
    *now += step;
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), want);
    EXPECT_EQ(got->schema_url, kSDKSchemaURL);
  }
  EXPECT_EQ(svc.tokens.load(), 2);  // kept for 270 s (300 less the margin), then renewed

  svc.refuse_tokens = true;
  *now += 300s;
  Logs logs;
  // A new detector starts with an empty cache, so it has to ask for a token and meets the refusal.
  // With the flag set, the absence becomes an error.
  auto strict = *ibmcloudvpc::NewDetectorWithSource(logs.logger, cfg, true, {.client = Http()});
  Result<internal::Detected> failed = strict->Detect(Context::Background());
  ASSERT_FALSE(failed.ok());  // a token failure is absence
  EXPECT_EQ(failed.error().Message(), "ibmcloud vpc metadata unavailable");
  EXPECT_EQ(logs.Count("IBM Cloud VPC detector: metadata unavailable or not running on a VPC instance"), 1);
}

// The protocol must match exactly, lower case included, and a bad one is refused when the detector
// is created, before any request is made.
TEST(IBMCloudVPCDetectorTest, Protocol) {
  for (const auto& [protocol, ok] : std::vector<std::pair<std::string, bool>>{
           {"http", true}, {"https", true}, {"", false}, {"HTTPS", false}, {"ftp", false}}) {
    SCOPED_TRACE(protocol);
    ibmcloudvpc::Config cfg;
    cfg.protocol = protocol;
    Result<std::shared_ptr<internal::Detector>> d = ibmcloudvpc::NewDetectorWithSource(Logger::Nop(), cfg, false,
                                                                                       {.client = Http()});
    EXPECT_EQ(d.ok(), ok);
    if (!ok) {
      EXPECT_EQ(d.error().Message(), "invalid protocol \"" + protocol + "\": must be \"http\" or \"https\"");
    }
  }
}

// Pins the edge cases. A zone keeps its whole name when it has no dash or only a leading one. A
// CRN ending in "a/" or in its sixth colon has an empty account, while one with five colons has
// none at all.
TEST(IBMCloudVPCDetectorTest, Splitters) {
  const std::vector<std::pair<std::string, std::string>> zones = {
      {"us-south-1", "us-south"}, {"eu-de-2", "eu-de"}, {"zone", "zone"}, {"-x", "-x"}, {"a-", "a"}, {"", ""}};
  for (const auto& [zone, region] : zones) EXPECT_EQ(RegionOfZone(zone), region) << zone;
  const std::vector<std::pair<std::string, std::optional<std::string>>> crns = {
      {"crn:v1:bluemix:public:is:us-south-1:a/acct::instance:x", "acct"},
      {"crn:v1:bluemix:public:is:us-south-1:acct2::instance:x", "acct2"},
      {"crn:v1:bluemix:public:is:us-south-1:a/", ""},
      {"crn:v1:bluemix:public:is:us-south-1:a", "a"},
      {"crn:v1:bluemix:public:is:us-south-1:", ""},
      {"crn:v1:bluemix:public:is:us-south-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [crn, account] : crns) EXPECT_EQ(AccountOfCRN(crn), account) << crn;
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::sdkplatforms
