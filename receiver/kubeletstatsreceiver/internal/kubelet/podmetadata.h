// What one scrape knows of its pods beyond the summary: requests and limits
// (for the limit and request utilisations), the node's capacity (node
// utilisations) and the extra resource attributes of extra_metadata_labels
// ("container.id" on containers, "k8s.volume.type" and the attributes of
// the volume's kind on volumes).
//
// Texts: "pods metadata were not fetched", "pod %q with container %q has
// an empty containerID", "pod %q with container %q not found in the fetched
// metadata", "pod %q with volume %q not found in the fetched metadata",
// "failed to set labels from volume claim: %w".
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"
#include "receiver/kubeletstatsreceiver/internal/metadata/metadata.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

inline constexpr std::string_view kLabelContainerID = "container.id";
inline constexpr std::string_view kLabelVolumeType = "k8s.volume.type";

// Requests and limits: CPU in cores, memory in bytes; 0 is none.
struct Resources {
  double cpu_request = 0;
  double cpu_limit = 0;
  int64_t memory_request = 0;
  int64_t memory_limit = 0;
};

struct NodeCapacity {
  double cpu = 0;     // cores
  double memory = 0;  // bytes
};

// Sets the attributes of a claim's bound persistent volume on the resource;
// key is "<pod UID>/<volume name>".
using PVCLabelsSetter = std::function<Error(metadata::ResourceBuilder& rb, const std::string& key,
                                            const std::string& claim, const std::string& ns)>;

Resources GetContainerResources(const ContainerSpec* spec);
// The volume's own attributes (its type and those of its kind).
void SetResourcesFromVolume(metadata::ResourceBuilder& rb, const VolumeSource& source);
// A persistent volume's attributes, for the kinds that have any.
void SetPersistentVolumeLabels(metadata::ResourceBuilder& rb, const VolumeSource& source);
// The ID without the runtime's "<name>://" in front.
std::string_view StripContainerID(std::string_view id);

class Metadata {
 public:
  Metadata(const std::vector<std::string>& labels, std::optional<PodList> pods, NodeCapacity capacity,
           PVCLabelsSetter setter);
  // Holds views of its own pod list.
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  Error SetExtraResources(metadata::ResourceBuilder& rb, const PodReference& pod, std::string_view label,
                          std::string_view name) const;
  Result<std::string> GetContainerID(std::string_view pod_uid, std::string_view container) const;
  Result<const PodVolume*> GetPodVolume(std::string_view pod_uid, std::string_view volume) const;

  // Zero when unknown.
  Resources PodResources(std::string_view uid) const;
  Resources ContainerResources(std::string_view uid, std::string_view container) const;
  const NodeCapacity& Capacity() const { return capacity_; }
  bool HasLabel(std::string_view label) const;

 private:
  const Pod* FindPod(std::string_view uid) const;

  bool container_id_ = false, volume_type_ = false;
  std::optional<PodList> pods_;
  std::unordered_map<std::string_view, size_t> pod_index_;
  std::unordered_map<std::string, Resources> pod_resources_;
  std::unordered_map<std::string, Resources> container_resources_;
  NodeCapacity capacity_;
  PVCLabelsSetter setter_;
};

}  // namespace quarnel::kubeletstatsreceiver::kubelet
