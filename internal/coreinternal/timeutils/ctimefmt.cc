/*
 * Formats and parses times by layouts written with percent directives, by translating them to
 * reference-date layouts. FindDirectives splits a format for all users; Native supplies the one
 * text used for output and for validation, while Candidates supplies the looser forms used for
 * parsing. Parse runs a Search that picks a candidate for each directive in turn, hands the
 * finished layout to the caller's parse function and uses the element named in the error to choose
 * the next attempt. Parse does not call Validate, but reports an unknown directive itself.
 */
#include "internal/coreinternal/timeutils/ctimefmt.h"

#include <fmt/format.h>

#include <vector>

#include "internal/coreinternal/timeutils/reftime.h"

namespace quarnel::timeutils::ctimefmt {

namespace {

using Elements = std::vector<std::string_view>;

// The reference-date text of a directive, or nullptr.
const char* Native(std::string_view directive) {
  // A percent sign before a multi-byte character is longer than two bytes and so has no row.
  if (directive.size() != 2) return nullptr;
  switch (directive[1]) {
    case 'Y': return "2006";
    case 'y': return "06";
    case 'm': return "01";
    case 'o': return "_1";
    case 'q': return "1";
    case 'b': return "Jan";
    case 'h': return "Jan";
    case 'B': return "January";
    case 'd': return "02";
    case 'e': return "_2";
    case 'g': return "2";
    case 'a': return "Mon";
    case 'A': return "Monday";
    case 'H': return "15";
    case 'l': return "3";
    case 'I': return "03";
    case 'p': return "PM";
    case 'P': return "pm";
    case 'M': return "04";
    case 'S': return "05";
    case 'L': return "999";
    case 'f': return "999999";
    case 's': return "999999999";
    case 'Z': return "MST";
    case 'z': return "Z0700";
    case 'w': return "-070000";
    case 'i': return "-07";
    case 'j': return "-07:00";
    case 'k': return "-07:00:00";
    case 'D': return "01/02/2006";
    case 'x': return "01/02/2006";
    case 'F': return "2006-01-02";
    case 'T': return "15:04:05";
    case 'X': return "15:04:05";
    case 'r': return "03:04:05 pm";
    case 'R': return "15:04";
    case 'n': return "\n";
    case 't': return "\t";
    case '%': return "%";
    case 'c': return "Mon Jan 02 15:04:05 2006";
    default: return nullptr;
  }
}

// The candidates tried when parsing a directive; empty for one without a
// row in either table.
std::vector<Elements> Candidates(std::string_view directive) {
  // The outer list holds alternatives in the order they are tried. Each inner list holds the
  // pieces of one layout, kept apart so that Search can match a failed element to its piece and
  // put spaces in front of that piece alone.
  if (directive.size() == 2) {
    switch (directive[1]) {
      // Offsets without a colon, with a colon, and with hours only.
      case 'z': return {{"Z0700"}, {"Z07:00"}, {"Z07"}};
      case 'm':
      case 'o':
      case 'q': return {{"1"}};
      case 'd':
      case 'e':
      case 'g': return {{"2"}};
      case 'I': return {{"3"}};
      case 'M': return {{"4"}};
      case 'S': return {{"5"}};
      case 'D':
      // The four-digit year is tried before the two-digit one.
      case 'x': return {{"1", "/", "2", "/", "2006"}, {"1", "/", "2", "/", "06"}};
      case 'F': return {{"2006", "-", "1", "-", "2"}};
      case 'T':
      case 'X': return {{"15", ":", "4", ":", "5"}};
      case 'r': return {{"3", ":", "4", ":", "5", " ", "pm"}};
      case 'R': return {{"15", ":", "4"}};
      case 'c': return {{"Mon", " ", "Jan", " ", "2", " ", "15", ":", "4", ":", "5", " ", "2006"}};
      default: break;
    }
  }
  // Directives without a looser form, such as %Y, are parsed with their output text as a single
  // piece.
  if (const char* n = Native(directive)) return {{n}};
  return {};
}

// Directives: a percent sign and the next character other than a line
// feed, left to right without overlap.
std::vector<std::pair<size_t, size_t>> FindDirectives(std::string_view format) {
  // Each pair is a half-open range that starts at the percent sign. A percent sign at the very end
  // of the format is in no pair and stays literal text.
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i + 1 < format.size();) {
    if (format[i] != '%' || format[i + 1] == '\n') {
      ++i;
      continue;
    }
    size_t len = 1;
    auto b = static_cast<unsigned char>(format[i + 1]);
    // The lead byte gives the length, so that a multi-byte character is kept whole in error
    // messages: "%é" is a range of three bytes. If the sequence is cut short or malformed, the
    // directive takes one byte after the sign.
    if (b >= 0xC0) len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + 1 + len > format.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(format[i + 1 + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.emplace_back(i, i + 1 + len);
    // Moving past the whole directive makes "%%Y" a literal percent sign followed by the letter Y,
    // not a year.
    i += 1 + len;
  }
  return out;
}

std::string ListOf(const std::vector<std::string>& messages) {
  return "[" + fmt::format("{}", fmt::join(messages, " ")) + "]";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// At most this many reference-date parses per search: a layout of many
// multi-candidate directives cannot make one value cost without bound.
constexpr int kMaxAttempts = 4096;

// The state of one parse. The attempts counter is shared by all levels of the recursion, and parse
// is held by reference, so the function must outlive the search.
struct Search {
  std::string_view format;
  const ParseFunc& parse;
  std::vector<std::pair<size_t, size_t>> directives;
  int attempts = 0;

  // Settles directive idx and recurses for the rest. prefix is the layout built so far, and
  // prev_end is where the text of format not yet copied begins. The result is that of the last
  // attempt made, whether it succeeded or failed.
  ParseResult Run(size_t idx, const std::string& prefix, size_t prev_end) {
    // All directives are settled, so the layout is complete once the text after the last one is
    // added. Only this branch calls parse and counts an attempt.
    if (idx == directives.size()) {
      ParseResult r;
      r.layout = prefix;
      r.layout.append(format.substr(prev_end));
      ++attempts;
      Result<Time> t = parse(r.layout);
      if (t.ok()) r.time = *t;
      else r.err = t.error();
      return r;
    }
    auto [begin, end] = directives[idx];
    std::string_view directive = format.substr(begin, end - begin);
    std::string base = prefix;
    base.append(format.substr(prev_end, begin - prev_end));
    std::vector<Elements> candidates = Candidates(directive);
    if (candidates.empty()) {
      ParseResult r;
      // This is a plain error without a layout element, so the levels above find nothing of theirs
      // in it and stop at once.
      r.err = Error::New(fmt::format("unsupported ctimefmt.FlexibleParse() directive: {}", directive));
      return r;
    }
    ParseResult last;
    for (const Elements& candidate : candidates) {
      std::vector<std::string> elems(candidate.begin(), candidate.end());
      int index = -1;
      size_t last_rest = std::string::npos;
      for (;;) {
        std::string layout = base;
        for (const std::string& e : elems) layout.append(e);
        // Runs the search for all later directives before this one is judged, so the deepest level
        // sees a failure first.
        last = Run(idx + 1, layout, end);
        // Stays -1 on success, and also when the failure belongs to none of this directive's
        // pieces; in both cases neither a retry nor another candidate follows.
        index = -1;
        std::string value_elem;
        if (const auto* pe = As<ParseError>(last.err); pe != nullptr && !pe->layout_elem.empty()) {
          for (size_t i = 0; i < elems.size(); ++i) {
            if (elems[i] == pe->layout_elem) {
              index = static_cast<int>(i);
              break;
            }
          }
          if (index >= 0) {
            // Copied before last.err is replaced, since pe points into the old error.
            value_elem = pe->value_elem;
            // The element is renamed to the directive, for instance "2" to "%d". Messages then
            // show what the format says, and outer levels no longer take the failure for one of
            // their own pieces.
            last.err = Error::Make<ParseError>(pe->layout, pe->value, std::string(directive), pe->value_elem,
                                               pe->message);
          }
        } else if (const auto* te = As<TranslateError>(last.err); te != nullptr && !te->layout_elem.empty()) {
          for (size_t i = 0; i < elems.size(); ++i) {
            if (elems[i] == te->layout_elem) {
              index = static_cast<int>(i);
              break;
            }
          }
          if (index >= 0) {
            // This text does not begin with a space, so a translation failure skips the space
            // retry and moves on to the next candidate.
            value_elem = "unknown";
            last.err = Error::Make<TranslateError>(te->layout, te->value, std::string(directive), te->value_elem,
                                                   te->message);
          }
        }
        if (index < 0 || attempts >= kMaxAttempts) break;
        const std::string& e = elems[index];
        // Spaces are allowed for only in front of numbers and offsets that start with Z, not in
        // front of names such as "Jan".
        bool numeric = !e.empty() && ((e[0] >= '0' && e[0] <= '9') || e[0] == 'Z');
        if (!numeric || value_elem.empty() || !IsSpace(value_elem[0])) break;
        // A retry must get further into the value. A failure of an earlier
        // directive whose element has the same text ("1" of %m seen by %F)
        // would otherwise be retried without end.
        if (value_elem.size() >= last_rest) break;
        // Starts at npos, so the first retry is always allowed; after that the rest of the value
        // must shrink each time.
        last_rest = value_elem.size();
        size_t n = 0;
        while (n < value_elem.size() && IsSpace(value_elem[n])) ++n;
        // Copies the value's own leading spaces into the layout: for the piece "2" and a rest of "
        // 5", n is 1 and the pieces become " " and "2". The next turn finds the piece again by its
        // text, so its shifted index does not matter.
        elems.insert(elems.begin() + index, value_elem.substr(0, n));
      }
      // The next candidate is tried only if the failure was in this directive and attempts remain.
      if (index < 0 || attempts >= kMaxAttempts) break;
    }
    return last;
  }
};

}  // namespace

// Returns an empty Error for a usable format. The first two checks stop at the first problem,
// whereas unsupported directives are collected and reported together.
Error Validate(std::string_view format) {
  for (char c : format) {
    // Literal text is copied into the layout, where digits would be read as elements: "15" stands
    // for the hour.
    if (c >= '0' && c <= '9') return Error::New("format string should not contain decimals");
  }
  // Starts at 1 because the check reads the character before the directive.
  for (size_t i = 1; i + 1 < format.size(); ++i) {
    if (format[i] != '%' || (format[i + 1] != 'L' && format[i + 1] != 'f' && format[i + 1] != 's')) continue;
    if (format[i - 1] == '.' || format[i - 1] == ',') continue;
    // The character before the directive (a whole UTF-8 sequence).
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(format[start]) & 0xC0) == 0x80) --start;
    // Quotes that character together with the directive: "%S%L" is reported as 'S%L'.
    return Error::New(fmt::format("invalid fractional seconds directive: '{}'. must be preceded with '.' or ','",
                                  format.substr(start, i + 2 - start)));
  }
  std::vector<std::string> unsupported;
  for (auto [begin, end] : FindDirectives(format)) {
    std::string_view d = format.substr(begin, end - begin);
    if (Native(d) == nullptr) unsupported.push_back("unsupported ctimefmt.toNative() directive: " + std::string(d));
  }
  if (!unsupported.empty()) return Error::New("invalid strptime format: " + ListOf(unsupported));
  return {};
}

Result<std::string> ToNative(std::string_view format) {
  std::string out;
  std::vector<std::string> unsupported;
  size_t prev = 0;
  for (auto [begin, end] : FindDirectives(format)) {
    // Copies the literal text between directives, so "%Y-%m-%dT%H" becomes "2006-01-02T15".
    out.append(format.substr(prev, begin - prev));
    std::string_view d = format.substr(begin, end - begin);
    if (const char* n = Native(d)) out.append(n);
    else unsupported.push_back("unsupported ctimefmt.toNative() directive: " + std::string(d));
    prev = end;
  }
  out.append(format.substr(prev));
  // The loop runs to the end even after an unknown directive, so one error names them all and the
  // partial layout is dropped.
  if (!unsupported.empty()) {
    return Error::New("cannot convert the layout to the reference-date notation: " + ListOf(unsupported));
  }
  return out;
}

Result<std::string> Format(std::string_view format, const Time& t) {
  // Uses the output forms from Native, so %m is written as "01" although parsing tries "1".
  Result<std::string> layout = ToNative(format);
  if (!layout.ok()) return layout.error();
  return FormatTime(*layout, t);
}

ParseResult Parse(std::string_view format, const ParseFunc& parse) {
  Search s{format, parse, FindDirectives(format)};
  ParseResult r = s.Run(0, std::string(), 0);
  // Puts the caller's format in place of the reference-date layout of the last attempt. This is
  // done only when the ParseError is the outermost error, as rebuilding a wrapped one would lose
  // its wrapper.
  if (const auto* pe = As<ParseError>(r.err); pe != nullptr && r.err.get() == pe) {
    r.err = Error::Make<ParseError>(std::string(format), pe->value, pe->layout_elem, pe->value_elem, pe->message);
  }
  return r;
}

}  // namespace quarnel::timeutils::ctimefmt
