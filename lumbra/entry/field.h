// Field paths: a place inside an entry, named by a path text such as
// `body.message`, `attributes['log.file.name']` or `resource.host`.
//
// Path values are immutable after parsing and shared freely. Walking steps
// only into maps from text to value; a write replaces whatever stands in the
// way by a new empty map. Only setting the attribute or resource root to a
// value that is not a map fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "lumbra/entry/entry.h"

namespace quarnel::entry {

// Splits a path text into keys: plain keys between dots, bracketed keys in
// single or double quotes.
Result<std::vector<std::string>> SplitPath(std::string_view text);

// Joins a name and keys: dotted when no key holds a dot, else bracketed.
std::string JoinPath(std::string_view name, const std::vector<std::string>& keys);

class BodyField {
 public:
  BodyField() = default;
  explicit BodyField(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  Value* Get(Entry& e) const;
  Error Set(Entry& e, Value v) const;
  void Merge(Entry& e, Map m) const;
  std::optional<Value> Delete(Entry& e) const;
  BodyField Parent() const;
  BodyField Child(std::string_view key) const;
  std::string String() const { return JoinPath("body", keys_); }
  std::string MarshalText() const { return String(); }
  bool IsRoot() const { return keys_.empty(); }
  const std::vector<std::string>& Keys() const { return keys_; }
  // Parses a text that must name the body ("must start with 'body': %s").
  Error UnmarshalText(std::string_view text);
  // The same from a JSON value or a YAML document, which must be text.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);

  friend bool operator==(const BodyField&, const BodyField&) = default;

 private:
  std::vector<std::string> keys_;
};

// A path into the attribute map (`resource` false) or the resource map.
class MapField {
 public:
  MapField(bool resource, std::vector<std::string> keys) : resource_(resource), keys_(std::move(keys)) {}

  Value* Get(Entry& e) const;
  Error Set(Entry& e, Value v) const;
  void Merge(Entry& e, Map m) const;
  std::optional<Value> Delete(Entry& e) const;
  std::string String() const { return JoinPath(Name(), keys_); }
  std::string MarshalText() const { return String(); }
  bool IsRoot() const { return keys_.empty(); }
  const std::vector<std::string>& Keys() const { return keys_; }
  std::string_view Name() const { return resource_ ? "resource" : "attributes"; }
  Error UnmarshalText(std::string_view text);
  // The same from a JSON value or a YAML document, which must be text.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);

  friend bool operator==(const MapField&, const MapField&) = default;

 protected:
  Value& Root(Entry& e) const { return resource_ ? e.resource : e.attributes; }
  bool resource_;
  std::vector<std::string> keys_;
};

class AttributeField : public MapField {
 public:
  AttributeField() : MapField(false, {}) {}
  explicit AttributeField(std::vector<std::string> keys) : MapField(false, std::move(keys)) {}
  AttributeField Parent() const;
  AttributeField Child(std::string_view key) const;
};

class ResourceField : public MapField {
 public:
  ResourceField() : MapField(true, {}) {}
  explicit ResourceField(std::vector<std::string> keys) : MapField(true, std::move(keys)) {}
  ResourceField Parent() const;
  ResourceField Child(std::string_view key) const;
};

// One path of any kind, or none (an optional path key not configured).
class Field {
 public:
  using Path = std::variant<BodyField, AttributeField, ResourceField>;

  Field() = default;
  Field(BodyField f) : path_(std::move(f)) {}       // NOLINT: implicit by design
  Field(AttributeField f) : path_(std::move(f)) {}  // NOLINT
  Field(ResourceField f) : path_(std::move(f)) {}   // NOLINT

  bool IsEmpty() const { return !path_.has_value(); }
  const Path& Held() const { return *path_; }

  Value* Get(Entry& e) const;
  Error Set(Entry& e, Value v) const;
  std::optional<Value> Delete(Entry& e) const;
  std::string String() const;
  std::string MarshalText() const { return String(); }

  // Parses a path text; the roots of attributes and resource are refused.
  Error UnmarshalText(std::string_view text);
  // The same from a JSON value or a YAML document, which must be text.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);

  friend bool operator==(const Field&, const Field&) = default;

 protected:
  std::optional<Path> path_;
};

// A Field whose text may also name the whole attribute or resource map.
class RootableField : public Field {
 public:
  RootableField() = default;
  RootableField(Field f) : Field(std::move(f)) {}  // NOLINT: implicit by design
  Error UnmarshalText(std::string_view text);
  // The same from a JSON value or a YAML document, which must be text.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);
};

Field NewBodyField(std::vector<std::string> keys = {});
Field NewAttributeField(std::vector<std::string> keys = {});
Field NewResourceField(std::vector<std::string> keys = {});
// Parses a path text as a Field.
Result<Field> NewField(std::string_view text);

}  // namespace quarnel::entry
