// The `regex_parser` operator: matches a text field against an RE2 pattern
// with named groups and merges one member per named group into `parse_to`.
//
// | pattern                     | input     | result / error                       |
// | (?P<n>\d+)                  | id 42 ok  | n = "42" (unanchored search)         |
// | ^(?P<a>x)?(?P<b>.*)$        | y         | a = "", b = "y"                      |
// | ^(?P<a>x)$                  | y         | "regex pattern does not match"       |
// | any                         | a map     | "type '%T' cannot be parsed as regex"|
//
// Build errors: "missing required field 'regex'", "compiling regex: %w",
// and the structured "no named capture groups in regex pattern".
//
// With `cache.size` > 0, results are kept by input text (first in, first
// out; a hit does not refresh). A limiter counts evictions; once
// `cache.size` + 1 of them pile up faster than its periodic decrease
// (every 5 s by round(max / 10)) removes them, nothing more is added until
// the count falls. Lookups are still served.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::regex {

struct CacheConfig {
  uint16_t size = 0;  // key `size`; 0: no cache

  static cfgmap::FieldList<CacheConfig> Fields() {
    return {cfgmap::Field("size", &CacheConfig::size)
                .Doc("Number of distinct inputs whose results are kept; 0: no cache.")};
  }
};

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("regex_parser", "regex_parser");
  std::string regex{};  // key `regex`; required
  CacheConfig cache{};  // key `cache`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field("regex", &Config::regex)
                .Doc("Regular expression (RE2 syntax) whose named groups `(?P<name>...)` become the parsed keys; "
                     "`.` does not match a line break except inside `(?s:...)` or after `(?s)`.")
                .Required(),
            cfgmap::Field("cache", &Config::cache).Doc("Cache of the results for inputs seen before.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

// Counts evictions up to `max`; a task lowers the count every interval.
class AtomicLimiter {
 public:
  AtomicLimiter(uint64_t max, std::chrono::milliseconds interval);
  ~AtomicLimiter();
  AtomicLimiter(const AtomicLimiter&) = delete;
  AtomicLimiter& operator=(const AtomicLimiter&) = delete;

  void Init();  // starts the task once
  void Increment();
  bool Throttled() const { return count_.load() >= max_; }
  void Stop();
  uint64_t Count() const { return count_.load(); }
  uint64_t Max() const { return max_; }
  // The periodic decrease: round(max / 10), halves away from zero.
  uint64_t Decrease() const;
  // One periodic step (the task runs it every interval).
  void Tick();

 private:
  std::atomic<uint64_t> count_{0};
  const uint64_t max_;
  const std::chrono::milliseconds interval_;
  std::once_flag start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread task_;
};

using ResultMap = std::shared_ptr<const entry::Map>;

// Input text to result, first in first out, behind a read-write lock.
class MemoryCache {
 public:
  explicit MemoryCache(uint16_t size, std::chrono::milliseconds interval = std::chrono::seconds(5));

  ResultMap Get(const std::string& key) const;
  bool Add(const std::string& key, ResultMap value);
  size_t MaxSize() const { return max_size_; }
  void Stop() { limiter_.Stop(); }
  AtomicLimiter& Limiter() { return limiter_; }

 private:
  const size_t max_size_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ResultMap> cache_;
  std::deque<std::string> keys_;
  AtomicLimiter limiter_;
};

class Parser final : public helper::ValueParser<Parser> {
 public:
  Error Stop() override;

  Result<entry::Value> Parse(const entry::Value& v) const;
  // Parse's groups merged into dest, each written in its place.
  Error ParseInto(const entry::Value& v, entry::Map& dest) const;
  MemoryCache* Cache() const { return cache_.get(); }

 private:
  friend struct Config;
  // Runs fill(match) with the positions of the groups when the text matches.
  template <typename Fill>
  Error WithMatch(std::string_view text, Fill fill) const;
  Result<entry::Map> Match(std::string_view text) const;

  std::unique_ptr<RE2> regexp_;
  // Named groups in order, each name once (a repeated one with its last group).
  std::vector<std::pair<int, std::string>> groups_;
  int submatches_ = 0;  // the whole match and groups up to the last named one
  std::unique_ptr<MemoryCache> cache_;
};

// Adds "regex_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::regex
