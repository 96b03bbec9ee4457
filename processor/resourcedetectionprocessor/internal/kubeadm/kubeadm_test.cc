/*
 * Runs the detector against a fake Kubernetes API server that holds the kube-system namespace and
 * a kubeadm-config map. The Cluster fixture joins server, log capture and detector, so a test can
 * change what the server answers and then look at attributes, schema URL, debug lines and request
 * counts. Separate tests call the YAML parser directly and build the detector through its public
 * factory with settings that cannot work.
 */
#include "processor/resourcedetectionprocessor/internal/kubeadm/kubeadm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/metadataproviders/k8snode/provider.h"
#include "internal/metadataproviders/kubeadm/provider.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::kubeadm {
namespace {

using internal::detectortest::Attrs;
using internal::detectortest::Logs;
namespace k8stest = k8sclient::k8stest;
namespace mp = metadataproviders::kubeadm;

constexpr std::string_view kClusterUID = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// The second clusterName, nested under networking, is a decoy: the expected name is prod-eu, so a
// search for the key at any depth would fail the tests.
constexpr std::string_view kClusterConfiguration =
    "apiServer:\n  certSANs: [10.0.0.1]\napiVersion: kubeadm.k8s.io/v1beta3\nclusterName: prod-eu\n"
    "kind: ClusterConfiguration\nnetworking:\n  clusterName: not-this-one\n";

// With nullopt the map still has its ClusterStatus entry, so what gets tested is a missing key and
// not an empty data section.
std::string ConfigMap(std::optional<std::string> cluster_configuration) {
  nlohmann::json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "kubeadm-config"}, {"namespace", "kube-system"}}},
                       {"data", {{"ClusterStatus", "apiEndpoints: {}"}}}};
  if (cluster_configuration) cm["data"]["ClusterConfiguration"] = *cluster_configuration;
  return cm.dump();
}

// One server with its log capture. The tests create their own, so request and log counts start
// from nothing. The detector's client talks to api, which therefore has to stay alive while the
// detector is in use.
struct Cluster {
  k8stest::FakeServer api;
  Logs logs;
  // Both objects are stored before a detector can be made, the map's text being the part a test
  // may vary or leave out.
  explicit Cluster(std::optional<std::string> cluster_configuration = std::string(kClusterConfiguration)) {
    api.Put("namespaces", k8stest::ReadTestdata("namespace.json"));
    api.Put("configmaps", ConfigMap(std::move(cluster_configuration)));
  }
  std::shared_ptr<internal::Detector> Detector(bool fail, ResourceAttributesConfig ra = {}) {
    return NewDetectorWithProvider(
        logs.logger, ra, fail,
        mp::NewProviderWithClient(
            std::string(mp::kConfigMapName), std::string(mp::kKubeSystemNamespace),
            k8stest::MustClient(api.Config(), metadataproviders::k8snode::BoundedClientOptions())));
  }
};

TEST(KubeadmDetector, ClusterNameAndUIDAreKeptOnceFound) {
  Cluster c;
  std::shared_ptr<internal::Detector> d = c.Detector(false);
  const std::map<std::string, std::string> want = {{"k8s.cluster.name", "prod-eu"},
                                                   {"k8s.cluster.uid", std::string(kClusterUID)}};
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource), want);
  EXPECT_EQ(got->schema_url, "https://opentelemetry.io/schemas/1.40.0");
  // The count is taken before the server stops. With the server gone, the second Detect can
  // succeed only from remembered values, and the unchanged count shows that no further request was
  // recorded.
  const size_t asked = c.api.Requests().size();
  c.api.Stop();
  got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource), want);
  EXPECT_EQ(c.api.Requests().size(), asked);
}

TEST(KubeadmDetector, EmptyUIDIsAskedForAgain) {
  Cluster c;
  // Shared and atomic because the handler keeps its own reference and may run on a server thread
  // while the test body goes on.
  auto first = std::make_shared<std::atomic<bool>>(true);
  c.api.SetIntercept([first](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    // The path is compared first, so a request for something else does not use up the flag.
    // exchange(false) yields true once: the first namespace request gets the reply without a uid
    // below, and later ones return false and fall through to the fake's stored object.
    if (r.path != "/api/v1/namespaces/kube-system" || !first->exchange(false)) return false;
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"kube-system"}})");
    return true;
  });
  ResourceAttributesConfig ra;
  // With the name switched off, the UID lookup is the one thing Detect does here.
  ra.k8s_cluster_name.enabled = false;
  std::shared_ptr<internal::Detector> d = c.Detector(false, ra);
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  // A missing uid is no miss: the attribute is set to an empty string. It is not remembered
  // though, so the next call asks again and gets the real value.
  EXPECT_EQ(Attrs(*got->resource), (std::map<std::string, std::string>{{"k8s.cluster.uid", ""}}));
  got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Attrs(*got->resource), (std::map<std::string, std::string>{{"k8s.cluster.uid", std::string(kClusterUID)}}));
}

// What is wrong with the configuration map is a miss: by default an empty
// resource and one debug line, with fail_on_missing_metadata the error.
TEST(KubeadmDetector, ConfigMapProblemsAreMisses) {
  struct Case {
    std::string name;
    std::optional<std::string> cluster_configuration;
    bool drop_map;
    std::string error;  // prefix
  };
  // The first three cases find the map and fail on its content; "not a mapping" is valid YAML, but
  // a list. The last deletes the map, so the fetch itself fails. The expected texts stop where the
  // underlying error's own words begin.
  const Case cases[] = {
      {"no entry", std::nullopt, false,
       "failed getting k8s cluster name: ClusterConfiguration key not found in ConfigMap kubeadm-config"},
      {"not yaml", std::string("clusterName: [unclosed"), false,
       "failed getting k8s cluster name: failed to parse ClusterConfiguration YAML: "},
      {"not a mapping", std::string("- clusterName\n- prod"), false,
       "failed getting k8s cluster name: failed to parse ClusterConfiguration YAML: "},
      {"no map", std::string(kClusterConfiguration), true,
       "failed getting k8s cluster name: failed to fetch ConfigMap with name kubeadm-config and namespace "
       "kube-system from K8s API: "},
  };
  for (const Case& tc : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(tc.name + (fail ? " failing" : ""));
      // Built anew for both values of the flag, so that the debug line can be counted as exactly
      // one.
      Cluster c(tc.cluster_configuration);
      if (tc.drop_map) {
        ASSERT_TRUE(c.api.Delete("configmaps", "kube-system", "kubeadm-config"));
      }
      Result<internal::Detected> got = c.Detector(fail)->Detect(Context::Background());
      if (fail) {
        ASSERT_FALSE(got.ok());
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(got.error().Message().rfind(tc.error, 0), 0u) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(Attrs(*got->resource).empty());
      // A miss carries no schema URL, unlike a successful detection that merely found empty
      // values.
      EXPECT_EQ(got->schema_url, "");
      EXPECT_EQ(c.logs.Count("kubeadm metadata unavailable"), 1);
      EXPECT_EQ(c.logs.ErrorOf("kubeadm metadata unavailable").rfind(tc.error, 0), 0u)
          << c.logs.ErrorOf("kubeadm metadata unavailable");
    }
  }
}

TEST(KubeadmDetector, ClusterNameOfTheConfiguration) {
  struct Case {
    std::string yaml;
    std::string want;  // "!": an error
  };
  // A missing key, an empty document and a null value all give an empty name without an error, and
  // the number 1234 is taken as its text. A duplicate key, a nested value, a document that is no
  // mapping and broken YAML are errors. The 100000 open brackets check that extreme nesting ends
  // in an error and not in a stack overflow.
  const Case cases[] = {
      {std::string(kClusterConfiguration), "prod-eu"},
      {"kind: ClusterConfiguration\n", ""},
      {"", ""},
      {"clusterName:\n", ""},
      {"clusterName: 1234\n", "1234"},
      {"clusterName: \"quoted: name\"\n", "quoted: name"},
      {"clusterName: a\nclusterName: b\n", "!"},
      {"clusterName: {nested: x}\n", "!"},
      {"just text", "!"},
      {"clusterName: {a: 1\n", "!"},
      {std::string(100000, '['), "!"},
  };
  for (const Case& tc : cases) {
    // Cut to 60 characters so that the bracket case does not flood the failure output.
    SCOPED_TRACE(tc.yaml.substr(0, 60));
    Result<std::string> got = mp::ParseClusterName(tc.yaml);
    if (tc.want == "!") {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(KubeadmDetector, FactoryFailsWithoutAClient) {
  Config cfg;
  // An unknown auth type makes client creation fail. The flag passed below is false, which shows
  // that this error is reported even when misses are tolerated.
  cfg.api_config.auth_type = "bogus";
  Logs logs;
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(logs.Settings(), cfg, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message().rfind("failed creating kubeadm provider: failed to create K8s API client: ", 0), 0u)
      << d.error().Message();
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::kubeadm
