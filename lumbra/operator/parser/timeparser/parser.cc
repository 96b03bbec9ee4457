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

void Register() {
  operators::Register("time_parser", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::parser::timeparser
