/*
 * Each line is cut at its first three colons to get the name and the user ID, which go into the
 * caller's map. Lines that are not user entries are dropped before the cutting, so they cause no
 * errors.
 */
#include "internal/hoststats/procparse/passwd.h"

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

Error ParsePasswd(std::string_view text, std::unordered_map<uint32_t, std::string>& by_uid, std::string_view path) {
  LineErrors errs(path);
  ForEachLine(text, [&](std::string_view line, size_t number) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') return;
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    std::string_view f[3];
    // Three colons are enough: "root:x:0:" is accepted, and nothing after the user ID is looked
    // at.
    for (size_t i = 0; i < 3; ++i) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        errs.Add(number, "expected name:password:uid:gid:gecos:home:shell");
        return;
      }
      f[i] = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    uint64_t uid = 0;
    if (f[0].empty() || ParseUint64(f[2], uid) != NumberStatus::kOk || uid > UINT32_MAX) {
      errs.Add(number, "no user name or user ID");
      return;
    }
    // try_emplace leaves an existing name alone, including one the caller's map already held.
    by_uid.try_emplace(static_cast<uint32_t>(uid), f[0]);
  });
  return errs.Take();
}

}  // namespace quarnel::procparse
