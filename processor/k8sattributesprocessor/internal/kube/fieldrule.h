// Applying label and annotation rules, and the key makers that name the
// resulting attributes in the legacy ("k8s.pod.labels.<key>") and the
// stable ("k8s.pod.label.<key>") form.
//
//   rule.ExtractFromMetadata(pod.labels, attrs, KeyMaker::PodLabels(/*stable=*/true));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "processor/k8sattributesprocessor/internal/kube/kube.h"
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

namespace quarnel::k8sattributesprocessor::kube {

// Names the attribute of one label or annotation key: a prefix followed by
// the key ("k8s.pod.labels." is the legacy form of the format
// "k8s.pod.labels.%s").
struct KeyMaker {
  std::string_view prefix;
  std::string Key(std::string_view key) const { return std::string(prefix) + std::string(key); }
};

// Legacy key makers (pods, namespaces and nodes only).
inline constexpr KeyMaker kK8sPodLabels{"k8s.pod.labels."};
inline constexpr KeyMaker kK8sPodAnnotations{"k8s.pod.annotations."};
inline constexpr KeyMaker kK8sNamespaceLabels{"k8s.namespace.labels."};
inline constexpr KeyMaker kK8sNamespaceAnnotations{"k8s.namespace.annotations."};
inline constexpr KeyMaker kK8sNodeLabels{"k8s.node.labels."};
inline constexpr KeyMaker kK8sNodeAnnotations{"k8s.node.annotations."};

// The stable key maker of a kind ("pod", "namespace", "node",
// "deployment", "statefulset", "daemonset", "replicaset", "job",
// "cronjob"): "k8s.<kind>.label." or "k8s.<kind>.annotation.".
KeyMaker StableLabelKey(std::string_view kind);
KeyMaker StableAnnotationKey(std::string_view kind);

using SourceMap = std::map<std::string, std::string, std::less<>>;

// Applies one rule to a label or annotation map (null: the object has
// none), writing into target. With a key pattern, entries with empty
// values are skipped and the tag name (with "$1", "${name}", "$$"
// expanded from the key's match) is used only when the pattern captures;
// with an exact key an empty value is written too and a tag name always
// names the attribute.
void ExtractFromMetadata(const FieldExtractionRule& rule, const SourceMap* source, Attributes& target,
                         const KeyMaker& key_maker);

// The tag name with its references to the groups of re's match of key
// expanded.
std::string ExpandTemplate(const re2::RE2& re, std::string_view templ, std::string_view key);

// Applies every rule of `rules` reading from `kind` ("pod" also takes rules
// with an empty kind) to the map: first with the legacy maker while legacy
// keys are on (when the kind has one), then with the stable maker while
// stable keys are on (always, for kinds without a legacy form).
void ExtractRules(const std::vector<FieldExtractionRule>& rules, std::string_view kind, const SourceMap* source,
                  Attributes& target, const KeyMaker* legacy, const KeyMaker& stable);

}  // namespace quarnel::k8sattributesprocessor::kube
