/*
 * Covers endpoint detection, JSON decoding and fetching, from pure functions up to real requests.
 * Detection runs on a map that stands in for the process environment, and decoding runs on literal
 * documents. The fetch tests start a local HTTP server, point a provider at one of its paths and
 * compare the result or the error text. They also pin down how the request path is built, how
 * large an answer may be and that the caller's deadline ends a slow request.
 */
#include "internal/aws/ecsutil/ecsutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::ecsutil {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// The map moves into the returned lambda, so the lookup does not depend on the caller's variables.
// A missing name gives nullopt, while a blank value is returned as it is, so a case can exercise
// either.
LookupEnv EcsEnv(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A task's metadata (version 4) in the documented shape, trimmed.
constexpr std::string_view kTaskJSON = R"({
  "Cluster": "arn:aws:ecs:us-west-2:111122223333:cluster/default",
  "TaskARN": "arn:aws:ecs:us-west-2:111122223333:task/default/158d1c8083dd49d6b527399fd6414f5c",
  "Family": "curltest", "ServiceName": "MyService", "Revision": "26",
  "DesiredStatus": "RUNNING", "KnownStatus": "RUNNING",
  "PullStartedAt": "2020-10-02T00:43:06.202617438Z",
  "Limits": {"CPU": 0.25, "Memory": 512},
  "AvailabilityZone": "us-west-2d", "LaunchType": "EC2",
  "EphemeralStorageMetrics": {"Utilized": 261, "Reserved": 20496},
  "Containers": [{
    "DockerId": "598cba581fe3f939459eaba1e071d5c93bb2c49b7d1ba7db6bb19deeb70d8e38",
    "Name": "~internal~ecs~pause", "Type": "CNI_PAUSE", "KnownStatus": "RUNNING",
    "Labels": {"com.amazonaws.ecs.cluster": "default"},
    "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.0.2.61"]}]
  }, {
    "DockerId": "ee08638adaaf009d78c248913f629e38299471d45fe7dc944d1039077e3424ca",
    "Name": "curl", "Image": "111122223333.dkr.ecr.us-west-2.amazonaws.com/curltest:latest",
    "Type": "NORMAL", "KnownStatus": "RUNNING", "ExitCode": null,
    "Limits": {"CPU": 10, "Memory": 128},
    "LogDriver": "awslogs",
    "LogOptions": {"awslogs-create-group": "true", "awslogs-group": "/ecs/metadata",
                   "awslogs-region": "us-west-2", "awslogs-stream": "ecs/curl/8f03e41243824aea923aca126495f665"},
    "ContainerARN": "arn:aws:ecs:us-west-2:111122223333:container/0206b271-b33f-47ab-86c6-a0ba208a70a9"
  }]
})";

TEST(EcsUtilTest, EndpointFromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // the endpoint, or the error text
    int missing_version = 0;
  };
  // A missing_version of 0 marks a case that must succeed, and want is then the endpoint. A
  // version 4 value that is blank or relative gives way to version 3. When both fail, the text and
  // the number describe version 3, the last one tried.
  const std::vector<Case> cases = {
      {"neither", {}, "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: endpoint is empty", 3},
      {"version 4 first",
       {{kEndpointV4Var, "http://169.254.170.2/v4/abc"}, {kEndpointV3Var, "http://169.254.170.2/v3/abc"}},
       "http://169.254.170.2/v4/abc"},
      {"blank version 4 falls back", {{kEndpointV4Var, "  "}, {kEndpointV3Var, "http://h/v3"}}, "http://h/v3"},
      {"relative version 4 falls back", {{kEndpointV4Var, "h/v4"}, {kEndpointV3Var, "/v3"}}, "/v3"},
      {"white space trimmed", {{kEndpointV4Var, "\t http://h/v4 \n"}}, "http://h/v4"},
      {"relative version 3 fails",
       {{kEndpointV3Var, "h/v3"}},
       "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: parse \"h/v3\": invalid URI for "
       "request",
       3},
      {"control character",
       {{kEndpointV3Var, "http://h/\x01"}},
       "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: parse \"http://h/\\x01\": "
       "net/url: invalid control character in URL",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = GetTMEFromEnv(EcsEnv(c.env));
    if (c.missing_version == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // The typed error has to be reachable from the returned one, since the version number is not
    // in the text.
    const auto* missing = As<ErrNoTaskMetadataEndpointDetected>(got.error());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->MissingVersion(), c.missing_version);
  }
  // Asked for version 4 alone, the error reports 4. GetTMEFromEnv cannot show this, because it
  // replaces that error with the version 3 result.
  Result<std::string> v4 = GetTMEV4FromEnv(EcsEnv({}));
  ASSERT_FALSE(v4.ok());
  EXPECT_EQ(As<ErrNoTaskMetadataEndpointDetected>(v4.error())->MissingVersion(), 4);
}

TEST(EcsUtilTest, DecodesTheDocuments) {
  Result<TaskMetadata> task = DecodeTaskMetadata(kTaskJSON);
  ASSERT_TRUE(task.ok()) << task.error().Message();
  EXPECT_EQ(task->cluster, "arn:aws:ecs:us-west-2:111122223333:cluster/default");
  EXPECT_EQ(task->revision, "26");
  EXPECT_EQ(task->launch_type, "EC2");
  EXPECT_EQ(task->limits.cpu, 0.25);
  EXPECT_EQ(task->limits.memory, 512u);
  EXPECT_EQ(task->ephemeral_storage_metrics.reserved, 20496);
  ASSERT_EQ(task->containers.size(), 2u);
  const ContainerMetadata& curl = task->containers[1];
  EXPECT_EQ(curl.container_name, "curl");
  // The document has "ExitCode": null, which must leave the optional empty and not read as exit
  // code 0.
  EXPECT_FALSE(curl.exit_code.has_value());
  // The JSON has the integer 10 here and the fraction 0.25 for the task; both must be accepted for
  // a double.
  EXPECT_EQ(curl.limits.cpu, 10.0);
  EXPECT_EQ(curl.log_options.log_group, "/ecs/metadata");
  EXPECT_EQ(curl.log_options.stream, "ecs/curl/8f03e41243824aea923aca126495f665");
  ASSERT_EQ(task->containers[0].networks.size(), 1u);
  EXPECT_EQ(task->containers[0].networks[0].ipv4_addresses, std::vector<std::string>{"10.0.2.61"});
  EXPECT_EQ(task->containers[0].labels.at("com.amazonaws.ecs.cluster"), "default");

  // Other letter cases and unknown members decode.
  Result<ContainerMetadata> c = DecodeContainerMetadata(R"({"dockerid":"abc","EXITCODE":137,"extra":{"x":1}})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->docker_id, "abc");
  EXPECT_EQ(c->exit_code, 137);

  struct Bad {
    std::string_view json;
    std::string_view want;
  };
  // The spellings differ on purpose of the check: "revision" is the lower-case table key that text
  // members report, while Containers and Memory are named as documented. The array case shows that
  // the root itself has to be an object.
  for (const Bad& b : {Bad{R"({"Revision": 26})", "json: member \"revision\" is not a string"},
                       Bad{R"({"Containers": {}})", "json: member \"Containers\" is not an array"},
                       Bad{R"({"Limits": {"Memory": -1}})", "json: member \"Memory\" is not an unsigned integer"},
                       Bad{R"([1])", "json: task is not an object"}, Bad{R"({"TaskARN": "arn)", ""}}) {
    Result<TaskMetadata> got = DecodeTaskMetadata(b.json);
    ASSERT_FALSE(got.ok()) << b.json;
    EXPECT_TRUE(got.error().Message().starts_with(b.want)) << got.error().Message();
  }
}

// The server's callback reads handler on each request, so a test sets it after construction and
// before the first fetch; calling an empty std::function would throw. The callback captures this,
// so the object must not move. No lock is taken here: a handler that changes shared state needs
// its own.
struct EcsServer {
  std::function<Reply(const Recorded&)> handler;
  TestServer server{{.handler = [this](const Recorded& r) { return handler(r); }}};
  // Each call builds a new client and provider. The suffix becomes the endpoint's path, so tests
  // pick a reply by path without touching the handler.
  std::shared_ptr<MetadataProvider> Provider(std::string_view suffix = "/v4/abc") {
    component::TelemetrySettings set;
    return NewTaskMetadataProvider(server.URL(suffix), *metadataproviders::metadatahttp::NewDefaultClient(set));
  }
};

TEST(EcsUtilTest, FetchesOverTheEndpoint) {
  // targets and mu are declared before s, so they outlive the server whose handler writes to them.
  std::vector<std::string> targets;
  std::mutex mu;
  EcsServer s;
  s.handler = [&](const Recorded& r) {
    std::lock_guard lock(mu);
    targets.push_back(r.target);
    // A request without the JSON content type gets a 400, which makes the fetch fail, so the
    // header is checked without an assertion of its own.
    if (r.header.Get("Content-Type") != "application/json") return Reply{.status = 400};
    if (r.target == "/v4/abc/task") return Reply{.body = std::string(kTaskJSON)};
    if (r.target == "/v4/abc") return Reply{.body = R"({"DockerId":"self"})"};
    // This matches only the double slash that comes from joining "/v4/slash/" and "/task"; a
    // provider that tidied the path would get the 404 below.
    if (r.target == "/v4/slash//task") return Reply{.body = "{}"};
    return Reply{.status = 404, .body = "no such path"};
  };
  Result<TaskMetadata> task = s.Provider()->FetchTaskMetadata(Context::Background());
  ASSERT_TRUE(task.ok()) << task.error().Message();
  EXPECT_EQ(task->family, "curltest");
  Result<ContainerMetadata> self = s.Provider()->FetchContainerMetadata(Context::Background());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  EXPECT_EQ(self->docker_id, "self");
  // The path is appended as it is.
  EXPECT_TRUE(s.Provider("/v4/slash/")->FetchTaskMetadata(Context::Background()).ok());
  Result<TaskMetadata> missing = s.Provider("/v4/gone")->FetchTaskMetadata(Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "request GET " + s.server.URL("/v4/gone/task") + " failed - \"404 Not Found\"");
  std::lock_guard lock(mu);
  // The exact list also shows that each fetch sends one request: the 404 is not tried again, and
  // nothing probes the endpoint beforehand.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v4/abc/task", "/v4/abc", "/v4/slash//task", "/v4/gone/task"}));
}

TEST(EcsUtilTest, BadAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_prefix;
  };
  // Only prefixes are compared, because the rest holds the server's URL or the parser's own
  // wording. The huge answer is well-formed JSON, an array of 2,097,152 spaces, so it is the size
  // limit of 1,048,576 bytes that must reject it and not the parser. Its text has no decoding
  // prefix, since the failure comes before decoding.
  const std::vector<Case> cases = {
      {"server error", Reply{.status = 500}, "request GET "},
      {"garbage", Reply{.body = "<html>"},
       "encountered unexpected error reading response from ECS Task Metadata Endpoint: json: "},
      {"truncated", Reply{.body = std::string(kTaskJSON.substr(0, 200))},
       "encountered unexpected error reading response from ECS Task Metadata Endpoint: json: "},
      {"huge", Reply{.body = "[" + std::string(size_t{2} << 20, ' ') + "]"}, "metadata answer larger than 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EcsServer s;
    s.handler = [&](const Recorded&) { return c.reply; };
    Result<TaskMetadata> got = s.Provider()->FetchTaskMetadata(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
  // The lambda is called on the spot, so its server is gone before the checks run; the result
  // holds its own data. It covers the container fetch, whose prefix differs from the task's.
  Result<ContainerMetadata> container = [] {
    EcsServer s;
    s.handler = [](const Recorded&) { return Reply{.body = "nope"}; };
    return s.Provider()->FetchContainerMetadata(Context::Background());
  }();
  ASSERT_FALSE(container.ok());
  EXPECT_TRUE(container.error().Message().starts_with(
      "encountered unexpected error reading response from ECS Container Metadata Endpoint: "));
}

TEST(EcsUtilTest, TheCallersDeadlineBoundsARequest) {
  EcsServer s;
  s.handler = [](const Recorded&) { return Reply{.body = "{}", .delay = 10s}; };
  // The reply is held back for 10 s and the context ends after 200 ms. The 5 s bound below leaves
  // room for a slow machine yet stays well under the delay, so passing means that the deadline cut
  // the request short.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  // A steady clock keeps adjustments of the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  Result<TaskMetadata> got = s.Provider()->FetchTaskMetadata(ctx);
  cancel();
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quarnel::aws::ecsutil
