// File matching: include and exclude glob patterns (with `**`, braces and
// character classes), an age filter, grouping and ordering rules.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/base/error.h"

namespace quarnel::fileconsumer::matcher {

inline constexpr std::string_view kSortTypeNumeric = "numeric";
inline constexpr std::string_view kSortTypeAlphabetical = "alphabetical";
inline constexpr std::string_view kSortTypeTimestamp = "timestamp";
inline constexpr std::string_view kSortTypeMtime = "mtime";

struct Sort {
  std::string sort_type{};  // key `sort_type`
  std::string regex_key{};  // key `regex_key`
  bool ascending = false;   // key `ascending`
  std::string layout{};     // key `layout`
  std::string location{};   // key `location`

  static cfgmap::FieldList<Sort> Fields() {
    return {cfgmap::Field("sort_type", &Sort::sort_type).Doc("How to sort: numeric, alphabetical, timestamp or mtime."),
            cfgmap::Field("regex_key", &Sort::regex_key).Doc("Named group of regex whose value is sorted."),
            cfgmap::Field("ascending", &Sort::ascending).Doc("Sort from the smallest value up."),
            cfgmap::Field("layout", &Sort::layout).Doc("Time layout of the value (sort_type timestamp)."),
            cfgmap::Field("location", &Sort::location).Doc("Time zone of the value (sort_type timestamp).")};
  }
};

struct OrderingCriteria {
  std::string regex{};             // key `regex`
  std::optional<int64_t> top_n{};  // key `top_n`; absent and 0 differ
  std::vector<Sort> sort_by{};     // key `sort_by`
  std::string group_by{};          // key `group_by`

  static cfgmap::FieldList<OrderingCriteria> Fields() {
    return {cfgmap::Field("regex", &OrderingCriteria::regex)
                .Doc("Regular expression over the file name whose groups are sorted on."),
            cfgmap::Field("top_n", &OrderingCriteria::top_n)
                .Doc("Read only this many files of each group, the first after sorting."),
            cfgmap::Field("sort_by", &OrderingCriteria::sort_by).Doc("Sort keys, applied in order."),
            cfgmap::Field("group_by", &OrderingCriteria::group_by)
                .Doc("Regular expression whose match groups files before sorting.")};
  }
};

struct Criteria {
  std::vector<std::string> include{};     // key `include`
  std::vector<std::string> exclude{};     // key `exclude`
  cfgmap::Duration exclude_older_than{};  // key `exclude_older_than`
  OrderingCriteria ordering_criteria{};   // key `ordering_criteria`

  static cfgmap::FieldList<Criteria> Fields() {
    return {cfgmap::Field("include", &Criteria::include).Doc("Globs of the files to read.").Required(),
            cfgmap::Field("exclude", &Criteria::exclude).Doc("Globs of files left out."),
            cfgmap::Field("exclude_older_than", &Criteria::exclude_older_than)
                .Doc("Leave out files not modified for this long."),
            cfgmap::Field("ordering_criteria", &Criteria::ordering_criteria)
                .Doc("Read only the newest files by sorting their names.")};
  }
};

// One step of filtering and ordering over the candidate paths of a group.
class Option;

struct Item {
  std::string value;
  std::vector<std::pair<std::string, std::string>> captures;
  Error err;
  std::string Capture(const std::string& key) const;
};

class Option {
 public:
  virtual ~Option() = default;
  virtual std::pair<std::vector<Item>, Error> Apply(std::vector<Item> items) const = 0;
};

class Matcher {
 public:
  // The ordered paths to read, with the problems met (both can come).
  std::pair<std::vector<std::string>, Error> MatchFiles() const;

 private:
  friend Result<std::shared_ptr<const Matcher>> New(const Criteria& c);
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
  std::unique_ptr<RE2> regex_;
  std::vector<std::unique_ptr<Option>> filter_opts_;
  std::unique_ptr<RE2> group_by_;
};

Result<std::shared_ptr<const Matcher>> New(const Criteria& c);

// Glob matching of a whole path: `*` and `?` stay within one path element,
// `**` as a whole element spans any number of elements, `[...]` classes and
// `{a,b}` alternatives.
bool GlobMatch(std::string_view pattern, std::string_view path);
// "parse glob: %w" for the first malformed pattern.
Error ValidatePatterns(const std::vector<std::string>& patterns);
// Existing regular files matched by an include and no exclude, sorted and
// unique, with the I/O errors met.
std::pair<std::vector<std::string>, Error> FindFiles(const std::vector<std::string>& include,
                                                     const std::vector<std::string>& exclude);
// Items from the values (regex captures when given), the options applied
// in order; the surviving values with the errors met.
std::pair<std::vector<std::string>, Error> Filter(const std::vector<std::string>& values, const RE2* regex,
                                                  const std::vector<std::unique_ptr<Option>>& opts);

}  // namespace quarnel::fileconsumer::matcher
