/*
 * Validates and parses the texts that identify a component, and maps stability levels to and from
 * text. NewType is the gate for type names: the Must functions and UnmarshalText go through it,
 * the former turning a bad text into a throw. UnmarshalText works on views of its input and stores
 * the name only once both parts have passed. The stability functions share one table indexed by
 * the enum's number.
 */
#include "component/identity.h"

#include "component/internal/idtext.h"

namespace quarnel::component {

namespace {

// The ranges are plain ASCII, so the result does not depend on the locale, and the bytes of a
// multi-byte UTF-8 letter are refused.
bool ValidTypeText(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

Result<Type> NewType(std::string_view text) {
  if (text.empty()) return internal::IDEmpty();
  if (!ValidTypeText(text)) return Errorf("invalid character(s) in type {}", Quote(text));
  Type t;
  t.name_ = std::string(text);
  return t;
}

Type MustNewType(std::string_view text) {
  auto t = NewType(text);
  if (!t) Misuse(t.error().Message());
  return *t;
}

ID MustNewID(std::string_view type) { return ID(MustNewType(type)); }
ID MustNewIDWithName(std::string_view type, std::string name) { return ID(MustNewType(type), std::move(name)); }

std::string ID::String() const {
  if (name_.empty()) return type_.String();
  return type_.String() + "/" + name_;
}

Error ID::UnmarshalText(std::string_view text) {
  // The first slash splits the text, so otlp/a/b gives type otlp and name a/b. With no slash,
  // substr(0, npos) below takes the whole text as the type.
  size_t slash = text.find('/');
  bool has_slash = slash != std::string_view::npos;
  std::string_view type_part = internal::TrimSpace(text.substr(0, slash));
  if (type_part.empty()) return has_slash ? internal::EmptyBeforeSlash(text) : internal::IDEmpty();
  std::string_view name_part;
  if (has_slash) {
    name_part = internal::TrimSpace(text.substr(slash + 1));
    if (name_part.empty()) return internal::EmptyAfterSlash(text);
    // The name is checked ahead of the type, so a bad name returns with both members as they were,
    // even if the type is bad too.
    if (Error err = internal::CheckName(name_part)) return internal::InID(name_part, err);
  }
  auto t = NewType(type_part);
  if (!t) {
    type_ = component::Type();
    return internal::InID(text, t.error());
  }
  type_ = *t;
  // Without a slash name_part is empty, which clears a name left from an earlier parse.
  name_ = std::string(name_part);
  return {};
}

const Kind& Kind::Receiver() {
  static const Kind k("Receiver");
  return k;
}
const Kind& Kind::Processor() {
  static const Kind k("Processor");
  return k;
}
const Kind& Kind::Exporter() {
  static const Kind k("Exporter");
  return k;
}
const Kind& Kind::Extension() {
  static const Kind k("Extension");
  return k;
}
const Kind& Kind::Connector() {
  static const Kind k("Connector");
  return k;
}

namespace {
struct StabilityText {
  std::string_view name;
  std::string_view lower;
  std::string_view log;
};
// Indexed by the StabilityLevel value, so the rows must keep the enum's order, and the bounds of 6
// below must change along with the row count.
constexpr StabilityText kStability[] = {
    {"Undefined", "undefined", "Stability level of component is undefined"},
    {"Unmaintained", "unmaintained",
     "Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 months "
     "of remaining unmaintained."},
    {"Deprecated", "deprecated", "Deprecated component. Will be removed in future releases."},
    {"Development", "development", "Development component. May change in the future."},
    {"Alpha", "alpha", "Alpha component. May change in the future."},
    {"Beta", "beta", "Beta component. May change in the future."},
    {"Stable", "stable", "Stable component."},
};
}  // namespace

std::string_view StabilityString(StabilityLevel l) {
  auto i = static_cast<int32_t>(l);
  return i >= 0 && i <= 6 ? kStability[i].name : std::string_view();
}

std::string_view StabilityLogMessage(StabilityLevel l) {
  auto i = static_cast<int32_t>(l);
  return i >= 0 && i <= 6 ? kStability[i].log : kStability[0].log;
}

Error UnmarshalStabilityLevel(std::string_view text, StabilityLevel* out) {
  std::string lower = internal::AsciiLowerOrEmpty(text);
  for (int32_t i = 0; i <= 6; ++i) {
    if (!lower.empty() && lower == kStability[i].lower) {
      *out = static_cast<StabilityLevel>(i);
      return {};
    }
  }
  return Errorf("unsupported stability level: {}", Quote(text));
}

}  // namespace quarnel::component
