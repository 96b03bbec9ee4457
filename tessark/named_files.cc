/*
 * Turns a resolved configuration into a map from place to file state, and compares two such maps.
 * FingerprintNamedFiles starts Walk at the root; Walk asks NamesAFile about strings under map keys
 * and has NamedFileState read the file. The comparing functions work on the recorded maps alone
 * and do not read the files again, so both sides must be fingerprinted at the moments to be
 * compared.
 */
#include "tessark/named_files.h"

#include <fmt/format.h>
#include <xxhash.h>

#include "internal/base/named_file.h"

namespace quarnel::tessark {

namespace {

// The one place vector is shared by the whole recursion: it grows on the way down, and each
// push_back needs its pop_back before the next sibling. A string is looked at only under its map
// key, so one standing directly in a list is passed over.
void Walk(const Plain& v, ConfigPlace& place, NamedFiles& out) {
  if (v.IsMap()) {
    for (const auto& [k, child] : v.AsMap()) {
      place.push_back(k);
      if (child.IsString()) {
        if (NamesAFile(k) && !child.AsString().empty()) out[place] = NamedFileState(PlaceText(place), child.AsString());
      } else {
        Walk(child, place, out);
      }
      place.pop_back();
    }
  } else if (v.IsList()) {
    const Plain::List& l = v.AsList();
    for (size_t i = 0; i < l.size(); ++i) {
      place.push_back(std::to_string(i));
      Walk(l[i], place, out);
      place.pop_back();
    }
  }
}

}  // namespace

std::string PlaceText(const ConfigPlace& place) {
  std::string out;
  for (const std::string& key : place) {
    if (!out.empty()) out += "::";
    out += key;
  }
  return out;
}

bool NamesAFile(std::string_view key) {
  // A "_log_file" (the scrape engine's query and failure logs) is written,
  // not read: it changes all the time and tells nothing of the service.
  if (key.ends_with("_log_file")) return false;
  return key.ends_with("_file") || key == "certificate" || key == "client_certificate" || key == "client_key";
}

NamedFile NamedFileState(std::string_view what, const std::string& path) {
  NamedFile f{.path = path, .state = {}, .readable = false};
  Result<std::string> text = ReadNamedFile(what, path);
  if (!text.ok()) {
    f.state = text.error().Message();
    return f;
  }
  const XXH128_hash_t h = XXH3_128bits(text->data(), text->size());
  // Both halves are padded to 16 digits so that different digests cannot give the same text:
  // unpadded, the halves 1 and 23 would read like 12 and 3.
  f.state = fmt::format("xxh128 {:016x}{:016x}", h.high64, h.low64);
  f.readable = true;
  return f;
}

NamedFiles FingerprintNamedFiles(const Plain& resolved) {
  NamedFiles out;
  ConfigPlace place;
  Walk(resolved, place, out);
  return out;
}

// Places of the before map come first, in its order, then those found only in the after map; no
// place is listed twice.
std::vector<ConfigPlace> ChangedNamedFiles(const NamedFiles& before, const NamedFiles& after) {
  std::vector<ConfigPlace> out;
  for (const auto& [place, file] : before) {
    auto it = after.find(place);
    if (it == after.end() || it->second != file) out.push_back(place);
  }
  for (const auto& [place, file] : after) {
    if (before.count(place) == 0) out.push_back(place);
  }
  return out;
}

Error UnreadableNamedFiles(const NamedFiles& running, const NamedFiles& next) {
  std::vector<Error> errs;
  for (const auto& [place, file] : next) {
    if (file.readable) continue;
    auto it = running.find(place);
    // The whole record is compared, so a file that was missing and is now a FIFO counts as a new
    // refusal.
    if (it != running.end() && it->second == file) continue;
    errs.push_back(Error::New(file.state));
  }
  return Join(errs, "\n");
}

Plain::List ChangedFilesField(const NamedFiles& before, const NamedFiles& after,
                              const std::vector<ConfigPlace>& changed) {
  Plain::List out;
  for (const ConfigPlace& place : changed) {
    auto it = after.find(place);
    // The at call throws for a place in neither map, so the changed list must come from these same
    // two maps.
    const NamedFile& f = it != after.end() ? it->second : before.at(place);
    out.emplace_back(fmt::format("{} ({})", f.path, PlaceText(place)));
  }
  return out;
}

}  // namespace quarnel::tessark
