/*
 * Supplies the default settings of the file storage extension and checks a configuration against
 * the file system. Validate stops at the first error: it looks at the paths from Directories, then
 * the sizes, thresholds and interval, and last the permission text through
 * ParseDirectoryPermissions. It creates nothing; a missing directory is excused when
 * create_directory is set, and NewLocalFileStorage makes it later.
 */
#include "extension/storage/filestorage/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "extension/storage/filestorage/client.h"

namespace quarnel::filestorage {

namespace {

constexpr char kDefaultDirectory[] = "/var/lib/tessark/file_storage";

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.directory = kDefaultDirectory;
  cfg.timeout = std::chrono::seconds(1);
  cfg.compaction.directory = kDefaultDirectory;
  cfg.compaction.rebound_needed_threshold_mib = 100;
  cfg.compaction.rebound_trigger_threshold_mib = 10;
  cfg.compaction.max_transaction_size = 65536;
  cfg.compaction.check_interval = std::chrono::seconds(5);
  cfg.directory_permissions = "0750";
  return cfg;
}

// Returns one or two entries, directory first. Both may name the same path, as the defaults do, so
// callers must accept a repeat.
std::vector<std::string> Config::Directories() const {
  std::vector<std::string> dirs{directory};
  if (compaction.on_start || compaction.on_rebound) dirs.push_back(compaction.directory);
  return dirs;
}

Result<uint32_t> ParseDirectoryPermissions(std::string_view text) {
  static const Error invalid = Error::Sentinel("directory_permissions value must be a valid octal representation");
  bool negative = false;
  // std::from_chars takes no '+' and, for an unsigned target, no '-', so the sign is stripped by
  // hand; '+700' leaves 700, which is 448 in decimal.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 8);
  // A lone sign leaves text empty, and trailing characters leave end short of the text: '0o755'
  // stops at the 'o'.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return invalid;
  // The value must fit 32 signed bits.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return invalid;
  // '-0' passes as 0, while '-1' parses well but is refused as bad bits.
  if (negative && magnitude != 0) return Error::New("directory_permissions contain invalid bits for file access");
  if ((magnitude & ~uint64_t{0777}) != 0) {
    return Error::New("directory_permissions contain invalid bits for file access");
  }
  return static_cast<uint32_t>(magnitude);
}

Error Config::Validate() const {
  for (const std::string& dir : Directories()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const int e = errno;
      if (e != ENOENT) {
        return Errorf("problem accessing configured directory: {}, err: {}", dir, NewPathError("stat", dir, e));
      }
      if (!create_directory) {
        return Errorf("directory must exist: {}. You can enable the create_directory option to automatically create it",
                      NewPathError("stat", dir, e));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", dir);
  }
  if (compaction.max_transaction_size < 0) {
    return Error::New("max transaction size for compaction cannot be less than 0");
  }
  if (max_size < 0) return Error::New("max size cannot be less than 0");
  if (max_size > 0 && compaction.on_rebound) {
    // Equality passes: with the needed threshold at 100, a max_size of 104857600 is accepted and
    // 104857599 is not.
    if (max_size < compaction.rebound_needed_threshold_mib * kMiB) {
      return Error::New("compaction rebound needed threshold cannot be greater than max size");
    }
    if (max_size < compaction.rebound_trigger_threshold_mib * kMiB) {
      return Error::New("compaction rebound trigger threshold cannot be greater than max size");
    }
  }
  if (compaction.on_rebound && compaction.check_interval <= cfgmap::Duration::zero()) {
    return Error::New("compaction check interval must be positive when rebound compaction is set");
  }
  if (create_directory) {
    Result<uint32_t> perms = ParseDirectoryPermissions(directory_permissions);
    if (!perms.ok()) return perms.error();
  }
  return {};
}

}  // namespace quarnel::filestorage
