// String match sets: whether a text equals one of a list of texts ("strict")
// or is matched by one of a list of regular expressions ("regexp").
//
//   Result<std::shared_ptr<const FilterSet>> fs = CreateFilterSet({"^sd", "nvme"}, {.match_type = "regexp"});
//   if (!fs.ok()) return Errorf("error creating device include filters: {}", fs.error());
//   bool keep = (*fs)->Matches("sda1");
//
// Regular expressions use the RE2 syntax (Perl-like, no back-references,
// leftmost-first) and search the text: a match anywhere counts, so a whole-text
// match needs explicit ^ and $ anchors. Strict texts compare byte for byte.
//
// Errors of CreateFilterSet:
//   - a match type other than "strict" or "regexp" (case-sensitive, the empty
//     text included): "unrecognized match_type: '<type>', valid types are:
//     [regexp strict]" (NewUnrecognizedMatchTypeError);
//   - a pattern that does not compile: RE2's error text unchanged;
//   - a negative cachemaxnumentries with the cache on: "must provide a
//     positive size".
//
// A set is immutable once built and may be used by many threads at once; the
// regexp result cache takes its own lock, whose shared side (all a hit
// needs) writes nothing that other tasks read, so that the tasks of a
// pipeline answer from it side by side. When full it drops an entry not
// asked since the last sweep (second chance), oldest first.
//
// This header is kept small on purpose (the scrapers and processors that embed
// Config include it): Error, Result and the configuration codec are only
// declared here; include "internal/base/error.h" to use the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {
class Error;
template <typename T>
class Result;
}  // namespace quarnel

namespace quarnel::cfgmap {
template <typename T>
struct FieldDesc;
}  // namespace quarnel::cfgmap

namespace quarnel::filterset {

inline constexpr std::string_view kStrict = "strict";
inline constexpr std::string_view kRegexp = "regexp";

namespace regexp {

// The entries a cache holds when cachemaxnumentries is 0: the texts asked come
// from telemetry and from names any local user can choose (process names,
// mount points), so "no limit" is this bound rather than the memory of the
// host.
inline constexpr int64_t kDefaultCacheEntries = 10000;
// Texts longer than this are matched without being cached, so the cache holds
// at most about kDefaultCacheEntries * kMaxCachedTextSize bytes of keys.
inline constexpr size_t kMaxCachedTextSize = 4096;

// Settings of the regexp set (key "regexp").
struct Config {
  bool cacheenabled = false;       // remember each text's answer
  int64_t cachemaxnumentries = 0;  // least recently used answers beyond this are dropped; 0: kDefaultCacheEntries

  // cfgmap::FieldList<Config>, spelt out so that this header needs no codec.
  static std::vector<cfgmap::FieldDesc<Config>> Fields();
};

}  // namespace regexp

// The settings every user embeds (squashed) beside its list of texts.
struct Config {
  std::string match_type{};                // "strict" or "regexp"; no default
  std::optional<regexp::Config> regexp{};  // only for "regexp"

  static std::vector<cfgmap::FieldDesc<Config>> Fields();
};

class FilterSet {
 public:
  virtual ~FilterSet() = default;
  // Whether the text matches any of the set's texts or patterns. Never fails.
  virtual bool Matches(std::string_view text) const = 0;
};

// A strict or regexp set of the filter texts, by cfg.match_type. An empty
// list gives a set that matches nothing; repeated texts are kept once.
Result<std::shared_ptr<const FilterSet>> CreateFilterSet(const std::vector<std::string>& filters, const Config& cfg);

// "unrecognized match_type: '<match_type>', valid types are: [regexp strict]".
Error NewUnrecognizedMatchTypeError(std::string_view match_type);

// Number of compiled expressions of a regexp set, 0 for a strict set; for tests.
size_t ExpressionCount(const FilterSet& set);
// Whether a regexp set caches the answer for this text now; for tests.
bool IsCached(const FilterSet& set, std::string_view text);
// Number of answers a regexp set's cache holds, 0 without one; for tests.
size_t CachedCount(const FilterSet& set);

}  // namespace quarnel::filterset
