// Recording one container's sample and description into the metrics
// builder, and the CPU-limit rules.
//
//   RecordContainerStats(mb, now, stats, container, labels, counts);  // then mb.Emit()
//
// Errors (partial scrape errors, failed count 1; the container's other
// points are kept): "error retrieving container.uptime from
// Container.State.StartedAt: %w", "error retrieving container.cpu.limit:
// %w" (wrapping "invalid -cpuset-cpus value: %w").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/docker/types.h"
#include "receiver/dockerstatsreceiver/internal/metadata/metadata.h"

namespace quarnel::dockerstatsreceiver {

// The configured names that become resource attributes, name to key.
struct LabelMappings {
  const std::map<std::string, std::string>* env_vars = nullptr;
  const std::map<std::string, std::string>* container_labels = nullptr;
};

// Containers per state text, for container.state.status.
using StateCounts = std::map<std::string, int64_t, std::less<>>;

// The number of CPUs of a cpuset list ("0-3,8" is 5).
Result<double> ParseCPUSet(std::string_view cpuset);
// NanoCpus, else the cpuset, else quota over period (100000 when 0); else 0.
Result<double> CalculateCPULimit(const docker::HostConfig& hc);

// The resources of containers, each built once per container description
// and reused while that description stays (a Container's env_map derives
// from its description). One builder and one set of mappings per cache.
class ContainerResources {
 public:
  ContainerResources();
  ~ContainerResources();
  ContainerResources(ContainerResources&&) noexcept;
  ContainerResources& operator=(ContainerResources&&) noexcept;

  // The resource of a container with a description.
  const tcommon::Resource& Of(const metadata::MetricsBuilder& mb, const docker::Container& container,
                              const LabelMappings& mappings);
  // Drops the resources not asked for since the last call (containers gone
  // or described again).
  void ForgetUnused();
  size_t Size() const;

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// Records every point and the resource of one container and emits them as
// one resource entry; the resource comes from `resources` when given.
Error RecordContainerStats(metadata::MetricsBuilder& mb, int64_t now_unix_nano, const docker::StatsJSON& stats,
                           const docker::Container& container, const LabelMappings& mappings, StateCounts& counts,
                           ContainerResources* resources = nullptr);

// Records one container.state.status point per state text.
void RecordStateCounts(metadata::MetricsBuilder& mb, int64_t now_unix_nano, const StateCounts& counts);

}  // namespace quarnel::dockerstatsreceiver
