#include "internal/filter/filterset/filterset.h"

#include <re2/re2.h>

#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "cfgmap/codec.h"
#include "internal/base/error.h"

namespace quarnel::filterset {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class StrictSet final : public FilterSet {
 public:
  explicit StrictSet(const std::vector<std::string>& filters) : texts_(filters.begin(), filters.end()) {}
  bool Matches(std::string_view text) const override { return texts_.find(text) != texts_.end(); }

 private:
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

// Least recently used answers, safe for concurrent use.
class AnswerCache {
 public:
  explicit AnswerCache(size_t capacity) : capacity_(capacity) {}

  std::optional<bool> Get(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = index_.find(text);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  void Put(std::string_view text, bool answer) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      it->second->second = answer;
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    if (entries_.size() >= capacity_) {
      index_.erase(std::string_view(entries_.back().first));
      entries_.pop_back();
    }
    entries_.emplace_front(std::string(text), answer);
    index_.emplace(std::string_view(entries_.front().first), entries_.begin());
  }

  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    return index_.find(text) != index_.end();
  }

 private:
  using Entries = std::list<std::pair<std::string, bool>>;
  const size_t capacity_;
  mutable std::mutex mu_;
  Entries entries_;  // most recently used first
  // Keys view the texts held by entries_ (list nodes do not move).
  std::unordered_map<std::string_view, Entries::iterator, TextHash> index_;
};

class RegexpSet final : public FilterSet {
 public:
  bool Matches(std::string_view text) const override {
    const bool cacheable = cache != nullptr && text.size() <= regexp::kMaxCachedTextSize;
    if (cacheable) {
      if (std::optional<bool> hit = cache->Get(text)) return *hit;
    }
    bool matched = false;
    for (const auto& re : expressions) {
      if (RE2::PartialMatch(text, *re)) {
        matched = true;
        break;
      }
    }
    if (cacheable) cache->Put(text, matched);
    return matched;
  }

  std::vector<std::unique_ptr<RE2>> expressions;  // in list order, one per distinct text
  std::unique_ptr<AnswerCache> cache;
};

Result<std::shared_ptr<const FilterSet>> NewRegexpSet(const std::vector<std::string>& filters,
                                                      const std::optional<regexp::Config>& cfg) {
  auto set = std::make_shared<RegexpSet>();
  std::unordered_set<std::string_view, TextHash> seen;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const std::string& f : filters) {
    if (!seen.insert(f).second) continue;
    auto re = std::make_unique<RE2>(f, opts);
    if (!re->ok()) return Error::New(re->error());
    set->expressions.push_back(std::move(re));
  }
  if (cfg && cfg->cacheenabled) {
    int64_t capacity = cfg->cachemaxnumentries;
    if (capacity < 0) return Error::New("must provide a positive size");
    if (capacity == 0) capacity = regexp::kDefaultCacheEntries;
    set->cache = std::make_unique<AnswerCache>(static_cast<size_t>(capacity));
  }
  return std::shared_ptr<const FilterSet>(std::move(set));
}

}  // namespace

std::vector<cfgmap::FieldDesc<regexp::Config>> regexp::Config::Fields() {
  return {cfgmap::Field("cacheenabled", &Config::cacheenabled),
          cfgmap::Field("cachemaxnumentries", &Config::cachemaxnumentries)};
}

std::vector<cfgmap::FieldDesc<Config>> Config::Fields() {
  return {cfgmap::Field("match_type", &Config::match_type), cfgmap::Field("regexp", &Config::regexp)};
}

Error NewUnrecognizedMatchTypeError(std::string_view match_type) {
  return Errorf("unrecognized {}: '{}', valid types are: [{} {}]", "match_type", match_type, kRegexp, kStrict);
}

Result<std::shared_ptr<const FilterSet>> CreateFilterSet(const std::vector<std::string>& filters, const Config& cfg) {
  if (cfg.match_type == kRegexp) return NewRegexpSet(filters, cfg.regexp);
  if (cfg.match_type == kStrict) return std::shared_ptr<const FilterSet>(std::make_shared<StrictSet>(filters));
  return NewUnrecognizedMatchTypeError(cfg.match_type);
}

size_t ExpressionCount(const FilterSet& set) {
  const auto* re = dynamic_cast<const RegexpSet*>(&set);
  return re == nullptr ? 0 : re->expressions.size();
}

bool IsCached(const FilterSet& set, std::string_view text) {
  const auto* re = dynamic_cast<const RegexpSet*>(&set);
  return re != nullptr && re->cache != nullptr && re->cache->Contains(text);
}

}  // namespace quarnel::filterset
