// The time sub-parser: reads one field of an entry and sets the entry's
// timestamp from it. Layout types: "strptime" (the default), "reftime" (the
// reference-date notation), "epoch" (s, ms, us, ns, s.ms, s.us, s.ns) and
// "native" (the value already is a time).
//
//   TimeParser tp;                      // decoded from the `timestamp` key
//   if (Error err = tp.Validate()) ...  // builds the parser and the locations
//   if (Error err = tp.Parse(*e)) ...   // the entry keeps its old timestamp
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cfgmap/codec.h"
#include "internal/coreinternal/timeutils/timeutils.h"
#include "lumbra/entry/field.h"

namespace quarnel::helper {

inline constexpr std::string_view kStrptimeKey = "strptime";
inline constexpr std::string_view kReftimeKey = "reftime";
inline constexpr std::string_view kEpochKey = "epoch";
inline constexpr std::string_view kNativeKey = "native";

struct TimeParser {
  entry::Field parse_from{};                                 // key `parse_from`; required
  std::string layout{};                                      // key `layout`
  std::string layout_type{};                                 // key `layout_type`; "strptime" when empty
  std::string location{};                                    // key `location`
  std::map<std::string, std::string> time_zone_locations{};  // key `time_zone_locations`

  static cfgmap::FieldList<TimeParser> Fields();
  // Decodes the keys (others are ignored); an empty layout_type becomes
  // "strptime".
  Error Unmarshal(cfgmap::Conf& conf);
  bool IsZero() const { return layout.empty(); }

  // Checks the settings and builds the strptime parser and the locations;
  // may run again (each run rebuilds them).
  Error Validate();
  // Sets the entry's timestamp from the parse_from field. Read-only after
  // Validate, so several tasks may call it at once.
  Error Parse(entry::Entry& e) const;

 private:
  Error SetLocation();
  timeutils::LocationPtr ResolveLocation(const entry::Value& v) const;

  std::shared_ptr<const timeutils::StrptimeParser> strptime_parser_;
  timeutils::LocationPtr location_;
  std::map<std::string, timeutils::LocationPtr, std::less<>> location_map_;
};

// The instant of an epoch text read with one of the epoch layouts, in the
// process's local zone.
Result<timeutils::Time> ParseEpochTime(std::string_view layout, std::string_view text);
// The text form of a value for ParseEpochTime.
Result<std::string> GetEpochStamp(std::string_view layout, const entry::Value& v);

}  // namespace quarnel::helper
