#include "lumbra/operator/parser/scope/parser.h"

namespace quarnel::parser::scope {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (scope.parse_from.IsEmpty()) return Error::New("missing required field 'parse_from'");
  op->scope_ = scope;
  return operators::OperatorPtr(op);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: scope_name_parser
parse_from: attributes.logger
)";

void Register() {
  operators::Register(
      "scope_name_parser", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::parser::scope
