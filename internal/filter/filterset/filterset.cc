#include "internal/filter/filterset/filterset.h"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <deque>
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

// A lock whose shared side costs readers no shared write: each reader task
// locks one of kSlots mutexes (its own cache line, chosen once per thread),
// so tasks answering from the cache at the same time do not contend; the
// exclusive side locks every slot in order.
class ReaderSlotLock {
 public:
  static constexpr size_t kSlots = 16;

  std::mutex& Shared() const { return slots_[ThreadSlot()].mu; }
  void LockExclusive() const {
    for (auto& s : slots_) s.mu.lock();
  }
  void UnlockExclusive() const {
    for (size_t i = kSlots; i > 0; --i) slots_[i - 1].mu.unlock();
  }

 private:
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  struct alignas(64) Slot {
    std::mutex mu;
  };
  mutable std::array<Slot, kSlots> slots_;
};

// The answers of recently asked texts, at most `capacity` of them, safe for
// concurrent use. A hit takes the lock's shared side only; an insertion
// takes it whole. Eviction is second-chance (clock): an entry asked since
// the hand last passed it is kept once more, so what goes first is an entry
// not asked since, oldest first -- least recently used, up to the hand's
// granularity.
class AnswerCache {
 public:
  explicit AnswerCache(size_t capacity) : capacity_(capacity) {}

  std::optional<bool> Get(std::string_view text) const {
    std::lock_guard lock(lock_.Shared());
    auto it = index_.find(text);
    if (it == index_.end()) return std::nullopt;
    const Slot& slot = slots_[it->second];
    if (!slot.referenced.load(std::memory_order_relaxed)) slot.referenced.store(true, std::memory_order_relaxed);
    return slot.answer;
  }

  void Put(std::string_view text, bool answer) {
    Exclusive lock(lock_);
    if (auto it = index_.find(text); it != index_.end()) {
      slots_[it->second].answer = answer;
      return;
    }
    if (slots_.size() < capacity_) {
      Slot& slot = slots_.emplace_back();
      slot.text.assign(text);
      slot.answer = answer;
      index_.emplace(std::string_view(slot.text), slots_.size() - 1);
      return;
    }
    for (;;) {
      Slot& slot = slots_[hand_];
      const size_t at = hand_;
      hand_ = (hand_ + 1) % slots_.size();
      if (slot.referenced.load(std::memory_order_relaxed)) {
        slot.referenced.store(false, std::memory_order_relaxed);
        continue;
      }
      index_.erase(std::string_view(slot.text));
      slot.text.assign(text);
      slot.answer = answer;
      slot.referenced.store(false, std::memory_order_relaxed);
      index_.emplace(std::string_view(slot.text), at);
      return;
    }
  }

  bool Contains(std::string_view text) const {
    std::lock_guard lock(lock_.Shared());
    return index_.find(text) != index_.end();
  }
  size_t Size() const {
    std::lock_guard lock(lock_.Shared());
    return index_.size();
  }

 private:
  class Exclusive {
   public:
    explicit Exclusive(const ReaderSlotLock& l) : l_(l) { l_.LockExclusive(); }
    ~Exclusive() { l_.UnlockExclusive(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    const ReaderSlotLock& l_;
  };
  struct Slot {
    std::string text;
    bool answer = false;
    mutable std::atomic<bool> referenced{false};  // asked since the hand passed
  };
  const size_t capacity_;
  ReaderSlotLock lock_;
  std::deque<Slot> slots_;  // grows to capacity_; elements never move
  size_t hand_ = 0;
  // Keys view the texts held by slots_.
  std::unordered_map<std::string_view, size_t, TextHash> index_;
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
  return {
      cfgmap::Field("cacheenabled", &Config::cacheenabled).Doc("Remember the results of regular expression matches."),
      cfgmap::Field("cachemaxnumentries", &Config::cachemaxnumentries).Doc("Most results remembered; 0 is no limit.")};
}

std::vector<cfgmap::FieldDesc<Config>> Config::Fields() {
  return {cfgmap::Field("match_type", &Config::match_type).Doc("How texts are compared: strict or regexp."),
          cfgmap::Field("regexp", &Config::regexp).Doc("Options of regexp matching.")};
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

size_t CachedCount(const FilterSet& set) {
  const auto* re = dynamic_cast<const RegexpSet*>(&set);
  return re == nullptr || re->cache == nullptr ? 0 : re->cache->Size();
}

}  // namespace quarnel::filterset
