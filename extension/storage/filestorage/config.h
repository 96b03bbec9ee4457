// The file storage extension's configuration record.
//
//   extensions:
//     file_storage:
//       directory: /var/lib/tessark/file_storage
//       timeout: 1s                  # wait for the file lock; 0: no limit
//       max_size: 0                  # bytes per file; 0: no bound
//       fsync: false                 # flush each commit to disk
//       create_directory: false
//       directory_permissions: "0750"
//       recreate: false              # move a damaged file aside, start afresh
//       compaction:
//         on_start: false
//         on_rebound: false
//         directory: /var/lib/tessark/file_storage
//         rebound_needed_threshold_mib: 100
//         rebound_trigger_threshold_mib: 10
//         max_transaction_size: 65536
//         check_interval: 5s
//         cleanup_on_start: false
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "internal/base/error.h"

namespace quarnel::filestorage {

inline constexpr int64_t kMiB = int64_t{1} << 20;

struct CompactionConfig {
  // Compact each file when its client is created.
  bool on_start = false;
  // Compact in the background when a file holds little live data.
  bool on_rebound = false;
  // Directory of the temporary files ("tempdb*") of compaction.
  std::string directory{};
  // Total file size (MiB) at or above which rebound compaction may run.
  int64_t rebound_needed_threshold_mib = 0;
  // Live data size (MiB) at or below which rebound compaction runs.
  int64_t rebound_trigger_threshold_mib = 0;
  // Accepted for compatibility of configurations; the compacting copy
  // streams pages from one read snapshot, so it needs no bound.
  int64_t max_transaction_size = 0;
  // Period of the rebound check.
  cfgmap::Duration check_interval{};
  // Remove leftover temporary compaction files when the extension starts.
  bool cleanup_on_start = false;

  static cfgmap::FieldList<CompactionConfig> Fields() {
    return {cfgmap::Field("on_start", &CompactionConfig::on_start).Doc("Compact the files when the extension starts."),
            cfgmap::Field("on_rebound", &CompactionConfig::on_rebound)
                .Doc("Compact a file while running once it has shrunk (see the rebound thresholds)."),
            cfgmap::Field("directory", &CompactionConfig::directory)
                .Doc("Directory for the temporary files of a compaction; empty takes the storage directory."),
            cfgmap::Field("rebound_needed_threshold_mib", &CompactionConfig::rebound_needed_threshold_mib)
                .Doc("File size above which a file is watched for rebound compaction, in MiB."),
            cfgmap::Field("rebound_trigger_threshold_mib", &CompactionConfig::rebound_trigger_threshold_mib)
                .Doc("Used space below which a watched file is compacted, in MiB."),
            cfgmap::Field("max_transaction_size", &CompactionConfig::max_transaction_size)
                .Doc("Bytes of keys and values copied per transaction of a compaction; 0 copies all in one."),
            cfgmap::Field("check_interval", &CompactionConfig::check_interval)
                .Doc("Time between two checks for rebound compaction."),
            cfgmap::Field("cleanup_on_start", &CompactionConfig::cleanup_on_start)
                .Doc("Remove temporary files left by an interrupted compaction at start.")};
  }
};

struct Config {
  // Directory that holds the storage files.
  std::string directory{};
  // How long opening a file waits for the exclusive lock on it; 0 waits
  // without limit.
  cfgmap::Duration timeout{};
  // Upper bound of each file in bytes; 0 means no bound.
  int64_t max_size = 0;
  CompactionConfig compaction{};
  // When false, commits are not flushed to disk before they return.
  bool fsync = false;
  // Create missing directories when the extension is created.
  bool create_directory = false;
  // Octal permission bits of created directories.
  std::string directory_permissions{};
  // Replace a damaged file by a fresh one after moving it aside.
  bool recreate = false;

  static cfgmap::FieldList<Config> Fields() {
    return {
        cfgmap::Field("directory", &Config::directory)
            .Doc("Directory of the storage files; it must exist unless create_directory is set."),
        cfgmap::Field("timeout", &Config::timeout).Doc("Time to wait for a storage file's lock."),
        cfgmap::Field("max_size", &Config::max_size).Doc("Largest size of one storage file, in bytes; 0 is no limit."),
        cfgmap::Field("compaction", &Config::compaction).Doc("When and how the storage files are compacted."),
        cfgmap::Field("fsync", &Config::fsync).Doc("Sync every write to disk (safer, slower)."),
        cfgmap::Field("create_directory", &Config::create_directory)
            .Doc("Create the directory (and its parents) when it does not exist."),
        cfgmap::Field("directory_permissions", &Config::directory_permissions)
            .Doc("Permissions of a created directory, in octal text."),
        cfgmap::Field("recreate", &Config::recreate)
            .Doc("Replace a damaged storage file by a fresh one after moving it aside.")};
  }

  // Checks the directories (they must exist unless create_directory is
  // set), the sizes and thresholds, the check interval and, with
  // create_directory, the permission bits.
  Error Validate() const;

  // The directories that must exist: directory, and the compaction
  // directory when on_start or on_rebound is set.
  std::vector<std::string> Directories() const;
};

// The configuration with its defaults.
Config DefaultConfig();

// Parses directory_permissions: an octal number fitting 32 signed bits with
// an optional sign, no bits outside 0777.
//   "directory_permissions value must be a valid octal representation"
//   "directory_permissions contain invalid bits for file access"
Result<uint32_t> ParseDirectoryPermissions(std::string_view text);

}  // namespace quarnel::filestorage
