// Layouts in the reference-date notation: the moment Monday, 2 January 2006,
// 15:04:05 in a zone "MST" seven hours west of UTC, written the way values
// look ("2006-01-02T15:04:05Z07:00"). Each element of that moment stands for
// the same element of a value; any other character stands for itself.
//
// Elements: "2006" "06" (year), "January" "Jan" "01" "1" (month), "Monday"
// "Mon" (weekday), "02" "_2" "2" (day), "15" "03" "3" (hour), "04" "4"
// (minute), "05" "5" (second), "PM" "pm", "MST" (zone abbreviation),
// "Z0700" "Z07:00" "Z07" "-0700" "-07:00" "-07" "-070000" "-07:00:00"
// (offsets), and a point or comma followed by zeros (exactly that many
// fraction digits) or nines (at most that many, trailing zeros dropped).
//
// Parsing: a run of spaces in the layout matches one or more spaces of the
// value (or none at its end); other literals match exactly. A fraction right
// after the seconds is accepted even where the layout has none. An offset
// gives that fixed offset (the location when it has that offset then); an
// abbreviation takes the offset it has in the location at that time, else
// offset zero under a zone of that name ("UTC" is UTC; "GMT+7" is seven
// hours east); with neither, the wall-clock time is read in the location.
// Elements left out default to year 0, January, day 1, 00:00:00.
//
// A value that does not fit gives a ParseError:
//   parsing time "2024-13-01" as "2006-01-02": month out of range
//   parsing time "x" as "2006": cannot parse "x" as "2006"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/coreinternal/timeutils/time.h"

namespace quarnel::timeutils {

// A value that does not fit a layout: the whole layout and value, the
// layout element at which parsing stopped (empty for a day that does not
// exist and for text left over), the rest of the value from there, and a
// message of its own (": month out of range", ": extra text: \"x\"") or
// none.
struct ParseError : ErrorBase {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;

  ParseError(std::string layout, std::string value, std::string layout_elem, std::string value_elem,
             std::string message)
      : layout(std::move(layout)),
        value(std::move(value)),
        layout_elem(std::move(layout_elem)),
        value_elem(std::move(value_elem)),
        message(std::move(message)) {}
  std::string Message() const override;
};

// Parses value with the reference-date layout; wall-clock times without a
// zone in the value are read in loc (UTC when null).
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const LocationPtr& loc);

namespace reftime_detail {
struct Chunk;
struct FixedField;
struct FixedWord;
}  // namespace reftime_detail

// A layout split into its elements once, for parsing many values with it;
// parses exactly as its text does. Neither copied nor moved (the elements
// point into the text).
class CompiledLayout {
 public:
  explicit CompiledLayout(std::string layout);
  ~CompiledLayout();
  CompiledLayout(const CompiledLayout&) = delete;
  CompiledLayout& operator=(const CompiledLayout&) = delete;

  const std::string& Text() const { return text_; }

 private:
  friend Result<Time> ParseInLocation(const CompiledLayout& layout, std::string_view value, const LocationPtr& loc);
  std::string text_;
  std::vector<reftime_detail::Chunk> chunks_;  // the last one has no element
  bool fast_ = false;                          // all elements read by the fast reader
  // A layout of fixed-width elements only: the width of its values, their
  // bytes as words to test, and the fields.
  size_t fixed_size_ = 0;
  std::vector<reftime_detail::FixedWord> fixed_words_;
  std::vector<reftime_detail::FixedField> fixed_fields_;
  bool fixed_ = false;
};

Result<Time> ParseInLocation(const CompiledLayout& layout, std::string_view value, const LocationPtr& loc);

// Month, weekday and day-period names of a language, each mapped to the
// index of its English form (months 0..11, weekdays 0..6 from Sunday, day
// periods 0 AM and 1 PM).
struct LocalNames {
  struct Name {
    std::string local;
    int index = 0;
  };
  std::vector<Name> long_months, short_months, long_days, short_days, day_periods;
  // Letter-case-insensitive equality of UTF-8 texts.
  static bool EqualFold(std::string_view a, std::string_view b);
};

// Where a localized name stood in the value (byte offset and length) and
// its English form.
struct NameReplacement {
  size_t offset = 0;
  size_t length = 0;
  std::string_view english{};
};

// The localized-name translator's failure: the value does not fit the
// layout. Names the layout element and the value element like ParseError.
struct TranslateError : ErrorBase {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;  // the mismatch's own message (": day out of range"), if any

  TranslateError(std::string layout, std::string value, std::string layout_elem, std::string value_elem,
                 std::string message)
      : layout(std::move(layout)),
        value(std::move(value)),
        layout_elem(std::move(layout_elem)),
        value_elem(std::move(value_elem)),
        message(std::move(message)) {}
  std::string Message() const override;
};

// ParseInLocation with the name elements ("January", "Jan", "Monday",
// "Mon", "PM", "pm") read from names instead of English, each name found
// appended to replacements.
Result<Time> ParseWithNames(std::string_view layout, std::string_view value, const LocationPtr& loc,
                            const LocalNames* names, std::vector<NameReplacement>* replacements);

// Formats t (in its location) with the reference-date layout.
std::string FormatTime(std::string_view layout, const Time& t);

}  // namespace quarnel::timeutils
