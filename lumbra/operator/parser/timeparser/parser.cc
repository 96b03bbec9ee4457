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

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: time_parser
parse_from: attributes.time
layout_type: strptime
layout: '%Y-%m-%d %H:%M:%S'
location: UTC
)";

void Register() {
  operators::Register(
      "time_parser", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::parser::timeparser
