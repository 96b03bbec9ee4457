/*
 * Each non-blank line is split into fields, and its field count picks one of two layouts before a
 * record is built. A bad line is noted in the shared LineErrors and dropped, while the records of
 * good lines go straight to out, so a returned error does not mean an empty list.
 */
#include "internal/hoststats/procparse/diskstats.h"

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

namespace {

constexpr uint64_t kSectorSize = 512;

// v * 512 without wrapping (the kernel's sector counters are 64-bit too).
uint64_t Sectors(uint64_t v) { return v > UINT64_MAX / kSectorSize ? UINT64_MAX : v * kSectorSize; }

}  // namespace

Error ParseDiskstats(std::string_view text, std::vector<DiskCounters>& out, std::string_view path) {
  LineErrors errs(path);
  std::vector<std::string_view> f;
  uint64_t v[11];
  ForEachLine(text, [&](std::string_view line, size_t number) {
    f.clear();
    SplitFields(line, f);
    if (f.empty()) return;
    // Three leading fields and 4 counters make 7, three and 11 make 14; 8 to 13 fields fit neither
    // layout.
    if (f.size() != 7 && f.size() < 14) {
      errs.Add(number, "expected at least 14 fields, found " + std::to_string(f.size()));
      return;
    }
    const size_t counters = f.size() == 7 ? 4 : 11;
    for (size_t i = 0; i < counters; ++i) {
      if (ParseUint64(f[3 + i], v[i]) != NumberStatus::kOk) {
        errs.Add(number, "field " + std::to_string(4 + i) + " is not a counter: " + Quote(f[3 + i]));
        return;
      }
    }
    DiskCounters d;
    if (counters == 4) {
      d.read_count = v[0];
      d.read_bytes = Sectors(v[1]);
      d.write_count = v[2];
      d.write_bytes = Sectors(v[3]);
    } else {
      d.read_count = v[0];
      d.merged_read_count = v[1];
      d.read_bytes = Sectors(v[2]);
      d.read_time = v[3];
      d.write_count = v[4];
      d.merged_write_count = v[5];
      d.write_bytes = Sectors(v[6]);
      d.write_time = v[7];
      d.iops_in_progress = v[8];
      d.io_time = v[9];
      d.weighted_io = v[10];
    }
    bool all_zero = true;
    // Only the counters this line filled are tested, since v keeps values of earlier lines beyond
    // them.
    for (size_t i = 0; i < counters; ++i) all_zero = all_zero && v[i] == 0;
    if (all_zero) return;
    d.name = std::string(f[2]);
    out.push_back(std::move(d));
  });
  return errs.Take();
}

}  // namespace quarnel::procparse
