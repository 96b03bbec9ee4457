// Time helpers of the log parsers and the transformation functions: a
// strptime parser that remembers the last translated layout that worked,
// reference-date parsing with a second look at zone abbreviations,
// completion of a missing year, and the default location.
//
//   Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%b %d %H:%M:%S");
//   Result<Time> t = (*p)->Parse("Mar 05 10:00:00", UTC());   // year completed
//   Result<Time> u = ParseReftime("Jan 2 15:04:05 MST", "Jan 2 15:04:05 EST", UTC());  // -05:00
//
// Errors: those of ctimefmt.h, the parse errors of reftime.h, and
//   "type int cannot be parsed as a time"
//   "failed to load location XYZ: unknown time zone XYZ"
//   "invalid fractional seconds directive: '%s'. must be preceded with '.' or ','"
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"
#include "internal/coreinternal/timeutils/reftime.h"
#include "internal/coreinternal/timeutils/time.h"

namespace quarnel::timeutils {

// Formats t with a strptime layout.
Result<std::string> FormatStrptime(std::string_view format, const Time& t);
// Checks a strptime layout (see ctimefmt::Validate).
Error ValidateStrptime(std::string_view format);

// Parses values with one strptime layout. Safe for concurrent use: the
// remembered layout is replaced atomically, and any remembered layout is one
// that parsed some value.
class StrptimeParser {
 public:
  explicit StrptimeParser(std::string format) : format_(std::move(format)) {}

  // The remembered layout alone first; on its failure (or with none yet)
  // the full search, whose layout is remembered when it succeeds.
  Result<Time> Parse(std::string_view value, const LocationPtr& loc) const;
  // Text or bytes; any other kind fails with "type %T cannot be parsed as a time".
  Result<Time> ParseValue(const Plain& value, const LocationPtr& loc) const;

  // Month, weekday and day-period names of the BCP 47 language tag are
  // read as their English forms first (ParseLocalizedReftime).
  Result<Time> ParseLocalized(std::string_view value, const LocationPtr& loc, std::string_view tag) const;

  const std::string& Format() const { return format_; }
  // The remembered reference-date layout; empty before the first success.
  std::string LastLayout() const;
  // How many layouts the parser keeps (each layout the search found, once).
  size_t KeptLayouts() const;

 private:
  // The remembered layout for a layout text: an equal one kept from before,
  // or one compiled now and kept for the parser's life. So readers take the
  // remembered layout by a plain atomic pointer, without a reference count,
  // and the kept layouts are at most the format's alternatives.
  const CompiledLayout* Keep(std::string layout) const;
  // The full search; its layout is remembered when it succeeds.
  Result<Time> Search(std::string_view value, const LocationPtr& loc) const;

  std::string format_;
  mutable std::atomic<const CompiledLayout*> last_layout_{nullptr};
  mutable std::mutex kept_mu_;
  mutable std::vector<std::unique_ptr<const CompiledLayout>> kept_;
};

// Validates the layout, then makes a parser for it.
Result<std::unique_ptr<StrptimeParser>> NewStrptimeParser(std::string_view format);

// Parses in loc; a zero-offset result whose abbreviation is neither "UTC"
// nor loc's at that instant is parsed again in the location of that name
// ("EST"), failing with "failed to load location %s: %w" when there is none.
// A result without a year goes through SetTimestampYear.
Result<Time> ParseReftime(std::string_view layout, std::string_view value, const LocationPtr& loc);
Result<Time> ParseReftime(const CompiledLayout& layout, std::string_view value, const LocationPtr& loc);
Result<Time> ParseReftimeValue(std::string_view layout, const Plain& value, const LocationPtr& loc);

// The value's localized month, weekday and day-period names (where the
// layout has "January", "Jan", "Monday", "Mon", "PM", "pm") replaced by the
// English ones, then ParseReftime. A value that does not fit the layout
// fails with a TranslateError; an unknown language with the errors of
// ValidateLocale's cause.
Result<Time> ParseLocalizedReftime(std::string_view layout, std::string_view value, const LocationPtr& loc,
                                   std::string_view tag);
// The rewritten value alone.
Result<std::string> TranslateLocalized(std::string_view layout, std::string_view value, std::string_view tag);

// "unsupported locale '<tag>', value must be a supported BCP 47 language
// tag" for a well-formed tag without name data; "invalid locale '<tag>':
// <cause>" for a malformed one.
Error ValidateLocale(std::string_view tag);

// A time of year 0 (a layout without a year) gets the current year in its
// own location, or the previous one when that puts it more than 7 days after
// now; others are returned unchanged.
Time SetTimestampYear(const Time& t);

// The clock of SetTimestampYear (the local time now by default). Tests set
// their own and restore the one returned.
using Clock = Time (*)();
Clock SetClock(Clock clock);
Time Now();

// The named location; with no name, UTC for a layout ending in "Z" (but not
// "%Z"), else the local zone.
Result<LocationPtr> GetLocation(const std::optional<std::string>& name, const std::optional<std::string>& layout);

// Rejects nines of a reference-date fraction that follow neither "." nor ",".
Error ValidateReftime(std::string_view layout);

// The text of a value to parse: text, or bytes taken as text.
Result<std::string_view> ConvertParsingValue(const Plain& value);

}  // namespace quarnel::timeutils
