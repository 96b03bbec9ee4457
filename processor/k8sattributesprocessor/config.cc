/*
 * Binds the processor's YAML keys to record members, checks a decoded configuration and builds the
 * default one. The Fields functions give cfgmap the key, target member and help text it decodes
 * with. Decoding writes over the record from CreateDefaultConfig, so absent keys keep their
 * defaults. Config::Validate then checks in a fixed order and returns the first problem. It does
 * not call FilterConfig::Validate, whose environment check runs when that record is validated
 * itself. The metadata gates are read when the defaults are built, not during validation.
 */
#include "processor/k8sattributesprocessor/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

namespace quarnel::k8sattributesprocessor {

using namespace std::chrono_literals;
using cfgmap::Field;

// The template arguments are spelled out because a pointer to an inherited member has the base
// class in its type. Deduction from &APIConfig::auth_type would therefore yield a field of
// k8sclient::APIConfig, which does not fit this list.
cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  // The members are the base record's: named through the derived type.
  return {Field<APIConfig, std::string>("auth_type", &APIConfig::auth_type)
              .Doc("How to reach the API server: serviceAccount, kubeConfig, tls or none.")
              .OneOf({"serviceAccount", "kubeConfig", "tls", "none"}),
          Field<APIConfig, std::string>("context", &APIConfig::context)
              .Doc("Context of the kubeconfig file (auth_type kubeConfig)."),
          Field<APIConfig, float>("kube_api_qps", &APIConfig::kube_api_qps)
              .Doc("Most requests per second to the API server; 0 takes the client's default."),
          Field<APIConfig, int>("kube_api_burst", &APIConfig::kube_api_burst)
              .Doc("Most requests in a burst to the API server; 0 takes the client's default.")};
}

// The bindings accept key and key_regex together; it is ValidateFieldRules that rejects a rule
// with both.
cfgmap::FieldList<FieldExtractConfig> FieldExtractConfig::Fields() {
  return {Field("tag_name", &FieldExtractConfig::tag_name)
              .Doc("Attribute name to set; empty takes k8s.<kind>.labels.<key> or .annotations.<key>."),
          Field("key", &FieldExtractConfig::key).Doc("Label or annotation to read."),
          Field("key_regex", &FieldExtractConfig::key_regex)
              .Doc("Regular expression of the labels or annotations to read (instead of key)."),
          Field("from", &FieldExtractConfig::from).Doc("Where to read it: pod, namespace or node.")};
}

// A metadata list in the configuration replaces the default list rather than adding to it:
// [k8s.pod.name] leaves exactly that one name.
cfgmap::FieldList<ExtractConfig> ExtractConfig::Fields() {
  return {Field("metadata", &ExtractConfig::metadata)
              .Doc("Metadata attributes to set (k8s.pod.name, k8s.namespace.name, k8s.deployment.name ...)."),
          Field("annotations", &ExtractConfig::annotations).Doc("Annotations to set as attributes."),
          Field("labels", &ExtractConfig::labels).Doc("Labels to set as attributes."),
          Field("otel_annotations", &ExtractConfig::otel_annotations)
              .Doc("Set attributes from the pod's resource.opentelemetry.io/ annotations.")};
}

// This record serves both filter lists, but exists and does-not-exist pass validation for labels
// alone.
cfgmap::FieldList<FieldFilterConfig> FieldFilterConfig::Fields() {
  return {Field("key", &FieldFilterConfig::key).Doc("Field to compare."),
          Field("value", &FieldFilterConfig::value).Doc("Value to compare with."),
          Field("op", &FieldFilterConfig::op).Doc("Comparison: equals, not-equals, exists or does-not-exist.")};
}

// The key is "namespace", a C++ keyword, so the member has to carry another name.
cfgmap::FieldList<FilterConfig> FilterConfig::Fields() {
  return {Field("node", &FilterConfig::node).Doc("Watch only the pods of this node."),
          Field("node_from_env_var", &FilterConfig::node_from_env_var)
              .Doc("Environment variable that holds the node to watch."),
          Field("namespace", &FilterConfig::namespace_name).Doc("Watch only the pods of this namespace."),
          Field("fields", &FilterConfig::fields).Doc("Field selectors of the pods to watch."),
          Field("labels", &FilterConfig::labels).Doc("Label selectors of the pods to watch.")};
}

cfgmap::FieldList<PodAssociationSourceConfig> PodAssociationSourceConfig::Fields() {
  return {Field("from", &PodAssociationSourceConfig::from)
              .Doc("Where the value comes from: connection or resource_attribute."),
          Field("name", &PodAssociationSourceConfig::name)
              .Doc("Resource attribute that holds the value (from resource_attribute).")};
}

cfgmap::FieldList<PodAssociationConfig> PodAssociationConfig::Fields() {
  return {Field("sources", &PodAssociationConfig::sources).Doc("Values that together identify the pod.")};
}

cfgmap::FieldList<ExcludePodConfig> ExcludePodConfig::Fields() {
  return {Field("name", &ExcludePodConfig::name).Doc("Regular expression of pod names.")};
}

cfgmap::FieldList<ExcludeConfig> ExcludeConfig::Fields() {
  return {Field("pods", &ExcludeConfig::pods).Doc("Pods whose data is left unchanged.")};
}

// The ",squash" entry lifts the API settings to this level: auth_type is written beside
// passthrough, not under a key of its own. The pod_association key fills the member named
// association.
cfgmap::FieldList<Config> Config::Fields() {
  return {
      Field(",squash", &Config::api_config, "APIConfig"),
      Field("passthrough", &Config::passthrough)
          .Doc("Only add the pod's IP address; the agent's gateway adds the rest."),
      Field("extract", &Config::extract).Doc("What metadata to add."),
      Field("filter", &Config::filter).Doc("Which pods to watch."),
      Field("pod_association", &Config::association)
          .Doc("How a batch is matched with its pod, tried in order; empty matches by connection address."),
      Field("exclude", &Config::exclude).Doc("Pods whose data is left unchanged."),
      Field("wait_for_metadata", &Config::wait_for_metadata).Doc("Wait at start until the pod metadata is read."),
      Field("wait_for_metadata_timeout", &Config::wait_for_metadata_timeout)
          .Doc("Longest wait for the metadata at start."),
      Field("watch_sync_period", &Config::watch_sync_period).Doc("Time between two full resyncs of the watch."),
      Field("pod_delete_grace_period", &Config::pod_delete_grace_period).Doc("Time a deleted pod's metadata is kept.")};
}

Error FilterConfig::Validate() const {
  // An empty name means the option is not in use. getenv returns null for an unset variable alone,
  // so one that is set to an empty text passes.
  if (!node_from_env_var.empty() && std::getenv(node_from_env_var.c_str()) == nullptr) {
    return Error::New("`node_from_env_var` is configured but envvar \"" + node_from_env_var + "\" is not set");
  }
  return {};
}

// Sorting makes the key independent of the order of the sources. For {resource_attribute,
// k8s.pod.uid} and {connection, ""} it gives "connection/,resource_attribute/k8s.pod.uid", and the
// reverse order gives the same. The slash stays when a name is empty, and an empty source list
// gives an empty key. The sort works on built strings, so the configured order is untouched.
std::string PodAssociationKey(const std::vector<PodAssociationSourceConfig>& sources) {
  std::vector<std::string> parts;
  parts.reserve(sources.size());
  for (const auto& s : sources) parts.push_back(s.from + "/" + s.name);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

namespace {

// Matched exactly, including case. The error text in ValidateFieldRules spells out the same nine
// kinds by hand in another order, so a new kind must be added in both places.
constexpr std::string_view kFromKinds[] = {"pod",         "namespace", "node", "deployment", "replicaset",
                                           "statefulset", "daemonset", "job",  "cronjob"};

// The text Go's %q gives for plain texts: quoted, with quotes and
// backslashes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in before the character it escapes: a"b becomes "a\"b". Other characters,
    // control characters included, are copied as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Checks the rules in list order and stops at the first failure. Within one rule the clash of key
// and key_regex comes before the from check, and the pattern is compiled last.
Error ValidateFieldRules(const std::vector<FieldExtractConfig>& rules) {
  for (const FieldExtractConfig& r : rules) {
    if (!r.key.empty() && !r.key_regex.empty()) {
      return Error::New(
          "Out of Key or KeyRegex only one option is expected to be configured at a time, currently Key:" + r.key +
          " and KeyRegex:" + r.key_regex);
    }
    // An empty from is let through because it stands for pod.
    if (!r.from.empty() && std::find(std::begin(kFromKinds), std::end(kFromKinds), r.from) == std::end(kFromKinds)) {
      return Error::New(r.from +
                        " is not a valid choice for From. Must be one of: pod, namespace, deployment, replicaset, "
                        "statefulset, daemonset, job, cronjob, node");
    }
    if (!r.key_regex.empty()) {
      // Compiled just to learn whether it is valid. The added anchors demand a match of the whole
      // key. The group keeps alternatives together: a|b becomes ^(?:a|b)$, where ^a|b$ would
      // anchor one side each. Being non-capturing, it leaves the user's first group as number 1.
      // Quiet stops RE2 from logging an error that is returned anyway.
      re2::RE2 re("^(?:" + r.key_regex + ")$", re2::RE2::Quiet);
      if (!re.ok()) return Error::New(re.error());
    }
  }
  return {};
}

// The labels flag admits the two existence tests in addition to the equality ones. An empty op
// passes as equals. The error text says "label" for both lists.
Error ValidateFilterOps(const std::vector<FieldFilterConfig>& filters, bool labels) {
  for (const FieldFilterConfig& f : filters) {
    bool ok = f.op.empty() || f.op == "equals" || f.op == "not-equals";
    if (labels) ok = ok || f.op == "exists" || f.op == "does-not-exist";
    if (!ok) {
      return Error::New("'" + f.op + "' is not a valid label filter operation for key=" + f.key + ", value=" + f.value);
    }
  }
  return {};
}

}  // namespace

Error Config::Validate() const {
  if (Error err = api_config.Validate()) return err;
  // Zero passes for both durations. wait_for_metadata_timeout has no check here, so -1s is
  // accepted.
  if (watch_sync_period < 0s) return Error::New("watch_sync_period must be greater than or equal to 0");
  if (pod_delete_grace_period < 0s) return Error::New("pod_delete_grace_period must be greater than or equal to 0");
  std::set<std::string> keys;
  for (const PodAssociationConfig& a : association) {
    // Four sources pass and five fail. The limit is tested before the key is built, so an overlong
    // association is reported as such even if it is also a duplicate.
    if (a.sources.size() > 4) return Error::New("too many association sources. limit is 4");
    std::string key = PodAssociationKey(a.sources);
    // insert reports false when the key is already there, which catches two associations with the
    // same sources in different order.
    if (!keys.insert(key).second) return Error::New("duplicate pod association: " + key);
  }
  if (Error err = ValidateFieldRules(extract.labels)) return err;
  if (Error err = ValidateFieldRules(extract.annotations)) return err;
  for (const std::string& name : extract.metadata) {
    bool known = false;
    // Only the name is compared, so an attribute that is off by default can still be asked for.
    // Case matters: K8S.POD.UID is rejected. An empty metadata list skips this loop and passes.
    for (const auto& d : metadata::DefaultResourceAttributesConfig()) known = known || d.name == name;
    if (!known) return Error::New("\"" + name + "\" is not a supported metadata field");
  }
  if (Error err = ValidateFilterOps(filter.labels, true)) return err;
  if (Error err = ValidateFilterOps(filter.fields, false)) return err;
  for (const ExcludePodConfig& p : exclude.pods) {
    // Compiled as written, without the anchors that key_regex gets; a pattern such as ^istio
    // brings its own.
    re2::RE2 re(p.name, re2::RE2::Quiet);
    if (!re.ok()) return Error::New("invalid pod exclude name " + Quote(p.name) + ": " + re.error());
  }
  return {};
}

// Walks the fixed order and keeps the names that the defaults table enables. A name missing from
// kOrder is not listed even if the table enables it, so a new default attribute needs an entry in
// both.
std::vector<std::string> EnabledAttributes() {
  // The order in which the names are listed (not the table's).
  static constexpr std::string_view kOrder[] = {
      "k8s.cluster.uid",     "container.id",         "container.image.name", "container.image.repo_digests",
      "container.image.tag", "container.image.tags", "k8s.container.name",   "k8s.cronjob.name",
      "k8s.cronjob.uid",     "k8s.daemonset.name",   "k8s.daemonset.uid",    "k8s.deployment.name",
      "k8s.deployment.uid",  "k8s.job.name",         "k8s.job.uid",          "k8s.namespace.name",
      "k8s.node.name",       "k8s.node.uid",         "k8s.pod.hostname",     "k8s.pod.name",
      "k8s.pod.start_time",  "k8s.pod.uid",          "k8s.pod.ip",           "k8s.replicaset.name",
      "k8s.replicaset.uid",  "k8s.statefulset.name", "k8s.statefulset.uid",  "service.namespace",
      "service.name",        "service.version",      "service.instance.id"};
  const auto defaults = metadata::DefaultResourceAttributesConfig();
  auto on = [&](std::string_view name) {
    for (const auto& d : defaults) {
      if (d.name == name) return d.enabled;
    }
    return false;
  };
  std::vector<std::string> out;
  for (std::string_view name : kOrder) {
    if (!on(name)) continue;
    // The two spellings of the image tag follow separate gates on top of the table's flag. Both
    // can be listed at once, the singular one first, or just one of them.
    if (name == "container.image.tag" && !metadata::LegacyKeysOn()) continue;
    if (name == "container.image.tags" && !metadata::StableKeysOn()) continue;
    out.emplace_back(name);
  }
  return out;
}

// Members not set here keep their initializers, such as passthrough false and an empty association
// list. The metadata list is a snapshot: switching a gate later does not change a record already
// built.
Config CreateDefaultConfig() {
  Config c;
  c.api_config.auth_type = std::string(k8sclient::kAuthTypeServiceAccount);
  c.extract.metadata = EnabledAttributes();
  // Both names are regular expressions. A pods list in the configuration replaces the two entries.
  c.exclude.pods = {{.name = "jaeger-agent"}, {.name = "jaeger-collector"}};
  c.wait_for_metadata_timeout = 10s;
  c.watch_sync_period = 5min;
  c.pod_delete_grace_period = 2min;
  return c;
}

}  // namespace quarnel::k8sattributesprocessor
