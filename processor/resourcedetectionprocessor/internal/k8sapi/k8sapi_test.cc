/*
 * Drives the detector against a fake cluster API, first over a ready-made client and later through
 * the factory functions with a kubeconfig. Cluster bundles the server, the captured logs and a
 * detector builder, and Answer replaces a single path's reply to provoke failures. The tests tell
 * three outcomes apart: a node miss governed by the flag, a refused namespace that costs one
 * attribute, and cluster errors that always fail. The last test decodes whole processor sections
 * without a server.
 */
#include "processor/resourcedetectionprocessor/internal/k8sapi/k8sapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cfgmap/testing/conf.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/metadataproviders/k8snode/provider.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::k8sapi {
namespace {

using internal::detectortest::Attrs;
using internal::detectortest::Logs;
namespace k8stest = k8sclient::k8stest;
namespace mp = metadataproviders::k8snode;

// Both UIDs have to agree with the objects in node.json and namespace.json that Cluster loads.
constexpr std::string_view kNodeUID = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr std::string_view kClusterUID = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// Has to follow the wording in Detect, as the tests count log lines by it.
constexpr std::string_view kPermissionWarning =
    "no permission to get kube-system namespace, skipping k8s.cluster.uid; this will become an error in a future "
    "release — disable the attribute or grant 'get' on namespaces/kube-system";

// A cluster holding the node "worker-3" and the namespace "kube-system".
struct Cluster {
  // The detector talks to this server, so a Cluster must outlive the detections made through it.
  k8stest::FakeServer api;
  Logs logs;
  Cluster() {
    api.Put("nodes", k8stest::ReadTestdata("node.json"));
    api.Put("namespaces", k8stest::ReadTestdata("namespace.json"));
  }
  // Answers requests for path itself with status code and body.
  void Answer(std::string path, int code, std::string body) {
    // Path, code and body are captured by value, since the intercept runs long after Answer has
    // returned.
    api.SetIntercept([path, code, body](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      // False passes the request on to the stored objects. Overriding the namespace path thus
      // leaves the node lookups working.
      if (r.path != path) return false;
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(code);
      (void)w.Write(body);
      return true;
    });
  }
  // By default the node exists and the switches have their default values; a test passes another
  // name or ra to leave the good path.
  std::shared_ptr<internal::Detector> Detector(bool fail, ResourceAttributesConfig ra = {},
                                               std::string node = "worker-3") {
    Result<std::unique_ptr<mp::Provider>> p = mp::NewProviderWithClient(
        node, k8stest::MustClient(api.Config(), mp::BoundedClientOptions()));
    // An ASSERT can't be used here, because it returns without a value and this function has to
    // return a detector.
    EXPECT_TRUE(p.ok());
    return NewDetectorWithProvider(logs.logger, ra, fail, std::move(*p));
  }
};

// Builds the API's failure object. Its code field repeats the HTTP code, so callers pass the same
// number here and to Answer.
std::string Status(int code, std::string_view reason) {
  return "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"status\":\"Failure\",\"message\":\"refused\",\"reason\":\"" +
         std::string(reason) + "\",\"code\":" + std::to_string(code) + "}";
}

// With the default switches all three attributes are expected, along with the schema URL that only
// a completed detection carries.
TEST(K8sAPIDetector, NodeAndClusterFromTheServerOverTLS) {
  Cluster c;
  Result<internal::Detected> got = c.Detector(false)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource), (std::map<std::string, std::string>{{"k8s.cluster.uid", std::string(kClusterUID)},
                                                                       {"k8s.node.name", "worker-3"},
                                                                       {"k8s.node.uid", std::string(kNodeUID)}}));
  EXPECT_EQ(got->schema_url, "https://opentelemetry.io/schemas/1.40.0");
}

TEST(K8sAPIDetector, AttributesSwitchedOffAreNotAskedFor) {
  Cluster c;
  ResourceAttributesConfig ra;
  ra.k8s_node_uid.enabled = false;
  ra.k8s_cluster_uid.enabled = false;
  Result<internal::Detected> got = c.Detector(false, ra)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource), (std::map<std::string, std::string>{{"k8s.node.name", "worker-3"}}));
  // Looks at the requests the server saw, not just at the result: a disabled cluster UID must not
  // cause a namespace read at all.
  for (const std::string& target : c.api.Requests()) EXPECT_EQ(target.find("namespaces"), std::string::npos);
}

// A refusal to read the namespace only costs the cluster UID (one warning
// per detection); any other failure of it fails the detection, whatever
// fail_on_missing_metadata says.
TEST(K8sAPIDetector, ClusterUIDFailures) {
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string error;  // "": the detection succeeds without the cluster UID
  };
  // The server error's text stops at ": " because only the start of the message is compared. The
  // empty uid case is a 200 answer without a uid, which must be an error and not an empty
  // attribute.
  const Case cases[] = {
      {"forbidden", 403, Status(403, "Forbidden"), ""},
      {"unauthorized", 401, Status(401, "Unauthorized"), ""},
      {"server error", 500, Status(500, "InternalError"),
       "failed getting k8s cluster UID: failed to fetch kube-system namespace from K8s API: "},
      {"empty uid", 200, R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"kube-system"}})",
       "failed getting k8s cluster UID: kube-system namespace UID is empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cluster c;
    c.Answer("/api/v1/namespaces/kube-system", tc.code, tc.body);
    // The flag is off, so the cases that fail do so without its help.
    std::shared_ptr<internal::Detector> d = c.Detector(false);
    // The same detector runs twice. The warning count must equal the round, 1 and then 2, which
    // shows that a refusal isn't remembered and the namespace is asked for again.
    for (int round = 1; round <= 2; ++round) {
      Result<internal::Detected> got = d->Detect(Context::Background());
      if (!tc.error.empty()) {
        ASSERT_FALSE(got.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(got.error().Message().rfind(tc.error, 0), 0u) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(Attrs(*got->resource), (std::map<std::string, std::string>{{"k8s.node.name", "worker-3"},
                                                                           {"k8s.node.uid", std::string(kNodeUID)}}));
      EXPECT_EQ(c.logs.Count(kPermissionWarning), round);
    }
    // Failures other than a refusal must not log the permission warning.
    if (!tc.error.empty()) {
      EXPECT_EQ(c.logs.Count(kPermissionWarning), 0);
    }
  }
}

TEST(K8sAPIDetector, UnknownNodeIsAMiss) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Cluster c;
    Result<internal::Detected> got = c.Detector(fail, {}, "worker-9")->Detect(Context::Background());
    // Names the UID although the node itself is unknown, since the UID is the first thing Detect
    // asks for.
    const std::string want = "failed getting k8s node UID: failed to fetch node with name worker-9 from K8s API: ";
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().rfind(want, 0), 0u) << got.error().Message();
      // With the flag on, the error is returned and the debug line is not logged as well.
      EXPECT_EQ(c.logs.Count("k8snode metadata unavailable"), 0);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(Attrs(*got->resource).empty());
    EXPECT_EQ(got->schema_url, "");
    // With the flag off, the cause survives only in the log line's error field, so the same prefix
    // is checked there.
    EXPECT_EQ(c.logs.ErrorOf("k8snode metadata unavailable").rfind(want, 0), 0u);
  }
}

TEST(K8sAPIDetector, HugeOrGarbageNodeAnswersFailCleanly) {
  // Well-formed JSON with a uid, so its size is the one thing wrong with it: the annotation alone
  // is 16 bytes over kMaxAnswerBytes.
  const std::string huge = R"({"kind":"Node","metadata":{"name":"worker-3","uid":"u","annotations":{"a":")" +
                           std::string(mp::kMaxAnswerBytes + 16, 'x') + "\"}}}";
  // The other two bodies are JSON cut off in the middle and no JSON at all, both sent with status
  // 200 so that the status can't cause the failure.
  for (const std::string& body : {huge, std::string("{\"metadata\":{\"name\":"), std::string("<html>")}) {
    // Cut to 40 characters, or a failure would print the whole huge body.
    SCOPED_TRACE(body.substr(0, 40));
    Cluster c;
    c.Answer("/api/v1/nodes/worker-3", 200, body);
    Result<internal::Detected> got = c.Detector(true)->Detect(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind("failed getting k8s node UID: failed to fetch node with name worker-3", 0),
              0u)
        << got.error().Message();
  }
}

// The server holds every request until release is set, so only the context's deadline can end the
// detection.
TEST(K8sAPIDetector, HungServerEndsAtTheDetectionDeadline) {
  // Shared with the intercept, so the flag stays alive for as long as a handler may still read it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Cluster c;
  c.api.SetIntercept([release](nethttp::ResponseWriter&, nethttp::ServerRequest&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  std::shared_ptr<internal::Detector> d = c.Detector(true);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = d->Detect(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions: a failing ASSERT leaves the test at once, and a handler still
  // waiting would then loop without end.
  release->store(true);
  cancel();
  ASSERT_FALSE(got.ok());
  // Far above the 200 ms deadline, to allow for slow machines while still catching a detection
  // that ignores the context.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Sets a variable for the test's life.
struct EnvVar {
  std::string name;
  // The last argument, 1, makes setenv replace a value that is already there.
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
  // Removes the variable; a value it had before the test is not brought back.
  ~EnvVar() { unsetenv(name.c_str()); }
};

TEST(K8sAPIDetector, NodeNameVariable) {
  // The test may itself run where this variable is set, so it is cleared first.
  unsetenv("K8S_NODE_NAME");
  Config defaults;
  EXPECT_EQ(defaults.UpdateDefaults().Message(),
            "node name can't be found. Check the readme on how to set the required env variable");
  // The default name is filled in even though the call failed.
  EXPECT_EQ(defaults.node_from_env_var, "K8S_NODE_NAME");
  {
    // A variable that is set but empty counts as missing. The block's end unsets it again, which
    // the NewDetector call further down relies on.
    EnvVar empty("K8S_NODE_NAME", "");
    Config c;
    EXPECT_TRUE(c.UpdateDefaults());
  }
  EnvVar other("QUARNEL_TEST_NODE", "worker-3");
  Config c;
  c.node_from_env_var = "QUARNEL_TEST_NODE";
  EXPECT_FALSE(c.UpdateDefaults());
  Logs logs;
  // K8S_NODE_NAME is unset here, and the flag being off doesn't soften that: construction fails
  // with the same text as UpdateDefaults.
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(), defaults, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "node name can't be found. Check the readme on how to set the required env variable");
}

// Through the factory: the node named by the configured variable, reached
// with a kubeconfig; the older type name warns once and does the same.
TEST(K8sAPIDetector, FactoryReadsTheConfiguredVariable) {
  Cluster c;
  EnvVar node("QUARNEL_TEST_NODE", "worker-3");
  // The kubeConfig auth type finds the fake server through this file, so it must be set before a
  // detector is built.
  EnvVar kubeconfig("KUBECONFIG", c.api.WriteKubeconfig());
  Config cfg;
  cfg.api_config.auth_type = "kubeConfig";
  cfg.node_from_env_var = "QUARNEL_TEST_NODE";
  // Both functions have the same signature, so one loop covers them; they may differ only in the
  // deprecation warning, counted as 1 or 0 below.
  for (auto* factory : {&NewDetector, &NewDeprecatedDetector}) {
    Logs logs;
    Result<std::shared_ptr<internal::Detector>> d = (*factory)(logs.Settings(), cfg, true);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource).at("k8s.node.name"), "worker-3");
    EXPECT_EQ(logs.Count("the k8snode detector name is deprecated, use k8s_api instead"),
              factory == &NewDeprecatedDetector ? 1 : 0);
  }
  // The node variable is still set, so the check in UpdateDefaults passes and the auth type is
  // what fails.
  cfg.api_config.auth_type = "bogus";
  Logs logs;
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(), cfg, true);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message().rfind("failed creating k8snode detector: failed to create K8s API client: ", 0), 0u)
      << d.error().Message();
}

// The k8s_api, k8snode and kubeadm sections are decoded into their own
// records and handed to the detector of each name.
TEST(K8sAPIDetector, SectionsOfTheProcessor) {
  // The sections are decoded over the defaults, which is why keys left out of the YAML keep their
  // default values below.
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
detectors: [k8s_api, kubeadm]
k8s_api:
  auth_type: kubeConfig
  context: staging
  kube_api_qps: 20
  kube_api_burst: 40
  node_from_env_var: MY_NODE
  resource_attributes:
    k8s.cluster.uid: {enabled: false}
k8snode:
  node_from_env_var: OLD_NODE
kubeadm:
  auth_type: none
  resource_attributes:
    k8s.cluster.name: {enabled: false}
)");
  Error err = conf.Unmarshal(&pc);
  ASSERT_FALSE(err) << err.Message();
  // Held in a local because the any_cast below returns a pointer into it.
  const std::any api_section = pc.detector_config.GetConfigFromType("k8s_api");
  // The pointer form gives null instead of throwing when the section holds another type, so
  // ASSERT_NE checks the record's type as well.
  const Config* api = std::any_cast<Config>(&api_section);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->api_config.auth_type, "kubeConfig");
  EXPECT_EQ(api->api_config.context, "staging");
  EXPECT_EQ(api->api_config.kube_api_qps, 20);
  EXPECT_EQ(api->api_config.kube_api_burst, 40);
  EXPECT_EQ(api->node_from_env_var, "MY_NODE");
  EXPECT_FALSE(api->resource_attributes.k8s_cluster_uid.enabled);
  EXPECT_TRUE(api->resource_attributes.k8s_node_name.enabled);
  // Decoded although detectors doesn't list k8snode. It takes nothing from k8s_api: auth_type is
  // the default serviceAccount, not kubeConfig.
  const std::any old_section = pc.detector_config.GetConfigFromType("k8snode");
  const Config* old = std::any_cast<Config>(&old_section);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->node_from_env_var, "OLD_NODE");
  EXPECT_EQ(old->api_config.auth_type, "serviceAccount");
  const std::any kubeadm_section = pc.detector_config.GetConfigFromType("kubeadm");
  const kubeadm::Config* k = std::any_cast<kubeadm::Config>(&kubeadm_section);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->api_config.auth_type, "none");
  EXPECT_FALSE(k->resource_attributes.k8s_cluster_name.enabled);
  // Switching off the cluster name must leave the other switch of the section on.
  EXPECT_TRUE(k->resource_attributes.k8s_cluster_uid.enabled);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::k8sapi
