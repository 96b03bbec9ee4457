/*
 * Interface lines are cut at the colon, and all 16 counters must parse before a record is
 * appended. The connection-tracking value comes from a file with a single number, so there a
 * failure is the whole result and not a skipped line.
 */
#include "internal/hoststats/procparse/netdev.h"

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

Error ParseNetDev(std::string_view text, std::vector<InterfaceCounters>& out, std::string_view path) {
  LineErrors errs(path);
  std::vector<std::string_view> f;
  uint64_t v[16];
  ForEachLine(text, [&](std::string_view line, size_t number) {
    if (number <= 2) return;  // "Inter-|   Receive ..." and " face |bytes ..."
    // The name is cut at the colon and not at white space, because a counter may follow the colon
    // directly, as in "eth0:123".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Blank lines pass without an error.
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) errs.Add(number, "no interface name");
      return;
    }
    std::string_view name = Trim(line.substr(0, colon));
    f.clear();
    SplitFields(line.substr(colon + 1), f);
    if (name.empty() || f.size() < 16) {
      errs.Add(number, "expected a name and 16 counters, found " + std::to_string(f.size()) + " counters");
      return;
    }
    for (size_t i = 0; i < 16; ++i) {
      if (ParseUint64(f[i], v[i]) != NumberStatus::kOk) {
        errs.Add(number,
                 "counter " + std::to_string(i + 1) + " of " + std::string(name) + " is not a number: " + Quote(f[i]));
        return;
      }
    }
    // Received counters start at v[0] and sent ones at v[8]; the last four of each group are
    // checked but not stored.
    out.push_back({.name = std::string(name),
                   .bytes_sent = v[8],
                   .bytes_recv = v[0],
                   .packets_sent = v[9],
                   .packets_recv = v[1],
                   .errout = v[10],
                   .errin = v[2],
                   .dropout = v[11],
                   .dropin = v[3]});
  });
  return errs.Take();
}

Result<int64_t> ParseConntrackValue(std::string_view text, std::string_view path) {
  std::string_view line = text.substr(0, text.find('\n'));
  std::string_view s = Trim(line);
  int64_t v = 0;
  // The value is held in 64 bits but must fit 32: 2147483648 is an error.
  if (ParseInt64(s, v) != NumberStatus::kOk || v < INT32_MIN || v > INT32_MAX) {
    return Errorf("{}: no integer on the first line: {}", path, Quote(line));
  }
  return v;
}

}  // namespace quarnel::procparse
