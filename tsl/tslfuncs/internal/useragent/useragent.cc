/*
 * Finds the first browser rule and the first system rule that match a user-agent text and builds
 * family and version parts from their groups. Each rule list is compiled once into a Compiled:
 * First picks the rule, and Parts runs that rule's own expression again to read its groups.
 * Parser::Parse puts a locked least-recently-used cache in front of the free Parse.
 */
#include "tsl/tslfuncs/internal/useragent/useragent.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <vector>

#include "internal/regexopts/regexopts.h"
#include "tsl/tslfuncs/internal/useragent/rules.h"

namespace quarnel::tsl::useragent {
namespace {

// One rule list compiled: every rule alone (for its groups) and all of them
// in one set that finds the first matching rule in one pass.
struct Compiled {
  const Rule* rules = nullptr;
  std::vector<std::unique_ptr<re2::RE2>> res;  // null: did not compile
  std::unique_ptr<re2::RE2::Set> set;          // null: the set failed; scan
  std::vector<size_t> set_rule;                // set index -> rule index
  // One line for each rule that did not compile.
  std::string problems;

  Compiled(const Rule* r, size_t n, std::string_view what) : rules(r) {
    RE2::Options opts = regexopts::Defined();
    RE2::Options set_opts = opts;
    // 64 MiB, since this one automaton holds the whole rule list.
    set_opts.set_max_mem(int64_t{64} << 20);
    set = std::make_unique<re2::RE2::Set>(set_opts, RE2::UNANCHORED);
    for (size_t i = 0; i < n; ++i) {
      RE2::Options o = opts;
      o.set_case_sensitive(!r[i].case_insensitive);
      auto re = std::make_unique<re2::RE2>(r[i].regex, o);
      if (!re->ok()) {
        problems += std::string(what) + " rule " + std::to_string(i) + ": " + re->error() + "\n";
        // The null keeps res aligned with rules. set_rule skips the failed rule instead: if rule 1
        // of three fails, it holds {0, 2}, and set index 1 means rule 2.
        res.push_back(nullptr);
        continue;
      }
      std::string err;
      // A set has one case option for all its patterns, so the flag must go into the pattern
      // itself.
      const std::string pattern = r[i].case_insensitive ? "(?i:" + std::string(r[i].regex) + ")" : r[i].regex;
      if (set && set->Add(pattern, &err) < 0) set.reset();
      set_rule.push_back(i);
      res.push_back(std::move(re));
    }
    if (set && !set->Compile()) set.reset();
  }

  // The first rule that matches, or -1.
  long First(std::string_view text) const {
    if (set) {
      std::vector<int> hits;
      re2::RE2::Set::ErrorInfo info{};
      // Match also returns false on an error, so any means "no rule" only once info.kind is
      // kNoError.
      const bool any = set->Match(re2::StringPiece(text.data(), text.size()), &hits, &info);
      if (info.kind == re2::RE2::Set::kNoError) {
        if (!any) return -1;
        // Rules are added in file order, so the lowest hit is the earliest rule.
        return static_cast<long>(set_rule[*std::min_element(hits.begin(), hits.end())]);
      }
      // The set's automaton ran out of memory on this text: scan instead.
    }
    for (size_t i = 0; i < res.size(); ++i) {
      if (res[i] && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *res[i])) return static_cast<long>(i);
    }
    return -1;
  }
};

const Compiled& Browsers() {
  // Initialised once even under concurrent first calls, and never deleted.
  static const Compiled* c = new Compiled(kBrowserRules, kBrowserRulesCount, "browser");
  return *c;
}

const Compiled& Systems() {
  static const Compiled* c = new Compiled(kOsRules, kOsRulesCount, "os");
  return *c;
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The parts of the first matching rule: part k is replacement k with $N
// filled in, or group k+1.
bool Parts(const Compiled& c, std::string_view text, std::string* out, int parts) {
  const long i = c.First(text);
  if (i < 0) return false;
  // Not null, because First returns only rules that compiled.
  const re2::RE2& re = *c.res[i];
  // One more than the groups, as g[0] is the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, g.data(), n)) return false;
  // A group that is absent or took no part gives an empty text.
  auto group = [&](int k) { return k < n && g[k].data() != nullptr ? std::string(g[k].data(), g[k].size()) : ""; };
  for (int k = 0; k < parts; ++k) {
    const char* repl = c.rules[i].replacements[k];
    std::string v;
    if (repl == nullptr) {
      v = group(k + 1);
    } else {
      for (const char* p = repl; *p != '\0'; ++p) {
        // With group 1 "Bar", "Foo $1" gives "Foo Bar"; "$12" is group 1 followed by "2", and any
        // other "$" is copied.
        if (*p == '$' && p[1] >= '1' && p[1] <= '9') {
          v += group(p[1] - '0');
          ++p;
        } else {
          v.push_back(*p);
        }
      }
    }
    out[k] = Trim(std::move(v));
  }
  return true;
}

}  // namespace

Result Parse(std::string_view text) {
  Result r;
  std::string a[4];
  // An empty family discards the version parts too, leaving "Other".
  if (Parts(Browsers(), text, a, 4) && !a[0].empty()) {
    r.agent = {a[0], a[1], a[2], a[3]};
  }
  std::string o[5];
  if (Parts(Systems(), text, o, 5) && !o[0].empty()) {
    r.os = {o[0], o[1], o[2], o[3], o[4]};
  }
  return r;
}

std::string CompileProblems() { return Browsers().problems + Systems().problems; }

namespace {

// The first part is taken even when empty: "", "2" gives ".2", while "1", "", "3" gives "1.3".
std::string Join(std::initializer_list<const std::string*> parts) {
  std::string v;
  bool first = true;
  for (const std::string* p : parts) {
    if (first) {
      v = *p;
      first = false;
    } else if (!p->empty()) {
      v += "." + *p;
    }
  }
  return v;
}

}  // namespace

std::string VersionText(const Agent& a) { return Join({&a.major, &a.minor, &a.patch}); }
std::string VersionText(const Os& o) { return Join({&o.major, &o.minor, &o.patch, &o.patch_minor}); }

Parser::Parser(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result Parser::Parse(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(text); it != entries_.end()) {
      // splice moves the node without copying its text, so the map's key stays valid.
      order_.splice(order_.begin(), order_, it->second.pos);
      return it->second.result;
    }
  }
  // Parsed without the lock, so other callers are not held up; another thread may store the same
  // text meanwhile, hence the second lookup.
  Result r = useragent::Parse(text);
  std::lock_guard lock(mu_);
  if (entries_.find(text) != entries_.end()) return r;
  order_.emplace_front(text);
  // The key must view the list's own copy, as the caller's text may not outlive the call.
  entries_.emplace(std::string_view(order_.front()), Entry{r, order_.begin()});
  if (entries_.size() > capacity_) {
    // Erased before pop_back, which destroys the text the key views.
    entries_.erase(std::string_view(order_.back()));
    order_.pop_back();
  }
  return r;
}

size_t Parser::CachedForTests() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quarnel::tsl::useragent
