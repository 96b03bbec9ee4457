// Grok expressions: regular expressions (RE2 syntax) written with named
// building blocks, %{NAME}, %{NAME:field} and %{NAME:field:type}, taken from
// a pattern library.
//
// Expansion replaces each reference by its definition inside a group: with
// a field, a group captured under the field's name; without one, a group
// captured under NAME, or an uncaptured group when only named captures are
// wanted. Definitions may hold references themselves. An inline named group
// (?<field>re) or (?P<field>re) is captured under its field as well; field
// names may hold full stops and plus signs.
//
// Errors when compiling (each fails only that expression):
//   pattern definition "X" unknown: parsing failed
//   pattern definition "X" refers to itself: X -> Y -> X
//   expanded pattern exceeds 1048576 bytes
//   the RE2 compiler's message for an expression that does not compile
// Errors when matching (the type hint of a field that captured text):
//   invalid type for <field>: type not specified
//   the number or boolean parser's message, e.g. parse int "abc": invalid syntax
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace quarnel {
class Error;
}

namespace quarnel::tsl::grok {

// The longest expanded expression accepted.
inline constexpr size_t kMaxExpandedBytes = 1 << 20;

// The definitions references are looked up in: those added here first
// (they replace built-in ones of the same name), then the application
// sets, then the base set.
class Definitions {
 public:
  // The built-in library (parsed once, shared, read-only) and nothing
  // added.
  Definitions();

  // Adds name -> definition. The name must be a word (letters, digits,
  // underscore): else "invalid pattern name %q".
  Error Add(std::string_view name, std::string_view definition);

  // The definition of name, or null.
  const std::string* Find(std::string_view name) const;

  // Every built-in name with the file it comes from ("base", "httpd" ...),
  // for tests.
  static std::vector<std::pair<std::string, std::string>> BuiltInNames();

 private:
  std::unordered_map<std::string, std::string> added_;
};

enum class Kind : uint8_t { kString, kInt, kDouble, kBool };

struct Capture {
  std::string name;
  Kind kind = Kind::kString;
  std::string text;
  int64_t int_value = 0;
  double double_value = 0;
  bool bool_value = false;
};

struct CompileOptions {
  // Bare references make uncaptured groups.
  bool named_captures_only = false;
  // The expression comes from telemetry: the tighter RE2 budget
  // (internal/regexopts).
  bool from_telemetry = false;
};

class Expression {
 public:
  static Error Compile(const Definitions& defs, std::string_view expression, CompileOptions opts,
                       std::unique_ptr<Expression>& out);
  ~Expression();

  // Whether the expression captures anything under a name.
  bool HasNamedGroups() const { return !fields_.empty(); }

  // The leftmost match: every named group that captured a non-empty text,
  // converted by its type hint; a later group of a name replaces an earlier
  // one. matched is false (and out empty) when nothing matches.
  Error Match(std::string_view text, std::vector<Capture>& out, bool& matched) const;

  // The expanded regular expression.
  const std::string& Regex() const { return regex_; }

 private:
  struct Field {
    int group = 0;  // capturing group index
    std::string name;
    std::string type;
  };
  Expression() = default;
  std::string regex_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<Field> fields_;  // by group index
};

}  // namespace quarnel::tsl::grok
