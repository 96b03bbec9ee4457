#include "lumbra/fileconsumer/attrs/attrs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quarnel::fileconsumer::attrs {

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> LookupAccountName(const std::string& file, unsigned id) {
  std::ifstream in(file);
  if (!in) return Errorf("open {}: {}", file, std::strerror(errno));
  std::string line;
  const std::string want = std::to_string(id);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // name:password:id:...
    size_t a = line.find(':');
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    size_t c = line.find(':', b + 1);
    std::string_view field = std::string_view(line).substr(b + 1,
                                                           c == std::string::npos ? std::string::npos : c - b - 1);
    if (field == want) return line.substr(0, a);
  }
  return Errorf("unknown id {} in {}", id, file);
}

Result<entry::Map> Resolver::Resolve(int fd, const std::string& name) const {
  entry::Map out;
  if (include_file_name) out.Put(kLogFileName, BaseName(name));
  if (include_file_path) out.Put(kLogFilePath, name);
  if (include_file_owner_name || include_file_owner_group_name || include_file_permissions) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Errorf("resolve file stat: {}", Error::New(std::strerror(errno)));
    if (include_file_permissions) out.Put(kLogFilePermissions, fmt::format("{:03o}", st.st_mode & 0777));
    if (include_file_owner_name) {
      auto user = LookupAccountName("/etc/passwd", st.st_uid);
      if (!user.ok()) return Errorf("resolve file owner name: {}", user.error());
      out.Put(kLogFileOwnerName, *user);
    }
    if (include_file_owner_group_name) {
      auto group = LookupAccountName("/etc/group", st.st_gid);
      if (!group.ok()) return Errorf("resolve file group name: {}", group.error());
      out.Put(kLogFileOwnerGroupName, *group);
    }
  }
  if (include_file_name_resolved || include_file_path_resolved) {
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) == nullptr) {
      return Errorf("resolve symlinks: {}", Error::New(fmt::format("lstat {}: {}", name, std::strerror(errno))));
    }
    std::string abs = std::filesystem::path(resolved).lexically_normal().string();
    if (include_file_name_resolved) out.Put(kLogFileNameResolved, BaseName(abs));
    if (include_file_path_resolved) out.Put(kLogFilePathResolved, abs);
  }
  return out;
}

}  // namespace quarnel::fileconsumer::attrs
