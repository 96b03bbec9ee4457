/*
 * Tests the configuration by way of YAML: what an empty document yields, what given keys change
 * and which texts bad values produce. Load takes the defaults of the real factory, applies the
 * YAML and validates, so each case passes through key mapping and validation together. The tests
 * look at the typed record through RecordOf, or at the error message when loading must fail.
 */
#include "receiver/k8sclusterreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/k8sclusterreceiver/factory.h"

namespace quarnel::k8sclusterreceiver {
namespace {

using namespace std::chrono_literals;

// Unmarshals over the defaults, so keys missing from the YAML keep their default values. An error
// from either step ends the load and is returned as the result; validation never sees a
// configuration that failed to unmarshal.
Result<component::ConfigPtr> Load(std::string_view yaml) {
  component::ConfigPtr cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(cfg.get())) return err;
  if (Error err = cfgmap::Validate(*cfg)) return err;
  return cfg;
}

TEST(ClusterConfigTest, DefaultsAndKeys) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "k8s_cluster");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  Result<component::ConfigPtr> def = Load("{}");
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // The pointer is borrowed from the loaded configuration, so def has to stay in scope while c is
  // read. The same holds for set further down.
  const Config* c = component::RecordOf<Config>(*def);
  EXPECT_EQ(c->api_config.auth_type, "serviceAccount");
  EXPECT_EQ(c->collection_interval, 10s);
  EXPECT_EQ(c->metadata_collection_interval, 5min);
  EXPECT_EQ(c->node_conditions_to_report, (std::vector<std::string>{"Ready"}));
  EXPECT_EQ(c->distribution, "kubernetes");
  EXPECT_EQ(c->api_config.kube_api_qps, 0);
  // One metric that is off by default and one that is on, so that a blanket change of the defaults
  // in either direction fails here.
  EXPECT_FALSE(c->metrics_builder.metrics.k8s_service_endpoint_count.enabled);
  EXPECT_TRUE(c->metrics_builder.metrics.k8s_pod_phase.enabled);

  // Sets namespaces and namespace together on purpose: loading accepts both and keeps both values,
  // as the checks below show.
  Result<component::ConfigPtr> set = Load(
      "auth_type: kubeConfig\ncollection_interval: 30s\nnode_conditions_to_report: [Ready, MemoryPressure]\n"
      "allocatable_types_to_report: [cpu]\ndistribution: openshift\nnamespaces: [a, b]\nnamespace: c\n"
      "metrics:\n  k8s.service.endpoint.count: {enabled: true, attributes: [k8s.service.endpoint.zone]}\n"
      "resource_attributes:\n  k8s.namespace.name: {metrics_exclude: [{strict: kube-system}]}\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  c = component::RecordOf<Config>(*set);
  EXPECT_EQ(c->collection_interval, 30s);
  EXPECT_EQ(c->namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->namespace_name, "c");
  EXPECT_EQ(c->metrics_builder.metrics.k8s_service_endpoint_count.attributes,
            (std::vector<std::string>{"k8s.service.endpoint.zone"}));
  EXPECT_TRUE(c->metrics_builder.resource_attributes.k8s_namespace_name.enabled);  // only the filter was given
}

TEST(ClusterConfigTest, ValidationTexts) {
  // Each pair is a YAML text and the message it must cause. The intervals 0s and -5s cover both
  // sides of the "not above zero" rule, and the last two cases reach checks outside
  // Config::Validate, in the metric settings and the API settings.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"distribution: OpenShift",
       "\"OpenShift\" is not a supported distribution. Must be one of: \"openshift\", \"kubernetes\""},
      {"distribution: \"\"", "\"\" is not a supported distribution. Must be one of: \"openshift\", \"kubernetes\""},
      {"collection_interval: 0s", "collection_interval must be greater than 0"},
      {"collection_interval: -5s", "collection_interval must be greater than 0"},
      {"metrics:\n  openshift.appliedclusterquota.used: {attributes: [k8s.namespace.name]}",
       "resource is a required attribute for openshift.appliedclusterquota.used metric and must be included"},
      {"metrics:\n  k8s.service.endpoint.count: {attributes: [zone]}",
       "metric k8s.service.endpoint.count doesn't have an attribute zone"},
      {"auth_type: magic", "invalid authType for kubernetes: magic"},
  };
  // The wanted text is searched for within the message, so text around it does not matter. A case
  // that loads without error stops the test, while a wrong message is noted and the loop goes on.
  for (const auto& [yaml, want] : cases) {
    Result<component::ConfigPtr> r = Load(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
  // The lower-case counterpart of the first case.
  EXPECT_TRUE(Load("distribution: openshift").ok());
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver
