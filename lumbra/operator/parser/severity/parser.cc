/*
 * Builds the `severity_parser` operator from its configuration and registers it by name, together
 * with an example configuration.
 */
#include "lumbra/operator/parser/severity/parser.h"

namespace quarnel::parser::severity {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  auto built = helper::SeverityParser::Build(severity, settings);
  if (!built.ok()) return built.error();
  // Parse dereferences this optional without a check, so it must be filled before the operator is
  // handed out.
  op->severity_ = std::move(built).value();
  return operators::OperatorPtr(op);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: severity_parser
parse_from: attributes.status
mapping:
  debug: 100          # one value
  info: [2xx, ok]     # a list; 2xx is 200 to 299
  warn: 4xx
  error:              # a list that holds a range
    - 5xx
    - min: 900
      max: 999
)";

// The registry gets a factory, so each call yields a fresh Config holding the defaults.
void Register() {
  operators::Register(
      "severity_parser", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::parser::severity
