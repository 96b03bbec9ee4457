// strptime-style layouts ("%Y-%m-%d %H:%M:%S"): validation, translation
// into the reference-date notation (reftime.h), formatting, and a parse
// search over padded and unpadded forms of each directive.
//
// Directives and their reference-date text: %Y 2006, %y 06, %m 01, %o _1,
// %q 1, %b %h Jan, %B January, %d 02, %e _2, %g 2, %a Mon, %A Monday,
// %H 15, %l 3, %I 03, %p PM, %P pm, %M 04, %S 05, %L 999, %f 999999,
// %s 999999999, %Z MST, %z Z0700, %w -070000, %i -07, %j -07:00,
// %k -07:00:00, %D %x 01/02/2006, %F 2006-01-02, %T %X 15:04:05,
// %r 03:04:05 pm, %R 15:04, %n line feed, %t tab, %% %,
// %c Mon Jan 02 15:04:05 2006. Other text stands for itself (so "Jan" or
// "MST" written literally act as reference-date elements).
//
// Errors:
//   "format string should not contain decimals"
//   "invalid fractional seconds directive: 'S%L'. must be preceded with '.' or ','"
//   "invalid strptime format: [unsupported ctimefmt.toNative() directive: %Q]"
//   "unsupported ctimefmt.FlexibleParse() directive: %Q"
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/coreinternal/timeutils/time.h"

namespace quarnel::timeutils::ctimefmt {

// Checks a layout: no decimal digits, fractional directives after "." or
// ",", every directive known.
Error Validate(std::string_view format);

// The reference-date layout of a strptime layout; unknown directives fail
// with the list of them.
Result<std::string> ToNative(std::string_view format);

// Formats t with the layout (translated by ToNative).
Result<std::string> Format(std::string_view format, const Time& t);

// A reference-date parse attempt: the layout to try.
using ParseFunc = std::function<Result<Time>(const std::string& layout)>;

struct ParseResult {
  Time time{};
  std::string layout{};  // the reference-date layout of the last attempt
  Error err{};
};

// The search: each directive tries its alternatives in order and moves to
// the next only when the failure lies in its own text; unpadded numbers
// preceded by white space in the value are retried with that white space in
// the layout. Gives the time of the first layout that parses, or the last
// attempt's error, named after the strptime layout and the directive
// ("parsing time \"2024-01-x5\" as \"%Y-%m-%d\": cannot parse \"x5\" as \"%d\"").
ParseResult Parse(std::string_view format, const ParseFunc& parse);

}  // namespace quarnel::timeutils::ctimefmt
