/*
 * Lists the mounted file systems, drops repeated and filtered ones, asks for the usage of each
 * that is left, and records space, utilization and inode points. New builds the three name filters
 * up front, so a bad one fails creation and not a scrape. Scrape works in two phases: it first
 * gathers usage into a local list, collecting errors as it goes, and then records from that list.
 * One unreadable mount thus costs only its own points, and the errors are returned next to the
 * data.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/filesystemscraper.h"
#include "internal/base/reference_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/precision/precision.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::filesystemscraper {

namespace {

using metadata::AttributeState;

constexpr int64_t kFailedMetrics = 2;

// Looks for the marker files that Docker and Podman leave in a container. Running as process 1
// also counts, since a container's main process usually has that number.
bool InContainer() {
  struct stat st {};
  return ::stat("/.dockerenv", &st) == 0 || ::stat("/run/.containerenv", &st) == 0 || ::getpid() == 1;
}

// One filter set, or none for an empty list.
Result<std::shared_ptr<const filterset::FilterSet>> MakeSet(std::string_view key, const std::vector<std::string>& list,
                                                            const filterset::Config& cfg) {
  // Returns before the match type is looked at, so an unknown type with an empty list is not an
  // error.
  if (list.empty()) return std::shared_ptr<const filterset::FilterSet>();
  Result<std::shared_ptr<const filterset::FilterSet>> fs = filterset::CreateFilterSet(list, cfg);
  // The key is the config name of the list, as in "error creating include_devices filter: ...".
  if (!fs.ok()) return Errorf("error creating {} filter: {}", key, fs.error());
  return fs;
}

Result<hostmetricsreceiver::NameFilter> MakeFilter(std::string_view kind, const std::vector<std::string>& include,
                                                   const filterset::Config& include_cfg,
                                                   const std::vector<std::string>& exclude,
                                                   const filterset::Config& exclude_cfg) {
  Result<std::shared_ptr<const filterset::FilterSet>> in = MakeSet("include_" + std::string(kind), include,
                                                                   include_cfg);
  if (!in.ok()) return in.error();
  Result<std::shared_ptr<const filterset::FilterSet>> ex = MakeSet("exclude_" + std::string(kind), exclude,
                                                                   exclude_cfg);
  if (!ex.ok()) return ex.error();
  return hostmetricsreceiver::NameFilter(*in, *ex);
}

// Looks for whole options, so "rw" is found but "rwx" is not. "rw" wins if both are there, and a
// mount with neither is "unknown".
std::string_view Mode(const std::vector<std::string>& options) {
  if (std::find(options.begin(), options.end(), "rw") != options.end()) return "rw";
  if (std::find(options.begin(), options.end(), "ro") != options.end()) return "ro";
  return "unknown";
}

bool MentionsLocked(const Error& err) {
  std::string text = err.Message();
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("locked") != std::string::npos;
}

// Pairs a usage reading with its partition. The pointer refers to an element of the list Scrape
// holds, so that list must stay unchanged until recording is done.
struct DeviceUsage {
  const hoststats::Partition* partition;
  hoststats::FsUsage usage;
};

}  // namespace

cfgmap::FieldList<DeviceMatchConfig> DeviceMatchConfig::Fields() {
  return {cfgmap::Field(",squash", &DeviceMatchConfig::config, "Config"),
          cfgmap::Field("devices", &DeviceMatchConfig::devices, "Devices").Doc("Device names (or patterns) to match.")};
}
cfgmap::FieldList<FSTypeMatchConfig> FSTypeMatchConfig::Fields() {
  return {cfgmap::Field(",squash", &FSTypeMatchConfig::config, "Config"),
          cfgmap::Field("fs_types", &FSTypeMatchConfig::fs_types, "FSTypes").Doc("File system types to match.")};
}
cfgmap::FieldList<MountPointMatchConfig> MountPointMatchConfig::Fields() {
  return {cfgmap::Field(",squash", &MountPointMatchConfig::config, "Config"),
          cfgmap::Field("mount_points", &MountPointMatchConfig::mount_points, "MountPoints")
              .Doc("Mount points (or patterns) to match.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {
      cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig"),
      cfgmap::Field("include_virtual_filesystems", &Config::include_virtual_fs, "IncludeVirtualFS")
          .Doc("Also report file systems without a device (proc, sysfs ...)."),
      cfgmap::Field("include_devices", &Config::include_devices, "IncludeDevices")
          .Doc("Only these devices are reported."),
      cfgmap::Field("exclude_devices", &Config::exclude_devices, "ExcludeDevices").Doc("These devices are left out."),
      cfgmap::Field("include_fs_types", &Config::include_fs_types, "IncludeFSTypes")
          .Doc("Only these file system types are reported."),
      cfgmap::Field("exclude_fs_types", &Config::exclude_fs_types, "ExcludeFSTypes")
          .Doc("These file system types are left out."),
      cfgmap::Field("include_mount_points", &Config::include_mount_points, "IncludeMountPoints")
          .Doc("Only these mount points are reported."),
      cfgmap::Field("exclude_mount_points", &Config::exclude_mount_points, "ExcludeMountPoints")
          .Doc("These mount points are left out.")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .partitions = hoststats::ListPartitions,
             .usage = hoststats::Usage,
             .now = metadatagen::NowUnixNanos,
             .in_container = InContainer};
}

// Gives the path at which this process can reach a mount point of the host. With root "/hostfs",
// "/data" becomes "/hostfs/data", while "/hostfs/data" already lies under the root and is returned
// as it is.
std::string TranslateMountpoint(std::string_view root_path, std::string_view mount_point) {
  if (!root_path.empty() && root_path != "/") {
    // The slash at the end makes the prefix test stop at a whole path component: "/hostfs2/" does
    // not start with "/hostfs/", but the root itself still matches.
    const std::string root = hostrootenv::JoinPath({root_path}) + "/";
    const std::string mp = hostrootenv::JoinPath({mount_point}) + "/";
    if (mp.starts_with(root)) return std::string(mount_point);
  }
  return hostrootenv::JoinPath({root_path, mount_point});
}

Result<std::shared_ptr<FilesystemScraper>> FilesystemScraper::New(scraper::Settings settings, Config config, Ops ops) {
  // An unset in_container is accepted and just skips the check. The warning does not stop
  // creation.
  if (config.root_path.empty() && ops.in_container && ops.in_container()) {
    settings.telemetry.logger.Warn(
        "No `root_path` config set when running in docker environment, will report container filesystem stats. See " +
        ReferencePage("host_metrics.md"));
  }
  Filters f;
  Result<hostmetricsreceiver::NameFilter> devices = MakeFilter(
      "devices", config.include_devices.devices, config.include_devices.config, config.exclude_devices.devices,
      config.exclude_devices.config);
  // The first filter that fails decides the error; later ones are not tried.
  if (!devices.ok()) return devices.error();
  Result<hostmetricsreceiver::NameFilter> types = MakeFilter(
      "fs_types", config.include_fs_types.fs_types, config.include_fs_types.config, config.exclude_fs_types.fs_types,
      config.exclude_fs_types.config);
  if (!types.ok()) return types.error();
  Result<hostmetricsreceiver::NameFilter> mounts = MakeFilter(
      "mount_points", config.include_mount_points.mount_points, config.include_mount_points.config,
      config.exclude_mount_points.mount_points, config.exclude_mount_points.config);
  if (!mounts.ok()) return mounts.error();
  f.devices = std::move(*devices);
  f.fs_types = std::move(*types);
  f.mount_points = std::move(*mounts);
  // config is moved only here, after all three filters have read their lists from it.
  return std::make_shared<FilesystemScraper>(std::move(settings), std::move(config), std::move(ops), std::move(f));
}

// Returns whatever could be read along with the combined errors. Each scrape lists the partitions
// anew, so mounts that come and go are picked up.
scraper::Scraped<tmetric::Metrics> FilesystemScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  hoststats::Partitions parts = ops_.partitions(ctx, config_.include_virtual_fs);
  // An error may come with a partial list. Only an error without any partition ends the scrape
  // here; otherwise the work goes on with what was listed.
  if (parts.err && parts.list.empty()) {
    return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(parts.err, kFailedMetrics)};
  }
  scrapererror::ScrapeErrors errs;
  if (parts.err) {
    // An error that mentions "locked" goes to the debug log only and does not make the scrape
    // fail.
    if (MentionsLocked(parts.err)) {
      settings_.telemetry.logger.Debug("failed collecting locked partitions information: %w", {ErrorField(parts.err)});
    } else {
      // A count of 0 keeps the message without adding to the number of failed metrics.
      errs.AddPartial(0, Errorf("failed collecting partitions information: {}", parts.err));
    }
  }

  // The views point into the strings of parts.list, which is not changed while the set is in use.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<DeviceUsage> kept;
  for (const hoststats::Partition& p : parts.list) {
    // The same device at the same mount point is reported once; the same device at another mount
    // point is kept. Entries with an empty mount point are never taken for repeats.
    if (!p.mount_point.empty() && seen.contains({p.mount_point, p.device})) continue;
    seen.emplace(p.mount_point, p.device);
    // Checked before usage is read, so a filtered mount is never queried and can't add an error.
    if (!filters_.Keeps(p)) continue;
    // The translated path is used only for the query and its error text; the points carry the
    // mount point as listed.
    const std::string path = TranslateMountpoint(config_.root_path, p.mount_point);
    Result<hoststats::FsUsage> u = usage_.Get(ctx, path);
    if (!u.ok()) {
      errs.AddPartial(0, Errorf("failed to read usage at {}: {}", path, u.error()));
      continue;
    }
    kept.push_back({&p, *u});
  }

  metadata::MetricsBuilder& mb = *mb_;
  const auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  for (const DeviceUsage& d : kept) {
    const hoststats::Partition& p = *d.partition;
    const std::string_view mode = Mode(p.options);
    const hoststats::FsUsage& u = d.usage;
    mb.RecordSystemFilesystemUsageDataPoint(now, i64(u.used), p.device, mode, p.mount_point, p.fs_type,
                                            AttributeState::kUsed);
    mb.RecordSystemFilesystemUsageDataPoint(now, i64(u.free), p.device, mode, p.mount_point, p.fs_type,
                                            AttributeState::kFree);
    // What is neither used nor free, such as blocks kept for root: with total 100, used 60 and
    // free 35 it is 5.
    mb.RecordSystemFilesystemUsageDataPoint(now, i64(u.total - u.used - u.free), p.device, mode, p.mount_point,
                                            p.fs_type, AttributeState::kReserved);
    const double used = static_cast<double>(u.used);
    // Reserved space is left out of the whole, so 60 used and 35 free give 60/95, about 0.63, and
    // not 0.6. The ratio reaches 1 when no free space is left, even if some is reserved.
    const double whole = used + static_cast<double>(u.free);
    // With nothing used and nothing free the division is 0/0, which gives NaN, and RoundRatio is
    // not called.
    mb.RecordSystemFilesystemUtilizationDataPoint(now, whole == 0 ? used / whole : precision::RoundRatio(used, whole),
                                                  p.device, mode, p.mount_point, p.fs_type);
  }
  // A second pass, so the inode points are recorded after the space points of all file systems.
  for (const DeviceUsage& d : kept) {
    const hoststats::Partition& p = *d.partition;
    const std::string_view mode = Mode(p.options);
    mb.RecordSystemFilesystemInodesUsageDataPoint(now, i64(d.usage.inodes_used), p.device, mode, p.mount_point,
                                                  p.fs_type, AttributeState::kUsed);
    mb.RecordSystemFilesystemInodesUsageDataPoint(now, i64(d.usage.inodes_free), p.device, mode, p.mount_point,
                                                  p.fs_type, AttributeState::kFree);
  }

  Error err = errs.Combine();
  // If errors left no file system to report, they are wrapped again with a failed count. With at
  // least one kept, the errors go out beside its metrics. When filters alone removed everything,
  // there is no error.
  if (err && kept.empty()) err = scrapererror::NewPartialScrapeError(err, kFailedMetrics);
  return {mb.Emit(), err};
}

// Creation can fail on a bad filter, so the factory has to pass New's error on.
std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewFallibleScraperFactory<Config, FilesystemScraper>(
      metadata::kType,
      [](const scraper::Settings& set, const Config& c) { return FilesystemScraper::New(set, c, DefaultOps()); });
}

}  // namespace quarnel::filesystemscraper
