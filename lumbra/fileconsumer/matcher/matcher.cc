#include "lumbra/fileconsumer/matcher/matcher.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/coreinternal/timeutils/timeutils.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileconsumer::matcher {

namespace {

using Clock = std::chrono::system_clock;

std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Expands the first (outermost) brace group, recursively.
void ExpandBraces(const std::string& p, std::vector<std::string>& out) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    out.push_back(p);
    return;
  }
  int depth = 0;
  std::vector<size_t> commas;
  size_t close = std::string::npos;
  for (size_t i = open; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '{') ++depth;
    if (p[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
    if (p[i] == ',' && depth == 1) commas.push_back(i);
  }
  if (close == std::string::npos) {
    out.push_back(p);
    return;
  }
  size_t prev = open + 1;
  commas.push_back(close);
  for (size_t c : commas) {
    ExpandBraces(p.substr(0, open) + p.substr(prev, c - prev) + p.substr(close + 1), out);
    prev = c + 1;
  }
}

bool HasMeta(std::string_view seg) { return seg.find_first_of("*?[\\") != std::string_view::npos; }

bool SegMatch(std::string_view pat, std::string_view name) {
  return fnmatch(std::string(pat).c_str(), std::string(name).c_str(), 0) == 0;
}

bool MatchSegs(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& path,
               size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    for (size_t k = si; k <= path.size(); ++k) {
      if (MatchSegs(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (si == path.size()) return false;
  return SegMatch(pat[pi], path[si]) && MatchSegs(pat, pi + 1, path, si + 1);
}

struct Walker {
  std::vector<std::string_view> segs;
  std::vector<std::string>* out;
  Error first_err;

  void Fail(const std::string& dir, int err) {
    if (!first_err) first_err = Errorf("open {}: {}", dir.empty() ? "." : dir, std::strerror(err));
  }

  static std::string Join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir == "/") return "/" + std::string(name);
    return dir + "/" + std::string(name);
  }

  void Walk(const std::string& dir, size_t i) {
    if (i == segs.size()) {
      struct stat st {};
      if (stat(dir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out->push_back(dir);
      return;
    }
    std::string_view seg = segs[i];
    if (seg == "**") {
      Walk(dir, i + 1);  // zero elements
      ForEachEntry(
          dir,
          [&](const std::string& child, bool is_dir) {
            if (is_dir) Walk(child, i);
          },
          /*follow=*/false);
      return;
    }
    if (!HasMeta(seg)) {
      std::string child = Join(dir, seg);
      if (i + 1 < segs.size()) {
        struct stat st {};
        if (stat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      }
      Walk(child, i + 1);
      return;
    }
    ForEachEntry(
        dir,
        [&](const std::string& child, bool is_dir) {
          size_t slash = child.rfind('/');
          std::string_view name = slash == std::string::npos ? std::string_view(child)
                                                             : std::string_view(child).substr(slash + 1);
          if (!SegMatch(seg, name)) return;
          if (i + 1 < segs.size() && !is_dir) return;
          Walk(child, i + 1);
        },
        /*follow=*/true);
  }

  template <typename F>
  void ForEachEntry(const std::string& dir, F f, bool follow) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) Fail(dir, errno);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = Join(dir, name);
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN || (follow && e->d_type == DT_LNK)) {
        struct stat st {};
        if ((follow ? stat(child.c_str(), &st) : lstat(child.c_str(), &st)) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(child), is_dir);
    }
    closedir(d);
    for (auto& [child, is_dir] : entries) f(child, is_dir);
  }
};

std::string Clean(const std::string& p) {
  // Lexical cleaning as the walk builds paths: no trailing slash, no "//".
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- filter options ----

class ExcludeOlderThan final : public Option {
 public:
  explicit ExcludeOlderThan(std::chrono::nanoseconds age) : age_(age) {}
  std::pair<std::vector<Item>, Error> Apply(std::vector<Item> items) const override {
    std::vector<Item> kept;
    std::vector<Error> errs;
    auto now = Clock::now();
    for (Item& it : items) {
      struct stat st {};
      if (stat(it.value.c_str(), &st) != 0) {
        errs.push_back(Errorf("stat {}: {}", it.value, std::strerror(errno)));
        continue;
      }
      auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (now - mtime <= age_) kept.push_back(std::move(it));
    }
    return {std::move(kept), errs.empty() ? Error() : Join(errs)};
  }

 private:
  std::chrono::nanoseconds age_;
};

class MtimeSort final : public Option {
 public:
  explicit MtimeSort(bool ascending) : ascending_(ascending) {}
  std::pair<std::vector<Item>, Error> Apply(std::vector<Item> items) const override {
    std::vector<std::pair<int64_t, Item>> with;
    std::vector<Error> errs;
    for (Item& it : items) {
      struct stat st {};
      if (stat(it.value.c_str(), &st) != 0) {
        errs.push_back(Errorf("stat {}: {}", it.value, std::strerror(errno)));
        continue;
      }
      with.emplace_back(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, std::move(it));
    }
    std::stable_sort(with.begin(), with.end(),
                     [&](const auto& a, const auto& b) { return ascending_ ? a.first < b.first : a.first > b.first; });
    std::vector<Item> out;
    for (auto& [t, it] : with) out.push_back(std::move(it));
    return {std::move(out), errs.empty() ? Error() : Join(errs)};
  }

 private:
  bool ascending_;
};

// A regex-based sort over parsed captures of type V.
template <typename V>
class RegexSort final : public Option {
 public:
  using Parse = std::function<Result<V>(const std::string&)>;
  RegexSort(std::string key, bool ascending, Parse parse)
      : key_(std::move(key)), ascending_(ascending), parse_(std::move(parse)) {}

  std::pair<std::vector<Item>, Error> Apply(std::vector<Item> items) const override {
    if (items.size() == 1) {
      auto v = parse_(items[0].Capture(key_));
      if (!v.ok()) return {{}, v.error()};
      return {std::move(items), {}};
    }
    // Parse once per item; failures go first and are dropped.
    std::vector<std::pair<std::optional<V>, Item>> with;
    for (Item& it : items) {
      auto v = parse_(it.Capture(key_));
      if (!v.ok()) {
        it.err = v.error();
        with.emplace_back(std::nullopt, std::move(it));
      } else {
        with.emplace_back(std::move(v).value(), std::move(it));
      }
    }
    std::sort(with.begin(), with.end(), [&](const auto& a, const auto& b) {
      if (!a.first || !b.first) return !a.first && b.first.has_value();
      return ascending_ ? *a.first < *b.first : *b.first < *a.first;
    });
    std::vector<Error> errs;
    std::vector<Item> out;
    for (auto& [v, it] : with) {
      if (!v) {
        errs.push_back(it.err);
        continue;
      }
      out.push_back(std::move(it));
    }
    return {std::move(out), errs.empty() ? Error() : Join(errs)};
  }

 private:
  std::string key_;
  bool ascending_;
  Parse parse_;
};

class TopN final : public Option {
 public:
  explicit TopN(int64_t n) : n_(n) {}
  std::pair<std::vector<Item>, Error> Apply(std::vector<Item> items) const override {
    if (static_cast<int64_t>(items.size()) > n_) items.resize(static_cast<size_t>(n_));
    return {std::move(items), {}};
  }

 private:
  int64_t n_;
};

Result<std::unique_ptr<Option>> SortNumeric(const std::string& key, bool ascending) {
  if (key.empty()) return Error::New("regex key must be specified");
  return std::unique_ptr<Option>(
      std::make_unique<RegexSort<int64_t>>(key, ascending, [](const std::string& s) -> Result<int64_t> {
        int64_t v = 0;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        if (b != e && *b == '+') ++b;
        auto [ptr, ec] = std::from_chars(b, e, v);
        if (s.empty() || ec != std::errc() || ptr != e) {
          return Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(s));
        }
        return v;
      }));
}

Result<std::unique_ptr<Option>> SortAlphabetical(const std::string& key, bool ascending) {
  if (key.empty()) return Error::New("regex key must be specified");
  return std::unique_ptr<Option>(std::make_unique<RegexSort<std::string>>(
      key, ascending, [](const std::string& s) -> Result<std::string> { return s; }));
}

Result<std::unique_ptr<Option>> SortTemporal(const std::string& key, bool ascending, const std::string& layout,
                                             std::string location) {
  if (layout.empty()) return Error::New("layout must be specified");
  if (location.empty()) location = "UTC";
  if (Error err = timeutils::ValidateStrptime(layout)) return err;
  auto loc = timeutils::LoadLocation(location);
  if (!loc.ok()) return Errorf("load location {}: {}", location, loc.error());
  if (key.empty()) return Error::New("regex key must be specified");
  auto parser = timeutils::NewStrptimeParser(layout);
  if (!parser.ok()) return parser.error();
  std::shared_ptr<timeutils::StrptimeParser> p(std::move(parser).value());
  timeutils::LocationPtr where = *loc;
  return std::unique_ptr<Option>(std::make_unique<RegexSort<timeutils::Time>>(
      key, ascending, [p, where](const std::string& s) -> Result<timeutils::Time> { return p->Parse(s, where); }));
}

}  // namespace

std::string Item::Capture(const std::string& key) const {
  for (const auto& [k, v] : captures) {
    if (k == key) return v;
  }
  return {};
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  std::vector<std::string> alts;
  ExpandBraces(std::string(pattern), alts);
  auto path_segs = SplitPath(path);
  bool abs_path = !path.empty() && path[0] == '/';
  for (const std::string& alt : alts) {
    bool abs_pat = !alt.empty() && alt[0] == '/';
    if (abs_pat != abs_path) continue;
    if (MatchSegs(SplitPath(alt), 0, path_segs, 0)) return true;
  }
  return false;
}

Error ValidatePatterns(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    int braces = 0;
    bool in_class = false;
    bool bad = false;
    for (size_t i = 0; i < p.size() && !bad; ++i) {
      char c = p[i];
      if (c == '\\') {
        if (++i >= p.size()) bad = true;
        continue;
      }
      if (in_class) {
        if (c == ']' && i > 0 && p[i - 1] != '[' && !(p[i - 1] == '^' && p[i - 2] == '[')) in_class = false;
        continue;
      }
      if (c == '[') in_class = true;
      if (c == '{') ++braces;
      if (c == '}' && --braces < 0) bad = true;
    }
    if (bad || in_class || braces != 0) return Errorf("parse glob: {}", Error::New("syntax error in pattern"));
  }
  return {};
}

std::pair<std::vector<std::string>, Error> FindFiles(const std::vector<std::string>& include,
                                                     const std::vector<std::string>& exclude) {
  std::vector<Error> errs;
  std::set<std::string> found;
  // One file reached by several paths (symbolic links) is kept once, under
  // its first path in byte order.
  std::map<std::pair<dev_t, ino_t>, std::string> by_inode;
  for (const std::string& pattern : include) {
    std::vector<std::string> alts;
    ExpandBraces(pattern, alts);
    std::vector<std::string> paths;
    Error first;
    for (const std::string& alt : alts) {
      Walker w{SplitPath(alt), &paths, {}};
      w.Walk(!alt.empty() && alt[0] == '/' ? "/" : "", 0);
      if (w.first_err && !first) first = w.first_err;
    }
    if (first) errs.push_back(Errorf("find files with '{}' pattern: {}", pattern, first));
    for (std::string& p : paths) {
      p = Clean(p);
      bool excluded = false;
      for (const std::string& ex : exclude) {
        if (GlobMatch(ex, p)) {
          excluded = true;
          break;
        }
      }
      if (!excluded) found.insert(std::move(p));
    }
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const std::string& p : found) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
      auto [it, fresh] = by_inode.try_emplace({st.st_dev, st.st_ino}, p);
      if (!fresh) continue;
    }
    out.push_back(p);
  }
  return {std::move(out), errs.empty() ? Error() : Join(errs)};
}

std::pair<std::vector<std::string>, Error> Filter(const std::vector<std::string>& values, const RE2* regex,
                                                  const std::vector<std::unique_ptr<Option>>& opts) {
  std::vector<Error> errs;
  std::vector<Item> items;
  items.reserve(values.size());
  for (const std::string& v : values) {
    Item it{v, {}, {}};
    if (regex != nullptr) {
      int n = regex->NumberOfCapturingGroups();
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
      if (!regex->Match(v, 0, v.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
        errs.push_back(Errorf("'{}' does not match regex", v));
        continue;
      }
      for (const auto& [name, idx] : regex->NamedCapturingGroups()) {
        const re2::StringPiece& g = groups[static_cast<size_t>(idx)];
        it.captures.emplace_back(name, g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
      }
    }
    items.push_back(std::move(it));
  }
  for (const auto& opt : opts) {
    auto [next, err] = opt->Apply(std::move(items));
    items = std::move(next);
    if (err) errs.push_back(err);
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  for (Item& it : items) out.push_back(std::move(it.value));
  return {std::move(out), errs.empty() ? Error() : Join(errs)};
}

Result<std::shared_ptr<const Matcher>> New(const Criteria& c) {
  if (c.include.empty()) return Error::New("'include' must be specified");
  if (Error err = ValidatePatterns(c.include)) return Errorf("include: {}", err);
  if (Error err = ValidatePatterns(c.exclude)) return Errorf("exclude: {}", err);
  auto m = std::make_shared<Matcher>();
  m->include_ = c.include;
  m->exclude_ = c.exclude;
  if (c.exclude_older_than != cfgmap::Duration{}) {
    m->filter_opts_.push_back(std::make_unique<ExcludeOlderThan>(c.exclude_older_than));
  }
  const OrderingCriteria& oc = c.ordering_criteria;
  if (!oc.group_by.empty()) {
    m->group_by_ = std::make_unique<RE2>(oc.group_by);
    if (!m->group_by_->ok()) return Errorf("compile group_by regex: {}", Error::New(m->group_by_->error()));
  }
  if (oc.sort_by.empty()) return std::shared_ptr<const Matcher>(m);

  int64_t top_n = 1;
  if (!oc.top_n) {
    if (metadata::RequireExplicitTopNGate().IsEnabled()) {
      return Error::New(
          "'top_n' must be set explicitly when 'ordering_criteria.sort_by' is configured (use 0 to match all files)");
    }
  } else if (*oc.top_n < 0) {
    return Error::New("'top_n' must not be negative");
  } else {
    top_n = *oc.top_n;
  }
  bool needs_regex = std::any_of(oc.sort_by.begin(), oc.sort_by.end(), [](const Sort& s) {
    return s.sort_type == kSortTypeNumeric || s.sort_type == kSortTypeTimestamp || s.sort_type == kSortTypeAlphabetical;
  });
  if (needs_regex) {
    if (oc.regex.empty()) return Error::New("'regex' must be specified when 'sort_by' is specified");
    m->regex_ = std::make_unique<RE2>(oc.regex);
    if (!m->regex_->ok()) return Errorf("compile regex: {}", Error::New(m->regex_->error()));
  }
  for (const Sort& s : oc.sort_by) {
    if (s.sort_type == kSortTypeMtime) {
      if (!metadata::MtimeSortTypeGate().IsEnabled()) {
        return Errorf("the {} feature gate must be enabled to use {} sort type",
                      Quote(metadata::MtimeSortTypeGate().ID()), Quote(kSortTypeMtime));
      }
      m->filter_opts_.push_back(std::make_unique<MtimeSort>(s.ascending));
    } else if (s.sort_type == kSortTypeNumeric) {
      auto o = SortNumeric(s.regex_key, s.ascending);
      if (!o.ok()) return Errorf("numeric sort: {}", o.error());
      m->filter_opts_.push_back(std::move(o).value());
    } else if (s.sort_type == kSortTypeAlphabetical) {
      auto o = SortAlphabetical(s.regex_key, s.ascending);
      if (!o.ok()) return Errorf("alphabetical sort: {}", o.error());
      m->filter_opts_.push_back(std::move(o).value());
    } else if (s.sort_type == kSortTypeTimestamp) {
      auto o = SortTemporal(s.regex_key, s.ascending, s.layout, s.location);
      if (!o.ok()) return Errorf("timestamp sort: {}", o.error());
      m->filter_opts_.push_back(std::move(o).value());
    } else {
      return Error::New("'sort_type' must be specified");
    }
  }
  if (top_n > 0) m->filter_opts_.push_back(std::make_unique<TopN>(top_n));
  if (!needs_regex) m->regex_.reset();
  return std::shared_ptr<const Matcher>(m);
}

std::pair<std::vector<std::string>, Error> Matcher::MatchFiles() const {
  auto [files, find_err] = FindFiles(include_, exclude_);
  if (files.empty()) {
    std::vector<Error> errs{Error::New("no files match the configured criteria")};
    if (find_err) errs.push_back(find_err);
    return {{}, Join(errs)};
  }
  if (filter_opts_.empty()) return {std::move(files), find_err};

  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  if (group_by_) {
    std::unordered_map<std::string, size_t> where;
    for (const std::string& f : files) {
      if (group_by_->NumberOfCapturingGroups() < 1) continue;
      re2::StringPiece g[2];
      if (!group_by_->Match(f, 0, f.size(), RE2::UNANCHORED, g, 2)) continue;
      std::string key(g[1].data() == nullptr ? "" : std::string(g[1].data(), g[1].size()));
      auto [it, fresh] = where.try_emplace(key, groups.size());
      if (fresh) groups.emplace_back(key, std::vector<std::string>{});
      groups[it->second].second.push_back(f);
    }
  } else {
    groups.emplace_back("", std::move(files));
  }
  std::vector<std::string> out;
  for (auto& [key, members] : groups) {
    auto [kept, err] = Filter(members, regex_.get(), filter_opts_);
    if (kept.empty()) {
      std::vector<Error> errs;
      if (err) errs.push_back(err);
      if (find_err) errs.push_back(find_err);
      return {{}, errs.empty() ? Error() : Join(errs)};
    }
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return {std::move(out), find_err};
}

}  // namespace quarnel::fileconsumer::matcher
