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

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Parse(x); });
}

Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Parse(x); });
}

void Register() {
  operators::Register("severity_parser", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::parser::severity
