#include "service/internal/builders/builders.h"

namespace quarnel::service::builders {

void LogDeprecatedTypeAlias(const Logger& logger, const component::TypeAliasHolder& factory,
                            const component::Type& factory_type, const component::Type& id_type) {
  component::Type alias = factory.DeprecatedAlias();
  if (alias.empty() || alias != id_type) return;
  logger.Warn(
      fmt::format("{} alias is deprecated; use {} instead", Quote(alias.String()), Quote(factory_type.String())));
}

void LogStabilityLevel(const Logger& logger, component::StabilityLevel level) {
  Level l = level < component::StabilityLevel::Alpha ? Level::Info : Level::Debug;
  logger.Log(l, component::StabilityLogMessage(level));
}

Error ErrNilNextConsumer() { return Error::New("nil next Consumer"); }

Result<std::shared_ptr<extension::Extension>> ExtensionBuilder::Create(const Context& ctx,
                                                                       const component::CreateSettings& set) const {
  auto found = internal::Lookup<extension::Factory>("extension", cfgs_, factories_, set.id);
  if (!found.ok()) return found.error();
  auto& [cfg, f] = *found;
  LogDeprecatedTypeAlias(set.telemetry.logger, *f, f->Type(), set.id.Type());
  LogStabilityLevel(set.telemetry.logger, f->Stability());
  return f->Create(ctx, set, cfg);
}

std::shared_ptr<component::Factory> ExtensionBuilder::Factory(const component::Type& type) const {
  auto it = factories_.find(type);
  return it == factories_.end() ? nullptr : it->second;
}

}  // namespace quarnel::service::builders
