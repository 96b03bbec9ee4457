/*
 * Each line is split into fields, the "-" separator is located, and the fields after it are
 * addressed relative to that position because the number of optional fields varies. The options of
 * the mount and of the file system are then merged into one list led by the effective mode. A set
 * of device numbers lives for the whole call and marks later mounts of a device already listed, so
 * the result depends on line order.
 */
#include "internal/hoststats/procparse/mountinfo.h"

#include <unordered_set>

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The pieces are views into s, and empty ones are dropped: "rw,,noatime" gives "rw" and "noatime".
void SplitCommas(std::string_view s, std::vector<std::string_view>& out) {
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view opt = s.substr(0, comma);
    if (!opt.empty()) out.push_back(opt);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

// major and minor are written only once both halves have parsed and fit 32 bits.
bool ParseDevice(std::string_view s, uint32_t& major, uint32_t& minor) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t ma = 0, mi = 0;
  if (ParseUint64(s.substr(0, colon), ma) != NumberStatus::kOk ||
      ParseUint64(s.substr(colon + 1), mi) != NumberStatus::kOk || ma > UINT32_MAX || mi > UINT32_MAX) {
    return false;
  }
  major = static_cast<uint32_t>(ma);
  minor = static_cast<uint32_t>(mi);
  return true;
}

}  // namespace

std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3]) &&
        s[i + 1] <= '3') {
      // For \134 this is 1*64 + 3*8 + 4 = 92, a backslash. The first digit may be at most 3
      // because \377 is 255, the largest byte.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error ParseMountinfo(std::string_view text, std::vector<MountEntry>& out, std::string_view path) {
  LineErrors errs(path);
  std::vector<std::string_view> f;
  std::vector<std::string_view> mount_opts;
  std::vector<std::string_view> super_opts;
  std::unordered_set<uint64_t> devices;
  ForEachLine(text, [&](std::string_view line, size_t number) {
    f.clear();
    SplitFields(line, f);
    if (f.empty()) return;
    // The first six fields are fixed, so a "-" among them is not taken for the separator.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // The kernel always prints the file system's options, so two fields
    // after "-" mean an empty source.
    if (f.size() < 7 || sep + 3 > f.size()) {
      errs.Add(number, "expected 6 fields, optional fields, \"-\" and 3 fields");
      return;
    }
    MountEntry e;
    if (ParseUint64(f[0], e.mount_id) != NumberStatus::kOk || ParseUint64(f[1], e.parent_id) != NumberStatus::kOk) {
      errs.Add(number, "mount IDs are not numbers");
      return;
    }
    if (!ParseDevice(f[2], e.major, e.minor)) {
      errs.Add(number, "device is not major:minor: " + Quote(f[2]));
      return;
    }
    e.root = UnescapeOctal(f[3]);
    e.mount_point = UnescapeOctal(f[4]);
    e.fs_type = UnescapeOctal(f[sep + 1]);
    // With the separator at index 6, 9 fields put the options at index 8, and 10 fields put the
    // source there and the options at 9.
    const bool empty_source = f.size() == sep + 3;
    if (!empty_source) e.device = UnescapeOctal(f[sep + 2]);
    mount_opts.clear();
    super_opts.clear();
    SplitCommas(f[5], mount_opts);
    SplitCommas(f[empty_source ? sep + 2 : sep + 3], super_opts);
    bool read_only = false;
    for (std::string_view o : mount_opts) read_only = read_only || o == "ro";
    for (std::string_view o : super_opts) read_only = read_only || o == "ro";
    // Either side can force read-only: a mount marked "rw" on a file system marked "ro" is listed
    // as "ro".
    e.options.emplace_back(read_only ? "ro" : "rw");
    for (std::string_view o : mount_opts) {
      if (o != "ro" && o != "rw") e.options.emplace_back(o);
    }
    for (std::string_view o : super_opts) {
      if (o == "ro" || o == "rw") continue;
      bool repeated = false;
      for (std::string_view m : mount_opts) repeated = repeated || m == o;
      if (!repeated) e.options.emplace_back(o);
    }
    // The major number fills the upper 32 bits of the key and is widened before the shift. A
    // rejected line returns before this point, so it does not make a later mount of its device
    // count as repeated.
    e.repeated_device = !devices.insert((uint64_t{e.major} << 32) | e.minor).second;
    out.push_back(std::move(e));
  });
  return errs.Take();
}

}  // namespace quarnel::procparse
