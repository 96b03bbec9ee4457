// Component identity: types, instance IDs, kinds and stability levels.
//
//   auto t = component::NewType("otlp");             // Result<Type>
//   component::ID id;
//   Error err = id.UnmarshalText("otlp/primary");   // type otlp, name primary
//   id.String() == "otlp/primary"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::component {

// What a component is: 1 to 63 ASCII characters, a letter first, then
// letters, digits or underscores. The empty Type means no type at all.
class Type {
 public:
  Type() = default;
  const std::string& String() const { return name_; }
  std::string MarshalText() const { return name_; }
  bool empty() const { return name_.empty(); }
  friend bool operator==(const Type&, const Type&) = default;
  friend auto operator<=>(const Type&, const Type&) = default;

 private:
  friend Result<Type> NewType(std::string_view text);
  std::string name_;
};

// "id must not be empty" or "invalid character(s) in type %q".
Result<Type> NewType(std::string_view text);
// NewType for texts known to be valid; throws MisuseError otherwise.
Type MustNewType(std::string_view text);

// Which configured instance a component is: a type and an optional name.
class ID {
 public:
  ID() = default;
  // Made in code: the name is not validated.
  explicit ID(component::Type type, std::string name = {}) : type_(std::move(type)), name_(std::move(name)) {}

  const component::Type& Type() const { return type_; }
  const std::string& Name() const { return name_; }
  // The type's text, or type "/" name.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text form into this ID. On failure the name is untouched
  // and, when the type part was at fault, the type is left empty.
  Error UnmarshalText(std::string_view text);

  // Neither a type nor a name: nothing configured.
  bool IsZero() const { return *this == ID(); }

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  component::Type type_;
  std::string name_;
};

inline ID NewID(Type type) { return ID(std::move(type)); }
inline ID NewIDWithName(Type type, std::string name) { return ID(std::move(type), std::move(name)); }
// The type text must be valid (MisuseError otherwise); the name is not checked.
ID MustNewID(std::string_view type);
ID MustNewIDWithName(std::string_view type, std::string name);

class Kind {
 public:
  static const Kind& Receiver();
  static const Kind& Processor();
  static const Kind& Exporter();
  static const Kind& Extension();
  static const Kind& Connector();

  Kind() = default;
  const std::string& String() const { return name_; }
  friend bool operator==(const Kind&, const Kind&) = default;
  friend auto operator<=>(const Kind&, const Kind&) = default;

 private:
  explicit Kind(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

enum class StabilityLevel : int32_t {
  Undefined = 0,
  Unmaintained = 1,
  Deprecated = 2,
  Development = 3,
  Alpha = 4,
  Beta = 5,
  Stable = 6,
};

// "Undefined" ... "Stable"; "" for other numbers.
std::string_view StabilityString(StabilityLevel l);
// The line the component builders log for the level.
std::string_view StabilityLogMessage(StabilityLevel l);
// Parses "undefined" ... "stable" after lower-casing;
// "unsupported stability level: %q" otherwise.
Error UnmarshalStabilityLevel(std::string_view text, StabilityLevel* out);

}  // namespace quarnel::component

template <>
struct std::hash<quarnel::component::Type> {
  size_t operator()(const quarnel::component::Type& t) const noexcept { return std::hash<std::string>{}(t.String()); }
};
template <>
struct std::hash<quarnel::component::ID> {
  size_t operator()(const quarnel::component::ID& id) const noexcept {
    size_t h = std::hash<std::string>{}(id.Type().String());
    return h ^ (std::hash<std::string>{}(id.Name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
