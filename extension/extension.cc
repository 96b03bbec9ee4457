/*
 * Builds extension factories from parts handed in by the caller: a type, a default-config
 * function, a create function, a stability level and a set of offers. NewFactory turns away an
 * empty create function, then hides the rest behind the Factory interface. Create checks the ID in
 * the settings against the factory before it passes control to the stored function.
 */
#include "extension/extension.h"

namespace quarnel::extension {

namespace {

class FactoryImpl final : public Factory {
 public:
  FactoryImpl(component::Type type, component::CreateDefaultConfigFunc cfg, CreateFunc create,
              component::StabilityLevel stability, std::set<Offer> offers)
      : type_(std::move(type)),
        cfg_(std::move(cfg)),
        create_(std::move(create)),
        stability_(stability),
        offers_(std::move(offers)) {}

  std::shared_ptr<component::Config> CreateDefaultConfig() const override { return cfg_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }
  component::StabilityLevel Stability() const override { return stability_; }
  std::set<Offer> Offers() const override { return offers_; }

  Result<std::shared_ptr<Extension>> Create(const Context& ctx, const Settings& set,
                                            std::shared_ptr<component::Config> cfg) const override {
    // An Error tests true when it holds a failure, so a mismatched ID returns here and create_
    // never runs for it.
    if (Error err = component::ValidateComponentType(*this, set.id)) return err;
    return create_(ctx, set, std::move(cfg));
  }

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc cfg_;
  component::TypeAlias alias_;
  CreateFunc create_;
  component::StabilityLevel stability_;
  std::set<Offer> offers_;
};

}  // namespace

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability, std::set<Offer> offers) {
  // An empty std::function would otherwise throw std::bad_function_call, and only at the first
  // Create that passes the type check.
  if (!create) Misuse("extension factory made without a create function");
  return std::make_shared<FactoryImpl>(std::move(type), std::move(create_default_config), std::move(create), stability,
                                       std::move(offers));
}

}  // namespace quarnel::extension
