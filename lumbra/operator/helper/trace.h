// The trace and scope-name sub-parsers: trace id, span id and flags from
// hexadecimal text in three fields (by default body.trace_id, body.span_id
// and body.trace_flags), and the scope name from a text field.
#pragma once

#include <optional>

#include "cfgmap/codec.h"
#include "lumbra/entry/field.h"

namespace quarnel::helper {

// One field of the trace parser's settings.
struct TraceFieldConfig {
  std::optional<entry::Field> parse_from{};  // key `parse_from`

  static cfgmap::FieldList<TraceFieldConfig> Fields() {
    return {cfgmap::Field("parse_from", &TraceFieldConfig::parse_from).Doc("Field that holds the value.")};
  }
};

struct TraceParser {
  using FieldConfig = TraceFieldConfig;
  std::optional<FieldConfig> trace_id{};     // key `trace_id`
  std::optional<FieldConfig> span_id{};      // key `span_id`
  std::optional<FieldConfig> trace_flags{};  // key `trace_flags`

  static cfgmap::FieldList<TraceParser> Fields() {
    return {cfgmap::Field("trace_id", &TraceParser::trace_id).Doc("Where the trace ID is read from."),
            cfgmap::Field("span_id", &TraceParser::span_id).Doc("Where the span ID is read from."),
            cfgmap::Field("trace_flags", &TraceParser::trace_flags).Doc("Where the trace flags are read from.")};
  }

  // Fills absent settings with the defaults; never fails.
  Error Validate();
  // Decodes the three fields; failures are collected into one error
  // ("Error decoding traces for logs") with a detail per failed field.
  Error Parse(entry::Entry& e) const;
};

TraceParser NewTraceParser();

struct ScopeNameParser {
  entry::Field parse_from{};  // key `parse_from`; required

  static cfgmap::FieldList<ScopeNameParser> Fields() {
    return {
        cfgmap::Field("parse_from", &ScopeNameParser::parse_from).Doc("Field that holds the scope name.").Required()};
  }
  Error Parse(entry::Entry& e) const;
};

}  // namespace quarnel::helper
