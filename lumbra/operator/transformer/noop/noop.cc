#include "lumbra/operator/transformer/noop/noop.h"

namespace quarnel::transformer::noop {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  return operators::OperatorPtr(op);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: noop
)";

void Register() {
  operators::Register(
      "noop", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::noop
