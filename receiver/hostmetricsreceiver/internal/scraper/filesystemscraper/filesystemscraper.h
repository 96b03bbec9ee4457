// The host metrics receiver's `filesystem` scraper: the mounted file systems
// of the host's mount table (repeated entries dropped, device, type and
// mount-point filters), each file system's space and inodes read at its
// mount point moved under root_path. Every usage read has a deadline
// (usage.h), so a hung network mount is skipped with a partial error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/filter/filterset/filterset.h"
#include "internal/hoststats/devices.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/namefilter.h"
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/usage.h"
#include "scraper/scraper.h"

namespace quarnel::filesystemscraper {

struct DeviceMatchConfig {
  filterset::Config config{};
  std::vector<std::string> devices{};
  static cfgmap::FieldList<DeviceMatchConfig> Fields();
};
struct FSTypeMatchConfig {
  filterset::Config config{};
  std::vector<std::string> fs_types{};
  static cfgmap::FieldList<FSTypeMatchConfig> Fields();
};
struct MountPointMatchConfig {
  filterset::Config config{};
  std::vector<std::string> mount_points{};
  static cfgmap::FieldList<MountPointMatchConfig> Fields();
};

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();
  bool include_virtual_fs = false;
  DeviceMatchConfig include_devices, exclude_devices;
  FSTypeMatchConfig include_fs_types, exclude_fs_types;
  MountPointMatchConfig include_mount_points, exclude_mount_points;
  std::string root_path;  // the receiver's, set by SetRootPath; no key sets it

  void SetRootPath(std::string_view p) { root_path = p; }
  static cfgmap::FieldList<Config> Fields();
};

// The deadline of one file system's usage read.
inline constexpr std::chrono::milliseconds kUsageDeadline{5000};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<hoststats::Partitions(const Context&, bool all)> partitions;
  std::function<Result<hoststats::FsUsage>(const std::string& path)> usage;
  std::function<uint64_t()> now;
  // Whether the agent runs in a container ("/.dockerenv",
  // "/run/.containerenv", or process ID 1).
  std::function<bool()> in_container;
  std::chrono::milliseconds usage_deadline = kUsageDeadline;
};
Ops DefaultOps();

// The path at which the statistics of mount_point are read.
std::string TranslateMountpoint(std::string_view root_path, std::string_view mount_point);

class FilesystemScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  // Logs the container warning when no root path is set; fails on a filter
  // that does not build ("error creating include_devices filter: ...").
  static Result<std::shared_ptr<FilesystemScraper>> New(scraper::Settings settings, Config config, Ops ops);

  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

  struct Filters {
    hostmetricsreceiver::NameFilter devices, fs_types, mount_points;
    bool Keeps(const hoststats::Partition& p) const {
      return devices.Keeps(p.device) && fs_types.Keeps(p.fs_type) && mount_points.Keeps(p.mount_point);
    }
  };
  FilesystemScraper(scraper::Settings settings, Config config, Ops ops, Filters filters)
      : HostScraper(std::move(settings), std::move(config), std::move(ops)),
        filters_(std::move(filters)),
        usage_(ops_.usage, ops_.usage_deadline) {}

 private:
  Filters filters_;
  BoundedUsage usage_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::filesystemscraper
