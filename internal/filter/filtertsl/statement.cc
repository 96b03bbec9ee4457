/*
 * Turns a match configuration into the text of one boolean condition. CreateStatement renders each
 * kind of criterion as its own slot and joins the slots with "and", so a record has to meet each
 * configured slot, while a list slot is met by one of its entries. Attribute and resource entries
 * differ: they are and-ed among themselves. A value that cannot be written stops the build with an
 * error, never with partial text. CreateMetricStatement does the like for metric names, and
 * answers nullopt when there is nothing to test.
 */
#include <charconv>
#include <cmath>
#include <vector>

#include "internal/base/plain.h"
#include "internal/filter/filterset/filterset.h"
#include "internal/filter/filtertsl/filtertsl.h"

namespace quarnel::filtertsl {

namespace {

std::string Equals(std::string_view path, std::string_view literal) {
  return std::string(path) + " == " + std::string(literal);
}
std::string Matches(std::string_view path, std::string_view literal) {
  return "IsMatch(" + std::string(path) + ", " + std::string(literal) + ")";
}

// A list slot: one condition per entry, or-ed, in parentheses when two or
// more.
std::string OrSlot(const std::vector<std::string>& conditions) {
  // One condition stays bare, as in name == "a"; two give (name == "a" or name == "b"). The
  // parentheses matter because the slot is later joined with "and", which would otherwise regroup
  // the alternatives. An empty list would give "()", so callers test for that first.
  if (conditions.size() == 1) return conditions.front();
  std::string out = "(";
  for (size_t i = 0; i < conditions.size(); ++i) out += (i ? " or " : "") + conditions[i];
  return out + ")";
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A double as a float literal that reads back to the same number.
Result<std::string> DoubleLiteral(std::string_view key, double d) {
  // Infinity and NaN would come out of to_chars as words, not as digits, so they are refused
  // before formatting.
  if (!std::isfinite(d)) return Errorf("{}: the double {} cannot be written as a condition", key, d);
  char buf[64];
  // Without a precision, to_chars writes the shortest text that parses back to the same double.
  // That fits easily in 64 bytes, which is why the error code is dropped.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  (void)ec;
  std::string s(buf, end);
  const size_t e = s.find_first_of("eE");
  const std::string mantissa = s.substr(0, e);
  // The point goes at the end of the mantissa, ahead of any exponent: 3 becomes "3.0", 1e+30
  // becomes "1.0e+30", and 2.5 is left as it is.
  if (mantissa.find('.') == std::string::npos) s.insert(e == std::string::npos ? s.size() : e, ".0");
  return s;
}

// The value's text for a regexp pattern (its default text form).
std::string PatternText(const Plain& v) {
  switch (v.kind()) {
    case Plain::Kind::String: return v.AsString();
    case Plain::Kind::Bool: return v.AsBool() ? "true" : "false";
    default: break;
  }
  if (v.IsSigned()) return std::to_string(v.AsInt());
  if (v.IsUnsigned()) return std::to_string(v.AsUint());
  // Unlike DoubleLiteral, no ".0" is added here: the double 3 gives the pattern "3".
  if (v.IsFloat()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v.AsFloat());
    (void)ec;
    return std::string(buf, end);
  }
  return {};
}

Result<std::string> AttributeCondition(std::string_view map_path, const filterconfig::Attribute& a, bool regexp) {
  const std::string path = std::string(map_path) + "[" + Quote(a.key) + "]";
  if (a.value.IsNull()) return path + " != nil";  // presence, whatever the match type
  // This check stands before the regexp branch, so both match types refuse these values and
  // PatternText never sees them.
  if (a.value.IsMap() || a.value.IsList() || a.value.kind() == Plain::Kind::Bytes) {
    return Errorf("{}: a value of type {} cannot be written as a condition", a.key, a.value.TypeName());
  }
  // Numbers and bools become quoted patterns too: 5 under key "n" gives IsMatch(attributes["n"],
  // "5").
  if (regexp) return Matches(path, Quote(PatternText(a.value)));
  if (a.value.IsString()) return Equals(path, Quote(a.value.AsString()));
  if (a.value.IsFloat()) {
    Result<std::string> lit = DoubleLiteral(a.key, a.value.AsFloat());
    if (!lit.ok()) return lit.error();
    return Equals(path, *lit);
  }
  // Bools and integers end up here and are written without quotes, as in attributes["n"] == 5.
  return Equals(path, PatternText(a.value));
}

}  // namespace

// The statement language reads the escapes of a JSON string.
std::string Quote(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

Result<std::string> CreateStatement(const filterconfig::MatchProperties& mp) {
  const std::string& type = mp.config.match_type;
  // Settling the type first lets the lambdas below treat whatever is not regexp as strict.
  if (type != "strict" && type != "regexp") return filterset::NewUnrecognizedMatchTypeError(type);
  const bool regexp = type == "regexp";
  auto compare = [&](std::string_view path, std::string_view text) {
    return regexp ? Matches(path, Quote(text)) : Equals(path, Quote(text));
  };
  auto each = [&](std::string_view path, const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(compare(path, t));
    return out;
  };
  // Names and versions fill two separate slots; a library without a version adds nothing to the
  // second.
  std::vector<std::string> scope_names;
  std::vector<std::string> scope_versions;
  for (const auto& lib : mp.libraries) {
    scope_names.push_back(compare("instrumentation_scope.name", lib.name));
    if (lib.version) scope_versions.push_back(compare("instrumentation_scope.version", *lib.version));
  }
  std::vector<std::string> attributes;
  for (const auto& a : mp.attributes) {
    Result<std::string> c = AttributeCondition("attributes", a, regexp);
    if (!c.ok()) return c.error();
    attributes.push_back(std::move(c).value());
  }
  std::vector<std::string> resources;
  for (const auto& a : mp.resources) {
    Result<std::string> c = AttributeCondition("resource.attributes", a, regexp);
    if (!c.ok()) return c.error();
    resources.push_back(std::move(c).value());
  }

  std::vector<std::string> parts;
  // Criteria that are not configured leave no trace in the result; with none at all, the statement
  // is an empty string and still a success.
  auto or_slot = [&](const std::vector<std::string>& conditions) {
    if (!conditions.empty()) parts.push_back(OrSlot(conditions));
  };
  or_slot(each("resource.attributes[\"service.name\"]", mp.services));
  or_slot(each("name", mp.span_names));
  or_slot(each("kind.deprecated_string", mp.span_kinds));
  or_slot(scope_names);
  or_slot(scope_versions);
  // No parentheses are needed, since the outer join is an "and" as well.
  if (!attributes.empty()) parts.push_back(Joined(attributes, " and "));
  if (!resources.empty()) parts.push_back(Joined(resources, " and "));
  or_slot(each("body.string", mp.log_bodies));
  or_slot(each("severity_text", mp.log_severity_texts));
  // The two halves split on whether the number is unspecified: match_undefined decides for records
  // without one, min for the rest. With min 9 and match_undefined false, the first half can never
  // hold and the second asks for severity_number >= 9. The outer parentheses keep this "or" apart
  // from the other slots.
  if (mp.log_severity_number) {
    parts.push_back("((severity_number == SEVERITY_NUMBER_UNSPECIFIED and " +
                    std::string(mp.log_severity_number->match_undefined ? "true" : "false") +
                    ") or (severity_number != SEVERITY_NUMBER_UNSPECIFIED and severity_number >= " +
                    std::to_string(mp.log_severity_number->min) + "))");
  }
  return Joined(parts, " and ");
}

Result<std::optional<std::string>> CreateMetricStatement(const filterconfig::MetricMatchProperties& mp) {
  if (mp.match_type == filterconfig::kMetricExpr) {
    if (!mp.expressions.empty()) {
      return Error::New(
          "expressions configuration cannot be converted to TSL - see "
          "processor/filterprocessor/filterprocessor.h for TSL configuration");
    }
    // The expression type with no expressions counts as no condition, not as an error.
    return std::optional<std::string>();
  }
  if (mp.metric_names.empty()) return std::optional<std::string>();
  std::vector<std::string> names;
  for (const auto& n : mp.metric_names) {
    // The expression type has returned above, so the choice left is between a pattern and
    // equality.
    names.push_back(mp.match_type == "regexp" ? Matches("name", Quote(n)) : Equals("name", Quote(n)));
  }
  return std::optional<std::string>(OrSlot(names));
}

}  // namespace quarnel::filtertsl
