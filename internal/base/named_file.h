// The one reader of a file that a configuration names: a certificate, key
// or CA, a token, a password or credentials file, and each file the reload
// fingerprints. What stands there is the user's and can be anything, so the
// read can neither wait nor grow:
//
//   Result<std::string> pem = ReadNamedFile("ca_file", cfg.ca_file);
//   // ca_file "/etc/agent/ca.pem" is a FIFO, not a regular file
//   // ca_file "/etc/agent/ca.pem" is larger than 4 MiB
//   // ca_file "/etc/agent/ca.pem" cannot be opened: No such file or directory
//
// The file is opened without waiting (a FIFO with no writer, a device that
// would block) and taken only when the opened file is a regular one; at most
// `limit` bytes are read, counted as they arrive and not taken from the
// size the file system reports (a /proc file says 0 and never ends, a sparse
// file reads gigabytes of zeros): a file with more is refused. A read then
// ends after at most limit bytes from the page cache or the disk, so a stop
// never waits for it long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel {

// The bound on every file a configuration names: far above any certificate
// chain, key, CA bundle or token, far below what a node misses.
inline constexpr size_t kNamedFileLimit = size_t{4} << 20;

// The content of the file at `path`, named in errors as `what` (the key that
// names it, "ca_file", or a description, "the service account token") and
// the quoted path. Errors: "<what> \"<path>\" cannot be opened: <reason>",
// "... is a FIFO, not a regular file" (a directory, a character device, a
// block device, a socket), "... is larger than <limit>", "... cannot be
// read: <reason>"; an empty path: "<what> names no file".
Result<std::string> ReadNamedFile(std::string_view what, const std::string& path, size_t limit = kNamedFileLimit);

// What the refusal of a path where nothing stands wraps
// ("... cannot be opened: No such file or directory"), for a caller to
// whom a missing file means something else: Is(err, NamedFileMissing()).
const Error& NamedFileMissing();

// The limit as the refusal writes it: "4 MiB", "64 KiB", "100 bytes".
std::string NamedFileLimitText(size_t limit);

}  // namespace quarnel
