// The mount table of a process (the proc root's "<pid>/mountinfo" or
// "self/mountinfo").
//
// A line is "id parent major:minor root mountpoint options [optional...] -
// fstype source superoptions". Octal escapes (\040 space, \011 tab, \012
// newline, \134 backslash) in root, mount point and source are decoded.
// Resolving device-mapper links and "/dev/root" needs the file system and is
// left to the caller (Major and Minor name the device).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::procparse {

struct MountEntry {
  uint64_t mount_id = 0;
  uint64_t parent_id = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;  // the mounted directory within its file system: "/" unless a bind mount of a part of it
  std::string mount_point;
  std::string fs_type;  // "ext4", "overlay", "fuse.sshfs" ...
  std::string device;   // the mount's source as the kernel gives it ("/dev/mapper/vg-root", "overlay", "none")
  // The mount options, the first of them the effective mode: "ro" when the
  // mount or its file system is read-only, "rw" when both are writable; then
  // the file system's own options that the mount's do not repeat.
  std::vector<std::string> options;
  // An earlier line of the same table mounts the same device (major:minor):
  // this entry is a bind mount or a further mount of that file system, whose
  // figures are those of the earlier entry.
  bool repeated_device = false;
  bool operator==(const MountEntry&) const = default;

  // A bind mount of a part of a file system (root other than "/").
  bool IsBindOfPart() const { return root != "/"; }
};

// Appends one entry per line, in file order. Lines that do not parse are
// skipped and reported as "<path>:<line>: ..."; the others are listed.
Error ParseMountinfo(std::string_view text, std::vector<MountEntry>& out,
                     std::string_view path = "/proc/self/mountinfo");

// Decodes the kernel's octal escapes (backslash and three octal digits);
// anything else, a lone backslash included, stays as it is.
std::string UnescapeOctal(std::string_view s);

}  // namespace quarnel::procparse
