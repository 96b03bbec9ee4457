/*
 * Runs the ECS detector against a test HTTP server that plays the task metadata endpoint, and
 * checks the ARN helpers directly. EcsServer answers one path for the task and one for the
 * container from members that a test may change between requests, so a single detector can be led
 * through a failure and then a success. The success cases compare whole attribute maps, so an
 * attribute that should be absent fails them just as a missing one does. The failure cases run
 * with the missing-metadata flag both on and off.
 */
#include "processor/resourcedetectionprocessor/internal/ecs/ecs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::ecs {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using EcsAttrs = std::map<std::string, std::string>;
namespace eu = aws::ecsutil;

// The first container is the collector's own, `app` qualifies in full, and `nostream` qualifies
// without a stream. The last three each break a single condition of ValidLogData: status, type or
// log driver. If one of those checks were dropped, the log lists would gain exactly that
// container's entry. `nostream` also logs to another region than the task's, so a mix-up of the
// two regions shows in its ARN.
constexpr std::string_view kEcsTask = R"({
  "Cluster": "default",
  "TaskARN": "arn:aws:ecs:us-west-2:111122223333:task/default/158d1c8083dd49d6b527399fd6414f5c",
  "Family": "curltest", "Revision": "26", "KnownStatus": "RUNNING",
  "AvailabilityZone": "us-west-2d", "LaunchType": "FARGATE",
  "Containers": [
    {"DockerId": "self", "Type": "NORMAL", "KnownStatus": "RUNNING", "LogDriver": "awslogs",
     "LogOptions": {"awslogs-group": "/ecs/agent", "awslogs-region": "us-west-2", "awslogs-stream": "agent/1"}},
    {"DockerId": "app", "Type": "NORMAL", "KnownStatus": "RUNNING", "LogDriver": "awslogs",
     "LogOptions": {"awslogs-group": "/ecs/app", "awslogs-region": "us-west-2", "awslogs-stream": "app/1"}},
    {"DockerId": "nostream", "Type": "NORMAL", "KnownStatus": "RUNNING", "LogDriver": "awslogs",
     "LogOptions": {"awslogs-group": "/ecs/side", "awslogs-region": "eu-west-1"}},
    {"DockerId": "stopped", "Type": "NORMAL", "KnownStatus": "STOPPED", "LogDriver": "awslogs",
     "LogOptions": {"awslogs-group": "/ecs/old", "awslogs-region": "us-west-2", "awslogs-stream": "old/1"}},
    {"DockerId": "pause", "Type": "CNI_PAUSE", "KnownStatus": "RUNNING", "LogDriver": "awslogs",
     "LogOptions": {"awslogs-group": "/ecs/pause", "awslogs-region": "us-west-2", "awslogs-stream": "p/1"}},
    {"DockerId": "json", "Type": "NORMAL", "KnownStatus": "RUNNING", "LogDriver": "json-file",
     "LogOptions": {"awslogs-group": "/ecs/json", "awslogs-region": "us-west-2", "awslogs-stream": "j/1"}}
  ]})";

// The task metadata endpoint of one task; the collector's own container
// is "self".
struct EcsServer {
  // The handler reads this on each request, so a change takes effect with the next Detect, even on
  // a detector that already exists.
  std::string task = std::string(kEcsTask);
  // The DockerId has to equal that of the first container in kEcsTask; otherwise the agent's own
  // group would appear in the expected lists.
  Reply container{.body = R"({"DockerId":"self","Name":"agent"})"};
  // Applied to every reply, the 404 included.
  std::chrono::milliseconds delay{0};
  // The handler captures `this`, so an EcsServer must stay where it was built: a copied or moved
  // handler would still point at the old object. The server is declared after the members that the
  // handler reads, so it is destroyed before them.
  TestServer server{{.handler = [this](const Recorded& r) {
    Reply out{.status = 404};
    // The task document sits at the container's path plus "/task". Targets other than these two
    // keep the 404.
    if (r.target == "/v4/t1/task") out = Reply{.body = task};
    if (r.target == "/v4/t1") out = container;
    out.delay = delay;
    return out;
  }}};
  // Each call builds a new detector with its own builder. A test about state that carries over
  // between detections has to keep the returned pointer and reuse it.
  std::shared_ptr<internal::Detector> Detector(bool fail, Config cfg = {}) {
    component::TelemetrySettings set;
    return NewDetectorWithProvider(
        cfg, eu::NewTaskMetadataProvider(server.URL("/v4/t1"), *metadataproviders::metadatahttp::NewDefaultClient(set)),
        fail);
  }
};

TEST(EcsDetectorTest, ArnSplitting) {
  struct Case {
    std::string arn;
    TaskARNParts want;
  };
  // The limit is six parts. "arn:aws:ecs:us-west-2:111122223333" has five, so all fields stay
  // empty; a trailing colon adds an empty sixth, so region and account are filled and the id is
  // blank. "task/a:extra" splits into a sixth and a seventh part, and just the sixth, "task/a",
  // feeds the id.
  const std::vector<Case> cases = {
      {"arn:aws:ecs:us-west-2:111122223333:task/default/abc", {"us-west-2", "111122223333", "abc"}},
      {"arn:aws:ecs:us-west-2:111122223333:task/abc", {"us-west-2", "111122223333", "abc"}},
      {"arn:aws:ecs:us-west-2:111122223333:abc", {"us-west-2", "111122223333", "abc"}},
      {"arn:aws:ecs:us-west-2:111122223333:task/a:extra", {"us-west-2", "111122223333", "a"}},
      {"arn:aws:ecs:us-west-2:111122223333:", {"us-west-2", "111122223333", ""}},
      {"arn:aws:ecs:us-west-2:111122223333", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const TaskARNParts got = ParseTaskARN(c.arn);
    EXPECT_EQ(got.region, c.want.region) << c.arn;
    EXPECT_EQ(got.account, c.want.account) << c.arn;
    EXPECT_EQ(got.task_id, c.want.task_id) << c.arn;
  }
  // The colon marks a finished ARN, so it comes back as it is, its `aws-cn` partition included,
  // and "r" and "a" go unused.
  EXPECT_EQ(ConstructClusterArn("arn:aws-cn:ecs:cn-north-1:1:cluster/c", "r", "a"),
            "arn:aws-cn:ecs:cn-north-1:1:cluster/c");
  EXPECT_EQ(ConstructClusterArn("prod", "eu-west-1", "42"), "arn:aws:ecs:eu-west-1:42:cluster/prod");
  // Blank inputs are not rejected; they leave their places in the ARN empty.
  EXPECT_EQ(ConstructClusterArn("", "", ""), "arn:aws:ecs:::cluster/");
}

TEST(EcsDetectorTest, ReportsTheTask) {
  EcsServer s;
  Result<internal::Detected> got = s.Detector(false)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, internal::kSchemaURL);
  // The account in both ARNs comes from the task ARN, while the region comes from each container's
  // own log options. That is why `side` names eu-west-1 although the task runs in us-west-2.
  const std::string group = "arn:aws:logs:us-west-2:111122223333:log-group:/ecs/app";
  const std::string side = "arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/side";
  // The launch type arrives as "FARGATE" and is reported in lower case. The second stream name is
  // "" and its ARN ends in "log-stream:", so both stream lists still line up with the two groups.
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource),
            (EcsAttrs{{"cloud.provider", "aws"},
                      {"cloud.platform", "aws_ecs"},
                      {"aws.ecs.task.arn",
                       "arn:aws:ecs:us-west-2:111122223333:task/default/158d1c8083dd49d6b527399fd6414f5c"},
                      {"aws.ecs.task.family", "curltest"},
                      {"aws.ecs.task.revision", "26"},
                      {"cloud.account.id", "111122223333"},
                      {"cloud.region", "us-west-2"},
                      {"aws.ecs.task.id", "158d1c8083dd49d6b527399fd6414f5c"},
                      {"aws.ecs.cluster.arn", "arn:aws:ecs:us-west-2:111122223333:cluster/default"},
                      {"cloud.availability_zone", "us-west-2d"},
                      {"aws.ecs.launchtype", "fargate"},
                      {"aws.log.group.names", R"(["/ecs/app","/ecs/side"])"},
                      {"aws.log.group.arns", "[\"" + group + "\",\"" + side + "\"]"},
                      {"aws.log.stream.names", R"(["app/1",""])"},
                      {"aws.log.stream.arns", "[\"" + group + ":log-stream:app/1\",\"" + side + ":log-stream:\"]"}}));
}

TEST(EcsDetectorTest, SparseTasks) {
  struct Case {
    std::string name;
    std::string task;
    EcsAttrs want;
  };
  // In the first case the ARN has four parts, so account, region and task id are absent and the
  // cluster ARN is built around two blanks. Its own container is skipped by id, and `o` is skipped
  // because it has no log options at all, so no log list is set. In the second case "Ec2" passes
  // once lowered, and the cluster is kept because it holds a colon. Family and revision are set
  // without a check, so they appear as empty strings.
  const std::vector<Case> cases = {
      {"short arn, external launch, no zone, no qualifying container",
       R"({"TaskARN":"arn:aws:ecs:x","Cluster":"c","LaunchType":"EXTERNAL","AvailabilityZone":"",
           "Containers":[{"DockerId":"self","Type":"NORMAL","KnownStatus":"RUNNING","LogDriver":"awslogs",
                          "LogOptions":{"awslogs-group":"g"}},
                         {"DockerId":"o","Type":"NORMAL","KnownStatus":"RUNNING","LogDriver":"awslogs"}]})",
       {{"cloud.provider", "aws"},
        {"cloud.platform", "aws_ecs"},
        {"aws.ecs.task.arn", "arn:aws:ecs:x"},
        {"aws.ecs.task.family", ""},
        {"aws.ecs.task.revision", ""},
        {"aws.ecs.cluster.arn", "arn:aws:ecs:::cluster/c"}}},
      {"ec2 in any case, cluster already an arn",
       R"({"TaskARN":"t","Cluster":"arn:aws:ecs:r:1:cluster/c","LaunchType":"Ec2"})",
       {{"cloud.provider", "aws"},
        {"cloud.platform", "aws_ecs"},
        {"aws.ecs.task.arn", "t"},
        {"aws.ecs.task.family", ""},
        {"aws.ecs.task.revision", ""},
        {"aws.ecs.cluster.arn", "arn:aws:ecs:r:1:cluster/c"},
        {"aws.ecs.launchtype", "ec2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and detector for each case, so no attribute can come from the case before.
    EcsServer s;
    s.task = c.task;
    Result<internal::Detected> got = s.Detector(false)->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(internal::detectortest::Attrs(*got->resource), c.want);
  }
}

TEST(EcsDetectorTest, Failures) {
  // Outside ECS: no endpoint, missing metadata.
  for (bool fail : {false, true}) {
    internal::detectortest::Logs logs;
    // The lookup finds no variable, so no endpoint is detected. Creation succeeds under both flag
    // values, and the flag first matters in Detect.
    Result<std::shared_ptr<internal::Detector>> d = NewDetectorWithEnv(logs.Settings(), Config{}, fail,
                                                                       [](const char*) { return std::nullopt; });
    ASSERT_TRUE(d.ok()) << d.error().Message();
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "ecs metadata unavailable: no task metadata endpoint detected");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(internal::IsEmptyResource(*got->resource));
    }
  }
  // The task cannot be read: an error either way.
  for (bool fail : {false, true}) {
    EcsServer s;
    // The JSON breaks off after the key. The task request fails before the flag is looked at,
    // hence the same error in both rounds.
    s.task = "{\"TaskARN\": ";
    Result<internal::Detected> got = s.Detector(fail)->Detect(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(
        "unable to fetch task metadata: encountered unexpected error reading response from ECS Task Metadata "
        "Endpoint: "))
        << got.error().Message();
  }
  // The own container cannot be read: an error only under the flag, else no
  // log lists.
  EcsServer s;
  // The task path still answers normally, so the detection gets as far as the container request
  // before it fails.
  s.container = Reply{.status = 500};
  Result<internal::Detected> strict = s.Detector(true)->Detect(Context::Background());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "ecs container metadata unavailable: request GET " + s.server.URL("/v4/t1") +
                                          " failed - \"500 Internal Server Error\"");
  std::shared_ptr<internal::Detector> lenient = s.Detector(false);
  Result<internal::Detected> got = lenient->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  EcsAttrs attrs = internal::detectortest::Attrs(*got->resource);
  // Counted rather than read with operator[], which would insert the missing key and return an
  // empty string.
  EXPECT_EQ(attrs.count("aws.log.group.names"), 0u);
  EXPECT_EQ(attrs["aws.ecs.task.family"], "curltest");
}

TEST(EcsDetectorTest, AFailedDetectionLeavesNothingForTheNext) {
  EcsServer s;
  // The first detection fails at the container request, after region, account, zone and task id
  // have gone into the builder.
  s.container = Reply{.status = 503};
  std::shared_ptr<internal::Detector> d = s.Detector(true);
  ASSERT_FALSE(d->Detect(Context::Background()).ok());
  // "other" is a one-part ARN and the document names no zone, so this detection sets none of those
  // attributes itself. Had the failed detection not drained the builder, the old values would show
  // up in the map below.
  s.task = R"({"TaskARN":"other"})";
  // An empty object still counts as a readable container record, so the strict detector now
  // succeeds; the task lists no containers, hence no log lists.
  s.container = Reply{.body = "{}"};
  Result<internal::Detected> next = d->Detect(Context::Background());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  // Nothing of the failed task (its region, zone, account) survives.
  EXPECT_EQ(internal::detectortest::Attrs(*next->resource),
            (EcsAttrs{{"cloud.provider", "aws"},
                      {"cloud.platform", "aws_ecs"},
                      {"aws.ecs.task.arn", "other"},
                      {"aws.ecs.task.family", ""},
                      {"aws.ecs.task.revision", ""},
                      {"aws.ecs.cluster.arn", "arn:aws:ecs:::cluster/"}}));
}

TEST(EcsDetectorTest, TheDetectionDeadlineBoundsBothRequests) {
  EcsServer s;
  // Far longer than the 200 ms deadline, so the first request, the one for the task, is still
  // waiting when the deadline passes.
  s.delay = 10s;
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = s.Detector(false)->Detect(ctx);
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("unable to fetch task metadata: ")) << got.error().Message();
  // Five seconds leaves a slow machine ample room over the 200 ms deadline, yet stays below the 10
  // s reply delay, so a detection that waited for the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::ecs
