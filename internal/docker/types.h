// The Engine API records the client decodes: a container's statistics
// sample, its inspect description, list entries and events. Only the fields
// the receiver and the client read are kept; absent fields are zero.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::docker {

struct CPUUsage {
  uint64_t total_usage = 0;
  std::vector<uint64_t> percpu_usage{};
  uint64_t usage_in_kernelmode = 0;
  uint64_t usage_in_usermode = 0;

  friend bool operator==(const CPUUsage&, const CPUUsage&) = default;
};

struct ThrottlingData {
  uint64_t periods = 0;
  uint64_t throttled_periods = 0;
  uint64_t throttled_time = 0;

  friend bool operator==(const ThrottlingData&, const ThrottlingData&) = default;
};

struct CPUStats {
  CPUUsage cpu_usage{};
  uint64_t system_cpu_usage = 0;
  uint32_t online_cpus = 0;
  ThrottlingData throttling_data{};

  friend bool operator==(const CPUStats&, const CPUStats&) = default;
};

struct MemoryStats {
  uint64_t usage = 0;
  uint64_t max_usage = 0;
  uint64_t failcnt = 0;
  uint64_t limit = 0;
  // The counters of "stats" sorted by name (one per name, the last one
  // written wins); see Stat. The decoder points the names into `names`,
  // one block shared by copies: it writes there only while no copy shares
  // it (decoding into a sample again). Whoever fills stats otherwise keeps
  // its names alive.
  std::vector<std::pair<std::string_view, uint64_t>> stats{};
  std::shared_ptr<std::string> names{};

  // The counters and figures, not where the names are kept.
  friend bool operator==(const MemoryStats& a, const MemoryStats& b) {
    return a.usage == b.usage && a.max_usage == b.max_usage && a.failcnt == b.failcnt && a.limit == b.limit &&
           a.stats == b.stats;
  }
};

// The counter of MemoryStats::stats under name, or nullptr.
const uint64_t* Stat(const MemoryStats& m, std::string_view name);

struct BlkioEntry {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string op{};
  uint64_t value = 0;

  friend bool operator==(const BlkioEntry&, const BlkioEntry&) = default;
};

struct BlkioStats {
  std::vector<BlkioEntry> io_service_bytes_recursive{};
  std::vector<BlkioEntry> io_serviced_recursive{};
  std::vector<BlkioEntry> io_queue_recursive{};
  std::vector<BlkioEntry> io_service_time_recursive{};
  std::vector<BlkioEntry> io_wait_time_recursive{};
  std::vector<BlkioEntry> io_merged_recursive{};
  std::vector<BlkioEntry> io_time_recursive{};
  std::vector<BlkioEntry> sectors_recursive{};

  friend bool operator==(const BlkioStats&, const BlkioStats&) = default;
};

struct NetworkStats {
  uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0, rx_dropped = 0;
  uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_dropped = 0;

  friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};

struct PidsStats {
  uint64_t current = 0;
  uint64_t limit = 0;

  friend bool operator==(const PidsStats&, const PidsStats&) = default;
};

// One statistics document (GET /containers/{id}/stats).
struct StatsJSON {
  std::string id{};
  std::string name{};
  std::string read{};
  CPUStats cpu_stats{};
  CPUStats precpu_stats{};
  MemoryStats memory_stats{};
  BlkioStats blkio_stats{};
  // By interface name; absent and empty maps are both empty.
  std::vector<std::pair<std::string, NetworkStats>> networks{};
  PidsStats pids_stats{};

  friend bool operator==(const StatsJSON&, const StatsJSON&) = default;
};

struct Health {
  std::string status{};  // "starting", "healthy", "unhealthy", "none"
};

struct ContainerState {
  std::string status{};
  bool running = false;
  bool paused = false;
  std::string started_at{};
  std::optional<Health> health{};
};

// The container's configuration. `env` holds secrets as often as not: it is
// never logged.
struct ContainerConfig {
  std::string hostname{};
  std::string image{};
  std::vector<std::string> cmd{};
  std::map<std::string, std::string, std::less<>> labels{};
  std::vector<std::string> env{};
};

struct HostConfig {
  int64_t cpu_shares = 0;
  int64_t nano_cpus = 0;
  std::string cpuset_cpus{};
  int64_t cpu_quota = 0;
  int64_t cpu_period = 0;
};

// One inspect description (GET /containers/{id}/json).
struct ContainerJSON {
  std::string id{};
  std::string name{};
  std::string image{};
  int64_t restart_count = 0;
  std::optional<ContainerState> state{};
  ContainerConfig config{};
  std::optional<HostConfig> host_config{};
};

// The engine's system information (GET /info): what the resource
// detector reads of it.
struct SystemInfo {
  std::string name{};     // the engine host's name
  std::string os_type{};  // "linux", "windows", ...
};

// One entry of GET /containers/json.
struct ContainerSummary {
  std::string id{};
  std::string image{};
};

// One message of GET /events.
struct EventMessage {
  std::string type{};
  std::string action{};
  std::string actor_id{};
  int64_t time_nano = 0;
};

using EnvMap = std::map<std::string, std::string, std::less<>>;

// A monitored container: the engine's description and its environment by
// name (see ContainerEnvToMap), both shared and never changed in place, so
// that copies of a Container copy neither. env_map may be null (no
// environment).
struct Container {
  std::shared_ptr<const ContainerJSON> inspect{};
  std::shared_ptr<const EnvMap> env_map{};
};

}  // namespace quarnel::docker
