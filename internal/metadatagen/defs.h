// The static description of a member's metrics, as its generated tables
// give them: what the builder and the settings records read at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarnel::metadatagen {

// Double, Bool and Slice (a list of plain values): event attributes only.
enum class AttributeKind : uint8_t { Str, Int, Enum, Double, Bool, Slice };

struct AttributeDef {
  std::string_view key;
  AttributeKind kind = AttributeKind::Str;
  // The texts of an enumeration: value 1 is values[0].
  std::span<const std::string_view> values{};
};

enum class ValueKind : uint8_t { Int, Double };

struct MetricDef {
  std::string_view name;
  std::string_view description;
  std::string_view unit;
  bool sum = false;        // a Sum, otherwise a Gauge
  bool monotonic = false;  // of a Sum
  ValueKind value = ValueKind::Int;
  // In the order of the record call.
  std::span<const AttributeDef* const> attributes{};
  std::string_view deprecation{};  // the warning's note; empty: none
  // Of a twin metric: the number of trailing attributes that are its legacy
  // metric's (kept whenever a record call gives them; not selectable).
  uint8_t legacy_attributes = 0;
  // The settings key where it is not the name (a twin's `name@v1`).
  std::string_view key{};

  // The attributes a configuration may select.
  std::span<const AttributeDef* const> Selectable() const {
    return attributes.first(attributes.size() - legacy_attributes);
  }
};

struct ResourceAttributeDef {
  std::string_view key;
  AttributeKind kind = AttributeKind::Str;
  std::string_view deprecation{};
  // The texts of a text attribute of fixed values; empty for any text.
  std::span<const std::string_view> values{};
};

// What a member is: its scope name, schema URL and tables.
struct MemberDef {
  std::string_view scope_name;
  std::string_view schema_url;                // empty: none
  std::span<const MetricDef* const> metrics;  // in emit order
  std::span<const ResourceAttributeDef* const> resource_attributes{};
};

// One event of a member: a log record named name whose attributes are put
// in this order.
struct EventDef {
  std::string_view name;
  std::string_view description;
  std::span<const AttributeDef* const> attributes{};
};

// What a member's logs builder emits: its scope name and events, in emit
// order.
struct LogsMemberDef {
  std::string_view scope_name;
  std::span<const EventDef* const> events;
};

// The text of an enumeration value; empty for 0 and any value outside the
// table.
inline std::string_view EnumText(const AttributeDef& a, int64_t v) {
  if (v < 1 || static_cast<uint64_t>(v) > a.values.size()) return {};
  return a.values[static_cast<size_t>(v - 1)];
}

}  // namespace quarnel::metadatagen
