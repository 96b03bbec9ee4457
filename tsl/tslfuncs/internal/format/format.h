// A printf-style formatter over the statement language's values.
//
// Verbs, each taking the next value: %v (the value's text form: "<nil>",
// texts unchanged, integers in decimal, doubles in the fewest digits that
// read back, in exponent form below 1e-4 and from 1e+06, true/false,
// containers as [a b] and map[k:v]), %s and %q (texts and bytes; %+q
// escapes every non-ASCII character), %d %b %o %x %X %c %U (integers; %x
// and %X also hexadecimal text of texts and bytes), %e %E %f %F %g %G
// (doubles), %t (booleans), %T (the value's type name), and %% for a
// percent sign. Flags + - # 0 and space, a width and a .precision work as
// in C's printf.
//
// Mismatches never fail: they are written into the text where they occur,
//   %!d(string=abc)   a value the verb cannot print (kind and value)
//   %!d(MISSING)      a verb without a value
//   %!(EXTRA int=1, string=a)   values left over
//   %!z(int=1)        an unknown verb; %!(NOVERB) a lone % at the end
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarnel::tsl {
class Val;
}

namespace quarnel::tsl::format {

std::string Sprintf(std::string_view format, std::span<const Val> values);

}  // namespace quarnel::tsl::format
