/*
 * Runs the EC2 client against a local HTTP server that records each request and returns a canned
 * reply, then checks both sides of the exchange. Successful cases compare the decoded structs with
 * the XML, and the recorded request with the expected form body. Failing cases compare the error
 * text and the number of requests, which shows whether the client tried again. The recorded
 * requests are shared with the server's callback, so tests read them while holding the mutex.
 */
#include "internal/aws/ec2api.h"

#include <gtest/gtest.h>

#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/aws/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::ec2api {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// The first item has an empty value element, which must decode to an empty string and not drop the
// tag. The nextToken is there to show that it is not followed: the test expects two tags and one
// request.
constexpr std::string_view kDescribeTags = R"(<DescribeTagsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
   <requestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</requestId>
   <tagSet>
      <item><resourceId>i-1234567890abcdef0</resourceId><resourceType>instance</resourceType>
            <key>webserver</key><value/></item>
      <item><resourceId>i-1234567890abcdef0</resourceId><resourceType>instance</resourceType>
            <key>stack</key><value>Production</value></item>
   </tagSet>
   <nextToken>page-2</nextToken>
</DescribeTagsResponse>)";

constexpr std::string_view kDescribeInstances =
    R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>8f7724cf-496f-496e-8fe3-example</requestId>
  <reservationSet><item>
    <reservationId>r-1234567890abcdef0</reservationId><ownerId>123456789012</ownerId>
    <instancesSet><item>
      <instanceId>i-1234567890abcdef0</instanceId><imageId>ami-bff32ccc</imageId>
      <instanceState><code>16</code><name>running</name></instanceState>
      <privateDnsName>ip-192-168-1-88.eu-west-1.compute.internal</privateDnsName>
      <instanceType>t2.micro</instanceType>
      <tagSet><item><key>eks:cluster-name</key><value>prod</value></item></tagSet>
    </item></instancesSet>
  </item></reservationSet>
</DescribeInstancesResponse>)";

// Hands out fixed keys, so the credential prefix and the token header can be compared literally.
// The secret is a distinctive text, which lets a test search the Authorization header for it.
class StaticCredentials final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context&) override {
    return Credentials{.access_key_id = "AKIDEXAMPLE", .secret_access_key = "very-secret", .session_token = "tok"};
  }
};

// The callback captures this, so the object has to stay where it was built. handler, seen and mu
// are declared before server and are therefore destroyed after it. The handler runs with mu held:
// calls are serialised, and a handler that locked mu itself would deadlock.
struct Ec2Server {
  std::function<Reply(const Recorded&)> handler = [](const Recorded&) { return Reply{}; };
  std::vector<Recorded> seen;
  std::mutex mu;
  TestServer server{{.handler = [this](const Recorded& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return handler(r);
  }}};
  // The sleep stub returns true at once, so retries go ahead without waiting. max_attempts keeps
  // its default of 3, the count the retried cases expect, and now stays unset, so requests are
  // signed with the current time.
  std::unique_ptr<API> Client() {
    component::TelemetrySettings set;
    return NewClient({.region = "eu-west-1",
                      .endpoint = server.URL(""),
                      .credentials = std::make_shared<StaticCredentials>(),
                      .http = *metadataproviders::metadatahttp::NewDefaultClient(set),
                      .sleep = [](const Context&, std::chrono::nanoseconds) { return true; }});
  }
};

TEST(Ec2ApiTest, DescribeTagsSignedQuery) {
  Ec2Server s;
  s.handler = [](const Recorded&) { return Reply{.body = std::string(kDescribeTags)}; };
  Result<std::vector<TagDescription>> tags = s.Client()->DescribeTags(
      Context::Background(), {{.name = "resource-id", .values = {"i-1234567890abcdef0"}}});
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  ASSERT_EQ(tags->size(), 2u);  // the first page only
  EXPECT_EQ((*tags)[0].key, "webserver");
  EXPECT_EQ((*tags)[0].value, "");
  EXPECT_EQ((*tags)[1].value, "Production");
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.seen.size(), 1u);
  const Recorded& r = s.seen[0];
  EXPECT_EQ(r.method, "POST");
  // Both list indexes count from 1: the first filter's first value becomes Filter.1.Value.1.
  EXPECT_EQ(r.body,
            "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-1234567890abcdef0");
  EXPECT_EQ(r.header.Get("X-Amz-Security-Token"), "tok");
  const std::string auth = r.header.Get("Authorization");
  // The scope's date follows this prefix and changes with the clock, so the header is checked in
  // pieces on either side of it.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << auth;
  EXPECT_NE(auth.find("/eu-west-1/ec2/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-security-token"),
            std::string::npos)
      << auth;
  EXPECT_EQ(auth.find("very-secret"), std::string::npos);
}

TEST(Ec2ApiTest, DescribeInstances) {
  Ec2Server s;
  s.handler = [](const Recorded&) { return Reply{.body = std::string(kDescribeInstances)}; };
  Result<std::vector<Reservation>> got = s.Client()->DescribeInstances(Context::Background(), {"i-1234567890abcdef0"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].owner_id, "123456789012");
  ASSERT_EQ((*got)[0].instances.size(), 1u);
  const Instance& i = (*got)[0].instances[0];
  EXPECT_EQ(i.image_id, "ami-bff32ccc");
  EXPECT_EQ(i.instance_type, "t2.micro");
  EXPECT_EQ(i.private_dns_name, "ip-192-168-1-88.eu-west-1.compute.internal");
  ASSERT_EQ(i.tags.size(), 1u);
  EXPECT_EQ(i.tags[0].key, "eks:cluster-name");
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.seen[0].body, "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-1234567890abcdef0");
}

TEST(Ec2ApiTest, ErrorAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    size_t want_requests;
    std::string want;  // prefix
  };
  const std::string auth_failure =
      "<Response><Errors><Error><Code>AuthFailure</Code><Message>AWS was not able to validate the provided access "
      "credentials</Message></Error></Errors><RequestID>ea966190</RequestID></Response>";
  // The request counts tell the retry rules apart. 401 and 400 are both client errors, but
  // RequestLimitExceeded is throttling and uses all three attempts, while AuthFailure stops after
  // one. An answer that arrives but cannot be decoded is final too. The huge body is 2 << 20 =
  // 2,097,152 bytes, twice the 1 MiB limit, and is retried like a transport failure.
  const std::vector<Case> cases = {
      {"auth failure not retried", Reply{.status = 401, .body = auth_failure}, 1,
       "ec2: DescribeTags answered status 401 Unauthorized: AuthFailure"},
      {"throttling retried",
       Reply{.status = 400,
             .body = "<Response><Errors><Error><Code>RequestLimitExceeded</Code></Error></Errors></Response>"},
       3, "ec2: DescribeTags answered status 400 Bad Request: RequestLimitExceeded"},
      {"server error retried", Reply{.status = 503}, 3,
       "ec2: DescribeTags answered status 503 Service Unavailable: no error code"},
      {"garbage", Reply{.body = "{not xml"}, 1, "ec2: DescribeTags: failed to decode the answer: xml: "},
      {"another document", Reply{.body = "<DescribeInstancesResponse/>"}, 1,
       "ec2: DescribeTags: failed to decode the answer: xml: no DescribeTagsResponse element"},
      {"huge", Reply{.body = std::string(size_t{2} << 20, 'x')}, 3, "ec2: DescribeTags: metadata answer larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ec2Server s;
    s.handler = [&](const Recorded&) { return c.reply; };
    Result<std::vector<TagDescription>> got = s.Client()->DescribeTags(Context::Background(), {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.seen.size(), c.want_requests);
  }
  // The domain suffix depends on the region: cn-north-1 takes .com.cn.
  EXPECT_EQ(DefaultEndpoint("eu-west-1"), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(DefaultEndpoint("cn-north-1"), "https://ec2.cn-north-1.amazonaws.com.cn");
}

}  // namespace
}  // namespace quarnel::aws::ec2api
