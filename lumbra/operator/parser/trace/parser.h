// The `trace_parser` operator: sets the entry's trace ID, span ID and trace
// flags from three fields (the body keys trace_id, span_id and trace_flags
// by default), with the trace parser's rules
// (lumbra/operator/helper/trace.h). An absent field clears its part; a
// value that is not hexadecimal gives "Error decoding traces for logs" while
// the parts that decoded are set.
#pragma once

#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::trace {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("trace_parser", "trace_parser");
  helper::TraceParser trace = helper::NewTraceParser();

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field(",squash", &Config::trace, "TraceParser")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

// The default configuration with the given id.
Config NewConfigWithID(std::string id);

class Parser final : public helper::InPlaceTransformer<Parser> {
 public:
  Error Parse(entry::Entry& e) const { return trace_.Parse(e); }
  static constexpr auto kStep = &Parser::Parse;

 private:
  friend struct Config;
  helper::TraceParser trace_;
};

// Adds "trace_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::trace
