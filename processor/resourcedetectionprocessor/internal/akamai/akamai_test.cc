/*
 * Runs the Akamai detector and its client against local servers that speak the token and instance
 * protocol. Service plays a working metadata service and counts the tokens it hands out, so a test
 * can tell a kept token from a renewed one. BadAnswers uses a plain server with two fixed replies
 * instead. The detector tests check attributes and the outcome of missing metadata; the client
 * tests check token lifetime and error texts.
 */
#include "processor/resourcedetectionprocessor/internal/akamai/akamai.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cfgmap/testing/conf.h"
#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::akamai {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
namespace mp = metadataproviders::akamai;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The instance document as the service publishes it.
constexpr std::string_view kInstance = R"({
  "id": 56392014, "host_uuid": "a8b7c6d5", "label": "web-eu-1", "region": "eu-central", "type": "g6-standard-2",
  "tags": ["web"], "account_euuid": "2CE7A1B0-6A4F-4F1C-9E2D-000000000001",
  "specs": {"vcpus": 2, "memory": 4096, "gpus": 0, "transfer": 4000, "disk": 81920},
  "backups": {"enabled": false, "status": null},
  "image": {"id": "linode/debian12", "label": "Debian 12"}
})";

// Token "tok-<n>" for the n-th token request; the instance for the current
// token only.
struct Service {
  // The handler captures this, so a Service must stay where it was built. The server is the last
  // member: it starts after the fields its handler reads and is destroyed before them.
  explicit Service(std::string instance = std::string(kInstance))
      : instance(std::move(instance)), server({.handler = [this](const Recorded& r) { return Answer(r); }}) {}
  Reply Answer(const Recorded& r) {
    if (r.method == "PUT" && r.target == "/v1/token") {
      // A token request without the 3600 second lifetime is refused, so every test that gets a
      // token also checks this header.
      if (r.header.Get("Metadata-Token-Expiry-Seconds") != "3600") return Reply{.status = 400};
      return Reply{.body = "[\"tok-" + std::to_string(++tokens) + "\"]"};
    }
    if (r.method == "GET" && r.target == "/v1/instance") {
      // Comparing with the current count makes older tokens invalid at once: after a second token
      // request "tok-1" gets 401 and "tok-2" is accepted.
      if (r.header.Get("Metadata-Token") != "tok-" + std::to_string(tokens.load())) return Reply{.status = 401};
      // Checked after the token, so this failure reaches a client whose token is good and cannot
      // be mistaken for a rejected one.
      if (fail_instance) return Reply{.status = 500};
      return Reply{.body = instance};
    }
    return Reply{.status = 404};
  }
  std::string instance;
  std::atomic<int> tokens{0};
  std::atomic<bool> fail_instance{false};
  TestServer server;
};

std::shared_ptr<confighttp::Client> Client() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// Copies the attributes into a list in the order the map yields them, so a comparison also fails
// on a changed order. Returning true keeps Range going to the next entry.
KeyValues Ordered(const internal::Detected& d) {
  KeyValues out;
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out.emplace_back(std::string(k), std::string(v.Str()));
    return true;
  });
  return out;
}

// The document's numeric id 56392014 must come out as the string "56392014", and members with no
// attribute of their own, such as tags and specs, must not appear.
TEST(AkamaiDetectorTest, ReportsTheInstanceInTableOrder) {
  Service svc;
  auto d = NewDetectorWithClient(Logger::Nop(), Config{}, mp::NewClient(svc.server.URL("/"), Client()), false);
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, kSchemaURL);
  EXPECT_EQ(Ordered(*got), (KeyValues{{"cloud.account.id", "2CE7A1B0-6A4F-4F1C-9E2D-000000000001"},
                                      {"cloud.provider", "akamai_cloud"},
                                      {"cloud.platform", "akamai_cloud.compute"},
                                      {"cloud.region", "eu-central"},
                                      {"host.id", "56392014"},
                                      {"host.image.id", "linode/debian12"},
                                      {"host.image.name", "Debian 12"},
                                      {"host.name", "web-eu-1"},
                                      {"host.type", "g6-standard-2"}}));
}

// Members absent from the document give attributes with empty values, not missing attributes. With
// all attributes switched off the result is empty but still carries the schema URL, which sets it
// apart from a miss.
TEST(AkamaiDetectorTest, DocumentEdges) {
  struct Case {
    std::string name;
    std::string instance;
    bool all_disabled;
    KeyValues want;
  };
  const std::vector<Case> cases = {
      {"no account", R"({"id": 7, "label": "a"})", false,
       KeyValues{{"cloud.account.id", ""},
                 {"cloud.provider", "akamai_cloud"},
                 {"cloud.platform", "akamai_cloud.compute"},
                 {"cloud.region", ""},
                 {"host.id", "7"},
                 {"host.image.id", ""},
                 {"host.image.name", ""},
                 {"host.name", "a"},
                 {"host.type", ""}}},
      {"every attribute off", std::string(kInstance), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(c.instance);
    Config cfg;
    // A bare ResourceAttributesConfig has everything off, unlike the one inside a default Config,
    // which the first case relies on to report all nine attributes.
    if (c.all_disabled) cfg.resource_attributes = ResourceAttributesConfig{};
    auto d = NewDetectorWithClient(Logger::Nop(), cfg, mp::NewClient(svc.server.URL("/"), Client()), false);
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Ordered(*got), c.want);
    EXPECT_EQ(got->schema_url, kSchemaURL);
  }
}

// Creation must succeed with nothing listening at the endpoint; the failure may surface only in
// Detect. The detector is built from parsed YAML, so the path from the akamai section to the
// endpoint is covered too.
TEST(AkamaiDetectorTest, CreatedOffAkamaiAndMissingAtDetection) {
  int closed_port;
  {
    // The server lives only in this block: it lends a port number that was just in use and is gone
    // again before the detector connects.
    TestServer gone;
    closed_port = gone.Port();
  }
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "akamai:\n  endpoint: http://127.0.0.1:" + std::to_string(closed_port) + "\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  component::CreateSettings set;
  // Both settings log the debug line once; they differ in the result. The observer is new in each
  // pass, so the count of one does not include the line of the pass before.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto core = std::make_shared<ObserverCore>();
    set.telemetry.logger = Logger(core);
    Result<std::shared_ptr<internal::Detector>> d = NewDetector(set, pc.detector_config.GetConfigFromType("akamai"),
                                                                fail);
    ASSERT_TRUE(d.ok()) << d.error().Message();  // no request at creation
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    EXPECT_EQ(core->WithMessage("Akamai detector: not running on Akamai or metadata unavailable").size(), 1u);
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with("akamai metadata unavailable: akamai: token request: "))
          << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok());
      // A tolerated miss is a success with no attributes and no schema URL.
      EXPECT_EQ(got->resource->Attributes().Len(), 0);
      EXPECT_EQ(got->schema_url, "");
    }
  }
}

// Steps through the life of a token on a clock the test moves by hand. The steps build on each
// other: each expected count includes the token requests made before it.
TEST(AkamaiClientTest, TokenKeptRenewedAndNeverShown) {
  Service svc;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  // The lambda holds its own shared pointer to the time, so changing *now moves the client's clock
  // without any waiting.
  auto client = mp::NewClient(svc.server.URL("/"), Client(), [now] { return *now; });
  ASSERT_TRUE(client->GetInstance(Context::Background()).ok());
  ASSERT_TRUE(client->GetInstance(Context::Background()).ok());
  EXPECT_EQ(svc.tokens.load(), 1);  // kept
  *now += 3599s;
  // At 3599 of 3600 seconds the token has one second left, and the client must already have
  // replaced it.
  ASSERT_TRUE(client->GetInstance(Context::Background()).ok());
  EXPECT_EQ(svc.tokens.load(), 2);  // renewed before it expires

  // The service forgets the token (restart): a 401 takes a new one once.
  ++svc.tokens;
  // The client still holds "tok-2" while the raised counter makes the service expect "tok-3". The
  // 401 leads to one new request, which hands out "tok-4", hence the count of 4 below.
  Result<mp::Instance> after_restart = client->GetInstance(Context::Background());
  ASSERT_TRUE(after_restart.ok()) << after_restart.error().Message();
  EXPECT_EQ(svc.tokens.load(), 4);

  // The error must carry the status but no part of a token, which the search for "tok-" checks.
  svc.fail_instance = true;
  Result<mp::Instance> failed = client->GetInstance(Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "akamai: instance request answered status 500 Internal Server Error");
  EXPECT_EQ(failed.error().Message().find("tok-"), std::string::npos);
}

// Each case breaks one step of the exchange, and the expected prefix names the step that failed.
// Where the token step fails, the instance reply is left at its default because the prefix already
// points to the token.
TEST(AkamaiClientTest, BadAnswers) {
  struct Case {
    std::string name;
    Reply token, instance;
    std::string want_prefix;
  };
  // The huge body is ten bytes over the limit and all blanks, so the expected text shows that the
  // size is reported and not a decoding error.
  const std::vector<Case> cases = {
      {"token refused", Reply{.status = 403}, Reply{}, "akamai: token request answered status 403 Forbidden"},
      {"token not a list", Reply{.body = R"({"token": "x"})"}, Reply{}, "akamai: failed to decode token: "},
      {"instance garbage", Reply{.body = R"(["t"])"}, Reply{.body = "{\"id\": "},
       "akamai: failed to decode instance: "},
      {"instance id text", Reply{.body = R"(["t"])"}, Reply{.body = R"({"id": "7"})"},
       "akamai: failed to decode instance: member \"id\" is not an integer"},
      {"instance huge", Reply{.body = R"(["t"])"},
       Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 10, ' ')},
       "akamai: instance request: metadata answer larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The method alone picks the reply: PUT is the token request, anything else the instance
    // request. The server is local to the pass, so the reference to c outlives it.
    TestServer s({.handler = [&c](const Recorded& r) { return r.method == "PUT" ? c.token : c.instance; }});
    Result<mp::Instance> got = mp::NewClient(s.URL("/"), Client())->GetInstance(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::akamai
