// The file attributes an entry carries: the file's name and path, the same
// after symbolic links are resolved, its owner, group and permissions.
#pragma once

#include <string>

#include "cfgmap/codec.h"
#include "internal/base/error.h"
#include "lumbra/entry/value.h"

namespace quarnel::fileconsumer::attrs {

inline constexpr std::string_view kLogFileName = "log.file.name";
inline constexpr std::string_view kLogFilePath = "log.file.path";
inline constexpr std::string_view kLogFileNameResolved = "log.file.name_resolved";
inline constexpr std::string_view kLogFilePathResolved = "log.file.path_resolved";
inline constexpr std::string_view kLogFileOwnerName = "log.file.owner.name";
inline constexpr std::string_view kLogFileOwnerGroupName = "log.file.owner.group.name";
inline constexpr std::string_view kLogFilePermissions = "log.file.permissions";
inline constexpr std::string_view kLogFileRecordNumber = "log.file.record_number";
inline constexpr std::string_view kLogFileRecordOffset = "log.file.record_offset";

struct Resolver {
  bool include_file_name = true;               // key `include_file_name`
  bool include_file_path = false;              // key `include_file_path`
  bool include_file_name_resolved = false;     // key `include_file_name_resolved`
  bool include_file_path_resolved = false;     // key `include_file_path_resolved`
  bool include_file_owner_name = false;        // key `include_file_owner_name`
  bool include_file_owner_group_name = false;  // key `include_file_owner_group_name`
  bool include_file_permissions = false;       // key `include_file_permissions`

  static cfgmap::FieldList<Resolver> Fields() {
    return {
        cfgmap::Field("include_file_name", &Resolver::include_file_name)
            .Doc("Add the file's name as the attribute log.file.name."),
        cfgmap::Field("include_file_path", &Resolver::include_file_path).Doc("Add the file's path as log.file.path."),
        cfgmap::Field("include_file_name_resolved", &Resolver::include_file_name_resolved)
            .Doc("Add the name after following symbolic links as log.file.name_resolved."),
        cfgmap::Field("include_file_path_resolved", &Resolver::include_file_path_resolved)
            .Doc("Add the path after following symbolic links as log.file.path_resolved."),
        cfgmap::Field("include_file_owner_name", &Resolver::include_file_owner_name)
            .Doc("Add the owner's user name as log.file.owner.name."),
        cfgmap::Field("include_file_owner_group_name", &Resolver::include_file_owner_group_name)
            .Doc("Add the owner's group name as log.file.owner.group.name."),
        cfgmap::Field("include_file_permissions", &Resolver::include_file_permissions)
            .Doc("Add the file's permissions as log.file.permissions.")};
  }

  // The attributes of the file opened as `name` (descriptor `fd`). Reads
  // /etc/passwd and /etc/group for names; nothing is cached.
  Result<entry::Map> Resolve(int fd, const std::string& name) const;
};

// The name of the entry for `id` in a colon-separated account file
// (/etc/passwd or /etc/group layout); an error when none.
Result<std::string> LookupAccountName(const std::string& file, unsigned id);

}  // namespace quarnel::fileconsumer::attrs
