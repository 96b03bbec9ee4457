// Opaque configuration text (passwords, tokens, keys, header values): text
// that never shows its content when printed, logged or encoded.
//
//   configopaque::String password;                 // decoded like any text
//   std::string clear = static_cast<std::string>(password);  // explicit only
//   fmt::format("{}", password) == "[REDACTED]"
#pragma once

#include <fmt/format.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgmap/conf.h"

namespace quarnel::configopaque {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class String {
 public:
  static constexpr bool kTextKind = true;

  String() = default;
  explicit String(std::string text) : text_(std::move(text)) {}
  String(const char* text) : text_(text) {}  // NOLINT: literals in code and tests

  // The content, for the code that must send it.
  explicit operator std::string() const { return text_; }

  // Every printed or encoded form is the redaction mark, but the encoding
  // of an empty text, which hides nothing and so reads back as it was.
  std::string MarshalText() const { return text_.empty() ? std::string() : std::string(kRedacted); }
  std::string MarshalBinary() const { return std::string(kRedacted); }
  // The form used when the value is printed with its syntax.
  std::string GoString() const { return "\"" + std::string(kRedacted) + "\""; }

  // The redaction mark itself is refused: it is what a printed
  // configuration shows in place of a secret, never the secret.
  Error UnmarshalText(std::string_view text) {
    if (text == kRedacted) {
      return Error::New(
          "the value \"[REDACTED]\" stands in for a secret in a printed configuration; give the secret itself");
    }
    text_ = std::string(text);
    return {};
  }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const String& a, const String& b) { return a.text_ == b.text_; }
  friend bool operator<(const String& a, const String& b) { return a.text_ < b.text_; }
  friend std::ostream& operator<<(std::ostream& os, const String&) { return os << kRedacted; }

 private:
  std::string text_;
};

// A named opaque value.
struct Pair {
  std::string name;
  String value;
  static cfgmap::FieldList<Pair> Fields() {
    return {cfgmap::Field("name", &Pair::name).Doc("Name of the entry."),
            cfgmap::Field("value", &Pair::value).Doc("Value of the entry, kept secret when printed.")};
  }
  friend bool operator==(const Pair& a, const Pair& b) { return a.name == b.name && a.value == b.value; }
};

// A list of named opaque values, written as a map (pairs sorted by name) or
// as a list of {name, value} records (order kept).
class MapList {
 public:
  static constexpr std::string_view kDocType = "map of string";
  MapList() = default;
  MapList(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}  // NOLINT

  // The value of the first pair with that name.
  std::pair<String, bool> Get(std::string_view name) const;
  // Replaces the first pair's value or appends a pair; the list then owns
  // fresh storage, never shared with the list it was copied from.
  void Set(std::string_view name, String value);
  // Visits the pairs in order until fn returns false.
  void Iter(const std::function<bool(const std::string&, const String&)>& fn) const;

  // Fails when names repeat: "duplicate keys in map-style list: [a b]".
  Error Validate() const;

  Error Unmarshal(cfgmap::Conf& conf);                // the map form
  Error UnmarshalScalar(cfgmap::ScalarValue& value);  // the list form
  const std::vector<Pair>& Elements() const { return pairs_; }
  bool IsZero() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }

  friend bool operator==(const MapList& a, const MapList& b) { return a.pairs_ == b.pairs_; }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace quarnel::configopaque

template <>
struct fmt::formatter<quarnel::configopaque::String> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quarnel::configopaque::String&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnel::configopaque::kRedacted, ctx);
  }
};
