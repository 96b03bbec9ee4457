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
      auto re = std::make_shared<const re2::RE2>("^(?:" + f.key_regex + ")$", re2::RE2::Quiet);
      if (!re->ok()) return Error::New(re->error());
      r.has_key_regex_reference = re->NumberOfCapturingGroups() > 0;
      r.key_regex = std::move(re);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Option WithPassthrough() {
  return [](ProcessorSettings& p) {
    p.passthrough_mode = true;
    return Error();
  };
}

Option WithExtractMetadata(std::vector<std::string> names) {
  return [names = std::move(names)](ProcessorSettings& p) {
    kube::EnableMetadata(p.rules, names);
    return Error();
  };
}

Option WithExtractLabels(std::vector<FieldExtractConfig> labels) {
  return [labels = std::move(labels)](ProcessorSettings& p) {
    Result<std::vector<kube::FieldExtractionRule>> r = ExtractFieldRules(labels);
    if (!r.ok()) return r.error();
    p.rules.labels = std::move(*r);
    return Error();
  };
}

Option WithExtractAnnotations(std::vector<FieldExtractConfig> annotations) {
  return [annotations = std::move(annotations)](ProcessorSettings& p) {
    Result<std::vector<kube::FieldExtractionRule>> r = ExtractFieldRules(annotations);
    if (!r.ok()) return r.error();
    p.rules.annotations = std::move(*r);
    return Error();
  };
}

Option WithOtelAnnotations(bool on) {
  return [on](ProcessorSettings& p) {
    if (on) p.rules.annotations.push_back(kube::OtelAnnotations());
    return Error();
  };
}

Option WithFilterNode(std::string node, std::string node_from_env_var) {
  return [node = std::move(node), env = std::move(node_from_env_var)](ProcessorSettings& p) {
    if (!env.empty()) {
      const char* v = std::getenv(env.c_str());
      p.filters.node = v == nullptr ? "" : v;
    } else {
      p.filters.node = node;
    }
    return Error();
  };
}

Option WithFilterNamespace(std::string ns) {
  return [ns = std::move(ns)](ProcessorSettings& p) {
    p.filters.namespace_name = ns;
    return Error();
  };
}

Option WithFilterLabels(std::vector<FieldFilterConfig> filters) {
  return [filters = std::move(filters)](ProcessorSettings& p) {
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
    p.filters.labels = std::move(out);
    return Error();
  };
}

Option WithFilterFields(std::vector<FieldFilterConfig> filters) {
  return [filters = std::move(filters)](ProcessorSettings& p) {
    std::vector<kube::FieldFilter> out;
    for (const FieldFilterConfig& f : filters) {
      out.push_back({.key = f.key, .value = f.value, .op = f.op == "not-equals" ? "!=" : "="});
    }
    p.filters.fields = std::move(out);
    return Error();
  };
}

Option WithAPIConfig(k8sclient::APIConfig api) {
  return [api = std::move(api)](ProcessorSettings& p) {
    p.api_config = api;
    return p.api_config.Validate();
  };
}

Option WithExtractPodAssociations(std::vector<PodAssociationConfig> associations) {
  return [associations = std::move(associations)](ProcessorSettings& p) {
    std::vector<kube::Association> out;
    for (const PodAssociationConfig& a : associations) {
      kube::Association assoc;
      for (const PodAssociationSourceConfig& s : a.sources) {
        assoc.sources.push_back({.from = s.from, .name = s.from == kube::kConnectionSource ? "" : s.name});
      }
      out.push_back(std::move(assoc));
    }
    p.pod_associations = std::move(out);
    return Error();
  };
}

Option WithExcludes(ExcludeConfig exclude) {
  return [exclude = std::move(exclude)](ProcessorSettings& p) {
    std::vector<ExcludePodConfig> pods = exclude.pods;
    if (pods.empty()) pods = {{.name = "jaeger-agent"}, {.name = "jaeger-collector"}};
    kube::Excludes out;
    for (const ExcludePodConfig& e : pods) {
      auto re = std::make_shared<const re2::RE2>(e.name, re2::RE2::Quiet);
      if (!re->ok()) return Error::New("invalid pod exclude name \"" + e.name + "\": " + re->error());
      out.pods.push_back({.name = std::move(re)});
    }
    p.pod_ignore = std::move(out);
    return Error();
  };
}

Option WithWaitForMetadataTimeout(cfgmap::Duration d) {
  return [d](ProcessorSettings& p) {
    p.wait_for_metadata_timeout = d;
    return Error();
  };
}

Option WithWatchSyncPeriod(cfgmap::Duration d) {
  return [d](ProcessorSettings& p) {
    p.watch_sync_period = d;
    return Error();
  };
}

Option WithPodDeleteGracePeriod(cfgmap::Duration d) {
  return [d](ProcessorSettings& p) {
    p.pod_delete_grace_period = d;
    return Error();
  };
}

Option WithWaitForMetadata() {
  return [](ProcessorSettings& p) {
    p.wait_for_metadata = true;
    return Error();
  };
}

std::vector<Option> CreateProcessorOpts(const Config& cfg) {
  std::vector<Option> opts;
  if (cfg.passthrough) opts.push_back(WithPassthrough());
  opts.push_back(WithExtractMetadata(cfg.extract.metadata));
  opts.push_back(WithExtractLabels(cfg.extract.labels));
  opts.push_back(WithExtractAnnotations(cfg.extract.annotations));
  opts.push_back(WithOtelAnnotations(cfg.extract.otel_annotations));
  opts.push_back(WithFilterNode(cfg.filter.node, cfg.filter.node_from_env_var));
  opts.push_back(WithFilterNamespace(cfg.filter.namespace_name));
  opts.push_back(WithFilterLabels(cfg.filter.labels));
  opts.push_back(WithFilterFields(cfg.filter.fields));
  opts.push_back(WithAPIConfig(cfg.api_config));
  opts.push_back(WithExtractPodAssociations(cfg.association));
  opts.push_back(WithExcludes(cfg.exclude));
  opts.push_back(WithWaitForMetadataTimeout(cfg.wait_for_metadata_timeout));
  opts.push_back(WithWatchSyncPeriod(cfg.watch_sync_period));
  opts.push_back(WithPodDeleteGracePeriod(cfg.pod_delete_grace_period));
  if (cfg.wait_for_metadata) opts.push_back(WithWaitForMetadata());
  return opts;
}

}  // namespace quarnel::k8sattributesprocessor
