/*
 * Holds a credential provider reference as a type and a name, converts it to and from component ID
 * text, and looks the provider up. Parsing and lookup are left to the component package by way of
 * a temporary component::ID. The three sentinels tell apart nothing configured, ID absent and
 * wrong kind of extension.
 */
#include "config/configdbauth/configdbauth.h"

namespace quarnel::configdbauth {

const Error& ErrNoProviderConfigured() {
  static const Error err = Error::Sentinel("db_auth: no credential provider configured");
  return err;
}

const Error& ErrProviderNotPresent() {
  static const Error err = Error::Sentinel("db_auth: requested credential provider is not present");
  return err;
}

const Error& ErrNotCredentialProvider() {
  static const Error err = Error::Sentinel("db_auth: requested extension is not a credential provider");
  return err;
}

Error ID::UnmarshalText(std::string_view text) {
  // Starts from the current value and copies back even on failure, so a failed read leaves the
  // same state as component::ID would.
  component::ID id = ComponentID();
  Error err = id.UnmarshalText(text);
  type_ = id.Type();
  name_ = id.Name();
  return err;
}

std::string ID::MarshalText() const {
  if (name_.empty()) return type_.String();
  return type_.String() + "/" + name_;
}

Result<std::shared_ptr<dbauth::Provider>> ID::GetProvider(const Extensions& extensions) const {
  // Must come before the lookup, or an extension registered under the empty ID could be returned.
  if (IsEmpty()) return ErrNoProviderConfigured();
  auto ext = component::LookupExtension<dbauth::Provider>(extensions, ComponentID());
  if (!ext.found) return Errorf("{}: {}", ErrProviderNotPresent(), Quote(MarshalText()));
  if (!ext.view) return Errorf("{}: {}", ErrNotCredentialProvider(), Quote(MarshalText()));
  return ext.view;
}

}  // namespace quarnel::configdbauth
