// Label sets of the scrape engine: a target's or a series' labels.
//
// Labels is a set of name/value pairs sorted by name, each name at most
// once, with no empty values (setting a name to "" removes it). Builder
// edits a set and gives back a new sorted one. Hash() is XXH64 over every
// name and value, each followed by the byte 0xff, so two sets hash equal
// exactly when their pairs are equal (barring collisions).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::promengine::labels {

// Names the engine gives a meaning.
inline constexpr std::string_view kMetricName = "__name__";
inline constexpr std::string_view kAddressLabel = "__address__";
inline constexpr std::string_view kSchemeLabel = "__scheme__";
inline constexpr std::string_view kMetricsPathLabel = "__metrics_path__";
inline constexpr std::string_view kScrapeIntervalLabel = "__scrape_interval__";
inline constexpr std::string_view kScrapeTimeoutLabel = "__scrape_timeout__";
inline constexpr std::string_view kParamLabelPrefix = "__param_";
inline constexpr std::string_view kMetaLabelPrefix = "__meta_";
inline constexpr std::string_view kTmpLabelPrefix = "__tmp_";
inline constexpr std::string_view kReservedLabelPrefix = "__";
inline constexpr std::string_view kJobLabel = "job";
inline constexpr std::string_view kInstanceLabel = "instance";

struct Label {
  std::string name{};
  std::string value{};
  friend bool operator==(const Label&, const Label&) = default;
};

class Labels {
 public:
  Labels() = default;
  // Sorts the pairs; of a name given twice the last value wins; pairs with
  // an empty value are left out.
  Labels(std::initializer_list<Label> pairs);  // NOLINT: a literal set
  static Labels FromPairs(std::vector<Label> pairs);

  // The value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }
  const std::vector<Label>& Pairs() const { return pairs_; }

  uint64_t Hash() const;
  // {a="1", b="2"}, values escaped as in the exposition format.
  std::string String() const;
  // The set without the names that begin with "__".
  Labels WithoutReserved() const;

  friend bool operator==(const Labels&, const Labels&) = default;
  // By name, then by value, pair after pair; a prefix comes first.
  friend bool operator<(const Labels& a, const Labels& b);

 private:
  friend class Builder;
  std::vector<Label> pairs_;  // sorted by name, names unique, values non-empty
};

// Edits a label set. Set with an empty value deletes; the last change of a
// name wins. Get sees the edits made so far.
class Builder {
 public:
  Builder() = default;
  explicit Builder(const Labels& base) { Reset(base); }

  void Reset(const Labels& base);
  Builder& Set(std::string_view name, std::string_view value);
  Builder& Del(std::string_view name);
  std::string_view Get(std::string_view name) const;
  // The current pairs in name order (a copy, so the caller may edit while
  // walking it).
  std::vector<Label> Current() const;
  Labels Build() const;
  // The same, leaving the builder empty.
  Labels Take();

 private:
  std::vector<Label> pairs_;  // sorted by name, names unique, values non-empty
};

// Whether name is a valid label name: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsValidLegacyName(std::string_view name);
// Whether name may name a label under UTF-8 validation: valid UTF-8, not
// empty.
bool IsValidName(std::string_view name);
// Whether value is valid UTF-8.
bool IsValidValue(std::string_view value);

}  // namespace quarnel::promengine::labels
