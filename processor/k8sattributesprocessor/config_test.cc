/*
 * Tests the path from YAML text through decoding and validation to the settings that the processor
 * runs with. Decode lays a text over the defaults without validating it, so a test can inspect or
 * validate the result separately. Apply runs ApplyConfig on a record and hands back the settings
 * even when it fails. Some tests change feature gates or environment variables, which are shared
 * by the whole process.
 */
#include "processor/k8sattributesprocessor/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

#include "cfgmap/yaml.h"
#include "featuregate/testing/gate.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"
#include "processor/k8sattributesprocessor/options.h"

namespace quarnel::k8sattributesprocessor {
namespace {

using namespace std::chrono_literals;
using featuregate::testing::ScopedGate;

// Starts from the defaults as a real configuration would, so a test sees its own keys plus the
// default of the rest. Parse and decode errors are returned; validation is left to the caller.
Result<Config> Decode(std::string_view yaml) {
  Config c = CreateDefaultConfig();
  // An empty text stands for a section without keys and skips the parser.
  if (yaml.empty()) return c;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return err;
  return c;
}

TEST(ConfigTest, EmptySectionGivesTheDefaults) {
  Result<Config> c = Decode("");
  ASSERT_TRUE(c.ok());
  // An Error converts to true when it holds a problem, so EXPECT_FALSE means that the defaults
  // validate.
  EXPECT_FALSE(cfgmap::Validate(*c));
  EXPECT_EQ(c->api_config.auth_type, "serviceAccount");
  EXPECT_EQ(c->wait_for_metadata_timeout, 10s);
  EXPECT_EQ(c->watch_sync_period, 5min);
  EXPECT_EQ(c->pod_delete_grace_period, 2min);
  ASSERT_EQ(c->exclude.pods.size(), 2u);
  EXPECT_EQ(c->exclude.pods[0].name, "jaeger-agent");
  EXPECT_EQ(c->exclude.pods[1].name, "jaeger-collector");
  EXPECT_FALSE(c->passthrough);
  EXPECT_TRUE(c->association.empty());
}

// Gives most settings a value other than the default, so a key bound to the wrong member or level
// would show up as an unchanged default.
TEST(ConfigTest, KeysDecodeAtTheirLevels) {
  Result<Config> c = Decode(
      "auth_type: kubeConfig\ncontext: dev\nkube_api_qps: 20\nkube_api_burst: 30\npassthrough: true\n"
      "extract: {metadata: [k8s.pod.name], labels: [{tag_name: t, key: app, from: namespace}], otel_annotations: "
      "true}\n"
      "filter: {node: n1, namespace: shop, fields: [{key: status.phase, value: Running, op: not-equals}]}\n"
      "pod_association: [{sources: [{from: connection}, {from: resource_attribute, name: k8s.pod.ip}]}]\n"
      "exclude: {pods: [{name: ^istio}]}\nwait_for_metadata: true\nwait_for_metadata_timeout: 3s\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The API settings are read from the top level of the text, which checks the squashed binding.
  EXPECT_EQ(c->api_config.auth_type, "kubeConfig");
  EXPECT_EQ(c->api_config.context, "dev");
  EXPECT_EQ(c->api_config.kube_api_qps, 20);
  EXPECT_EQ(c->api_config.kube_api_burst, 30);
  EXPECT_TRUE(c->passthrough);
  EXPECT_EQ(c->extract.metadata, std::vector<std::string>{"k8s.pod.name"});
  ASSERT_EQ(c->extract.labels.size(), 1u);
  EXPECT_EQ(c->extract.labels[0].from, "namespace");
  EXPECT_TRUE(c->extract.otel_annotations);
  // The key is namespace; the member is namespace_name.
  EXPECT_EQ(c->filter.namespace_name, "shop");
  ASSERT_EQ(c->filter.fields.size(), 1u);
  EXPECT_EQ(c->filter.fields[0].op, "not-equals");
  ASSERT_EQ(c->association.size(), 1u);
  EXPECT_EQ(c->association[0].sources[1].name, "k8s.pod.ip");
  // One entry, not three: the configured list took the place of the two default names.
  ASSERT_EQ(c->exclude.pods.size(), 1u);
  EXPECT_TRUE(c->wait_for_metadata);
  EXPECT_EQ(c->wait_for_metadata_timeout, 3s);
  EXPECT_FALSE(cfgmap::Validate(*c));
}

// Each case must decode cleanly, so the text compared at the end comes from Config::Validate. The
// whole message is compared, not a part of it.
TEST(ConfigTest, ValidateReportsTheFirstProblem) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // "" passes
  };
  // Several cases hold two faults to pin the order of the checks. With key, key_regex and from:
  // container in one rule, the key clash is reported. A bad label rule is reported ahead of a bad
  // annotation rule. The four-source case uses the words a to d, as this step checks the number of
  // sources and duplicates, not the words in from.
  const std::vector<Case> cases = {
      {"bad auth type", "auth_type: ServiceAccount", "invalid authType for kubernetes: ServiceAccount"},
      {"negative qps", "kube_api_qps: -1", "kube_api_qps must be greater than 0"},
      {"negative sync period", "watch_sync_period: -1s", "watch_sync_period must be greater than or equal to 0"},
      {"negative grace", "pod_delete_grace_period: -1s", "pod_delete_grace_period must be greater than or equal to 0"},
      {"negative wait timeout passes", "wait_for_metadata_timeout: -1s", ""},
      {"five sources",
       "pod_association: [{sources: [{from: connection}, {from: connection}, {from: connection}, {from: connection}, "
       "{from: connection}]}]",
       "too many association sources. limit is 4"},
      {"four sources", "pod_association: [{sources: [{from: a}, {from: b}, {from: c}, {from: d}]}]", ""},
      {"duplicate in another order",
       "pod_association: [{sources: [{from: resource_attribute, name: k8s.pod.uid}, {from: connection}]}, "
       "{sources: [{from: connection}, {from: resource_attribute, name: k8s.pod.uid}]}]",
       "duplicate pod association: connection/,resource_attribute/k8s.pod.uid"},
      {"from container", "extract: {labels: [{key: a, from: container}]}",
       "container is not a valid choice for From. Must be one of: pod, namespace, deployment, replicaset, "
       "statefulset, daemonset, job, cronjob, node"},
      {"key and regex before from", "extract: {labels: [{key: a, key_regex: b, from: container}]}",
       "Out of Key or KeyRegex only one option is expected to be configured at a time, currently Key:a and "
       "KeyRegex:b"},
      {"annotations after labels", "extract: {labels: [{key: a, from: bogus}], annotations: [{key: a, key_regex: b}]}",
       "bogus is not a valid choice for From. Must be one of: pod, namespace, deployment, replicaset, statefulset, "
       "daemonset, job, cronjob, node"},
      {"unsupported metadata", "extract: {metadata: [k8s.pod.name, K8S.POD.UID]}",
       "\"K8S.POD.UID\" is not a supported metadata field"},
      {"empty metadata passes", "extract: {metadata: []}", ""},
      {"label exists passes", "filter: {labels: [{key: a, op: exists}]}", ""},
      {"field exists fails", "filter: {fields: [{key: a, value: v, op: exists}]}",
       "'exists' is not a valid label filter operation for key=a, value=v"},
      {"label in fails", "filter: {labels: [{key: a, value: v, op: in}]}",
       "'in' is not a valid label filter operation for key=a, value=v"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    Error err = cfg->Validate();
    // An empty want stands for success, so passing and failing cases share this one comparison.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

// Takes the expected text from RE2 itself rather than spelling it out, so the test does not depend
// on the library's wording.
TEST(ConfigTest, PatternErrorsAreTheCompilersOwn) {
  Result<Config> cfg = Decode("extract: {labels: [{key_regex: \"a(b\"}]}");
  ASSERT_TRUE(cfg.ok());
  // The same wrapped form that validation compiles. In ^(?:a(b)$ the added parenthesis closes the
  // inner group, which leaves the outer one open, so the pattern fails to compile.
  re2::RE2 re("^(?:a(b)$", re2::RE2::Quiet);
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(cfg->Validate().Message(), re.error());

  cfg = Decode("exclude: {pods: [{name: \"[\"}]}");
  ASSERT_TRUE(cfg.ok());
  // Exclude names are compiled without wrapping, so the bare bracket gives the matching error.
  // Here validation also puts the quoted name in front of it.
  re2::RE2 bracket("[", re2::RE2::Quiet);
  EXPECT_EQ(cfg->Validate().Message(), "invalid pod exclude name \"[\": " + bracket.error());
}

TEST(ConfigTest, NodeFromEnvVarMustBeSet) {
  ::unsetenv("K8SATTR_TEST_NODE");
  // The variable is removed first, so a value inherited from the calling environment cannot make
  // the check pass.
  Result<Config> cfg = Decode("filter: {node_from_env_var: K8SATTR_TEST_NODE}");
  ASSERT_TRUE(cfg.ok());
  // Called on the filter record directly because Config::Validate does not run this check.
  EXPECT_EQ(cfg->filter.Validate().Message(),
            "`node_from_env_var` is configured but envvar \"K8SATTR_TEST_NODE\" is not set");
  ::setenv("K8SATTR_TEST_NODE", "", 1);
  // The variable now exists with an empty value, which is enough: the rule is about being set, not
  // about having content.
  EXPECT_FALSE(cfg->filter.Validate());
  ::unsetenv("K8SATTR_TEST_NODE");
}

// Compares the whole list, so both the selection and the order of the names are fixed. Without
// overrides the plural container.image.tags is listed and the singular one is not.
TEST(ConfigTest, DefaultMetadataFollowsTheGates) {
  const std::vector<std::string> stable = {"container.image.name", "container.image.tags", "k8s.deployment.name",
                                           "k8s.namespace.name",   "k8s.node.name",        "k8s.pod.name",
                                           "k8s.pod.start_time",   "k8s.pod.uid"};
  EXPECT_EQ(CreateDefaultConfig().extract.metadata, stable);
  {
    ScopedGate legacy(metadata::DontEmitV0K8sConventionsGate(), false);
    std::vector<std::string> both = stable;
    // Position 1 puts the singular tag between container.image.name and container.image.tags, the
    // order that EnabledAttributes lists them in.
    both.insert(both.begin() + 1, "container.image.tag");
    EXPECT_EQ(CreateDefaultConfig().extract.metadata, both);
    // Added while the first override is still in scope, so this step has the singular tag on and
    // the plural one off.
    ScopedGate no_stable(metadata::EmitV1K8sConventionsGate(), false);
    std::vector<std::string> old = both;
    // Index 2 is container.image.tags after the insertion: name is 0, the singular tag 1.
    old.erase(old.begin() + 2);
    EXPECT_EQ(CreateDefaultConfig().extract.metadata, old);
  }
}

// The rule records that a configuration gives.
std::unique_ptr<ProcessorSettings> Apply(const Config& c, Error* err = nullptr) {
  // The settings are returned whether or not ApplyConfig fails, which lets a test look at what was
  // set before the failure. A caller that passes no err gets no sign of one.
  auto p = std::make_unique<ProcessorSettings>();
  Error e = ApplyConfig(c, *p);
  if (err != nullptr) *err = e;
  return p;
}

TEST(OptionsTest, MetadataTurnsFlagsOnOnly) {
  Config c = CreateDefaultConfig();
  // A repeated name is harmless, as it sets the same flag again. k8s.replicaset.uid is not among
  // the defaults, so its flag shows that the list was read.
  c.extract.metadata = {"k8s.pod.name", "k8s.pod.name", "k8s.replicaset.uid"};
  auto p = Apply(c);
  EXPECT_TRUE(p->rules.pod_name);
  EXPECT_TRUE(p->rules.replica_set_id);
  EXPECT_FALSE(p->rules.pod_uid);
  // An empty list leaves the flags off; it does not bring back the default names.
  c.extract.metadata = {};
  auto none = Apply(c);
  EXPECT_FALSE(none->rules.pod_name || none->rules.pod_uid || none->rules.namespace_name || none->rules.start_time);
}

TEST(OptionsTest, FieldRulesFiltersAndAssociations) {
  Result<Config> c = Decode(
      "extract: {labels: [{key_regex: app-(.*)}, {key_regex: app-.*, from: node}], "
      "annotations: [{key: a}, {key: b}], otel_annotations: true}\n"
      "filter: {labels: [{key: a, op: equals}, {key: b}, {key: c, op: does-not-exist}, {key: d, op: exists}, "
      "{key: e, op: not-equals}], fields: [{key: f, op: not-equals}, {key: g}]}\n"
      "pod_association: [{sources: [{from: connection, name: dropped}, {from: resource_attribute, name: kept}]}]\n"
      "exclude: {pods: []}");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto p = Apply(*c);
  ASSERT_EQ(p->rules.labels.size(), 2u);
  // app-(.*) has a capture group that a tag name can refer to; app-.* in the next rule has none.
  EXPECT_TRUE(p->rules.labels[0].has_key_regex_reference);
  // The rule gave no from, and applying it filled in pod.
  EXPECT_EQ(p->rules.labels[0].from, "pod");
  EXPECT_FALSE(p->rules.labels[1].has_key_regex_reference);
  EXPECT_EQ(p->rules.labels[1].from, "node");
  // Two configured rules plus the one that otel_annotations adds after them, at index 2. Its name
  // is the reference $1, so the attribute name is taken from the pattern's first group.
  ASSERT_EQ(p->rules.annotations.size(), 3u);
  EXPECT_EQ(p->rules.annotations[2].name, "$1");
  ASSERT_TRUE(p->rules.annotations[2].key_regex);
  EXPECT_TRUE(re2::RE2::FullMatch("resource.opentelemetry.io/service.name", *p->rules.annotations[2].key_regex));
  std::vector<std::string> ops;
  for (const auto& f : p->filters.labels) ops.push_back(f.op);
  // In the order of the list: equals gives =, an empty op also gives =, does-not-exist gives !,
  // exists stays as it is and not-equals gives !=.
  EXPECT_EQ(ops, (std::vector<std::string>{"=", "=", "!", "exists", "!="}));
  ops.clear();
  for (const auto& f : p->filters.fields) ops.push_back(f.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"!=", "="}));
  ASSERT_EQ(p->pod_associations.size(), 1u);
  // A connection source loses its configured name when applied; the resource attribute source
  // beside it keeps its own.
  EXPECT_EQ(p->pod_associations[0].sources[0], (kube::AssociationSource{.from = "connection", .name = ""}));
  EXPECT_EQ(p->pod_associations[0].sources[1].name, "kept");
  // An empty exclude list still ignores the two default names.
  ASSERT_EQ(p->pod_ignore.pods.size(), 2u);
  // A partial match shows that the name is not anchored: jaeger-collector is found inside
  // my-jaeger-collector-1.
  EXPECT_TRUE(re2::RE2::PartialMatch("my-jaeger-collector-1", *p->pod_ignore.pods[1].name));
}

// The variable takes precedence over node. When it is unset at the time of applying, the node
// becomes empty instead of falling back to the configured "ignored".
TEST(OptionsTest, NodeFromEnvVarIsReadWhenApplied) {
  Config c = CreateDefaultConfig();
  c.filter.node = "ignored";
  c.filter.node_from_env_var = "K8SATTR_TEST_NODE2";
  ::setenv("K8SATTR_TEST_NODE2", "worker-7", 1);
  EXPECT_EQ(Apply(c)->filters.node, "worker-7");
  ::unsetenv("K8SATTR_TEST_NODE2");
  EXPECT_EQ(Apply(c)->filters.node, "");
}

TEST(OptionsTest, FailingOptionsStopAndKeepEarlierFields) {
  Config c = CreateDefaultConfig();
  c.extract.metadata = {"k8s.pod.name"};
  c.api_config.auth_type = "bogus";
  Error err;
  auto p = Apply(c, &err);
  EXPECT_EQ(err.Message(), "invalid authType for kubernetes: bogus");
  // The metadata flags had been set by the time the bad auth_type stopped the work, and they are
  // not rolled back.
  EXPECT_TRUE(p->rules.pod_name);
  EXPECT_TRUE(p->pod_associations.empty());

  // Made valid again first; otherwise the auth error would return and the last check would pass
  // without the pattern being tested.
  c.api_config.auth_type = "serviceAccount";
  c.extract.labels = {{.key_regex = "a(b"}};
  err = {};
  (void)Apply(c, &err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor
