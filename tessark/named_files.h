// The files a resolved configuration names (a TLS certificate, key or CA, a
// token or password file): components read them once, when the service is
// built, so a reload whose configuration resolves to the running one must
// still rebuild when such a file was renewed meanwhile.
//
//   NamedFiles before = FingerprintNamedFiles(conf.ToStringMap());
//   ... SIGHUP ...
//   if (ChangedNamedFiles(before, FingerprintNamedFiles(now)).empty()) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/plain.h"

namespace quarnel::tessark {

// Where a file name stands in the configuration: the keys from the top,
// list positions as decimal text ({"receivers", "otlp", "protocols", "http",
// "tls", "cert_file"}).
using ConfigPlace = std::vector<std::string>;

// Per place naming a file, the file's path and what it holds: the XXH3-128
// digest of its content; above kWholeContentLimit bytes its size,
// modification time, device and inode; for anything other than a regular
// file its kind and identity (nothing is read from a pipe or a device); or
// why it could not be opened or read. Equal texts mean an unchanged file.
using NamedFiles = std::map<ConfigPlace, std::string>;

inline constexpr int64_t kWholeContentLimit = int64_t{16} << 20;

// True for a key whose string value is a file read when the service is
// built: a name ending in "_file" but not in "_log_file" (a log the agent
// writes), or the certificate keys of the agent's own OTLP telemetry
// exporters ("certificate", "client_certificate", "client_key").
bool NamesAFile(std::string_view key);

// Every non-empty string under a key NamesAFile accepts, anywhere in the
// resolved configuration (maps and lists are walked), with its file's state.
NamedFiles FingerprintNamedFiles(const Plain& resolved);

// What a single file holds, as FingerprintNamedFiles records it.
std::string NamedFileState(const std::string& path);

// The places whose file differs: present on one side only, or with another
// path or state.
std::vector<ConfigPlace> ChangedNamedFiles(const NamedFiles& before, const NamedFiles& after);

}  // namespace quarnel::tessark
