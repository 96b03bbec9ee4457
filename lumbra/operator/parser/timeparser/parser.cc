#include "lumbra/operator/parser/timeparser/parser.h"

namespace quarnel::parser::timeparser {

helper::TimeParser DefaultTimeParser() {
  helper::TimeParser t;
  t.layout_type = helper::kStrptimeKey;
  return t;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(transformer, settings)) return err;
  op->time_ = time;
  if (Error err = op->time_.Validate()) return err;
  return operators::OperatorPtr(op);
}

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Parse(x); });
}

Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Parse(x); });
}

void Register() {
  operators::Register("time_parser", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::parser::timeparser
