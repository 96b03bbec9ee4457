#include "lumbra/operator/transformer/noop/noop.h"

namespace quarnel::transformer::noop {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  return operators::OperatorPtr(op);
}

void Register() {
  operators::Register("noop", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::transformer::noop
