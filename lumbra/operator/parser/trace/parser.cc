#include "lumbra/operator/parser/trace/parser.h"

namespace quarnel::parser::trace {

Config NewConfigWithID(std::string id) {
  Config c;
  c.transformer.id = std::move(id);
  return c;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  op->trace_ = trace;
  if (Error err = op->trace_.Validate()) return err;
  return operators::OperatorPtr(op);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: trace_parser
trace_id:
  parse_from: attributes.trace_id
span_id:
  parse_from: attributes.span_id
)";

void Register() {
  operators::Register(
      "trace_parser", [] { return std::make_unique<Config>(NewConfigWithID("trace_parser")); }, kExample);
}

}  // namespace quarnel::parser::trace
