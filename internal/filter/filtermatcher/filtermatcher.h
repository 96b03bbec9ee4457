// The shared part of the legacy matchers: attribute lists (strict values,
// regexp patterns over a value's text, presence) and instrumentation scopes,
// as configured by filterconfig::MatchProperties.
//
//   Result<PropertiesMatcher> pm = NewMatcher(props);
//   bool hit = pm->Match(span.Attributes(), resource, scope);
//
// Attribute rules, for each configured attribute in order:
//   - an empty key fails creation: "can't have empty key in the list of
//     attributes";
//   - no value: the key must be present, with any value;
//   - strict: the item's value must be of the same type and equal
//     (strings byte for byte, integers and booleans by value, doubles
//     numerically so NaN never equals and 0 equals -0; maps, lists and bytes
//     by their canonical hash), so 200 does not equal "200" or 200.0;
//   - regexp: the configured value must be a string ("match_type=regexp for
//     \"<key>\" only supports Str, but found <Int|Double|...>") and is matched
//     against the item value's text: a string as is, an integer in decimal, a
//     double in plain decimal notation (shortest that reads back, no
//     exponent), true or false; maps, lists, bytes and empty values have no
//     text and never match;
//   - any other match type: the unrecognized-match-type error of filterset.
// An empty attribute map fails every non-empty list, even a presence-only
// one. Creation errors of NewMatcher are wrapped: "error creating library
// name filters: %w", "error creating library version filters: %w", "error
// creating attribute filters: %w", "error creating resource filters: %w".
//
// Matchers are read-only after creation and may be used by many tasks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/filter/filterconfig/filterconfig.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tcommon/value.h"

namespace quarnel::filtermatcher {

struct AttributeMatcher {
  std::string key{};
  // A strict value and its canonical hash, computed once.
  struct ValueID {
    tdata::Owned<tcommon::Value> value;
    std::array<uint8_t, 16> hash;
  };
  std::optional<ValueID> attribute_value{};
  std::shared_ptr<const filterset::FilterSet> string_filter{};  // regexp
};

class AttributesMatcher {
 public:
  AttributesMatcher() = default;
  explicit AttributesMatcher(std::vector<AttributeMatcher> matchers) : matchers_(std::move(matchers)) {}
  // True without matchers; otherwise every matcher must hold.
  bool Match(const tcommon::Map& attrs) const;
  bool Empty() const { return matchers_.empty(); }

 private:
  std::vector<AttributeMatcher> matchers_;
};

Result<AttributesMatcher> NewAttributesMatcher(const filterset::Config& config,
                                               const std::vector<filterconfig::Attribute>& attributes);

class PropertiesMatcher {
 public:
  // Every library entry must match the scope (name, and version when set),
  // the resources when configured, then the attributes.
  bool Match(const tcommon::Map& attrs, const tcommon::Resource& resource,
             const tcommon::InstrumentationScope& scope) const;

 private:
  friend Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& props);
  struct Library {
    std::shared_ptr<const filterset::FilterSet> name;
    std::shared_ptr<const filterset::FilterSet> version;  // null: any version
  };
  std::vector<Library> libraries_;
  AttributesMatcher attributes_;
  AttributesMatcher resources_;
};

Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& props);

// The text an attribute value is matched by under regexp; none for maps,
// lists, bytes and empty values.
std::optional<std::string> MatchText(const tcommon::Value& v);

}  // namespace quarnel::filtermatcher
