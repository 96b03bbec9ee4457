/*
 * These parsers turn the text of one process's files into plain values; reading the files is left
 * to the caller. ParseProcStat stops at the first bad field and returns no record, since its
 * fields are found by position. The status, io and limits parsers work line by line: they collect
 * errors, go on with the next line and leave what was understood in out. ParseCmdline has no
 * failure case. The small helpers at the top report success as a bool, and their callers word the
 * error.
 */
#include "internal/hoststats/procparse/process.h"

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

namespace {

// The kernel's escapes of a task name in "status": \n, \t, \\ and the like.
std::string UnescapeName(std::string_view s) {
  // The output is never longer than the input, so one reservation is enough.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case 'e': out.push_back('\x1b'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      // An unknown escape keeps both characters, so \q stays \q.
      default: out.push_back('\\'); out.push_back(c);
    }
  }
  return out;
}

// A "<n> kB" value in bytes.
bool ParseKiB(std::string_view v, uint64_t& out) {
  v = Trim(v);
  // The unit is optional: "1234 kB" and "1234" both give 1234 * 1024 = 1263616.
  if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v = Trim(v.substr(0, v.size() - 3));
  uint64_t kib = 0;
  // The bound is checked before multiplying, so a huge count fails instead of wrapping.
  if (ParseUint64(v, kib) != NumberStatus::kOk || kib > UINT64_MAX / 1024) return false;
  out = kib * 1024;
  return true;
}

// Needs at least N numbers and ignores further ones; each must fit 32 bits.
template <size_t N>
bool ParseIds(std::string_view v, std::array<uint32_t, N>& out) {
  std::vector<std::string_view> f;
  SplitFields(v, f);
  if (f.size() < N) return false;
  for (size_t i = 0; i < N; ++i) {
    uint64_t id = 0;
    if (ParseUint64(f[i], id) != NumberStatus::kOk || id > UINT32_MAX) return false;
    out[i] = static_cast<uint32_t>(id);
  }
  return true;
}

// Values are trimmed first because the text after a key's colon starts with white space.
bool ParseSigned(std::string_view v, int64_t& out) { return ParseInt64(Trim(v), out) == NumberStatus::kOk; }
bool ParseUnsigned(std::string_view v, uint64_t& out) { return ParseUint64(Trim(v), out) == NumberStatus::kOk; }

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text, std::string_view path) {
  // A command name may itself contain spaces and parentheses, so the first "(" and the last ")"
  // bound it: "7 (a) b) S ..." gives the name "a) b". Splitting the whole line into fields would
  // shift every later position.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Errorf("{}: no command name in parentheses", path);
  }
  ProcStat st;
  if (!ParseSigned(text.substr(0, open), st.pid)) return Errorf("{}: process ID is not a number", path);
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  f.reserve(52);
  SplitFields(text.substr(close + 1), f);
  // Field 24 sits at index 24 - 3 = 21, so 22 entries must exist before any lookup below.
  constexpr size_t kNeeded = 22;  // through field 24 (rss)
  if (f.size() < kNeeded)
    return Errorf("{}: expected at least {} fields after the name, found {}", path, kNeeded, f.size());
  if (f[0].size() != 1) return Errorf("{}: state is not one letter: {}", path, Quote(f[0]));
  st.state = f[0][0];
  // Takes the field numbers of the whole line, counted from 1; the process ID and the name are
  // fields 1 and 2, and so are not in f.
  auto field = [&](size_t number) { return f[number - 3]; };
  struct U {
    size_t number;
    uint64_t* out;
  };
  // Each pair couples a field number with the member it fills, so the loop can name the bad field
  // in its error. Signed fields have their own loop below.
  for (U u : {U{10, &st.minflt}, U{12, &st.majflt}, U{14, &st.utime}, U{15, &st.stime}, U{22, &st.starttime},
              U{23, &st.vsize}}) {
    if (ParseUint64(field(u.number), *u.out) != NumberStatus::kOk) {
      return Errorf("{}: field {} is not a number: {}", path, u.number, Quote(field(u.number)));
    }
  }
  struct S {
    size_t number;
    int64_t* out;
  };
  for (S s : {S{4, &st.ppid}, S{20, &st.num_threads}, S{24, &st.rss}}) {
    if (ParseInt64(field(s.number), *s.out) != NumberStatus::kOk) {
      return Errorf("{}: field {} is not a number: {}", path, s.number, Quote(field(s.number)));
    }
  }
  // Field 42 is index 39 and needs 40 entries. A shorter line is accepted and leaves blkio_ticks
  // at its initial value.
  if (f.size() >= 42 - 2 && ParseUint64(field(42), st.blkio_ticks) != NumberStatus::kOk) {
    return Errorf("{}: field 42 is not a number: {}", path, Quote(field(42)));
  }
  return st;
}

Error ParseProcStatus(std::string_view text, ProcStatus& out, std::string_view path) {
  LineErrors errs(path);
  bool named = false;
  ForEachLine(text, [&](std::string_view line, size_t number) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Stays true for keys that are not handled below, so unknown lines cause no error.
    bool ok = true;
    if (key == "Name") {
      // Only the one separating tab is removed; trimming would also eat spaces that belong to the
      // name.
      if (!value.empty() && value.front() == '\t') value.remove_prefix(1);
      out.name = UnescapeName(value);
      named = true;
    } else if (key == "State") {
      std::string_view v = Trim(value);
      ok = !v.empty();
      if (ok) out.state = v[0];
    } else if (key == "PPid") {
      ok = ParseSigned(value, out.ppid);
    } else if (key == "Uid") {
      ok = ParseIds(value, out.uids);
    } else if (key == "Gid") {
      ok = ParseIds(value, out.gids);
    } else if (key == "Threads") {
      ok = ParseSigned(value, out.threads);
    } else if (key == "VmSize") {
      ok = ParseKiB(value, out.vm_size);
    } else if (key == "VmRSS") {
      ok = ParseKiB(value, out.vm_rss);
    } else if (key == "SigQ") {
      std::string_view v = Trim(value);
      // "3/62000" gives 3 queued and a limit of 62000; without a slash the line is an error.
      size_t slash = v.find('/');
      ok = slash != std::string_view::npos && ParseUnsigned(v.substr(0, slash), out.sigq_queued) &&
           ParseUnsigned(v.substr(slash + 1), out.sigq_limit);
    } else if (key == "voluntary_ctxt_switches") {
      ok = ParseUnsigned(value, out.voluntary_ctxt_switches);
    } else if (key == "nonvoluntary_ctxt_switches") {
      ok = ParseUnsigned(value, out.nonvoluntary_ctxt_switches);
    }
    if (!ok) errs.Add(number, std::string(key) + " is not understood: " + Quote(Trim(value)));
  });
  // Reported under number 0, as no line of the text is at fault. A Name line with an empty value
  // still counts as present.
  if (!named) errs.Add(0, "no Name line");
  return errs.Take();
}

Error ParseProcIo(std::string_view text, ProcIo& out, std::string_view path) {
  LineErrors errs(path);
  // One bit per counter: 1 + 2 + 4 + 8 = 15 once all four are read. Bits are used instead of a
  // count so that a repeated line cannot stand in for a missing one.
  unsigned found = 0;
  ForEachLine(text, [&](std::string_view line, size_t number) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    uint64_t* dst = nullptr;
    unsigned bit = 0;
    if (key == "rchar") {
      dst = &out.rchar, bit = 1;
    } else if (key == "wchar") {
      dst = &out.wchar, bit = 2;
    } else if (key == "syscr") {
      dst = &out.syscr, bit = 4;
    } else if (key == "syscw") {
      dst = &out.syscw, bit = 8;
    }
    if (dst == nullptr) return;
    if (!ParseUnsigned(line.substr(colon + 1), *dst)) {
      errs.Add(number, std::string(key) + " is not a number: " + Quote(Trim(line.substr(colon + 1))));
      return;
    }
    found |= bit;
  });
  // A counter that failed to parse has no bit either, so the missing-counter error is added only
  // when no line error explains the gap.
  if (errs.empty() && found != 15) errs.Add(0, "rchar, wchar, syscr or syscw missing");
  return errs.Take();
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  // Each argument ends in a NUL, so the last one is removed to avoid an extra empty argument. Only
  // one is taken: "a\0\0" still gives "a" and an empty string.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return args;
  for (;;) {
    size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    // The final piece has no NUL after it and is added before the loop ends.
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return args;
}

Error ParseProcLimits(std::string_view text, std::vector<ProcLimit>& out, std::string_view path) {
  // A name's index here is the resource number stored in the record, so the order of the rows must
  // not change.
  static constexpr std::array<std::string_view, 16> kNames = {
      "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
      "Max core file size", "Max resident set",  "Max processes",         "Max open files",
      "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
      "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout",
  };
  LineErrors errs(path);
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line, size_t number) {
    int resource = -1;
    std::string_view rest;
    // The names contain spaces, so they are matched as prefixes before the line is split. The
    // character after the name must be a space or the line's end, which keeps a longer name from
    // matching a shorter one.
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (line.substr(0, kNames[i].size()) == kNames[i] &&
          (line.size() == kNames[i].size() || line[kNames[i].size()] == ' ')) {
        resource = static_cast<int>(i);
        rest = line.substr(kNames[i].size());
        break;
      }
    }
    if (resource < 0) return;  // the header, or a limit this table does not know
    f.clear();
    SplitFields(rest, f);
    ProcLimit lim{.resource = resource};
    auto value = [](std::string_view s, uint64_t& v) {
      if (s == "unlimited") {
        v = kUnlimited;
        return true;
      }
      return ParseUint64(s, v) == NumberStatus::kOk;
    };
    // The soft limit comes first, then the hard one; a units column after them is ignored. If
    // either is bad, no record is added for the line.
    if (f.size() < 2 || !value(f[0], lim.soft) || !value(f[1], lim.hard)) {
      errs.Add(number, std::string(kNames[static_cast<size_t>(resource)]) + ": expected soft and hard limits");
      return;
    }
    out.push_back(lim);
  });
  return errs.Take();
}

}  // namespace quarnel::procparse
