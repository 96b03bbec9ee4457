/*
 * Finds the process's memory limit by turning the text of /proc and /sys files into small records.
 * One line reader feeds the parsers of both /proc files. NewCGroups joins their results: the
 * control-group file gives a controller's path, and the mount with that controller among its super
 * options turns the path into a directory. CGroups::MemoryQuota then reads the version 1 limit
 * from that directory, while MemoryQuotaV2At needs no such map and reads one named file. Failures
 * come back as Error values through the callbacks, and the first one ends the read.
 */
#include "internal/memorylimiter/cgroups/cgroups.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quarnel::cgroups {

namespace {

// Counts a line's bytes without the "\n" but with a "\r": 65536 bytes still pass, one more makes
// ForEachLine fail.
constexpr size_t kMaxLine = 64 * 1024;

Error UnexpectedEOF() {
  static const Error err = Error::Sentinel("unexpected EOF");
  return err;
}

Error TokenTooLong() {
  static const Error err = Error::Sentinel("token too long");
  return err;
}

// Keeps its own copy of the line, because the view being parsed may point into the reader's
// buffer, which is filled again for the next line.
class MountPointFormatInvalidError final : public ErrorBase {
 public:
  explicit MountPointFormatInvalidError(std::string line) : line_(std::move(line)) {}
  std::string Message() const override { return "invalid format for MountPoint: " + Quote(line_); }

 private:
  std::string line_;
};

class CGroupSubsysFormatInvalidError final : public ErrorBase {
 public:
  explicit CGroupSubsysFormatInvalidError(std::string line) : line_(std::move(line)) {}
  std::string Message() const override { return "invalid format for CGroupSubsys: " + Quote(line_); }

 private:
  std::string line_;
};

// Made by Translate when the way from root_ to path_ leads upwards; mount_point_ serves only the
// message.
class PathNotExposedFromMountPointError final : public ErrorBase {
 public:
  PathNotExposedFromMountPointError(std::string mount_point, std::string root, std::string path)
      : mount_point_(std::move(mount_point)), root_(std::move(root)), path_(std::move(path)) {}
  std::string Message() const override {
    return "path " + Quote(path_) + " is not a descendant of mount point root " + Quote(root_) +
           " and cannot be exposed from " + Quote(mount_point_);
  }

 private:
  std::string mount_point_;
  std::string root_;
  std::string path_;
};

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

Error OpenError(const std::string& path, int err) { return Errorf("open {}: {}", path, std::strerror(err)); }

// Reads lines ending at "\n" (a "\r" before it dropped; a last line without
// "\n" counts). fn returns false to stop early.
Error ForEachLine(FILE* f, const std::function<Error(std::string_view, bool&)>& fn) {
  // A callback can end the read in two ways: setting stop ends it with success, returning an error
  // hands that error to the caller. The buffer is reused for each line, so a callback that keeps
  // the text must copy it.
  std::string line;
  bool more = true;
  while (more) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLine) return TokenTooLong();
    }
    // fgetc gives EOF both at the end of the file and on failure, so ferror is asked first;
    // otherwise a failed read would pass for a shorter file.
    if (std::ferror(f)) return Error::New(std::string("read error: ") + std::strerror(errno));
    // Tells an empty line from the end of the file: "a\n\n" gives two calls, the second with an
    // empty line, and the third round reads nothing and returns here.
    if (!any) return {};
    if (c == EOF) more = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool stop = false;
    if (Error err = fn(line, stop)) return err;
    if (stop) return {};
  }
  return {};
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a leading minus but no plus, so one plus is removed first. It skips no blanks
  // either, so " 5" is a syntax error.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  if (digits.empty() || digits.front() == '+') return Errorf("parsing {}: invalid syntax", Quote(text));
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(text));
  // from_chars stops at the first byte that does not fit and reports success for "12x"; comparing
  // ptr with the end is what rejects it.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Errorf("parsing {}: invalid syntax", Quote(text));
  }
  return v;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  // Empty pieces are kept: "a,,b" gives three, and an empty input gives one empty piece. Callers
  // can therefore rely on field positions.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> PathParts(std::string_view clean) {
  // The parts are views into the caller's text, which must outlive them. Doubled, leading and
  // trailing slashes give no empty parts.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < clean.size()) {
    while (i < clean.size() && clean[i] == '/') ++i;
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) parts.push_back(clean.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // With an empty a, adding the slash would turn a relative b into a rooted path, so an empty side
  // is left out.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : PathParts(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." takes back the last real part. With none left, it is dropped in a rooted path and
      // kept in a relative one: "a/../../b" loses a, keeps the second ".." and gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return std::string(".");
  if ((b.front() == '/') != (t.front() == '/')) {
    return Errorf("Rel: can't make {} relative to {}", t, b);
  }
  // A "." would count as a part of its own and cost a step up; cleared, the base has no parts and
  // the target comes out unchanged.
  if (b == ".") b.clear();
  std::vector<std::string_view> bp = PathParts(b);
  std::vector<std::string_view> tp = PathParts(t == "." ? std::string_view() : std::string_view(t));
  // Whole parts are compared, not characters: "/docker" and "/docker2" have nothing in common, so
  // the result is "../docker2".
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // Each base part left over costs one step up. For a ".." left in the base that step would need
  // the name of an unknown directory, hence the error.
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return Errorf("Rel: can't make {} relative to {}", t, b);
  }
  std::string rel;
  for (size_t i = common; i < bp.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += tp[i];
  }
  return rel.empty() ? std::string(".") : rel;
}

Result<MountPoint> NewMountPointFromLine(std::string_view line) {
  std::vector<std::string> fields = Split(line, ' ');
  auto invalid = [&] { return Error::Make<MountPointFormatInvalidError>(std::string(line)); };
  // Six fixed fields, the "-" and three fields after it make ten, the fewest a line can have.
  if (fields.size() < 10) return invalid();
  Result<int64_t> mount_id = ParseInt(fields[0]);
  if (!mount_id.ok()) return mount_id.error();
  Result<int64_t> parent_id = ParseInt(fields[1]);
  if (!parent_id.ok()) return parent_id.error();
  // The search starts at index 6, behind the fixed fields, so 0 can stand for "not found".
  size_t sep = 0;
  for (size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] == "-") {
      sep = i;
      break;
    }
  }
  // Exactly three fields must follow the separator: with "-" at index 7 the line needs 11 fields.
  // This also keeps the indexes sep + 1 to sep + 3 in range.
  if (sep == 0 || fields.size() != sep + 4) return invalid();
  MountPoint mp;
  mp.mount_id = *mount_id;
  mp.parent_id = *parent_id;
  mp.device_id = fields[2];
  mp.root = fields[3];
  mp.mount_point = fields[4];
  mp.options = Split(fields[5], ',');
  mp.optional_fields.assign(fields.begin() + 6, fields.begin() + static_cast<std::ptrdiff_t>(sep));
  mp.fs_type = fields[sep + 1];
  mp.mount_source = fields[sep + 2];
  mp.super_options = Split(fields[sep + 3], ',');
  return mp;
}

Result<std::string> MountPoint::Translate(std::string_view path) const {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok()) return rel.error();
  // Testing for ".." alone or "../" leaves a directory whose name merely begins with two dots,
  // such as "..x", allowed.
  if (*rel == ".." || rel->starts_with("../")) {
    return Error::Make<PathNotExposedFromMountPointError>(mount_point, root, std::string(path));
  }
  return JoinPath(mount_point, *rel);
}

Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line) {
  size_t first = line.find(':');
  // Without the npos test, first + 1 would wrap to 0 and search from the start again. Only two
  // colons are looked for, so the name may contain more.
  size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return Error::Make<CGroupSubsysFormatInvalidError>(std::string(line));
  Result<int64_t> id = ParseInt(line.substr(0, first));
  if (!id.ok()) return id.error();
  CGroupSubsys subsys;
  subsys.id = *id;
  subsys.subsystems = Split(line.substr(first + 1, second - first - 1), ',');
  subsys.name = std::string(line.substr(second + 1));
  return subsys;
}

std::string CGroup::ParamPath(std::string_view param) const { return JoinPath(path_, param); }

Result<std::string> CGroup::ReadFirstLine(std::string_view param) const {
  std::string path = ParamPath(param);
  File f(std::fopen(path.c_str(), "re"));
  if (!f) return OpenError(path, errno);
  // Stays unset when the file has no line at all, which differs from a first line that is empty.
  std::optional<std::string> first;
  Error err = ForEachLine(f.get(), [&](std::string_view line, bool& stop) -> Error {
    first = std::string(line);
    stop = true;
    return {};
  });
  if (err) return err;
  if (!first) return UnexpectedEOF();
  return *first;
}

Result<int64_t> CGroup::ReadInt(std::string_view param) const {
  Result<std::string> line = ReadFirstLine(param);
  if (!line.ok()) return line.error();
  return ParseInt(*line);
}

Result<Quota> CGroups::MemoryQuota() const {
  auto it = groups_.find("memory");
  if (it == groups_.end()) return Quota{};
  Result<int64_t> v = it->second.ReadInt("memory.limit_in_bytes");
  if (!v.ok()) return v.error();
  // Zero and negative readings count as no limit. A huge one such as kUnsetV1Limit still comes
  // back as defined, so a caller has to compare with it.
  if (*v <= 0) return Quota{};
  return Quota{.limit = *v, .defined = true};
}

Error ParseMountInfo(const std::string& path, const std::function<Error(const MountPoint&)>& fn) {
  std::string clean = CleanPath(path);
  File f(std::fopen(clean.c_str(), "re"));
  if (!f) return OpenError(clean, errno);
  // A malformed line of whatever file system ends the read with an error, after fn has already
  // seen the lines before it.
  return ForEachLine(f.get(), [&](std::string_view line, bool&) -> Error {
    Result<MountPoint> mp = NewMountPointFromLine(line);
    if (!mp.ok()) return mp.error();
    return fn(*mp);
  });
}

Result<std::map<std::string, CGroupSubsys>> ParseCGroupSubsystems(const std::string& path) {
  std::string clean = CleanPath(path);
  File f(std::fopen(clean.c_str(), "re"));
  if (!f) return OpenError(clean, errno);
  std::map<std::string, CGroupSubsys> out;
  Error err = ForEachLine(f.get(), [&](std::string_view line, bool&) -> Error {
    Result<CGroupSubsys> subsys = NewCGroupSubsysFromLine(line);
    if (!subsys.ok()) return subsys.error();
    // A line such as "3:cpu,cpuacct:/a" is stored under both names; if a name occurs again, the
    // later line wins.
    for (const std::string& name : subsys->subsystems) out.insert_or_assign(name, *subsys);
    return {};
  });
  if (err) return err;
  return out;
}

Result<CGroups> NewCGroups(const std::string& mountinfo_path, const std::string& cgroup_path) {
  // Must come before the mounts are read, because the callback looks each super option up in this
  // map.
  Result<std::map<std::string, CGroupSubsys>> subsystems = ParseCGroupSubsystems(cgroup_path);
  if (!subsystems.ok()) return subsystems.error();
  CGroups groups;
  Error err = ParseMountInfo(mountinfo_path, [&](const MountPoint& mp) -> Error {
    if (mp.fs_type != "cgroup") return {};
    for (const std::string& opt : mp.super_options) {
      auto it = subsystems->find(opt);
      if (it == subsystems->end()) continue;
      Result<std::string> path = mp.Translate(it->second.name);
      // Translation comes before the "/sys" test, so a matching mount that does not expose the
      // path fails the whole call, wherever it is mounted.
      if (!path.ok()) return path.error();
      if (path->starts_with("/sys")) groups.Groups().insert_or_assign(opt, CGroup(*path));
    }
    return {};
  });
  if (err) return err;
  return groups;
}

Result<CGroups> NewCGroupsForCurrentProcess() { return NewCGroups("/proc/self/mountinfo", "/proc/self/cgroup"); }

Result<bool> IsCGroupV2At(const std::string& mountinfo_path) {
  bool v2 = false;
  Error err = ParseMountInfo(mountinfo_path, [&](const MountPoint& mp) -> Error {
    // The callback cannot stop the read, so a malformed line after the match still turns the
    // answer into an error.
    if (mp.fs_type == "cgroup2" && mp.mount_point == "/sys/fs/cgroup") v2 = true;
    return {};
  });
  if (err) return err;
  return v2;
}

Result<bool> IsCGroupV2() { return IsCGroupV2At("/proc/self/mountinfo"); }

Result<Quota> MemoryQuotaV2At(const std::string& dir, const std::string& file) {
  std::string path = JoinPath(dir, file);
  File f(std::fopen(path.c_str(), "re"));
  if (!f) {
    // Only a missing file means "no limit"; other failures to open, such as a denied permission,
    // are reported.
    if (errno == ENOENT) return Quota{};
    return OpenError(path, errno);
  }
  std::optional<std::string> first;
  Error err = ForEachLine(f.get(), [&](std::string_view line, bool& stop) -> Error {
    first = std::string(line);
    stop = true;
    return {};
  });
  if (err) return err;
  if (!first) return UnexpectedEOF();
  std::string_view text = *first;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Blanks are trimmed here, unlike in CGroup::ReadInt: for "  42 " b is 2, the last digit is at
  // 3, and two characters remain. A blank line becomes empty and fails in ParseInt.
  size_t b = text.find_first_not_of(kSpace);
  text = b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  if (text == "max") return Quota{};
  Result<int64_t> v = ParseInt(text);
  if (!v.ok()) return v.error();
  return Quota{.limit = *v, .defined = true};
}

Result<Quota> MemoryQuotaV2() { return MemoryQuotaV2At("/sys/fs/cgroup", "memory.max"); }

}  // namespace quarnel::cgroups
