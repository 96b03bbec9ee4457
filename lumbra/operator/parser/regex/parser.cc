/*
 * Matches text against an RE2 pattern and stores what each named group caught under that group's
 * name. Build compiles the pattern and fixes the group list, which matching then only reads.
 * WithMatch runs the pattern and passes the groups to a fill step, either for a new map in Match
 * or for the destination itself in ParseInto. With a cache configured, parsing goes through Parse,
 * which looks up the text first and offers new results to the cache. Evictions raise a limiter's
 * count, a background thread lowers it, and Add stores nothing while the limiter throttles.
 */
#include "lumbra/operator/parser/regex/parser.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::parser::regex {

AtomicLimiter::AtomicLimiter(uint64_t max, std::chrono::milliseconds interval) : max_(max), interval_(interval) {}

// The thread must be joined before the members it uses go away, and destroying a joinable
// std::thread would end the process. Stop releases the mutex before the join, as the thread needs
// it to see `done_`.
AtomicLimiter::~AtomicLimiter() {
  Stop();
  if (task_.joinable()) task_.join();
}

void AtomicLimiter::Init() {
  // The once flag means that repeated calls start a single thread.
  std::call_once(start_, [this] {
    task_ = std::thread([this] {
      // The wait gives up the mutex while sleeping, which lets Stop take it. A timeout with
      // `done_` still false runs one Tick; a stop ends the loop without waiting out the interval.
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, interval_, [this] { return done_; })) Tick();
    });
  });
}

// Adds one but never goes past `max_`. A failed exchange reloads `c`, so the bound is tested again
// with the current count and the loop needs no body.
void AtomicLimiter::Increment() {
  uint64_t c = count_.load();
  while (c < max_ && !count_.compare_exchange_weak(c, c + 1)) {
  }
}

// A tenth of the maximum, rounded: a cache size of 100 gives a maximum of 101 and a step of 10.
uint64_t AtomicLimiter::Decrease() const { return static_cast<uint64_t>(std::round(static_cast<double>(max_) / 10.0)); }

void AtomicLimiter::Tick() {
  uint64_t dec = Decrease();
  uint64_t c = count_.load();
  // Stops at zero instead of wrapping the unsigned count: with a step of 10, 25 goes to 15, then
  // 5, then 0.
  while (c > 0 && !count_.compare_exchange_weak(c, c > dec ? c - dec : 0)) {
  }
}

void AtomicLimiter::Stop() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

MemoryCache::MemoryCache(uint16_t size, std::chrono::milliseconds interval)
    : max_size_(size), limiter_(uint64_t{size} + 1, interval) {
  cache_.reserve(size);
  limiter_.Init();
}

// Readers share the lock. The returned pointer keeps its map alive even if the key is evicted
// right afterwards; null means a miss.
ResultMap MemoryCache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

// Returns false, storing nothing, while the limiter throttles. Otherwise a full cache first drops
// the key at the front of `keys_`, the one added longest ago, whether or not it was read since.
bool MemoryCache::Add(const std::string& key, ResultMap value) {
  if (limiter_.Throttled()) return false;
  std::unique_lock lock(mu_);
  if (keys_.size() >= max_size_) {
    cache_.erase(keys_.front());
    keys_.pop_front();
    // Only evictions count, so filling a cache that still has room does not move the limiter.
    limiter_.Increment();
  }
  cache_[key] = std::move(value);
  keys_.push_back(key);
  return true;
}

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  if (regex.empty()) return Error::New("missing required field 'regex'");
  RE2::Options opts;
  // A bad pattern is reported through the returned error below, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(regex, opts);
  if (!re->ok()) return Errorf("compiling regex: {}", Error::New(re->error()));
  // A name used twice takes the later group's text at the first one's place.
  for (const auto& group : re->CapturingGroupNames()) {
    auto same = std::find_if(op->groups_.begin(), op->groups_.end(),
                             [&](const auto& g) { return g.second == group.second; });
    if (same != op->groups_.end()) {
      same->first = group.first;
    } else {
      op->groups_.emplace_back(group.first, group.second);
    }
  }
  if (op->groups_.empty()) {
    return lumbraerrors::NewError(
        "no named capture groups in regex pattern",
        "use named capture groups like '^(?P<my_key>.*)$' to specify the key name for the parsed field");
  }
  // Slot 0 of a match is the whole match, hence the extra one: named groups at 1, 2 and 3 need
  // four slots.
  for (const auto& [index, name] : op->groups_) op->submatches_ = std::max(op->submatches_, index + 1);
  op->regexp_ = std::move(re);
  if (cache.size > 0) {
    op->cache_ = std::make_unique<MemoryCache>(cache.size);
    op->Logger().Debug("configured memory cache",
                       {{"operator_id", op->ID()}, {"size", Plain(static_cast<int64_t>(cache.size))}});
  }
  return operators::OperatorPtr(op);
}

// Groups past the last named one are not asked for. Their positions live on
// the stack for the usual pattern sizes.
template <typename Fill>
Error Parser::WithMatch(std::string_view text, Fill fill) const {
  constexpr int kInlineSubmatches = 32;
  std::array<re2::StringPiece, kInlineSubmatches> inline_match;
  std::vector<re2::StringPiece> heap_match;
  re2::StringPiece* match = inline_match.data();
  if (submatches_ > kInlineSubmatches) {
    heap_match.resize(submatches_);
    match = heap_match.data();
  }
  if (!regexp_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, match,
                      submatches_)) {
    return Error::New("regex pattern does not match");
  }
  // Runs only after a match, so a mismatch leaves whatever `fill` writes to untouched. The pieces
  // point into `text` and the array is local, so `fill` must copy what it keeps.
  fill(match);
  return {};
}

Result<entry::Map> Parser::Match(std::string_view text) const {
  entry::Map out;
  Error err = WithMatch(text, [&](const re2::StringPiece* match) {
    out.Reserve(groups_.size());
    for (const auto& [index, name] : groups_) {
      // A group that took no part in the match has a null data pointer and size 0, and is stored
      // as an empty string.
      const re2::StringPiece& g = match[index];
      // Group names are unique, so each lands in a new member, made in place.
      out.Slot(name).Emplace<std::string>(g.data() == nullptr ? "" : g.data(), g.size());
    }
  });
  if (err) return err;
  return out;
}

Error Parser::ParseInto(const entry::Value& v, entry::Map& dest) const {
  const std::string* s = v.AsString();
  // Values that are not strings go through Parse for its type error, and cached parsers for the
  // lookup. Otherwise the groups are written straight into `dest`, with no map in between.
  if (s == nullptr || cache_) {
    auto parsed = Parse(v);
    if (!parsed.ok()) return parsed.error();
    dest.Merge(std::move(*parsed.value().AsMap()));
    return {};
  }
  return WithMatch(*s, [&](const re2::StringPiece* match) {
    // Taken before the first group is added, so that each MergeSlot call gets the size `dest` had
    // at the start.
    const size_t own = dest.size();
    dest.Reserve(own + groups_.size());
    for (const auto& [index, name] : groups_) {
      const re2::StringPiece& g = match[index];
      dest.MergeSlot(name, own).Emplace<std::string>(g.data() == nullptr ? "" : g.data(), g.size());
    }
  });
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  const std::string* s = v.AsString();
  if (s == nullptr) return Errorf("type '{}' cannot be parsed as regex", v.TypeName());
  if (cache_) {
    if (ResultMap hit = cache_->Get(*s)) return entry::Value(*hit);
  }
  // A mismatch returns before the cache is offered anything, so the same text is matched again
  // next time.
  auto m = Match(*s);
  if (!m.ok()) return m.error();
  if (cache_) {
    auto shared = std::make_shared<const entry::Map>(std::move(m).value());
    // The result of Add can be ignored: `shared` still holds the map if the cache declines it.
    cache_->Add(*s, shared);
    return entry::Value(*shared);
  }
  return entry::Value(std::move(m).value());
}

Error Parser::Stop() {
  if (cache_) cache_->Stop();
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: regex_parser
parse_from: body
regex: '^(?P<time>\S+) (?P<level>\w+) (?s:(?P<msg>.*))$'
)";

void Register() {
  operators::Register(
      "regex_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::regex
