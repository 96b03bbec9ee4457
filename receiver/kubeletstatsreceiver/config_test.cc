/*
 * Tests the receiver's configuration from YAML to a created receiver, and one scrape through to
 * the consumer. Load runs the path of a real configuration: factory default, decoding, validation.
 * The refusals are split by the stage that raises them: ValidationRefusals expects Load itself to
 * fail, CreationRefusals expects Load to pass and CreateMetrics to fail. The last test starts a
 * receiver against a fake kubelet and counts the pods in the batches it delivers.
 */
#include "receiver/kubeletstatsreceiver/config.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "consumer/consumer.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/factory.h"
#include "receiver/kubeletstatsreceiver/scraper.h"

namespace quarnel::kubeletstatsreceiver {
namespace {

using namespace std::chrono_literals;

// Stops at the first error, from decoding or from validation, and returns it; a test that needs a
// later stage must therefore give YAML that passes both. Decoding writes over the factory's
// default record, so keys left out keep their defaults.
Result<component::ConfigPtr> Load(std::string_view yaml) {
  component::ConfigPtr cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(cfg.get())) return err;
  if (Error err = cfgmap::Validate(*cfg)) return err;
  return cfg;
}

// A consumer that accepts and drops metrics, for tests that create a receiver without reading its
// output.
class Discard final : public consumer::Consumer<tmetric::Metrics> {
 public:
  Error Consume(const Context&, tmetric::Metrics) override { return {}; }
  consumer::Capabilities Capabilities() const override { return {}; }
};

TEST(KubeletConfigTest, DefaultsAndDecoding) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "kubelet_stats");
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("kubeletstats"));
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Undefined);
  // An empty map, not a nil section: Unmarshal goes on to fill in metric_groups, which the
  // factory's default record leaves empty.
  Result<component::ConfigPtr> empty = Load("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  const Config* c = component::RecordOf<Config>(*empty);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->controller.collection_interval, 10s);
  EXPECT_EQ(c->controller.initial_delay, 1s);
  EXPECT_EQ(c->controller.timeout, 0s);
  EXPECT_EQ(c->client.api_config.auth_type, "tls");
  EXPECT_EQ(c->metric_groups, (std::vector<std::string>{"container", "pod", "node"}));
  EXPECT_FALSE(c->k8s_api_config);
  EXPECT_TRUE(c->metrics_builder.metrics.k8s_node_memory_working_set.enabled);
  EXPECT_FALSE(c->metrics_builder.metrics.k8s_pod_volume_usage.enabled);

  // Sets keys of the squashed records and of the receiver's own at one level.
  // collect_all_network_interfaces gives pod alone, so node must keep its default of false.
  Result<component::ConfigPtr> set = Load(
      "auth_type: none\nendpoint: 10.0.0.1:10255\nmetric_groups: []\nnode: n1\nca_file: /ca.pem\n"
      "insecure_skip_verify: true\nextra_metadata_labels: [container.id]\n"
      "k8s_api_config: {auth_type: serviceAccount}\ncollect_all_network_interfaces: {pod: true}\n"
      "metrics:\n  k8s.pod.cpu.node.utilization: {enabled: true}\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  c = component::RecordOf<Config>(*set);
  EXPECT_TRUE(c->metric_groups.empty());  // given empty: stays empty
  EXPECT_EQ(c->tcp_addr.endpoint, "10.0.0.1:10255");
  EXPECT_EQ(c->client.tls.ca_file, "/ca.pem");
  EXPECT_TRUE(c->client.insecure_skip_verify);
  ASSERT_TRUE(c->k8s_api_config);
  EXPECT_EQ(c->k8s_api_config->auth_type, "serviceAccount");
  EXPECT_TRUE(c->collect_all_network_interfaces.pod);
  EXPECT_FALSE(c->collect_all_network_interfaces.node);
}

TEST(KubeletConfigTest, ValidationRefusals) {
  struct Case {
    std::string yaml, err;
  };
  auto need = [](std::string_view m) {
    return "for " + std::string(m) + " node setting is required. Check the readme on how to set the required setting";
  };
  // The second case enables the pod metric first and still expects the container metric's name:
  // the order of the table in Validate decides, not the order in the YAML.
  const std::vector<Case> cases = {
      {"metrics:\n  k8s.pod.cpu.node.utilization: {enabled: true}", need("k8s.pod.cpu.node.utilization")},
      {"metrics:\n  k8s.pod.cpu.node.utilization: {enabled: true}\n  k8s.container.cpu.node.utilization: {enabled: "
       "true}",
       need("k8s.container.cpu.node.utilization")},
      {"metrics:\n  k8s.container.memory.node.utilization: {enabled: true}",
       need("k8s.container.memory.node.utilization")},
      {"metrics:\n  k8s.pod.memory.node.utilization: {enabled: true}", need("k8s.pod.memory.node.utilization")},
      {"metrics:\n  k8s.pod.network.io: {attributes: [Interface]}",
       "metrics::k8s.pod.network.io: metric k8s.pod.network.io doesn't have an attribute Interface, valid attributes: "
       "[interface, direction]"},
      {"metrics:\n  k8s.node.network.errors: {aggregation_strategy: SUM}",
       "metrics::k8s.node.network.errors: invalid aggregation strategy \"SUM\", valid strategies: [sum, avg, min, "
       "max]"},
      {"auth_type: password", "invalid authType for kubernetes: password"},
      {"auth_type: kubeConfig", "with auth_type kubeConfig, endpoint must name the node whose kubelet is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> r = Load(c.yaml);
    ASSERT_FALSE(r.ok());
    // Looks for the text anywhere in the message, since errors of nested records may come with a
    // path in front.
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
  }
  // The counterparts of two refusals above: the same settings pass once node, or the endpoint, is
  // given.
  EXPECT_TRUE(Load("node: n1\nmetrics:\n  k8s.pod.cpu.node.utilization: {enabled: true}").ok());
  EXPECT_TRUE(Load("auth_type: kubeConfig\nendpoint: node-1").ok());
}

TEST(KubeletConfigTest, CreationRefusals) {
  quarnel::kubelet::kubelettest::FakeKubelet k({.mode = quarnel::kubelet::kubelettest::FakeKubelet::Mode::kPlain});
  // The cases below are added to a base that is valid by itself, so a refusal comes from the added
  // lines.
  const std::string base = "auth_type: none\nendpoint: " + k.HostPort() + "\n";
  struct Case {
    std::string yaml, err;
  };
  // These pass Load because they are checked while the scraper's options and the receiver are
  // built. The last case sets node to get past Validate and then fails for want of an API client.
  // For the client failure the expected text ends at the colon, as the rest comes from the client.
  const std::vector<Case> cases = {
      {"metric_groups: [volume, pods]", "invalid entry in metric_groups"},
      {"extra_metadata_labels: [container.id, container.id]", "duplicate metadata label: \"container.id\""},
      {"extra_metadata_labels: [k8s.pod.ip]", "label \"k8s.pod.ip\" is not supported"},
      {"k8s_api_config: {auth_type: tls}", "failed to create K8s API client: "},
      {"node: n1\nmetrics:\n  k8s.pod.memory.node.utilization: {enabled: true}",
       "node utilization metrics need k8s_api_config to read the node's capacity"},
  };
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  component::CreateSettings set;
  set.id = component::MustNewID("kubelet_stats");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> cfg = Load(base + c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto r = f->CreateMetrics(Context::Background(), set, *cfg, std::make_shared<Discard>());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match at the start alone, so the message must begin with the
    // expected text, which is stricter than a search.
    EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
  }
  Result<component::ConfigPtr> ok = Load(base + "metric_groups: [volume, pod]");
  ASSERT_TRUE(ok.ok());
  auto r = f->CreateMetrics(Context::Background(), set, *ok, std::make_shared<Discard>());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An Error tests true when it holds a failure, so this expects a receiver that was not started
  // to shut down without one.
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

// The receiver its factory makes hands a large summary on in parts through
// the controller: one scrape of 300 pods reaches the consumer as a batch of
// kPodsPerPart pods, then one of the rest.
TEST(KubeletConfigTest, ALargeSummaryReachesTheConsumerInParts) {
  quarnel::kubelet::kubelettest::FakeKubelet k({.mode = quarnel::kubelet::kubelettest::FakeKubelet::Mode::kPlain});
  const std::string summary = quarnel::kubelet::kubelettest::SummaryJSON({.pods = 300, .containers_per_pod = 10}, {});
  // Below this size the scraper is not expected to split the summary, and the test would prove
  // nothing.
  ASSERT_GE(summary.size(), kPartedSummaryBytes);
  k.SetSummary(summary);
  std::mutex mu;
  std::vector<size_t> batches;  // the pod entries of each
  auto sink = consumer::NewMetrics([&](const Context&, tmetric::Metrics m) {
    size_t pods = 0;
    for (int i = 0; i < m.ResourceMetrics().Len(); ++i) {
      const auto attrs = m.ResourceMetrics().At(i).Resource().Attributes();
      // Container and volume resources carry the pod's name too, so a pod's own resource is one
      // with neither of the other two names. Without this the 10 containers of a pod would be
      // counted as pods.
      if (attrs.Get("k8s.pod.name").second && !attrs.Get("k8s.container.name").second &&
          !attrs.Get("k8s.volume.name").second) {
        ++pods;
      }
    }
    // The sink runs while the test's thread polls batches, so both sides take the lock.
    std::lock_guard lock(mu);
    batches.push_back(pods);
    return Error{};
  });
  ASSERT_TRUE(sink.ok());
  // No initial delay makes the first scrape start at once, and the interval of an hour keeps a
  // second one from adding batches before Shutdown.
  Result<component::ConfigPtr> cfg = Load("auth_type: none\nendpoint: " + k.HostPort() +
                                          "\ncollection_interval: 1h\ninitial_delay: 0s\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  component::CreateSettings set;
  set.id = component::MustNewID("kubelet_stats");
  auto r = NewFactory()->CreateMetrics(Context::Background(), set, *cfg, *sink);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE((*r)->Start(Context::Background(), nullptr));
  auto seen = [&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t b : batches) n += b;
    return n;
  };
  // Waits up to 3000 times 10 ms, about 30 seconds, and leaves as soon as the 300 pods are in.
  // seen releases the lock before the sleep, so the sink can go on.
  for (int i = 0; i < 3000 && seen() < 300; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
  std::lock_guard lock(mu);
  // Checks order and sizes, not just the sum. Two batches suffice only while kPodsPerPart is below
  // 300 and at least 150; a change of that constant outside this range needs another pod count
  // here.
  EXPECT_EQ(batches, (std::vector<size_t>{kPodsPerPart, 300 - kPodsPerPart}));
}

}  // namespace
}  // namespace quarnel::kubeletstatsreceiver
