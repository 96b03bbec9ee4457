/*
 * Runs the rules over small fixed maps and compares whole attribute maps, so a surplus entry fails
 * a test as much as a missing one. The first test drives ExtractFromMetadata directly, where the
 * gates play no part; the second goes through ExtractRules and switches the gates; the third
 * applies the ready-made OtelAnnotations rule.
 */
#include "processor/k8sattributesprocessor/internal/kube/fieldrule.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "featuregate/testing/gate.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

namespace quarnel::k8sattributesprocessor::kube {
namespace {

// Wraps the pattern in a non-capturing group so that the anchors hold for each alternative ("a|b"
// alone would become "^a|b$") and $1 still means the pattern's own first group.
FieldExtractionRule Pattern(std::string pattern, std::string name = {}) {
  auto re = std::make_shared<const re2::RE2>("^(?:" + pattern + ")$");
  // Counted before re is moved from in the return statement.
  const bool groups = re->NumberOfCapturingGroups() > 0;
  return {.name = std::move(name), .key = {}, .key_regex = std::move(re), .has_key_regex_reference = groups};
}

TEST(FieldRuleTest, ExactKeysAndPatterns) {
  const SourceMap labels = {{"team", "payments"}, {"empty", ""}, {"team-a", "x"}, {"ops-team", "y"}, {"app-web", "z"}};
  struct Case {
    std::string name;
    FieldExtractionRule rule;
    Attributes want;
  };
  // In the dollar case, app-web gives kind = web: "$$" yields a dollar, "${kind}" web, "$2"
  // nothing because there is one group, and "$kind" web, hence "$web..web". In the last case no
  // group is named 1x, so the name is empty, yet the entry is still written.
  const std::vector<Case> cases = {
      {"exact key, key maker", {.key = "team"}, {{"k8s.pod.label.team", "payments"}}},
      {"exact key, tag name", {.name = "owner", .key = "team"}, {{"owner", "payments"}}},
      {"exact key, empty value written", {.key = "empty"}, {{"k8s.pod.label.empty", ""}}},
      {"exact key absent", {.key = "missing"}, {}},
      {"pattern with capture and tag", Pattern("team-(.*)", "owner.$1"), {{"owner.a", "x"}}},
      {"pattern without capture ignores tag", Pattern("team-.*", "owner.$1"), {{"k8s.pod.label.team-a", "x"}}},
      {"braced reference then text", Pattern("(.*)-team", "${1}_x"), {{"ops_x", "y"}}},
      {"pattern skips empty values", Pattern("em.*"), {}},
      {"dollar dollar and missing group", Pattern("app-(?P<kind>.*)", "$$${kind}.$2.$kind"), {{"$web..web", "z"}}},
      {"unbraced digit then letter is one name", Pattern("app-(.*)", "$1x"), {{"", "z"}}},
  };
  for (const Case& c : cases) {
    Attributes got;
    ExtractFromMetadata(c.rule, &labels, got, StableLabelKey("pod"));
    EXPECT_EQ(got, c.want) << c.name;
  }
  Attributes none;
  ExtractFromMetadata({.key = "team"}, nullptr, none, StableLabelKey("pod"));
  EXPECT_TRUE(none.empty());
}

TEST(FieldRuleTest, GatesChooseTheKeyForms) {
  const SourceMap labels = {{"team", "payments"}};
  const std::vector<FieldExtractionRule> rules = {{.key = "team", .from = "pod"}, {.key = "team", .from = "node"}};
  Attributes pod;
  ExtractRules(rules, "pod", &labels, pod, &kK8sPodLabels, StableLabelKey("pod"));
  EXPECT_EQ(pod, (Attributes{{"k8s.pod.label.team", "payments"}}));
  {
    // The gate is phrased as a negative, so false turns the legacy keys on beside the stable ones.
    featuregate::testing::ScopedGate legacy(metadata::DontEmitV0K8sConventionsGate(), false);
    Attributes both;
    ExtractRules(rules, "pod", &labels, both, &kK8sPodLabels, StableLabelKey("pod"));
    EXPECT_EQ(both, (Attributes{{"k8s.pod.label.team", "payments"}, {"k8s.pod.labels.team", "payments"}}));
    // The legacy override is still in scope here, so only the legacy form remains for the node.
    featuregate::testing::ScopedGate no_stable(metadata::EmitV1K8sConventionsGate(), false);
    Attributes node;
    ExtractRules(rules, "node", &labels, node, &kK8sNodeLabels, StableLabelKey("node"));
    EXPECT_EQ(node, (Attributes{{"k8s.node.labels.team", "payments"}}));
    // Workloads have no legacy form and write the stable key whatever the gates say.
    const std::vector<FieldExtractionRule> deployment = {{.key = "team", .from = "deployment"}};
    Attributes d;
    ExtractRules(deployment, "deployment", &labels, d, nullptr, StableLabelKey("deployment"));
    EXPECT_EQ(d, (Attributes{{"k8s.deployment.label.team", "payments"}}));
  }
}

// The bare service.name shows that the part after the prefix names the attribute, not the key
// maker; the empty value is dropped as for other key patterns.
TEST(FieldRuleTest, OtelAnnotationsRuleTakesThePrefixedKeys) {
  const SourceMap annotations = {{"resource.opentelemetry.io/service.name", "checkout"},
                                 {"resource.opentelemetry.io/empty", ""},
                                 {"other.io/service.name", "no"}};
  Attributes got;
  ExtractFromMetadata(OtelAnnotations(), &annotations, got, StableAnnotationKey("pod"));
  EXPECT_EQ(got, (Attributes{{"service.name", "checkout"}}));
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor::kube
