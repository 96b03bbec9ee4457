/*
 * Builds label and field selector strings, checking the parts before joining them with commas.
 * LabelSelector escapes nothing: keys go through CheckKey and values through CheckValue or
 * Integer, whose character sets leave out the commas, spaces, parentheses and operators that give
 * a selector its structure. FieldSelector limits the field name in the same way but takes any
 * value, which EscapeFieldValue makes literal. The first failed check ends the call with its
 * error, so no partial selector is returned.
 */
#include "internal/k8sclient/selector.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quarnel::k8sclient {
namespace {

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A label name or value body: [A-Za-z0-9] ([-A-Za-z0-9_.]* [A-Za-z0-9])?
bool QualifiedPart(std::string_view s) {
  if (s.empty() || s.size() > 63 || !Alnum(s.front()) || !Alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return Alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool DNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound is <= so that a trailing dot is caught: for "a." the second round starts at 2, the
  // size, finds an empty label and fails.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!(label.front() >= 'a' && label.front() <= 'z') && !(label.front() >= '0' && label.front() <= '9'))
      return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Splits at the first slash only. A second one, as in "a/b/c", stays in the name and is refused
// there, and "/app" fails on its empty prefix.
Error CheckKey(std::string_view key) {
  size_t slash = key.find('/');
  std::string_view name = key;
  if (slash != std::string_view::npos) {
    if (!DNSSubdomain(key.substr(0, slash))) return Errorf("invalid label key {}: bad prefix", Quote(key));
    name = key.substr(slash + 1);
  }
  if (!QualifiedPart(name)) return Errorf("invalid label key {}", Quote(key));
  return {};
}

Error CheckValue(std::string_view key, std::string_view value) {
  if (!value.empty() && !QualifiedPart(value))
    return Errorf("invalid label value {} for key {}", Quote(value), Quote(key));
  return {};
}

// An optional "-" and decimal digits, fitting in 64 bits.
bool Integer(std::string_view s) {
  int64_t v = 0;
  // from_chars skips no spaces and takes no "+", and it stops at the first character that doesn't
  // fit. Comparing end with the end of the text therefore refuses "1.5" and "1,x=y", while ec
  // reports numbers out of range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool OneNumber(Requirement::Op op) { return op == Requirement::Op::kGreaterThan || op == Requirement::Op::kLessThan; }

}  // namespace

Result<std::string> LabelSelector(const std::vector<Requirement>& reqs) {
  using Op = Requirement::Op;
  std::string out;
  for (const Requirement& r : reqs) {
    if (Error err = CheckKey(r.key)) return err;
    for (const std::string& v : r.values) {
      // Numbers skip the label value check because it would refuse the leading "-" of a negative
      // one; Integer checks them below. For the other operators this check runs before the count
      // check, so a malformed value is reported ahead of a wrong number of values.
      if (Error err = OneNumber(r.op) ? Error() : CheckValue(r.key, v)) return err;
    }
    std::string term;
    switch (r.op) {
      case Op::kEquals:
      case Op::kNotEquals:
        if (r.values.size() != 1) return Errorf("label requirement on {} needs exactly one value", Quote(r.key));
        term = r.key + (r.op == Op::kEquals ? "=" : "!=") + r.values[0];
        break;
      case Op::kIn:
      case Op::kNotIn: {
        if (r.values.empty()) return Errorf("label requirement on {} needs at least one value", Quote(r.key));
        // Sorting a copy leaves the caller's values alone and makes the text independent of their
        // order. unique drops only neighbouring duplicates, so the sort has to come first.
        std::vector<std::string> vals = r.values;
        std::sort(vals.begin(), vals.end());
        vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
        term = r.key + (r.op == Op::kIn ? " in (" : " notin (");
        for (size_t i = 0; i < vals.size(); ++i) term += (i ? "," : "") + vals[i];
        term += ")";
        break;
      }
      case Op::kExists:
      case Op::kDoesNotExist:
        if (!r.values.empty()) return Errorf("label requirement on {} takes no value", Quote(r.key));
        term = (r.op == Op::kExists ? "" : "!") + r.key;
        break;
      case Op::kGreaterThan:
      case Op::kLessThan:
        if (r.values.size() != 1) return Errorf("label requirement on {} needs exactly one value", Quote(r.key));
        if (!Integer(r.values[0])) {
          return Errorf("label requirement on {}: {} is not an integer", Quote(r.key), Quote(r.values[0]));
        }
        term = r.key + (r.op == Op::kGreaterThan ? ">" : "<") + r.values[0];
        break;
    }
    if (!out.empty()) out += ",";
    out += term;
  }
  return out;
}

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The backslash is escaped as well, so that one in the value can't be read as the start of an
    // escape: a,b=c\d becomes a\,b\=c\\d.
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string> FieldSelector(const std::vector<FieldTerm>& terms) {
  std::string out;
  for (const FieldTerm& t : terms) {
    // The field is written unescaped, so its characters are restricted here. all_of is true for an
    // empty text, hence the separate test.
    if (t.field.empty() || !std::all_of(t.field.begin(), t.field.end(), [](char c) { return Alnum(c) || c == '.'; })) {
      return Errorf("invalid field selector field {}", Quote(t.field));
    }
    if (!out.empty()) out += ",";
    out += t.field + (t.not_equals ? "!=" : "=") + EscapeFieldValue(t.value);
  }
  return out;
}

}  // namespace quarnel::k8sclient
