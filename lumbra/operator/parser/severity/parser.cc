#include "lumbra/operator/parser/severity/parser.h"

namespace quarnel::parser::severity {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  auto built = helper::SeverityParser::Build(severity, settings);
  if (!built.ok()) return built.error();
  op->severity_ = std::move(built).value();
  return operators::OperatorPtr(op);
}

void Register() {
  operators::Register("severity_parser", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::parser::severity
