// The kubelet's statistics summary (Summary API v1alpha1) and pod list, as
// far as the receiver reads them, and their decoding. Absent numbers stay
// empty (nothing is recorded for them); times are Unix nanoseconds, 0 when
// absent.
//
//   SummaryDecoder d;                       // keeps its parser between scrapes
//   Result<Summary> s = d.Decode(body);
//   Error err = d.DecodeEach(body, on_node, on_pod);   // one pod at a time
//   Result<PodList> pods = DecodePodList(body, {.volumes = false});
//
// The summary is decoded without a tree of the body: the top of the
// document (its root object and the pods' array) is split by hand, and each
// value under it (the node, each pod, anything else) is walked on its own
// by simdjson's on-demand parser, whose buffers so grow to the largest pod
// instead of the body. Every value is checked whole, members the receiver
// does not read too, so that a body a tree parser refuses is refused
// (with simdjson's reason). Of repeated keys, a record's own numbers take
// the last, its texts and nested records the first, as before.
//
// The records' texts are views: in DecodeEach's callbacks into the
// parser's memory (valid during the call), in a Summary into its own
// texts.
//
// Texts: "invalid summary: %s", "invalid pod list: %s" (the parser's
// reason), "invalid time %q".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

struct CPUStats {
  int64_t time = 0;
  std::optional<uint64_t> usage_nano_cores{};
  std::optional<uint64_t> usage_core_nano_seconds{};
};

struct MemoryStats {
  std::optional<uint64_t> available_bytes{}, usage_bytes{}, working_set_bytes{}, rss_bytes{}, page_faults{},
      major_page_faults{};
};

struct FsStats {
  std::optional<uint64_t> available_bytes{}, capacity_bytes{}, used_bytes{}, inodes_free{}, inodes{}, inodes_used{};
};

struct InterfaceStats {
  std::string_view name{};
  std::optional<uint64_t> rx_bytes{}, rx_errors{}, tx_bytes{}, tx_errors{};
};

struct NetworkStats {
  InterfaceStats default_interface{};  // the record's own fields
  std::vector<InterfaceStats> interfaces{};
};

struct RlimitStats {
  std::optional<int64_t> max_pid{}, num_of_running_processes{};
};

struct ContainerStats {
  std::string_view name{};
  int64_t start_time = 0;
  std::optional<CPUStats> cpu{};
  std::optional<MemoryStats> memory{};
  std::optional<FsStats> rootfs{}, logs{};
};

struct VolumeStats {
  std::string_view name{};
  FsStats fs{};
};

struct PodReference {
  std::string_view name{}, ns{}, uid{};
};

struct PodStats {
  PodReference pod_ref{};
  int64_t start_time = 0;
  std::vector<ContainerStats> containers{};
  std::optional<CPUStats> cpu{};
  std::optional<MemoryStats> memory{};
  std::optional<NetworkStats> network{};
  std::vector<VolumeStats> volume{};
  std::optional<FsStats> ephemeral_storage{};
};

struct NodeStats {
  std::string_view node_name{};
  std::vector<ContainerStats> system_containers{};
  int64_t start_time = 0;
  std::optional<CPUStats> cpu{};
  std::optional<MemoryStats> memory{};
  std::optional<NetworkStats> network{};
  std::optional<FsStats> fs{};
  std::optional<RlimitStats> rlimit{};
};

// Texts kept for the records that view them, in blocks that never move.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) = default;
  TextStore& operator=(TextStore&&) = default;
  std::string_view Keep(std::string_view s);
  // Forgets every text, keeping the first block.
  void Clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, size_ = 0;  // of the last block
};

struct Summary {
  NodeStats node{};
  std::vector<PodStats> pods{};
  TextStore texts{};  // what the records' texts view
};

// The pod list: per pod its UID, its containers' requests and limits, its
// volumes' sources and its containers' IDs.
struct ContainerSpec {
  std::string name{};
  // Quantity texts ("250m", "128Mi"); empty when not set.
  std::string cpu_request{}, cpu_limit{}, memory_request{}, memory_limit{};
  bool has_resources = false;
};

struct AWSElasticBlockStore {
  std::string volume_id{}, fs_type{};
  int32_t partition = 0;
};
struct GCEPersistentDisk {
  std::string pd_name{}, fs_type{};
  int32_t partition = 0;
};
struct Glusterfs {
  std::string endpoints{}, path{};
};

// One volume's source; the first kind present decides.
struct VolumeSource {
  enum class Kind {
    kOther,
    kConfigMap,
    kDownwardAPI,
    kEmptyDir,
    kSecret,
    kPersistentVolumeClaim,
    kHostPath,
    kAWSElasticBlockStore,
    kGCEPersistentDisk,
    kGlusterfs,
    kLocal,  // persistent volumes only
  };
  Kind kind = Kind::kOther;
  std::string claim_name{};
  AWSElasticBlockStore aws{};
  GCEPersistentDisk gce{};
  Glusterfs glusterfs{};
};

struct PodVolume {
  std::string name{};
  VolumeSource source{};
};

struct ContainerStatus {
  std::string name{}, container_id{};
};

struct Pod {
  std::string uid{};
  std::vector<ContainerSpec> containers{};
  std::vector<PodVolume> volumes{};
  std::vector<ContainerStatus> container_statuses{}, init_container_statuses{};
};

struct PodList {
  std::vector<Pod> items{};
};

class SummaryDecoder {
 public:
  SummaryDecoder();
  ~SummaryDecoder();
  SummaryDecoder(const SummaryDecoder&) = delete;
  SummaryDecoder& operator=(const SummaryDecoder&) = delete;
  Result<Summary> Decode(std::string_view body);
  // Decodes into out, reusing its storage.
  Error DecodeInto(std::string_view body, Summary& out);
  // Calls on_pod for every pod in the body's order as it is decoded, and
  // on_node once (an empty record when the body has no node). The records
  // and their texts are valid during the call only. On an error some
  // callbacks may have run: the caller drops what they made.
  Error DecodeEach(std::string_view body, const std::function<void(const NodeStats&)>& on_node,
                   const std::function<void(const PodStats&)>& on_pod);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The parts of a pod list a scrape reads; the others are left out of the
// records (and not kept).
struct PodListFields {
  bool resources = true;      // the containers' requests and limits
  bool container_ids = true;  // the containers' statuses
  bool volumes = true;
};

// Without a tree of the body: its top (the root object and the items'
// array) is split by hand as a summary's, and each pod is parsed on its own.
Result<PodList> DecodePodList(std::string_view body, const PodListFields& fields = {});

// "2026-01-01T00:00:00Z", with a fraction and an offset allowed.
Result<int64_t> ParseTime(std::string_view text);

}  // namespace quarnel::kubeletstatsreceiver::kubelet
