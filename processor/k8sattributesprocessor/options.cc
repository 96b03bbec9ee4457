/*
 * Translates the processor's configuration into the settings record that the processor and its
 * Kubernetes client run on. ApplyConfig writes straight into the record and stops at the first
 * error, while the helpers each convert one list and return it as a new value. Lists are assigned
 * as a whole, so applying a configuration again replaces the earlier ones, whereas the passthrough
 * and wait flags are only ever switched on.
 */
#include "processor/k8sattributesprocessor/options.h"

#include <re2/re2.h>

#include <cstdlib>

namespace quarnel::k8sattributesprocessor {

Result<std::vector<kube::FieldExtractionRule>> ExtractFieldRules(const std::vector<FieldExtractConfig>& fields) {
  std::vector<kube::FieldExtractionRule> out;
  out.reserve(fields.size());
  for (const FieldExtractConfig& f : fields) {
    kube::FieldExtractionRule r{.name = f.tag_name, .key = f.key, .from = f.from.empty() ? "pod" : f.from};
    if (!f.key_regex.empty()) {
      // The group makes the anchors cover the whole pattern: "a|b" without it would become "^a|b$"
      // and match "ax". As it does not capture, it leaves the numbers of the pattern's own groups
      // alone and is not counted below, so "app-(.*)" sets the reference flag and "app-.*" does
      // not.
      auto re = std::make_shared<const re2::RE2>("^(?:" + f.key_regex + ")$", re2::RE2::Quiet);
      if (!re->ok()) return Error::New(re->error());
      r.has_key_regex_reference = re->NumberOfCapturingGroups() > 0;
      r.key_regex = std::move(re);
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// An empty or unlisted op falls back to "=".
std::vector<kube::LabelFilter> LabelFilters(const std::vector<FieldFilterConfig>& filters) {
  std::vector<kube::LabelFilter> out;
  for (const FieldFilterConfig& f : filters) {
    std::string op = "=";
    if (f.op == "exists") {
      op = "exists";
    } else if (f.op == "not-equals") {
      op = "!=";
    } else if (f.op == "does-not-exist") {
      op = "!";
    }
    out.push_back({.key = f.key, .value = f.value, .op = std::move(op)});
  }
  return out;
}

// Kubernetes field selectors know only equality and inequality, so every op but "not-equals"
// becomes "=".
std::vector<kube::FieldFilter> FieldFilters(const std::vector<FieldFilterConfig>& filters) {
  std::vector<kube::FieldFilter> out;
  for (const FieldFilterConfig& f : filters) {
    out.push_back({.key = f.key, .value = f.value, .op = f.op == "not-equals" ? "!=" : "="});
  }
  return out;
}

std::vector<kube::Association> PodAssociations(const std::vector<PodAssociationConfig>& associations) {
  std::vector<kube::Association> out;
  for (const PodAssociationConfig& a : associations) {
    kube::Association assoc;
    for (const PodAssociationSourceConfig& s : a.sources) {
      // A connection source loses its name because ExtractPodID also fills such a slot without
      // one; the identifier texts prepared at start then equal those built from a resource.
      assoc.sources.push_back({.from = s.from, .name = s.from == kube::kConnectionSource ? "" : s.name});
    }
    out.push_back(std::move(assoc));
  }
  return out;
}

Result<kube::Excludes> PodExcludes(const ExcludeConfig& exclude) {
  std::vector<ExcludePodConfig> pods = exclude.pods;
  // The defaults apply only to an empty list; a single configured name replaces both.
  if (pods.empty()) pods = {{.name = "jaeger-agent"}, {.name = "jaeger-collector"}};
  kube::Excludes out;
  for (const ExcludePodConfig& e : pods) {
    auto re = std::make_shared<const re2::RE2>(e.name, re2::RE2::Quiet);
    if (!re->ok()) return Error::New("invalid pod exclude name \"" + e.name + "\": " + re->error());
    out.pods.push_back({.name = std::move(re)});
  }
  return out;
}

}  // namespace

Error ApplyConfig(const Config& cfg, ProcessorSettings& p) {
  // A false value in the configuration does not clear a flag that is already set in the record;
  // the same holds for wait_for_metadata below.
  if (cfg.passthrough) p.passthrough_mode = true;
  kube::EnableMetadata(p.rules, cfg.extract.metadata);
  Result<std::vector<kube::FieldExtractionRule>> labels = ExtractFieldRules(cfg.extract.labels);
  if (!labels.ok()) return labels.error();
  p.rules.labels = std::move(*labels);
  Result<std::vector<kube::FieldExtractionRule>> annotations = ExtractFieldRules(cfg.extract.annotations);
  if (!annotations.ok()) return annotations.error();
  p.rules.annotations = std::move(*annotations);
  // Has to come after the assignment above, which replaces the list and would drop this rule.
  if (cfg.extract.otel_annotations) p.rules.annotations.push_back(kube::OtelAnnotations());
  if (!cfg.filter.node_from_env_var.empty()) {
    const char* v = std::getenv(cfg.filter.node_from_env_var.c_str());
    // getenv returns null for an unset variable, which must not be assigned to a string. The node
    // filter is then empty; cfg.filter.node is not used as a fallback.
    p.filters.node = v == nullptr ? "" : v;
  } else {
    p.filters.node = cfg.filter.node;
  }
  p.filters.namespace_name = cfg.filter.namespace_name;
  p.filters.labels = LabelFilters(cfg.filter.labels);
  p.filters.fields = FieldFilters(cfg.filter.fields);
  p.api_config = cfg.api_config;
  if (Error err = p.api_config.Validate()) return err;
  p.pod_associations = PodAssociations(cfg.association);
  Result<kube::Excludes> excludes = PodExcludes(cfg.exclude);
  if (!excludes.ok()) return excludes.error();
  p.pod_ignore = std::move(*excludes);
  p.wait_for_metadata_timeout = cfg.wait_for_metadata_timeout;
  p.watch_sync_period = cfg.watch_sync_period;
  p.pod_delete_grace_period = cfg.pod_delete_grace_period;
  if (cfg.wait_for_metadata) p.wait_for_metadata = true;
  return {};
}

}  // namespace quarnel::k8sattributesprocessor
