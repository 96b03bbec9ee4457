/*
 * Caches a reduced node and derives its metrics and metadata from it. Transform keeps the
 * allocatable quantities, system details and conditions that the other functions read.
 * RecordMetrics sends conditions through the shared metrics builder, while CustomMetrics builds by
 * hand the metrics whose names come from the configured condition and allocatable types. ToSnake
 * forms those names and the condition keys in the metadata.
 */
#include "receiver/k8sclusterreceiver/internal/node/node.h"

#include <cctype>

#include <fmt/format.h>

namespace quarnel::k8sclusterreceiver::node {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto n = std::make_shared<Node>();
  metadata::TransformObjectMeta(v, *n);
  n->allocatable = metadata::ReadResourceList(v, {"status", "allocatable"});
  const ObjectView info = v.At({"status", "nodeInfo"});
  n->kubelet_version = info.String({"kubeletVersion"});
  n->container_runtime_version = info.String({"containerRuntimeVersion"});
  n->os_image = info.String({"osImage"});
  n->operating_system = info.String({"operatingSystem"});
  v.ForEachItem({"status", "conditions"}, [&](const ObjectView& c) {
    n->conditions.push_back({.type = std::string(c.String({"type"})), .status = std::string(c.String({"status"}))});
  });
  return n;
}

// Trims outer whitespace, lowercases, and puts underscores at separators and word boundaries.
// "MemoryPressure" becomes "memory_pressure" and "hugepages-2Mi" becomes "hugepages_2_mi". Other
// characters, such as a slash, pass through unchanged.
std::string ToSnake(std::string_view in) {
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  std::string out;
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      // Runs of separators collapse into one underscore and leading ones vanish, but a trailing
      // one stays: "a-" gives "a_".
      if (!out.empty() && out.back() != '_') out.push_back('_');
      continue;
    }
    if (i > 0 && !out.empty() && out.back() != '_') {
      const char p = in[i - 1];
      // A boundary is lower or digit before upper, the last capital of a run when a lowercase
      // letter follows, or a change between letter and digit. In "PIDPressure" the second P
      // follows D and precedes r, so the result is "pid_pressure", not "p_i_d_pressure".
      const bool boundary = ((lower(p) || digit(p)) && upper(c)) ||
                            (upper(p) && upper(c) && i + 1 < in.size() && lower(in[i + 1])) || (alpha(p) && digit(c)) ||
                            (digit(p) && alpha(c));
      if (boundary) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

int64_t ConditionValue(std::string_view status) {
  if (status == "True") return 1;
  if (status == "Unknown") return -1;
  // Covers "False" and also any unexpected or empty status.
  return 0;
}

std::pair<std::string, std::string> GetContainerRuntimeInfo(std::string_view v) {
  const size_t at = v.find("://");
  if (at == std::string_view::npos || v.find("://", at + 3) != std::string_view::npos) return {};
  return {std::string(v.substr(0, at)), std::string(v.substr(at + 3))};
}

void RecordMetrics(metadata::MetricsBuilder& mb, const Node& n, tcommon::Timestamp ts) {
  metadata::K8sNodeEntity e(n.uid);
  e.SetK8sNodeName(n.name);
  e.SetK8sKubeletVersion(n.kubelet_version);
  for (const Condition& c : n.conditions) mb.RecordK8sNodeConditionDataPoint(ts, ConditionValue(c.status), c.type);
  metadata::EmitForEntity(mb, e);
}

namespace {

std::string AllocatableUnit(std::string_view name) {
  if (name == "cpu") return "{cpu}";
  if (name == "pods") return "{pod}";
  if (name == "memory" || name == "storage" || name == "ephemeral-storage") return "By";
  return "{" + std::string(name) + "}";
}

}  // namespace

// Appends at most one resource to out, with one gauge per requested condition and one per
// requested allocatable type the node has.
void CustomMetrics(const Logger& log, std::string_view version, metadata::ResourceBuilder& rb, const Node& n,
                   const std::vector<std::string>& conditions, const std::vector<std::string>& allocatable,
                   tcommon::Timestamp ts, tmetric::ResourceMetricsSlice out) {
  // Leaves before anything is appended, so an empty configuration adds no resource to out.
  if (conditions.empty() && allocatable.empty()) return;
  tmetric::ResourceMetrics rm = out.AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::MetricSlice ms = sm.Metrics();
  for (const std::string& type : conditions) {
    // A condition the node does not list reports -1, the same as status "Unknown". If a type
    // occurs twice, the first entry counts.
    int64_t v = -1;
    for (const Condition& c : n.conditions) {
      if (c.type == type) {
        v = ConditionValue(c.status);
        break;
      }
    }
    tmetric::Metric m = ms.AppendEmpty();
    m.SetName("k8s.node.condition_" + ToSnake(type));
    m.SetDescription(type + " condition status of the node (true=1, false=0, unknown=-1)");
    tmetric::NumberDataPoint dp = m.SetEmptyGauge().DataPoints().AppendEmpty();
    dp.SetTimestamp(ts);
    dp.SetIntValue(v);
  }
  for (const std::string& type : allocatable) {
    auto it = n.allocatable.find(type);
    if (it == n.allocatable.end()) {
      log.Debug(fmt::format("allocatable type {} not found in node {}", type, n.name));
      // Unlike a missing condition, a missing allocatable type gets no data point, since 0 would
      // read as a real amount.
      continue;
    }
    tmetric::Metric m = ms.AppendEmpty();
    m.SetName("k8s.node.allocatable_" + ToSnake(type));
    m.SetDescription("Amount of " + type + " allocatable on the node");
    m.SetUnit(AllocatableUnit(type));
    tmetric::NumberDataPoint dp = m.SetEmptyGauge().DataPoints().AppendEmpty();
    dp.SetTimestamp(ts);
    // CPU is reported in fractional cores: 250m is 250 thousandths and becomes 0.25. Other
    // resources use whole integers.
    if (type == "cpu") {
      dp.SetDoubleValue(static_cast<double>(it->second.MilliValue()) / 1000.0);
    } else {
      dp.SetIntValue(it->second.Value());
    }
  }
  // Reached only when no conditions were requested and none of the allocatable types was found.
  // The resource was already appended, so it is taken out by identity, leaving entries from other
  // nodes alone. This happens before rb is touched, so no attributes of this node are left in it.
  if (ms.Len() == 0) {
    out.RemoveIf([&](const tmetric::ResourceMetrics& r) { return r.GetOrig() == rm.GetOrig(); });
    return;
  }
  rm.SetSchemaUrl(metadata::kSchemaURL);
  sm.Scope().SetName(metadata::kScopeName);
  sm.Scope().SetVersion(version);
  rb.SetK8sNodeUID(n.uid);
  rb.SetK8sNodeName(n.name);
  rb.SetK8sKubeletVersion(n.kubelet_version);
  rb.SetOsType(n.operating_system);
  auto [runtime, runtime_version] = GetContainerRuntimeInfo(n.container_runtime_version);
  if (!runtime.empty()) rb.SetContainerRuntime(runtime);
  if (!runtime_version.empty()) rb.SetContainerRuntimeVersion(runtime_version);
  rb.SetOsDescription(n.os_image);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  res->CopyTo(rm.Resource());
}

metadata::Snapshot GetMetadata(const Node& n) {
  metadata::KubernetesMetadata md{.entity_type = "k8s.node", .resource_id_key = "k8s.node.uid", .resource_id = n.uid};
  auto& m = md.metadata;
  for (const auto& [k, v] : n.labels) m["k8s.node.label." + k] = v;
  m["k8s.node.name"] = n.name;
  m["node.creation_timestamp"] = n.creation_timestamp;
  for (const Condition& c : n.conditions) {
    // Only these five condition types enter the metadata, although metrics can cover others. A
    // "Ready" condition with status "True" becomes "k8s.node.condition_ready" = "true".
    if (c.type == "Ready" || c.type == "MemoryPressure" || c.type == "DiskPressure" || c.type == "PIDPressure" ||
        c.type == "NetworkUnavailable") {
      m["k8s.node.condition_" + ToSnake(c.type)] = metadata::Lower(c.status);
    }
  }
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::node
