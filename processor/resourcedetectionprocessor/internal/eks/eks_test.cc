/*
 * Runs the detector against local fakes and compares the attributes, errors and debug lines it
 * yields. EksFixture holds the fakes: an API server with one node, an HTTP server that answers for
 * IMDS, and an EC2 API that returns canned instances. Tests change the fixture's members, then
 * call Make for a detector wired to them and run Detect. Most scenarios run both with and without
 * the missing-metadata flag, as the same fault is an error in one mode and a debug line in the
 * other. The last test uses the real NewDetector and so the process environment.
 */
#include "processor/resourcedetectionprocessor/internal/eks/eks.h"

#include <gtest/gtest.h>

#include <map>

#include "config/confighttp/client_test_server.h"
#include "internal/httpserver/handler.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::eks {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using EksAttrs = std::map<std::string, std::string>;
using EksEnv = std::map<std::string, std::string>;
namespace api = aws::ec2api;
namespace mpe = metadataproviders::eks;

// The provider's factory makes these and owns them, so what a test wants to see afterwards is
// written through pointers into the fixture, which must outlive the detector.
class FakeInstances final : public api::API {
 public:
  explicit FakeInstances(std::vector<api::Reservation> rs, int* calls, std::string* region, std::string r)
      : rs_(std::move(rs)), calls_(calls), region_(region), r_(std::move(r)) {}
  // Fails on purpose, so a detector that came to rely on DescribeTags would show up as a test
  // failure.
  Result<std::vector<api::TagDescription>> DescribeTags(const Context&, const std::vector<api::Filter>&) override {
    return Error::New("not used by the eks detector");
  }
  Result<std::vector<api::Reservation>> DescribeInstances(const Context&, const std::vector<std::string>&) override {
    // Count and region are recorded at the call and not in the constructor, so an API object that
    // is built but not used leaves no trace.
    ++*calls_;
    *region_ = r_;
    return rs_;
  }

 private:
  std::vector<api::Reservation> rs_;
  int* calls_;
  std::string* region_;
  std::string r_;
};

// Ids, image and type differ from those in kEksDocument (i-0node against i-0imds), so an expected
// value shows which source it came from. The cluster tag stands last, behind an empty key and an
// unrelated one, so the search has to pass over both to reach "prod".
const std::vector<api::Reservation> kReservations = {
    {.owner_id = "123456789012",
     .instances = {
         {.instance_id = "i-0node",
          .image_id = "ami-eks",
          .instance_type = "m5.large",
          .private_dns_name = "ip-10-0-1-2.us-west-2.compute.internal",
          .tags = {{.key = ""}, {.key = "Name", .value = "node"}, {.key = "eks:cluster-name", .value = "prod"}}}}}};

// Zone us-west-2a differs from the node object's us-west-2b, while region and account are the same
// in both sources. There is no cluster name in it, so that has to come from EC2 even on the IMDS
// path.
constexpr std::string_view kEksDocument = R"({"accountId":"123456789012","availabilityZone":"us-west-2a",
  "imageId":"ami-imds","instanceId":"i-0imds","instanceType":"m5.xlarge","region":"us-west-2"})";

// The handlers capture this, so a fixture must stay in place and outlive the detectors it makes.
// The server answers, env and imds_up are read when they are asked for and may be changed between
// detections; node is passed on in Make, so it has to be set before.
struct EksFixture {
  k8sclient::k8stest::FakeServer apiserver;
  std::string git_version = "v1.30.4-eks-a737599";
  std::string issuer_answer = R"({"issuer":"https://kubernetes.default.svc"})";
  EksEnv env = {{"KUBERNETES_SERVICE_HOST", "10.100.0.1"}};
  std::string node = "ip-10-0-1-2.us-west-2.compute.internal";
  bool imds_up = false;
  std::map<std::string, Reply> imds_items = {
      {"/latest/dynamic/instance-identity/document", Reply{.body = std::string(kEksDocument)}},
      {"/latest/meta-data/hostname", Reply{.body = "ip-10-0-1-2.imds"}},
  };
  // Any PUT is taken as the IMDSv2 session token request and gets the token "t"; other requests
  // are looked up by path, and an unlisted one gets 404. Declared after imds_items, so it is
  // destroyed before the map that its handler reads.
  TestServer imds{{.handler = [this](const Recorded& r) {
    if (r.method == "PUT") return Reply{.body = "t"};
    auto it = imds_items.find(r.target);
    return it == imds_items.end() ? Reply{.status = 404} : it->second;
  }}};
  int describe_calls = 0;
  std::string described_region;
  std::vector<api::Reservation> reservations = kReservations;

  EksFixture() {
    apiserver.Put("nodes",
                  R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"ip-10-0-1-2.us-west-2.compute.internal"},
                               "spec":{"providerID":"aws:///us-west-2b/i-0node"}})");
    // Returning true marks the request as answered here; false leaves it, such as the read of a
    // node, to the objects stored with Put.
    apiserver.SetIntercept([this](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      // git_version is pasted into the JSON unescaped, so a value with a quote in it makes the
      // whole answer unparsable. VersionFailureFailsTheProbe depends on that.
      if (r.path == "/version") {
        (void)w.Write(std::string_view(R"({"major":"1","minor":"30","gitVersion":")" + git_version + "\"}"));
        return true;
      }
      if (r.path == "/.well-known/openid-configuration") {
        // An empty issuer_answer stands for a cluster that serves no OIDC document.
        if (issuer_answer.empty()) {
          w.WriteHeader(404);
        } else {
          (void)w.Write(std::string_view(issuer_answer));
        }
        return true;
      }
      return false;
    });
  }

  // Without in_cluster the api source stays null, which is how a detector outside Kubernetes
  // looks. Each call builds new clients and a new detector over the same fakes, so describe_calls
  // adds up over all detectors of one fixture.
  std::shared_ptr<internal::Detector> Make(Config cfg, bool fail, const Logger& logger = Logger::Nop(),
                                           bool in_cluster = true) {
    component::TelemetrySettings set;
    auto http = *metadataproviders::metadatahttp::NewDefaultClient(set);
    // A single attempt makes a failing reply, such as the 500 in IMDSPath, final at once instead
    // of being retried.
    auto client = std::make_shared<aws::imds::Client>(aws::imds::Options{.endpoint = imds.URL(""), .max_attempts = 1},
                                                      http);
    // An unset variable gives nullopt and one set to nothing gives an empty string; the "empty
    // service host" case needs the second form.
    Sources src{.env = [this](const char* n) -> std::optional<std::string> {
                  auto it = env.find(n);
                  if (it == env.end()) return std::nullopt;
                  return it->second;
                },
                .imds = metadataproviders::ec2::NewProvider(client),
                .imds_accessible = [this](const Context&) { return imds_up; }};
    if (in_cluster) {
      src.api = mpe::NewProvider(node, *k8sclient::Client::New(apiserver.Config()),
                                 [this](const std::string& region) -> Result<std::unique_ptr<api::API>> {
                                   return std::unique_ptr<api::API>(std::make_unique<FakeInstances>(
                                       reservations, &describe_calls, &described_region, region));
                                 });
    }
    return NewDetectorWithSources(logger, cfg, fail, std::move(src));
  }
};

Config AllOn() {
  Config cfg;
  for (internal::ResourceAttributeConfig* a :
       {&cfg.resource_attributes.cloud_account_id, &cfg.resource_attributes.cloud_availability_zone,
        &cfg.resource_attributes.cloud_region, &cfg.resource_attributes.host_id, &cfg.resource_attributes.host_image_id,
        &cfg.resource_attributes.host_name, &cfg.resource_attributes.host_type,
        &cfg.resource_attributes.k8s_cluster_name}) {
    a->enabled = true;
  }
  return cfg;
}

// What a recognised cluster yields with the default Config, and also what remains when the
// instance's metadata cannot be had and the flag is off.
const EksAttrs kCloudOnly = {{"cloud.provider", "aws"}, {"cloud.platform", "aws_eks"}};

TEST(EksDetectorTest, RecognisesEKS) {
  // An empty issuer becomes a 404 in the fixture. want_error is compared only where the cluster is
  // not EKS.
  struct Case {
    std::string name;
    EksEnv env;
    std::string git_version, issuer;
    bool in_cluster = true;
    bool want_eks;
    std::string want_error;  // under the flag
  };
  // The token path cases and the issuer case use the plain version v1.30.0, so the marker named is
  // the only one present. The last two cases carry an EKS version and still must not match: an
  // empty service host, or no API provider, outweighs it.
  const std::vector<Case> cases = {
      {"version marker", {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, "v1.30.4-eks-a737599", "", true, true, ""},
      {"version marker, no OIDC document",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       "v1.30.4-eks-1",
       "",
       true,
       true,
       ""},
      {"OIDC issuer",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       "v1.30.0",
       R"({"issuer":"https://oidc.eks.us-west-2.amazonaws.com/id/ABC"})",
       true,
       true,
       ""},
      {"web identity token path",
       {{"KUBERNETES_SERVICE_HOST", "h"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/secrets/eks.amazonaws.com/serviceaccount/token"}},
       "v1.30.0",
       "",
       true,
       true,
       ""},
      {"pod identity token path",
       {{"KUBERNETES_SERVICE_HOST", "h"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
         "/var/run/secrets/pods.eks.amazonaws.com/serviceaccount/eks-pod-identity-token"}},
       "v1.30.0",
       "",
       true,
       true,
       ""},
      {"another cluster",
       {{"KUBERNETES_SERVICE_HOST", "h"}},
       "v1.30.0",
       "",
       true,
       false,
       "eks metadata unavailable: not running on EKS"},
      {"empty service host",
       {{"KUBERNETES_SERVICE_HOST", ""}},
       "v1.30.4-eks-1",
       "",
       true,
       false,
       "eks metadata unavailable: not running on EKS"},
      {"outside a cluster",
       {{"KUBERNETES_SERVICE_HOST", "h"}},
       "v1.30.4-eks-1",
       "",
       false,
       false,
       "eks metadata unavailable: not running on EKS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fail : {false, true}) {
      EksFixture fx;
      fx.env = c.env;
      fx.git_version = c.git_version;
      fx.issuer_answer = c.issuer;
      fx.node = "";  // the API path stops at once
      Result<internal::Detected> got = fx.Make(Config{}, false, Logger::Nop(), c.in_cluster)
                                           ->Detect(Context::Background());
      // Replaces the quiet result, so with fail set only the strict detection is checked below.
      if (fail) got = fx.Make(Config{}, true, Logger::Nop(), c.in_cluster)->Detect(Context::Background());
      if (!c.want_eks && fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), c.want_error);
        continue;
      }
      if (c.want_eks && fail) {
        // Under the flag the empty node name fails the API path.
        ASSERT_FALSE(got.ok());
        // This error comes from the step after recognition. Getting it instead of "not running on
        // EKS" shows that the cluster was recognised.
        EXPECT_EQ(got.error().Message(), "can't get K8s Instance Metadata; node name is empty");
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Without the flag neither outcome is an error: EKS keeps provider and platform although the
      // node name is empty, and another cluster gives no attributes.
      EXPECT_EQ(internal::detectortest::Attrs(*got->resource), c.want_eks ? kCloudOnly : EksAttrs{});
    }
  }
}

// A version that cannot be read is not the same as "no marker": the cause is kept and reported in
// either mode.
TEST(EksDetectorTest, VersionFailureFailsTheProbe) {
  EksFixture fx;
  // The server then sends "gitVersion":""broken"}, where the string ends before the word broken.
  fx.git_version = "\"broken";  // not JSON any more
  internal::detectortest::Logs logs;
  Result<internal::Detected> quiet = fx.Make(Config{}, false, logs.logger)->Detect(Context::Background());
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(internal::IsEmptyResource(*quiet->resource));
  // The logged error has only the isEks() text; the "eks metadata unavailable: " prefix belongs to
  // the strict error checked below.
  EXPECT_TRUE(
      logs.ErrorOf("Unable to identify EKS environment").starts_with("isEks() error retrieving cluster version: "));
  Result<internal::Detected> strict = fx.Make(Config{}, true)->Detect(Context::Background());
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(
      strict.error().Message().starts_with("eks metadata unavailable: isEks() error retrieving cluster version: "))
      << strict.error().Message();
}

// imds_up is false here, so the values come from the node object and the canned instance although
// the IMDS server would answer.
TEST(EksDetectorTest, APIPath) {
  EksFixture fx;
  Result<internal::Detected> got = fx.Make(AllOn(), true)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource),
            (EksAttrs{{"cloud.provider", "aws"},
                      {"cloud.platform", "aws_eks"},
                      {"host.id", "i-0node"},
                      {"cloud.availability_zone", "us-west-2b"},
                      {"cloud.region", "us-west-2"},
                      {"cloud.account.id", "123456789012"},
                      {"host.image.id", "ami-eks"},
                      {"host.type", "m5.large"},
                      {"host.name", "ip-10-0-1-2.us-west-2.compute.internal"},
                      {"k8s.cluster.name", "prod"}}));
  EXPECT_EQ(fx.described_region, "us-west-2");
  // DescribeInstances is called even with every attribute it feeds off.
  EksFixture quiet;
  Result<internal::Detected> defaults = quiet.Make(Config{}, false)->Detect(Context::Background());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(internal::detectortest::Attrs(*defaults->resource), kCloudOnly);
  EXPECT_EQ(quiet.describe_calls, 1);
}

TEST(EksDetectorTest, APIPathFailures) {
  struct Case {
    std::string name;
    std::string provider_id;
    std::string node;
    std::string want;
  };
  // The first id has the wrong scheme. The second ends after the zone, so there is no instance id
  // to take. In the third the id is well formed, but no node named "gone" is stored.
  const std::vector<Case> cases = {
      {"not aws", "gce://p/z/i", "ip-10-0-1-2.us-west-2.compute.internal",
       "failed to retrieve region or instanceId from mockProviderID: gce://p/z/i"},
      {"short", "aws:///us-west-2b", "ip-10-0-1-2.us-west-2.compute.internal",
       "failed to retrieve region or instanceId from mockProviderID: aws:///us-west-2b"},
      {"no such node", "aws:///us-west-2b/i-1", "gone",
       "can't get K8s Instance Metadata; failed to retrieve k8s node "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EksFixture fx;
    fx.node = c.node;
    // Stored under the name the constructor used, so that this providerID takes the place of the
    // default one.
    fx.apiserver.Put("nodes",
                     R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"ip-10-0-1-2.us-west-2.compute.internal"},
                                  "spec":{"providerID":")" +
                         c.provider_id + "\"}}");
    Result<internal::Detected> strict = fx.Make(AllOn(), true)->Detect(Context::Background());
    ASSERT_FALSE(strict.ok());
    // Only the start is compared, since the node failure goes on with the client's own error text.
    EXPECT_TRUE(strict.error().Message().starts_with(c.want)) << strict.error().Message();
    internal::detectortest::Logs logs;
    Result<internal::Detected> quiet = fx.Make(AllOn(), false, logs.logger)->Detect(Context::Background());
    ASSERT_TRUE(quiet.ok());
    // Provider and platform depend on recognition alone, so a failure in the instance step does
    // not take them away.
    EXPECT_EQ(internal::detectortest::Attrs(*quiet->resource), kCloudOnly);
    EXPECT_EQ(logs.Count("EKS k8s instance metadata unavailable"), 1);
  }
}

// The steps share one fixture, so describe_calls runs on through them: 0 after the defaults, 1
// after AllOn, and still 1 after the failures.
TEST(EksDetectorTest, IMDSPath) {
  EksFixture fx;
  fx.imds_up = true;
  Config defaults;
  Result<internal::Detected> quiet = fx.Make(defaults, true)->Detect(Context::Background());
  ASSERT_TRUE(quiet.ok()) << quiet.error().Message();
  EXPECT_EQ(internal::detectortest::Attrs(*quiet->resource), kCloudOnly);
  EXPECT_EQ(fx.describe_calls, 0);  // k8s.cluster.name off: no EC2 API call

  Result<internal::Detected> all = fx.Make(AllOn(), true)->Detect(Context::Background());
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Everything about the host is from the IMDS document and hostname item (i-0imds, us-west-2a);
  // only k8s.cluster.name needs the EC2 call counted below.
  EXPECT_EQ(internal::detectortest::Attrs(*all->resource), (EksAttrs{{"cloud.provider", "aws"},
                                                                     {"cloud.platform", "aws_eks"},
                                                                     {"host.id", "i-0imds"},
                                                                     {"cloud.availability_zone", "us-west-2a"},
                                                                     {"cloud.region", "us-west-2"},
                                                                     {"cloud.account.id", "123456789012"},
                                                                     {"host.image.id", "ami-imds"},
                                                                     {"host.type", "m5.xlarge"},
                                                                     {"host.name", "ip-10-0-1-2.imds"},
                                                                     {"k8s.cluster.name", "prod"}}));
  EXPECT_EQ(fx.describe_calls, 1);

  // A failing host name also skips the cluster name.
  fx.imds_items["/latest/meta-data/hostname"] = Reply{.status = 500};
  // The handler looks replies up at each request, so the 500 set above holds for the detections
  // from here on.
  internal::detectortest::Logs logs;
  Result<internal::Detected> partial = fx.Make(AllOn(), false, logs.logger)->Detect(Context::Background());
  ASSERT_TRUE(partial.ok());
  EksAttrs attrs = internal::detectortest::Attrs(*partial->resource);
  EXPECT_EQ(attrs.count("host.name"), 0u);
  EXPECT_EQ(attrs.count("k8s.cluster.name"), 0u);
  // Attributes from the identity document, which was read successfully, survive the later hostname
  // failure.
  EXPECT_EQ(attrs["host.id"], "i-0imds");
  EXPECT_EQ(logs.Count("EKS IMDS hostname unavailable"), 1);
  // The count has not moved, so the cluster name was skipped before EC2 was asked, not lost
  // afterwards.
  EXPECT_EQ(fx.describe_calls, 1);
  Result<internal::Detected> strict = fx.Make(AllOn(), true)->Detect(Context::Background());
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().Message().starts_with("failed to get hostname from IMDS: ")) << strict.error().Message();
}

TEST(EksDetectorTest, ProviderSplitters) {
  struct Case {
    std::string id;
    mpe::ZoneRegionInstance want;
  };
  // Split at each slash, the zone is the fourth part and the instance id the fifth; later parts
  // are ignored. The region is the zone less its last character, so us-west-2b gives us-west-2 and
  // "a" gives an empty region. An empty zone, too few parts or a scheme not in lower case leave
  // all three fields empty.
  for (const Case& c : std::vector<Case>{{"aws:///us-west-2b/i-1", {"us-west-2b", "us-west-2", "i-1"}},
                                         {"aws:/a/b/eu-central-1a/i-2/extra", {"eu-central-1a", "eu-central-1", "i-2"}},
                                         {"aws:///a/i", {"a", "", "i"}},
                                         {"aws:////i-1", {}},
                                         {"aws:/us/i", {}},
                                         {"AWS:///us-west-2b/i-1", {}},
                                         {"", {}}}) {
    const mpe::ZoneRegionInstance got = mpe::ParseRegionAndInstanceID(c.id);
    EXPECT_EQ(got.zone, c.want.zone) << c.id;
    EXPECT_EQ(got.region, c.want.region) << c.id;
    EXPECT_EQ(got.instance_id, c.want.instance_id) << c.id;
  }
  // Wraps the tags in one instance of one reservation, the shape ClusterNameFromTags takes.
  auto tagged = [](std::vector<api::Tag> tags) {
    return std::vector<api::Reservation>{{.instances = {{.tags = std::move(tags)}}}};
  };
  // The first tag that matches decides, even when the name after its prefix is empty: the later
  // "x" is not used.
  EXPECT_EQ(mpe::ClusterNameFromTags(tagged({{"kubernetes.io/cluster/", "owned"}, {"eks:cluster-name", "x"}})), "");
  // For this kind of tag the name is the rest of the key, and the value "owned" plays no part.
  EXPECT_EQ(mpe::ClusterNameFromTags(tagged({{"kubernetes.io/cluster/prod", "owned"}})), "prod");
  // Here the name is the tag's value, and the earlier tag wins over "b".
  EXPECT_EQ(mpe::ClusterNameFromTags(tagged({{"aws:eks:cluster-name", "a"}, {"kubernetes.io/cluster/b", ""}})), "a");
  EXPECT_EQ(mpe::ClusterNameFromTags(tagged({{"Name", "n"}})), "");
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::eks

namespace quarnel::resourcedetectionprocessor::eks {
namespace {

// Outside a cluster the detector is created; it reports missing metadata.
TEST(EksDetectorTest, CreatedOutsideAKubernetesCluster) {
  // NewDetector reads the real environment, so the variable has to be removed in case the tests
  // themselves run in a pod.
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  // A copy is needed, since the pointer from getenv may no longer be valid once the variable is
  // unset.
  const std::optional<std::string> saved = host ? std::optional<std::string>(host) : std::nullopt;
  unsetenv("KUBERNETES_SERVICE_HOST");
  for (bool fail : {false, true}) {
    internal::detectortest::Logs logs;
    // Creation succeeds in both modes; the flag takes effect only in Detect.
    Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(), Config{}, fail);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "eks metadata unavailable: not running on EKS");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(internal::IsEmptyResource(*got->resource));
    }
  }
  // A variable that was not set at the start is left unset rather than set to an empty string.
  if (saved) setenv("KUBERNETES_SERVICE_HOST", saved->c_str(), 1);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::eks
