/*
 * Produces a container's metric points and metadata from the pod object that carries it.
 * RecordSpecMetrics starts from a container in the pod's spec and looks up the status of the same
 * name, which may be missing; GetMetadata starts from a status. Both take the image name and tag
 * only if the image reference could be parsed, and log the parse error otherwise.
 */
#include "receiver/k8sclusterreceiver/internal/container/container.h"

#include <cctype>

#include "internal/common/docker/docker.h"

namespace quarnel::k8sclusterreceiver::container {

std::string StripContainerID(std::string_view id) {
  // A prefix of word characters and "-" before "://".
  size_t i = 0;
  while (i < id.size() && (std::isalnum(static_cast<unsigned char>(id[i])) || id[i] == '_' || id[i] == '-')) ++i;
  if (i > 0 && id.substr(i).starts_with("://")) return std::string(id.substr(i + 3));
  return std::string(id);
}

namespace {

using Recorder = void (metadata::MetricsBuilder::*)(tcommon::Timestamp, int64_t);

// Handles requests and limits alike; the flag picks the metric of each pair. A resource without a
// metric is logged at debug level and skipped, and the rest of the list is still recorded.
void RecordResources(const Logger& log, metadata::MetricsBuilder& mb, const metadata::ResourceList& list, bool limits,
                     tcommon::Timestamp ts) {
  for (const auto& [name, q] : list) {
    if (name == "cpu") {
      // CPU is recorded as a fraction of cores, so it goes through milli-units: 250m gives 250 /
      // 1000.0 = 0.25. The other resources are whole numbers and share the recorder pointer below.
      const double v = static_cast<double>(q.MilliValue()) / 1000.0;
      limits ? mb.RecordK8sContainerCPULimitDataPoint(ts, v) : mb.RecordK8sContainerCPURequestDataPoint(ts, v);
      continue;
    }
    Recorder rec = nullptr;
    if (name == "memory") {
      rec = limits ? &metadata::MetricsBuilder::RecordK8sContainerMemoryLimitDataPoint
                   : &metadata::MetricsBuilder::RecordK8sContainerMemoryRequestDataPoint;
    } else if (name == "storage") {
      rec = limits ? &metadata::MetricsBuilder::RecordK8sContainerStorageLimitDataPoint
                   : &metadata::MetricsBuilder::RecordK8sContainerStorageRequestDataPoint;
    } else if (name == "ephemeral-storage") {
      rec = limits ? &metadata::MetricsBuilder::RecordK8sContainerEphemeralstorageLimitDataPoint
                   : &metadata::MetricsBuilder::RecordK8sContainerEphemeralstorageRequestDataPoint;
    }
    if (rec == nullptr) {
      log.Debug("unsupported request type", {{"type", name}});
      continue;
    }
    (mb.*rec)(ts, q.Value());
  }
}

// Returns a pointer into the pod, valid only as long as the pod is, or null when no status has
// that name.
const pod::ContainerStatus* StatusOf(const pod::Pod& p, std::string_view name) {
  for (const pod::ContainerStatus& cs : p.container_statuses) {
    if (cs.name == name) return &cs;
  }
  return nullptr;
}

}  // namespace

void RecordSpecMetrics(const Logger& log, metadata::MetricsBuilder& mb, const pod::ContainerSpec& c, const pod::Pod& p,
                       tcommon::Timestamp ts) {
  const pod::ContainerStatus* cs = StatusOf(p, c.name);
  // Without a status there is no container id, and the entity is made with an empty one; requests
  // and limits are still recorded for it.
  metadata::K8sContainerEntity e(cs != nullptr ? std::string_view(cs->container_id) : std::string_view());
  e.SetK8sContainerName(c.name);
  if (cs != nullptr) {
    if (cs->last_terminated_reason) e.SetK8sContainerStatusLastTerminatedReason(*cs->last_terminated_reason);
    if (cs->image_error.empty()) {
      e.SetContainerImageName(cs->image_name);
      e.SetContainerImageTag(cs->image_tag);
    } else {
      docker::LogParseError(Error::New(cs->image_error), cs->image, log);
    }
  }
  e.SetK8sPodUID(p.uid);
  e.SetK8sPodName(p.name);
  e.SetK8sNamespaceName(p.ns);
  e.SetK8sNodeName(p.node_name);
  RecordResources(log, mb, c.requests, false, ts);
  RecordResources(log, mb, c.limits, true, ts);
  if (cs != nullptr) {
    using State = metadata::AttributeK8sContainerStatusState;
    mb.RecordK8sContainerRestartsDataPoint(ts, cs->restart_count);
    mb.RecordK8sContainerReadyDataPoint(ts, cs->ready ? 1 : 0);
    // With none of the three states present no state point is recorded. Otherwise there are three
    // points, exactly one of them 1, with running taking precedence over terminated and terminated
    // over waiting: a waiting container gives 0, 1, 0 in the order below.
    if (cs->running.present || cs->terminated.present || cs->waiting.present) {
      const bool running = cs->running.present;
      const bool terminated = !running && cs->terminated.present;
      const bool waiting = !running && !terminated;
      mb.RecordK8sContainerStatusStateDataPoint(ts, running ? 1 : 0, State::kRunning);
      mb.RecordK8sContainerStatusStateDataPoint(ts, waiting ? 1 : 0, State::kWaiting);
      mb.RecordK8sContainerStatusStateDataPoint(ts, terminated ? 1 : 0, State::kTerminated);
    }
    // The last branch yields a temporary, so the whole expression is a new string whose life the
    // reference extends. It is empty for a container that is only running.
    const std::string& reason = cs->terminated.present ? cs->terminated.reason
                                : cs->waiting.present  ? cs->waiting.reason
                                                       : std::string();
    using Reason = metadata::AttributeK8sContainerStatusReason;
    // Records a point for each reason in the enum, 1 for the match and 0 for the others; an empty
    // or unlisted reason gives 0 throughout. The loop relies on the enumerators being consecutive
    // and on these two being the first and the last.
    for (int r = static_cast<int>(Reason::kContainerCreating); r <= static_cast<int>(Reason::kContainerCannotRun);
         ++r) {
      const auto value = static_cast<Reason>(r);
      mb.RecordK8sContainerStatusReasonDataPoint(ts, !reason.empty() && reason == metadata::String(value) ? 1 : 0,
                                                 value);
    }
  }
  metadata::EmitForEntity(mb, e);
}

// Describes one container as an entity identified by its container id. The states are tested one
// after another, not as alternatives, so if several were present the later one would set
// container.status.
metadata::KubernetesMetadata GetMetadata(const pod::Pod& p, const pod::ContainerStatus& cs, const Logger& log) {
  metadata::KubernetesMetadata md{
      .entity_type = "container", .resource_id_key = "container.id", .resource_id = cs.container_id};
  auto& m = md.metadata;
  if (cs.image_error.empty()) {
    m["container.image.name"] = cs.image_name;
    m["container.image.tag"] = cs.image_tag;
  } else {
    docker::LogParseError(Error::New(cs.image_error), cs.image, log);
  }
  m["k8s.container.name"] = cs.name;
  m["k8s.pod.name"] = p.name;
  m["k8s.pod.uid"] = p.uid;
  m["k8s.namespace.name"] = p.ns;
  m["k8s.node.name"] = p.node_name;
  if (cs.running.present) {
    m["container.status"] = "running";
    // The timestamp key is left out when the start time is unknown, rather than written empty.
    // Waiting containers get none from their state.
    if (!cs.running.started_at.empty()) m["container.creation_timestamp"] = cs.running.started_at;
  }
  if (cs.terminated.present) {
    m["container.status"] = "terminated";
    m["container.status.reason"] = cs.terminated.reason;
    if (!cs.terminated.started_at.empty()) m["container.creation_timestamp"] = cs.terminated.started_at;
  }
  if (cs.waiting.present) {
    m["container.status"] = "waiting";
    m["container.status.reason"] = cs.waiting.reason;
  }
  return md;
}

}  // namespace quarnel::k8sclusterreceiver::container
