#include "internal/aws/imds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::imds {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

constexpr std::string_view kIdentityDocument = R"({
  "accountId" : "123456789012", "architecture" : "x86_64", "availabilityZone" : "us-west-2b",
  "billingProducts" : null, "devpayProductCodes" : null, "marketplaceProductCodes" : null,
  "imageId" : "ami-5fb8c835", "instanceId" : "i-1234567890abcdef0", "instanceType" : "t2.micro",
  "kernelId" : null, "pendingTime" : "2016-11-19T16:32:11Z", "privateIp" : "10.158.112.84",
  "ramdiskId" : null, "region" : "us-west-2", "version" : "2017-09-30"
})";

// The metadata service with IMDSv2: a PUT gives token "tok-<n>"; GETs
// need the current token and answer from items, 404 otherwise.
struct ImdsServer {
  std::map<std::string, Reply> items = {
      {"/latest/meta-data/instance-id", Reply{.body = "i-1234567890abcdef0"}},
      {"/latest/meta-data/hostname", Reply{.body = "ip-10-158-112-84.us-west-2.compute.internal"}},
      {"/latest/dynamic/instance-identity/document", Reply{.body = std::string(kIdentityDocument)}},
  };
  std::atomic<int> tokens{0}, gets{0};
  std::string last_ttl;
  int token_status = 200;
  std::mutex mu;
  TestServer server{{.handler = [this](const Recorded& r) {
    std::lock_guard lock(mu);
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      last_ttl = r.header.Get("X-aws-ec2-metadata-token-ttl-seconds");
      if (token_status != 200) return Reply{.status = token_status};
      return Reply{.body = "tok-" + std::to_string(++tokens)};
    }
    ++gets;
    if (token_status == 200 && r.header.Get("X-aws-ec2-metadata-token") != "tok-" + std::to_string(tokens)) {
      return Reply{.status = 401};
    }
    auto it = items.find(r.target);
    if (it == items.end()) return Reply{.status = 404, .body = "<?xml version=\"1.0\"?><html>Not Found</html>"};
    return it->second;
  }}};
  std::shared_ptr<confighttp::Client> Http() {
    component::TelemetrySettings set;
    return *metadataproviders::metadatahttp::NewDefaultClient(set);
  }
  Client Make(Options opts = {}) {
    opts.endpoint = server.URL("");
    if (!opts.sleep) opts.sleep = [](const Context&, std::chrono::nanoseconds) { return true; };
    return Client(std::move(opts), Http());
  }
};

TEST(ImdsTest, ReadsItemsAndTheDocumentWithOneToken) {
  ImdsServer s;
  Client c = s.Make();
  Result<std::string> id = c.GetMetadata(Context::Background(), "instance-id");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "i-1234567890abcdef0");
  Result<InstanceIdentityDocument> doc = c.GetInstanceIdentityDocument(Context::Background());
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->account_id, "123456789012");
  EXPECT_EQ(doc->availability_zone, "us-west-2b");
  EXPECT_EQ(doc->image_id, "ami-5fb8c835");
  EXPECT_EQ(doc->instance_type, "t2.micro");
  EXPECT_EQ(doc->region, "us-west-2");
  EXPECT_EQ(doc->private_ip, "10.158.112.84");
  EXPECT_EQ(s.tokens, 1);
  EXPECT_EQ(s.last_ttl, "21600");

  Result<std::string> missing = c.GetMetadata(Context::Background(), "tags/instance");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "imds: GET /latest/meta-data/tags/instance answered status 404 Not Found");
  EXPECT_EQ(StatusCodeOf(missing.error()), 404);
  EXPECT_EQ(missing.error().Message().find("tok-"), std::string::npos);
}

TEST(ImdsTest, TokenRenewal) {
  ImdsServer s;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  Client c = s.Make({.token_ttl = 600s, .now = [now] { return *now; }});
  ASSERT_TRUE(c.GetMetadata(Context::Background(), "instance-id").ok());
  *now += 500s;  // still valid, with the renewal margin
  ASSERT_TRUE(c.GetMetadata(Context::Background(), "instance-id").ok());
  EXPECT_EQ(s.tokens, 1);
  *now += 60s;  // within the margin of expiry: renewed before use
  ASSERT_TRUE(c.GetMetadata(Context::Background(), "instance-id").ok());
  EXPECT_EQ(s.tokens, 2);
  EXPECT_EQ(s.last_ttl, "600");
  // The service forgets the token early (401): a new one, the read succeeds.
  {
    std::lock_guard lock(s.mu);
    ++s.tokens;
  }
  Result<std::string> again = c.GetMetadata(Context::Background(), "hostname");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(s.tokens, 4);
}

TEST(ImdsTest, RetriesTransientFailuresOnly) {
  struct Case {
    std::string name;
    int status;
    int max_attempts;
    int want_gets;
  };
  const std::vector<Case> cases = {
      {"500 retried up to max_attempts", 500, 3, 3},
      {"503 with one attempt", 503, 1, 1},
      {"429 retried", 429, 4, 4},
      {"404 not retried", 404, 5, 1},
      {"403 not retried", 403, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImdsServer s;
    s.items["/latest/meta-data/instance-id"] = Reply{.status = c.status};
    std::vector<std::chrono::nanoseconds> delays;
    Client client = s.Make({.max_attempts = c.max_attempts,
                            .max_backoff = 1500ms,
                            .sleep =
                                [&](const Context&, std::chrono::nanoseconds d) {
                                  delays.push_back(d);
                                  return true;
                                },
                            .random = [] { return 0.99; }});
    Result<std::string> got = client.GetMetadata(Context::Background(), "instance-id");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(StatusCodeOf(got.error()), c.status);
    EXPECT_EQ(s.gets, c.want_gets);
    ASSERT_EQ(delays.size(), static_cast<size_t>(c.want_gets - 1));
    for (size_t i = 0; i < delays.size(); ++i) {
      // 0.99 * min(2^i s, 1.5 s)
      const auto want = std::chrono::duration<double>(0.99 * std::min(1.5, static_cast<double>(1 << i)));
      EXPECT_NEAR(std::chrono::duration<double>(delays[i]).count(), want.count(), 1e-6) << i;
    }
  }
  // A transient failure that heals.
  ImdsServer s;
  std::atomic<int> calls{0};
  TestServer flaky({.handler = [&](const Recorded& r) {
    if (r.method == "PUT") return Reply{.body = "t"};
    return ++calls < 3 ? Reply{.status = 502} : Reply{.body = "i-1"};
  }});
  Client healed({.endpoint = flaky.URL(""), .sleep = [](const Context&, std::chrono::nanoseconds) { return true; }},
                s.Http());
  Result<std::string> got = healed.GetMetadata(Context::Background(), "instance-id");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "i-1");
}

TEST(ImdsTest, ServicesWithoutTokensAndBadTokenAnswers) {
  for (int status : {403, 404, 405}) {
    ImdsServer s;
    s.token_status = status;
    Result<std::string> got = s.Make().GetMetadata(Context::Background(), "instance-id");
    ASSERT_TRUE(got.ok()) << status << ": " << got.error().Message();
    EXPECT_EQ(*got, "i-1234567890abcdef0");
  }
  // A service that refused the PUT once and then asks for a token (401)
  // is asked for one again.
  {
    ImdsServer later;
    later.token_status = 404;
    Client c = later.Make();
    ASSERT_TRUE(c.GetMetadata(Context::Background(), "instance-id").ok());
    {
      std::lock_guard lock(later.mu);
      later.token_status = 200;
    }
    Result<std::string> got = c.GetMetadata(Context::Background(), "instance-id");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(later.tokens, 1);
  }
  ImdsServer s;
  s.token_status = 400;
  Result<std::string> bad = s.Make().GetMetadata(Context::Background(), "instance-id");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "imds: token answered status 400 Bad Request");
  EXPECT_EQ(s.gets, 0);
}

TEST(ImdsTest, SlowHugeAndGarbageAnswers) {
  ImdsServer s;
  s.items["/latest/meta-data/instance-id"] = Reply{.body = "x", .delay = 10s};
  s.items["/latest/meta-data/hostname"] = Reply{.body = std::string(size_t{3} << 20, 'h')};
  s.items["/latest/dynamic/instance-identity/document"] = Reply{.body = R"({"region": 7})"};
  Client c = s.Make();
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetMetadata(ctx, "instance-id").ok());
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  Result<std::string> huge = c.GetMetadata(Context::Background(), "hostname");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Message().find("larger than 1048576 bytes"), std::string::npos) << huge.error().Message();
  Result<InstanceIdentityDocument> doc = c.GetInstanceIdentityDocument(Context::Background());
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "imds: identity document: json: member \"region\" is not a string");
  EXPECT_FALSE(DecodeInstanceIdentityDocument(kIdentityDocument.substr(0, 40)).ok());
}

}  // namespace
}  // namespace quarnel::aws::imds
