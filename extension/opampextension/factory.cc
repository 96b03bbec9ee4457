#include "extension/opampextension/factory.h"

namespace quarnel::opampextension {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("opamp");
  return type;
}

std::shared_ptr<extension::Factory> NewFactory(ClientMaker make_client) {
  auto create = [make_client](const Context&, const extension::Settings& set,
                              std::shared_ptr<component::Config> cfg) -> Result<std::shared_ptr<extension::Extension>> {
    const Config* rc = component::RecordOf<Config>(cfg);
    if (rc == nullptr) return Error::New("configuration is not an opamp configuration record");
    Result<std::shared_ptr<OpampAgent>> agent = NewOpampAgent(*rc, set, make_client);
    if (!agent.ok()) return agent.error();
    return std::shared_ptr<extension::Extension>(*agent);
  };
  return extension::NewFactory(ComponentType(), {[] { return component::NewConfig(DefaultConfig()); }}, create,
                               component::StabilityLevel::Alpha);
}

}  // namespace quarnel::opampextension
