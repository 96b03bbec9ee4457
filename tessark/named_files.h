// The files a resolved configuration names (a TLS certificate, key or CA, a
// token or password file): components read them once, when the service is
// built, so a reload whose configuration resolves to the running one must
// still rebuild when such a file was renewed meanwhile, and a reload must
// not stop the running service for one that cannot be read.
//
//   NamedFiles before = FingerprintNamedFiles(conf.ToStringMap());
//   ... SIGHUP ...
//   NamedFiles after = FingerprintNamedFiles(now);
//   if (Error why = UnreadableNamedFiles(before, after)) ...   // keep running
//   if (ChangedNamedFiles(before, after).empty()) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::tessark {

// Where a file name stands in the configuration: the keys from the top,
// list positions as decimal text ({"receivers", "otlp", "protocols", "http",
// "tls", "cert_file"}).
using ConfigPlace = std::vector<std::string>;

// A file that a place names, as read by the one reader of named files
// (ReadNamedFile): its path and what it holds, the XXH3-128 digest of its
// content, or the refusal when it cannot be read (missing, a directory, a
// FIFO or a device, larger than the bound): nothing is read from a pipe or
// a device, nor more than the bound from any file. Equal records mean an
// unchanged file.
struct NamedFile {
  std::string path;
  std::string state;      // "xxh128 <digest>", or the refusal's text
  bool readable = false;  // state is a digest
  friend bool operator==(const NamedFile&, const NamedFile&) = default;
};
using NamedFiles = std::map<ConfigPlace, NamedFile>;

// A place as configuration keys are written in messages:
// "receivers::otlp::protocols::http::tls::cert_file".
std::string PlaceText(const ConfigPlace& place);

// True for a key whose string value is a file read when the service is
// built: a name ending in "_file" but not in "_log_file" (a log the agent
// writes), or the certificate keys of the agent's own OTLP telemetry
// exporters ("certificate", "client_certificate", "client_key").
bool NamesAFile(std::string_view key);

// Every non-empty string under a key NamesAFile accepts, anywhere in the
// resolved configuration (maps and lists are walked), with its file's state.
NamedFiles FingerprintNamedFiles(const Plain& resolved);

// What a single file holds, as FingerprintNamedFiles records it; `what`
// names it in a refusal.
NamedFile NamedFileState(std::string_view what, const std::string& path);

// The places whose file differs: present on one side only, or with another
// path or state.
std::vector<ConfigPlace> ChangedNamedFiles(const NamedFiles& before, const NamedFiles& after);

// Why a service built from `next` would find a named file it cannot read:
// each place whose file is refused now, joined one per line, unless the
// running service was built with that same place, path and refusal (it
// runs without the file, so a reload of the same does not need it either).
// Empty when every file can be read.
Error UnreadableNamedFiles(const NamedFiles& running, const NamedFiles& next);

// The changed places as a log field lists them, "<path> (<place>)" each,
// the path as `after` names it (as `before` did for a place gone).
Plain::List ChangedFilesField(const NamedFiles& before, const NamedFiles& after,
                              const std::vector<ConfigPlace>& changed);

}  // namespace quarnel::tessark
