/*
 * Turns a decoded pod list into lookups by pod uid and adds container and volume attributes to a
 * metric resource. The Metadata constructor takes the list and computes container and pod resource
 * figures once; the const methods then read the resulting maps. SetExtraResources ties the parts
 * together: it checks that a label is enabled, finds the container ID or the volume in the list,
 * and writes the attributes to the ResourceBuilder. For a persistent volume claim it also calls
 * the setter handed to the constructor, if there is one.
 */
#include "receiver/kubeletstatsreceiver/internal/kubelet/podmetadata.h"

#include "internal/k8sclient/quantity.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

namespace {

// An empty or unparsable quantity gives 0, which the code further down treats as not set. The text
// 500m gives 0.5 cores.
double Cores(const std::string& q) {
  if (q.empty()) return 0;
  Result<k8sclient::Quantity> v = k8sclient::ParseQuantity(q);
  return v.ok() ? v->AsDouble() : 0;
}

// Same rule as Cores, but in whole bytes: 64Mi gives 67108864.
int64_t Bytes(const std::string& q) {
  if (q.empty()) return 0;
  Result<k8sclient::Quantity> v = k8sclient::ParseQuantity(q);
  return v.ok() ? v->Value() : 0;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Used both for volumes named in a pod and for persistent volumes, so the two report the same
// attributes. The partition is written as text, and 0 becomes "0".
void AWSDims(metadata::ResourceBuilder& rb, const AWSElasticBlockStore& v) {
  rb.SetK8sVolumeType("awsElasticBlockStore");
  rb.SetAwsVolumeID(v.volume_id);
  rb.SetFsType(v.fs_type);
  rb.SetPartition(std::to_string(v.partition));
}

void GCEDims(metadata::ResourceBuilder& rb, const GCEPersistentDisk& v) {
  rb.SetK8sVolumeType("gcePersistentDisk");
  rb.SetGcePdName(v.pd_name);
  rb.SetFsType(v.fs_type);
  rb.SetPartition(std::to_string(v.partition));
}

void GlusterfsDims(metadata::ResourceBuilder& rb, const Glusterfs& v) {
  rb.SetK8sVolumeType("glusterfs");
  rb.SetGlusterfsEndpointsName(v.endpoints);
  rb.SetGlusterfsPath(v.path);
}

}  // namespace

// A null spec or one without resources gives zeros throughout, the same result as quantities that
// are empty.
Resources GetContainerResources(const ContainerSpec* spec) {
  if (spec == nullptr || !spec->has_resources) return {};
  return {.cpu_request = Cores(spec->cpu_request),
          .cpu_limit = Cores(spec->cpu_limit),
          .memory_request = Bytes(spec->memory_request),
          .memory_limit = Bytes(spec->memory_limit)};
}

std::string_view StripContainerID(std::string_view id) {
  size_t i = 0;
  while (i < id.size() && IsWordChar(id[i])) ++i;
  if (i > 0 && id.substr(i, 3) == "://") return id.substr(i + 3);
  return id;
}

void SetResourcesFromVolume(metadata::ResourceBuilder& rb, const VolumeSource& s) {
  using K = VolumeSource::Kind;
  switch (s.kind) {
    case K::kConfigMap: rb.SetK8sVolumeType("configMap"); break;
    case K::kDownwardAPI: rb.SetK8sVolumeType("downwardAPI"); break;
    case K::kEmptyDir: rb.SetK8sVolumeType("emptyDir"); break;
    case K::kSecret: rb.SetK8sVolumeType("secret"); break;
    case K::kPersistentVolumeClaim:
      rb.SetK8sVolumeType("persistentVolumeClaim");
      rb.SetK8sPersistentvolumeclaimName(s.claim_name);
      break;
    case K::kHostPath: rb.SetK8sVolumeType("hostPath"); break;
    case K::kAWSElasticBlockStore: AWSDims(rb, s.aws); break;
    case K::kGCEPersistentDisk: GCEDims(rb, s.gce); break;
    case K::kGlusterfs: GlusterfsDims(rb, s.glusterfs); break;
    // These kinds set no attribute here. The local type is reported by SetPersistentVolumeLabels
    // instead.
    case K::kLocal:
    case K::kOther: break;
  }
}

// Handles the kinds that describe a persistent volume's backing storage; for other kinds the
// builder is left untouched.
void SetPersistentVolumeLabels(metadata::ResourceBuilder& rb, const VolumeSource& s) {
  using K = VolumeSource::Kind;
  switch (s.kind) {
    case K::kLocal: rb.SetK8sVolumeType("local"); break;
    case K::kAWSElasticBlockStore: AWSDims(rb, s.aws); break;
    case K::kGCEPersistentDisk: GCEDims(rb, s.gce); break;
    case K::kGlusterfs: GlusterfsDims(rb, s.glusterfs); break;
    default: break;
  }
}

Metadata::Metadata(const std::vector<std::string>& labels, std::optional<PodList> pods, NodeCapacity capacity,
                   PVCLabelsSetter setter)
    : pods_(std::move(pods)), capacity_(capacity), setter_(std::move(setter)) {
  for (const std::string& l : labels) {
    if (l == kLabelContainerID) container_id_ = true;
    if (l == kLabelVolumeType) volume_type_ = true;
  }
  // Without a pod list the maps stay empty, so the resource lookups return zeros and FindPod
  // returns null.
  if (!pods_) return;
  pod_index_.reserve(pods_->items.size());
  for (size_t i = 0; i < pods_->items.size(); ++i) {
    const Pod& pod = pods_->items[i];
    // The map holds positions in the items vector, not pointers, so the vector must not be
    // reordered or shortened afterwards. For a repeated uid, emplace keeps the first position.
    pod_index_.emplace(pod.uid, i);
    Resources total;
    // A pod's total of a quantity is 0 (none) once one container lacks it.
    bool cpu_req = true, cpu_lim = true, mem_req = true, mem_lim = true;
    for (const ContainerSpec& c : pod.containers) {
      const Resources r = GetContainerResources(&c);
      // The key is the uid directly followed by the container name. ContainerResources must build
      // it in the same way.
      container_resources_[pod.uid + c.name] = r;
      // A zero clears the sum and stops the adding for good. CPU limits of 0.5, 0 and 0.25
      // therefore total 0 and not 0.75, so a partial sum is not reported as the limit of the pod.
      // Each quantity has its own flag, so a missing CPU limit leaves the memory totals alone.
      auto add = [](auto v, auto& sum, bool& summing) {
        if (v == 0) {
          sum = 0;
          summing = false;
        } else if (summing) {
          sum += v;
        }
      };
      add(r.cpu_request, total.cpu_request, cpu_req);
      add(r.cpu_limit, total.cpu_limit, cpu_lim);
      add(r.memory_request, total.memory_request, mem_req);
      add(r.memory_limit, total.memory_limit, mem_lim);
    }
    pod_resources_[pod.uid] = total;
  }
}

bool Metadata::HasLabel(std::string_view label) const {
  return (label == kLabelContainerID && container_id_) || (label == kLabelVolumeType && volume_type_);
}

// The pointer refers to an element of the stored list, so it is valid just as long as that list
// is.
const Pod* Metadata::FindPod(std::string_view uid) const {
  if (!pods_) return nullptr;
  auto it = pod_index_.find(uid);
  return it == pod_index_.end() ? nullptr : &pods_->items[it->second];
}

// An unknown uid gives zeros, which a caller cannot tell from a pod without requests and limits.
Resources Metadata::PodResources(std::string_view uid) const {
  auto it = pod_resources_.find(std::string(uid));
  return it == pod_resources_.end() ? Resources{} : it->second;
}

Resources Metadata::ContainerResources(std::string_view uid, std::string_view container) const {
  std::string key(uid);
  key += container;
  auto it = container_resources_.find(key);
  return it == container_resources_.end() ? Resources{} : it->second;
}

Result<std::string> Metadata::GetContainerID(std::string_view pod_uid, std::string_view container) const {
  if (const Pod* pod = FindPod(pod_uid)) {
    // Ordinary containers are searched before init containers, and the first status with this name
    // decides.
    for (const auto* statuses : {&pod->container_statuses, &pod->init_container_statuses}) {
      for (const ContainerStatus& s : *statuses) {
        if (s.name != container) continue;
        std::string_view id = s.container_id;
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
        // A blank id ends the search with its own error, distinct from the one below for a pod or
        // container that is not in the list.
        if (id.empty()) {
          return Errorf("pod {} with container {} has an empty containerID", Quote(pod_uid), Quote(container));
        }
        return std::string(StripContainerID(s.container_id));
      }
    }
  }
  return Errorf("pod {} with container {} not found in the fetched metadata", Quote(pod_uid), Quote(container));
}

Result<const PodVolume*> Metadata::GetPodVolume(std::string_view pod_uid, std::string_view volume) const {
  if (const Pod* pod = FindPod(pod_uid)) {
    for (const PodVolume& v : pod->volumes) {
      if (v.name == volume) return &v;
    }
  }
  return Errorf("pod {} with volume {} not found in the fetched metadata", Quote(pod_uid), Quote(volume));
}

Error Metadata::SetExtraResources(metadata::ResourceBuilder& rb, const PodReference& pod, std::string_view label,
                                  std::string_view name) const {
  // A label that is not enabled counts as success and leaves the builder unchanged, even when no
  // pods were fetched. This test has to come before the one for the pod list.
  if (!HasLabel(label)) return {};
  if (!pods_) return Error::New("pods metadata were not fetched");
  if (label == kLabelContainerID) {
    Result<std::string> id = GetContainerID(pod.uid, name);
    if (!id.ok()) return id.error();
    rb.SetContainerID(*id);
    return {};
  }
  // HasLabel accepts two labels and the container ID was handled above, so this must be the volume
  // type.
  Result<const PodVolume*> v = GetPodVolume(pod.uid, name);
  if (!v.ok()) return v.error();
  SetResourcesFromVolume(rb, (*v)->source);
  if ((*v)->source.kind == VolumeSource::Kind::kPersistentVolumeClaim && setter_) {
    // The key joins the pod uid and volume name, as in u1/data. By this point the volume type and
    // claim name are already set on the builder, and they stay there if the setter fails.
    std::string key = std::string(pod.uid) + "/" + std::string(name);
    if (Error err = setter_(rb, key, (*v)->source.claim_name, std::string(pod.ns))) {
      return Errorf("failed to set labels from volume claim: {}", err);
    }
  }
  return {};
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet
