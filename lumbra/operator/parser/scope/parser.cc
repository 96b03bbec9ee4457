#include "lumbra/operator/parser/scope/parser.h"

namespace quarnel::parser::scope {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (scope.parse_from.IsEmpty()) return Error::New("missing required field 'parse_from'");
  op->scope_ = scope;
  return operators::OperatorPtr(op);
}

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Parse(x); });
}

Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Parse(x); });
}

void Register() {
  operators::Register("scope_name_parser", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::parser::scope
