/*
 * Supplies the parameter lists of the string functions and the work they do on values already
 * read. Texts are handled as bytes; characters are decoded only when splitting by an empty
 * delimiter, trimming by a set or cutting a substring safely. SubstringOf relies on its start and
 * length having passed CheckSubstringStart and CheckSubstringLength. IndexOf alone also accepts
 * lists, which it searches with the language's default comparison.
 */
#include "tsl/tslfuncs/strings.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "tsl/compare.h"
#include "tsl/tslfuncs/internal/format/format.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

namespace {

// For functions that take two texts; the target always comes first.
std::vector<ParamSpec> TargetAnd(std::string second) {
  return {{"Target", "StringGetter"}, {std::move(second), "StringGetter"}};
}

// The byte of the form 10xxxxxx.
bool IsContinuation(std::string_view s, size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; }

}  // namespace

const std::vector<ParamSpec>& ConcatParams() {
  // A function-local static is built on first use and lives on, so the returned reference stays
  // valid. The other lists below work the same way.
  static const std::vector<ParamSpec> kParams = {{"Vals", "SliceGetter[StringLikeGetter]"},
                                                 {"Delimiter", "StringGetter"}};
  return kParams;
}
const std::vector<ParamSpec>& SplitParams() {
  static const std::vector<ParamSpec> kParams = TargetAnd("Delimiter");
  return kParams;
}
const std::vector<ParamSpec>& SubstringParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "StringGetter"}, {"Start", "IntGetter"}, {"Length", "IntGetter"}, {"Utf8Safe", "bool", true}};
  return kParams;
}
const std::vector<ParamSpec>& FormatParams() {
  static const std::vector<ParamSpec> kParams = {{"Format", "string"}, {"Vals", "[]Getter"}};
  return kParams;
}
const std::vector<ParamSpec>& TrimParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"Replacement", "string", true}};
  return kParams;
}
const std::vector<ParamSpec>& TrimPrefixParams() {
  static const std::vector<ParamSpec> kParams = TargetAnd("Prefix");
  return kParams;
}
const std::vector<ParamSpec>& TrimSuffixParams() {
  static const std::vector<ParamSpec> kParams = TargetAnd("Suffix");
  return kParams;
}
const std::vector<ParamSpec>& HasPrefixParams() {
  static const std::vector<ParamSpec> kParams = TargetAnd("Prefix");
  return kParams;
}
const std::vector<ParamSpec>& HasSuffixParams() {
  static const std::vector<ParamSpec> kParams = TargetAnd("Suffix");
  return kParams;
}
const std::vector<ParamSpec>& IndexParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "Getter"}, {"Value", "Getter"}};
  return kParams;
}

// An absent item is written out as <nil> and not skipped, so it differs from an empty text.
void AppendConcatItem(std::string& out, const std::optional<Text>& item) {
  if (item) {
    out += item->View();
  } else {
    out += "<nil>";
  }
}

// A non-empty delimiter always gives at least one part: "a,b," split at "," gives "a", "b" and "",
// and an empty target gives one empty text. With an empty delimiter the target falls into its
// characters, and an empty target gives an empty list.
Val SplitText(std::string_view target, std::string_view delimiter) {
  TypedList out;
  out.elem = Num::String;
  if (delimiter.empty()) {
    for (size_t i = 0; i < target.size();) {
      // The length must be at least 1 for the loop to advance.
      size_t n = DecodeUtf8(target, i).len;
      out.strings.emplace_back(target.substr(i, n));
      i += n;
    }
    return Val::OfTypedList(std::move(out));
  }
  // The delimiter is not empty here; an empty one would be found at 0 each time and the loop would
  // not end. Matches do not overlap: "aaa" split at "aa" gives "" and "a".
  for (size_t at; (at = target.find(delimiter)) != std::string_view::npos;) {
    out.strings.emplace_back(target.substr(0, at));
    target.remove_prefix(at + delimiter.size());
  }
  out.strings.emplace_back(target);
  return Val::OfTypedList(std::move(out));
}

Error CheckSubstringStart(int64_t start) {
  // SubstringOf casts the start to an unsigned type, where a negative number would become a huge
  // offset.
  if (start < 0) return Errorf("invalid start for substring function, {} cannot be negative", start);
  return {};
}

Error CheckSubstringLength(int64_t length) {
  if (length < 1) return Errorf("invalid length for substring function, {} cannot be negative or zero", length);
  return {};
}

Result<Val> SubstringOf(std::string_view target, int64_t start, int64_t length, bool utf8_safe) {
  const auto n = static_cast<int64_t>(target.size());
  // Subtracting avoids the overflow that start + length could cause with a length near INT64_MAX.
  // The first test keeps n - start from going negative.
  if (start > n || n - start < length) {
    return Errorf(
        "invalid range for substring function, start({})+length({}) cannot be greater than the length of target "
        "string({})",
        start, length, n);
  }
  auto begin = static_cast<size_t>(start);
  size_t end = begin + static_cast<size_t>(length);
  // Both cuts move inwards to a character boundary, begin forwards and end backwards, so the
  // result never exceeds length bytes. For a\xC3\xA9 with start 0 and length 2, end steps back
  // from 2 to 1 and the result is "a".
  if (utf8_safe) {
    while (begin < target.size() && IsContinuation(target, begin)) ++begin;
    while (end > begin && end < target.size() && IsContinuation(target, end)) --end;
    // When the range lies inside one character, begin can pass end. Without this the unsigned
    // difference would wrap and substr would return the rest of the target.
    end = std::max(end, begin);
  }
  return Val::Str(target.substr(begin, end - begin));
}

Val FormatValues(std::string_view format, std::span<const Val> values) {
  return Val::Str(format::Sprintf(format, values));
}

Val TrimSet(std::string_view target, std::string_view set) {
  if (set.empty() || target.empty()) return Val::Str(target);
  // The set is compared by code point, so a character of several bytes is trimmed whole or not at
  // all.
  std::u32string chars;
  for (size_t i = 0; i < set.size();) {
    Utf8Rune r = DecodeUtf8(set, i);
    chars.push_back(r.cp);
    i += r.len;
  }
  auto in_set = [&](char32_t c) { return chars.find(c) != std::u32string::npos; };
  size_t begin = 0;
  while (begin < target.size()) {
    Utf8Rune r = DecodeUtf8(target, begin);
    if (!in_set(r.cp)) break;
    begin += r.len;
  }
  // The end of the last character outside the set.
  size_t end = begin;
  // Goes forwards because characters are decoded from their first byte. Trimming x from "xxaxbxx",
  // begin is 2 and end moves to 3 after a and to 5 after b, giving "axb". If every character is in
  // the set, end stays at begin and the result is empty.
  for (size_t i = begin; i < target.size();) {
    Utf8Rune r = DecodeUtf8(target, i);
    i += r.len;
    if (!in_set(r.cp)) end = i;
  }
  return Val::Str(target.substr(begin, end - begin));
}

Val TrimPrefixOf(std::string_view target, std::string_view prefix) {
  // Removes one occurrence only: "aab" without the prefix "a" is "ab".
  if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  return Val::Str(target);
}

Val TrimSuffixOf(std::string_view target, std::string_view suffix) {
  if (target.ends_with(suffix)) target.remove_suffix(suffix.size());
  return Val::Str(target);
}

Result<Val> IndexOf(const Val& target, const Val& value) {
  Val plain = value;
  // List elements are also unwrapped with AsRaw below, so both sides of the comparison have the
  // same form.
  if (value.Kind() == ValKind::PValue) {
    Result<Val> raw = AsRaw(value.AsPValue());
    if (!raw.ok()) return raw.error();
    plain = std::move(*raw);
  }
  if (target.Kind() == ValKind::Str) {
    if (plain.Kind() != ValKind::Str)
      return Error::New("invalid value type for Index function, value must be a string");
    // The position is a byte offset, not a count of characters: "a" in \xC3\xA9a is at 2. An empty
    // value is found at 0.
    size_t at = target.AsStr().find(plain.AsStr());
    return Val::Int(at == std::string_view::npos ? -1 : static_cast<int64_t>(at));
  }
  Result<PSliceRef> list = CoercePSlice(target);
  if (!list.ok()) return list.error();
  tcommon::Slice s = list->Slice();
  const ValueComparator& cmp = DefaultValueComparator();
  for (int i = 0; i < s.Len(); ++i) {
    Result<Val> elem = AsRaw(s.At(i));
    // An element that cannot be converted fails the call, even if a later one would match.
    if (!elem.ok()) return elem.error();
    if (cmp.Equal(*elem, plain)) return Val::Int(i);
  }
  return Val::Int(-1);
}

}  // namespace quarnel::tsl::tslfuncs
