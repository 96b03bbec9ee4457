/*
 * Turns the text of the kernel's statistics files into structs, without opening any file itself.
 * Most parsers pass the text through ForEachLine, split a line with Fields, compare the first word
 * or the text before a colon with known keys, and convert numbers with ParseU64 or ParseDouble.
 * Those helpers work on views into the caller's text, so the text must outlive the parse, while
 * the results hold their own strings. Parsers differ in strictness: ParseMemInfo and ParseVMStat
 * pass over bad lines, whereas ParseSwaps gives up at the first one.
 */
#include "internal/hoststats/parse.h"

#include <charconv>

namespace quarnel::hoststats {

namespace {

// Leaves out '\n', which Fields tests for separately. Counting '\r' as white space drops the
// carriage return of a "\r\n" line end.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of white space.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into line, valid only as long as its text. A blank line gives an empty
  // vector, so callers check the size before they index.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (IsSpace(line[i]) || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j]) && line[j] != '\n') ++j;
    // After trailing white space j equals i, and no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls f(line) for every line (without its line end).
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  // "a\n\nb\n" gives "a", "" and "b": blank lines are passed on, but a final line end adds no
  // extra line. A return inside f ends only that line; f cannot stop the loop.
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a line end is still passed on; i then becomes size + 1, which ends the
    // loop.
    if (j == std::string_view::npos) j = text.size();
    f(text.substr(i, j - i));
    i = j + 1;
  }
}

// True only if the whole field is a decimal number that fits: "", "-1", "+1" and "12x" fail. "12x"
// still stores 12 in *out, so the result must be checked before *out is used.
bool ParseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Also takes a sign, an exponent, "inf" and "nan", so a caller that needs a range has to test it,
// as ParseUptime does. The decimal separator is a point in every locale.
bool ParseDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

uint64_t U64Or0(std::string_view s) {
  uint64_t v = 0;
  return ParseU64(s, &v) ? v : 0;
}

// Gives "[a b]" for two fields and "[]" for none, the form used in the ParseSwaps errors.
std::string FieldList(const std::vector<std::string_view>& f) {
  std::string s = "[";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) s += ' ';
    s += f[i];
  }
  return s + "]";
}

std::string QuoteText(std::string_view s) { return Quote(s); }

// Meant for a field ParseU64 has just rejected: that function returns only a bool, so the field is
// parsed again here to learn the cause.
Error NumError(std::string_view path, std::string_view column, std::string_view field) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // from_chars reads past all digits even when the number is too large, so p tells whether
  // anything follows them. Twenty nines are out of range; twenty nines and an "x" are invalid
  // syntax.
  const std::string cause = ec == std::errc::result_out_of_range && p == field.data() + field.size()
                                ? "value out of range"
                                : "invalid syntax";
  return Error::New("couldn't parse '" + std::string(column) + "' column in " + QuoteText(path) +
                    ": strconv.ParseUint: parsing " + QuoteText(field) + ": " + cause);
}

}  // namespace

Result<StatFile> ParseStat(std::string_view text, double ticks_per_second) {
  StatFile st;
  // Set only by a CPU line that was accepted, so a text whose CPU lines are all damaged fails like
  // one that has none.
  bool any_cpu = false;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return;
    const std::string_view key = f[0];
    if (key.size() >= 3 && key.substr(0, 3) == "cpu") {
      if (f.size() < 5) return;  // user nice system idle at least
      CPUTimes t;
      // Only the bare key "cpu" is the summary of all CPUs; it is renamed and goes to total, while
      // "cpu0" and the like keep their name and go to cpus.
      t.cpu = key == "cpu" ? "cpu-total" : std::string(key);
      // The order is that of the columns in the file: field i belongs to slots[i - 1]. Reordering
      // this list would assign times to the wrong mode.
      double* slots[] = {&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                         &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guest_nice};
      // Stops at the shorter of the line and the table. Modes missing from a short line stay 0,
      // and columns after the tenth are ignored.
      for (size_t i = 1; i < f.size() && i <= std::size(slots); ++i) {
        double v = 0;
        // Leaves the lambda before t is stored, so times already converted from this line are
        // dropped with it.
        if (!ParseDouble(f[i], &v)) return;  // a damaged line is not a CPU
        *slots[i - 1] = v / ticks_per_second;
      }
      any_cpu = true;
      if (key == "cpu") {
        st.total = std::move(t);
      } else {
        st.cpus.push_back(std::move(t));
      }
      return;
    }
    // Counter lines need a key and a value; keys that match none of the names below have no
    // effect.
    if (f.size() < 2) return;
    if (key == "btime") st.boot_time = U64Or0(f[1]);
    if (key == "processes") st.processes = U64Or0(f[1]);
    if (key == "procs_running") st.procs_running = U64Or0(f[1]);
    if (key == "procs_blocked") st.procs_blocked = U64Or0(f[1]);
  });
  if (!any_cpu) return Error::New("no cpu lines in stat");
  return st;
}

MemInfo ParseMemInfo(std::string_view text) {
  MemInfo m;
  // Holds the plain "Cached" value until the loop ends, since "SReclaimable" is added to it and
  // may stand on a later line.
  uint64_t cached = 0;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::vector<std::string_view> f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t v = 0;
    if (!ParseU64(f[0], &v)) return;
    // Only values marked "kB" are scaled. The HugePages_ lines carry no unit and stay page counts,
    // while Hugepagesize has one and becomes bytes.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    if (key == "MemTotal") m.total = v;
    // Reached only with a number that parsed, so a damaged MemAvailable line leads to the estimate
    // below just as a missing one does.
    if (key == "MemAvailable") {
      m.available = v;
      m.has_available = true;
    }
    if (key == "MemFree") m.free = v;
    if (key == "Buffers") m.buffers = v;
    if (key == "Cached") cached = v;
    if (key == "SReclaimable") m.slab_reclaimable = v;
    if (key == "SUnreclaim") m.slab_unreclaimable = v;
    if (key == "Dirty") m.dirty = v;
    if (key == "Shmem") m.shared = v;
    if (key == "HugePages_Total") m.huge_pages_total = v;
    if (key == "HugePages_Free") m.huge_pages_free = v;
    if (key == "HugePages_Rsvd") m.huge_pages_reserved = v;
    if (key == "HugePages_Surp") m.huge_pages_surplus = v;
    if (key == "Hugepagesize") m.huge_page_size = v;
  });
  m.cached = cached + m.slab_reclaimable;
  // Must follow the line above, because the estimate uses m.cached with the reclaimable slab
  // already included.
  if (!m.has_available) m.available = m.free + m.buffers + m.cached;
  return m;
}

Result<LoadAvg> ParseLoadAvg(std::string_view text) {
  // Only the first line counts. Without a line end find returns npos, and substr then takes the
  // whole text.
  std::vector<std::string_view> f = Fields(text.substr(0, text.find('\n')));
  LoadAvg l;
  // The size test comes first, so the indexing that follows stays within the vector.
  if (f.size() < 3 || !ParseDouble(f[0], &l.load1) || !ParseDouble(f[1], &l.load5) || !ParseDouble(f[2], &l.load15)) {
    // Quotes at most 64 bytes, to keep the message short whatever the text holds.
    return Error::New("unexpected loadavg content: " + Quote(text.substr(0, 64)));
  }
  return l;
}

SwapStats ParseVMStat(std::string_view text) {
  SwapStats s;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) return;
    uint64_t v = 0;
    // A counter with a bad value is skipped and keeps what it had: 0, or the value of an earlier
    // line with the same name.
    if (!ParseU64(f[1], &v)) return;
    if (f[0] == "pswpin") s.sin = v;
    if (f[0] == "pswpout") s.sout = v;
    if (f[0] == "pgpgin") s.pgin = v;
    if (f[0] == "pgpgout") s.pgout = v;
    if (f[0] == "pgfault") s.pgfault = v;
    if (f[0] == "pgmajfault") s.pgmajfault = v;
  });
  return s;
}

Result<uint64_t> ParseUptime(std::string_view text) {
  std::vector<std::string_view> f = Fields(text.substr(0, text.find('\n')));
  double v = 0;
  // !(v >= 0) rejects NaN as well as negative numbers, which v < 0 would not. The upper bound also
  // stops infinity and keeps the cast below within the range of uint64_t.
  if (f.empty() || !ParseDouble(f[0], &v) || !(v >= 0) || v > 1e18) {
    return Error::New("unexpected uptime content: " + Quote(text.substr(0, 64)));
  }
  return static_cast<uint64_t>(v);
}

Result<std::vector<CPUInfo>> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfo> out;
  // Keeps the first error. ForEachLine cannot be stopped, so the lambda returns at once for each
  // line after it.
  Error err;
  ForEachLine(text, [&](std::string_view line) {
    if (err) return;
    // Splits at the first colon, so a value may contain colons itself.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && IsSpace(key.back())) key.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
    // A "processor" line opens a new entry, and the keys after it fill out.back() until the next
    // such line. Its number is taken from the line, not from the position in the vector.
    if (key == "processor") {
      CPUInfo c;
      if (!ParseU64(value, &c.processor)) {
        err = Error::New("cpuinfo: bad processor number " + Quote(value));
        return;
      }
      out.push_back(std::move(c));
      return;
    }
    // Keys ahead of the first "processor" line have no entry to go to.
    if (out.empty()) return;
    if (key == "cpu MHz") {
      // A bad frequency fails the whole parse, unlike a bad stepping or cache size, which becomes
      // 0.
      if (!ParseDouble(value, &out.back().mhz)) err = Error::New("cpuinfo: bad cpu MHz " + Quote(value));
    } else if (key == "physical id") {
      out.back().physical_id = std::string(value);
    } else if (key == "core id") {
      out.back().core_id = std::string(value);
    } else if (key == "vendor_id") {
      out.back().vendor_id = std::string(value);
    } else if (key == "cpu family") {
      out.back().family = std::string(value);
    } else if (key == "model") {
      out.back().model = std::string(value);
    } else if (key == "model name") {
      out.back().model_name = std::string(value);
    } else if (key == "stepping") {
      uint64_t v = 0;
      out.back().stepping = ParseU64(value, &v) ? static_cast<int64_t>(v) : 0;
    } else if (key == "cache size") {
      // Cuts off the unit: "39424 KB" gives 39424. Without a blank the whole value is parsed, and
      // an empty value gives 0.
      const size_t blank = value.find(' ');
      uint64_t v = 0;
      out.back().cache_size = ParseU64(value.substr(0, blank), &v) ? static_cast<int64_t>(v) : 0;
    }
  });
  if (err) return err;
  return out;
}

Result<std::vector<PageFileStats>> ParseSwaps(std::string_view text, std::string_view path) {
  constexpr size_t kMaxLine = 64 * 1024;
  // The lines are collected before any is interpreted, so an overlong line anywhere is reported
  // ahead of a bad header or row.
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    const size_t end = j == std::string_view::npos ? text.size() : j;
    // The line end counts towards the limit: 65535 bytes plus '\n' still pass, 65536 bytes plus
    // '\n' do not.
    if (end - i + (j == std::string_view::npos ? 0 : 1) > kMaxLine) {
      return Error::New("couldn't read file " + QuoteText(path) + ": token too long");
    }
    lines.push_back(text.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Only an empty text gets here without lines. A lone "\n" yields one empty line and fails the
  // header check instead.
  if (lines.empty()) return Error::New("unexpected end-of-file in " + QuoteText(path));
  std::vector<std::string_view> header = Fields(lines[0]);
  if (header.size() < 4) {
    return Error::New("couldn't parse " + QuoteText(path) + ": expected ≥4 fields in header but got " +
                      FieldList(header));
  }
  // Pairs of column index and expected name, tested in this order, so the first mismatch is the
  // one reported. Column 1 is not compared.
  const std::pair<size_t, std::string_view> want[] = {{0, "Filename"}, {2, "Size"}, {3, "Used"}};
  for (auto [idx, name] : want) {
    if (header[idx] != name) {
      return Error::New("couldn't parse " + QuoteText(path) + ": expected " + QuoteText(header[idx]) + " to be " +
                        QuoteText(name));
    }
  }
  std::vector<PageFileStats> out;
  for (size_t l = 1; l < lines.size(); ++l) {
    std::vector<std::string_view> f = Fields(lines[l]);
    // A blank line among the rows has no fields and is therefore an error too, shown as "[]".
    if (f.size() < 4) {
      return Error::New("couldn't parse " + QuoteText(path) + ": expected ≥4 fields in row but got " + FieldList(f));
    }
    uint64_t size = 0, used = 0;
    if (!ParseU64(f[2], &size)) return NumError(path, "Size", f[2]);
    if (!ParseU64(f[3], &used)) return NumError(path, "Used", f[3]);
    // The table counts in kilobytes, hence the factor 1024. It has no column for cached swap, so
    // cached_bytes stays unset.
    out.push_back(PageFileStats{.device_name = std::string(f[0]),
                                .used_bytes = used * 1024,
                                .free_bytes = (size - used) * 1024,
                                .total_bytes = size * 1024,
                                .cached_bytes = std::nullopt});
  }
  return out;
}

char ParseProcStatState(std::string_view text) {
  // Searches from the end because a command name may itself contain ')': in "42 (a) (b)) Z 1" the
  // last one precedes the state Z.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return 0;
  for (size_t i = close + 1; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return text[i];
  }
  return 0;
}

// The letters are case-sensitive and some share a name. The views refer to string literals, so
// they stay valid for the whole run.
std::string_view StatusName(char state) {
  switch (state) {
    case 'A': return "daemon";
    case 'D':
    case 'U': return "blocked";
    case 'E': return "detached";
    case 'I': return "idle";
    case 'L': return "lock";
    case 'O': return "orphan";
    case 'R': return "running";
    case 'S': return "sleep";
    case 'T':
    case 't': return "stop";
    case 'W': return "wait";
    case 'Y': return "system";
    case 'Z': return "zombie";
    default: return "";
  }
}

}  // namespace quarnel::hoststats
