// The pod objects the pod informer keeps: decoded straight from the API's
// answer into the fields the configured rules read, nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/k8sclient/object.h"
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

namespace quarnel::k8sattributesprocessor::kube {

struct PodObject : k8sclient::Object {
  struct ContainerSpec {
    std::string name{};
    std::string image{};
  };
  struct ContainerStatus {
    std::string name{};
    int64_t restart_count = 0;
    std::string container_id{};
    std::string image_id{};
  };

  std::string creation_timestamp{};  // RFC 3339, "" when unset
  std::map<std::string, std::string, std::less<>> labels{};
  std::map<std::string, std::string, std::less<>> annotations{};
  bool has_labels = false;  // the object carries a labels map
  bool has_annotations = false;
  std::vector<k8sclient::OwnerReference> owner_references{};
  std::string node_name{};
  std::string hostname{};
  bool host_network = false;
  std::string pod_ip{};
  std::string start_time{};  // status.startTime, RFC 3339, "" when unset
  std::vector<ContainerSpec> containers{};
  std::vector<ContainerSpec> init_containers{};
  std::vector<ContainerStatus> container_statuses{};
  std::vector<ContainerStatus> init_container_statuses{};
};

// The pod of a decoded object, reduced to what the rules read: name,
// namespace, UID, pod IP, start time and host network always; the rest
// only under the rules that read it. Labels and annotations are kept whole
// for the pod's own label or annotation rules, otherwise only the keys
// something reads (the template hash for deployment names, the
// recommended name, instance and version labels for service names and
// versions, and always the ignore annotation).
k8sclient::ObjectPtr RemoveUnnecessaryPodData(const k8sclient::ObjectView& v, const ExtractionRules& rules);

// A time as seconds since the Unix epoch and nanoseconds: any year of
// RFC 3339, the API's zero time ("0001-01-01T00:00:00Z") included.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
inline constexpr Timestamp kZeroTime{-62135596800, 0};

// RFC 3339 text ("2024-05-01T10:00:00Z", fractions and offsets allowed).
std::optional<Timestamp> ParseTimestamp(std::string_view text);
// The same as a clock time; nullopt also outside the clock's range.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);
// The time in the process's local zone, fractions only when not zero
// ("Z" for UTC); nullopt for a year outside 0..9999.
std::optional<std::string> FormatTime(Timestamp t);

}  // namespace quarnel::k8sattributesprocessor::kube
