// A reference to a provider of database credentials, written in
// configuration as one component ID text ("db_auth: vault/primary").
//
//   configdbauth::ID ref;  // decoded from the receiver's configuration
//   if (!ref.IsEmpty()) auto provider = ref.GetProvider(host->GetExtensions());
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"
#include "component/identity.h"
#include "extension/dbauth/dbauth.h"
#include "internal/base/error.h"

namespace quarnel::configdbauth {

// The running extensions, as Host::GetExtensions gives them.
using Extensions = component::Extensions;

// "db_auth: no credential provider configured"
const Error& ErrNoProviderConfigured();
// "db_auth: requested credential provider is not present"; wrapped with the ID.
const Error& ErrProviderNotPresent();
// "db_auth: requested extension is not a credential provider"; wrapped with the ID.
const Error& ErrNotCredentialProvider();

class ID {
 public:
  // Parses the component ID text form, with the component ID's errors and
  // its rules for what is left in place on failure.
  Error UnmarshalText(std::string_view text);
  // The type, then "/" and the name when there is one.
  std::string MarshalText() const;
  // Nothing configured: neither a type nor a name.
  bool IsEmpty() const { return type_.empty() && name_.empty(); }
  // Left out of an encoding when empty: the empty text is refused on reading.
  bool OmitFromEncoding() const { return IsEmpty(); }
  component::ID ComponentID() const { return component::ID(type_, name_); }

  // Fails with ErrNoProviderConfigured for an empty reference (without
  // looking at extensions), otherwise with "%w: %q" of ErrProviderNotPresent
  // or ErrNotCredentialProvider and the ID text.
  Result<std::shared_ptr<dbauth::Provider>> GetProvider(const Extensions& extensions) const;

 private:
  component::Type type_;
  std::string name_;
};

}  // namespace quarnel::configdbauth
