/*
 * Turns label and annotation maps into attributes. ExtractRules picks the rules of one object kind
 * and passes each to ExtractFromMetadata, once per key form that is switched on; that function
 * selects the entries and names them through ExpandTemplate, the rule's own name or the key maker.
 * Results go into the caller's map with insert_or_assign, so a later rule replaces an earlier
 * one's value under the same name.
 */
#include "processor/k8sattributesprocessor/internal/kube/fieldrule.h"

#include <re2/re2.h>

#include <vector>

#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

namespace quarnel::k8sattributesprocessor::kube {

namespace {

// Views of string literals, so a KeyMaker built from a row stays valid for the whole run.
struct StableKeys {
  std::string_view kind;
  std::string_view label;
  std::string_view annotation;
};
constexpr StableKeys kStable[] = {
    {"pod", "k8s.pod.label.", "k8s.pod.annotation."},
    {"namespace", "k8s.namespace.label.", "k8s.namespace.annotation."},
    {"node", "k8s.node.label.", "k8s.node.annotation."},
    {"deployment", "k8s.deployment.label.", "k8s.deployment.annotation."},
    {"statefulset", "k8s.statefulset.label.", "k8s.statefulset.annotation."},
    {"daemonset", "k8s.daemonset.label.", "k8s.daemonset.annotation."},
    {"replicaset", "k8s.replicaset.label.", "k8s.replicaset.annotation."},
    {"job", "k8s.job.label.", "k8s.job.annotation."},
    {"cronjob", "k8s.cronjob.label.", "k8s.cronjob.annotation."},
};

// A kind without a row gets the first one, so the pod row must stay at the top of kStable.
const StableKeys& Stable(std::string_view kind) {
  for (const StableKeys& s : kStable) {
    if (s.kind == kind) return s;
  }
  return kStable[0];
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

KeyMaker StableLabelKey(std::string_view kind) { return {Stable(kind).label}; }
KeyMaker StableAnnotationKey(std::string_view kind) { return {Stable(kind).annotation}; }

std::string ExpandTemplate(const re2::RE2& re, std::string_view templ, std::string_view key) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  // Slot 0 receives the whole match and slots 1 to n the groups, hence n + 1. The views point into
  // key, which must outlive their use.
  if (!re.Match(re2::StringPiece(key.data(), key.size()), 0, key.size(), re2::RE2::UNANCHORED, groups.data(), n + 1)) {
    return {};
  }
  auto group = [&](std::string_view ref) -> std::string_view {
    int idx = -1;
    bool numeric = !ref.empty();
    for (char c : ref) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      idx = 0;
      for (char c : ref) {
        idx = idx * 10 + (c - '0');
        // Leaving as soon as idx passes n keeps a long run of digits from overflowing the int.
        if (idx > n) return {};
      }
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(ref));
      if (it == named.end()) return {};
      idx = it->second;
    }
    // RE2 gives a group that took no part in the match a null data pointer; it expands to nothing,
    // like an unknown reference.
    if (idx < 0 || idx > n || groups[static_cast<size_t>(idx)].data() == nullptr) return {};
    const re2::StringPiece& g = groups[static_cast<size_t>(idx)];
    return {g.data(), g.size()};
  };
  std::string out;
  for (size_t i = 0; i < templ.size();) {
    if (templ[i] != '$' || i + 1 >= templ.size()) {
      out += templ[i++];
      continue;
    }
    if (templ[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (templ[i + 1] == '{') {
      size_t close = templ.find('}', i + 2);
      std::string_view ref = close == std::string_view::npos ? std::string_view() : templ.substr(i + 2, close - i - 2);
      bool valid = close != std::string_view::npos && !ref.empty();
      for (char c : ref) valid = valid && IsNameChar(c);
      if (!valid) {  // not a reference: the dollar stands as written
        out += templ[i++];
        continue;
      }
      out += group(ref);
      i = close + 1;
      continue;
    }
    // Takes the longest run of name characters: "$1x" asks for a group named 1x, not for group 1
    // followed by x, which needs "${1}x".
    size_t j = i + 1;
    while (j < templ.size() && IsNameChar(templ[j])) ++j;
    if (j == i + 1) {
      out += templ[i++];
      continue;
    }
    out += group(templ.substr(i + 1, j - i - 1));
    i = j;
  }
  return out;
}

void ExtractFromMetadata(const FieldExtractionRule& rule, const SourceMap* source, Attributes& target,
                         const KeyMaker& key_maker) {
  if (source == nullptr) return;
  if (rule.key_regex) {
    for (const auto& [k, v] : *source) {
      if (v.empty() || !re2::RE2::FullMatch(k, *rule.key_regex)) continue;
      std::string name = rule.has_key_regex_reference && !rule.name.empty()
                             ? ExpandTemplate(*rule.key_regex, rule.name, k)
                             : key_maker.Key(k);
      // Keys are visited in sorted order, so when several expand to one name the last key's value
      // stays.
      target.insert_or_assign(std::move(name), v);
    }
    return;
  }
  auto it = source->find(rule.key);
  if (it == source->end()) return;
  target.insert_or_assign(rule.name.empty() ? key_maker.Key(rule.key) : rule.name, it->second);
}

void ExtractRules(const std::vector<FieldExtractionRule>& rules, std::string_view kind, const SourceMap* source,
                  Attributes& target, const KeyMaker* legacy, const KeyMaker& stable) {
  const bool legacy_on = legacy != nullptr && metadata::LegacyKeysOn();
  const bool stable_on = legacy == nullptr || metadata::StableKeysOn();
  for (const FieldExtractionRule& r : rules) {
    if (r.from != kind && !(kind == "pod" && r.from.empty())) continue;
    // With a tag name in effect both passes write the same attribute with the same value; the
    // forms differ only where the key maker supplies the name.
    if (legacy_on) ExtractFromMetadata(r, source, target, *legacy);
    if (stable_on) ExtractFromMetadata(r, source, target, stable);
  }
}

}  // namespace quarnel::k8sattributesprocessor::kube
