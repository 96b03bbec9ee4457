// A reference to an authenticator extension ("authenticator: oauth2/primary"),
// resolved when the component starts against the running extensions.
//
//   configauth::Config auth;  // decoded from the component's configuration
//   auto srv = auth.GetServerAuthenticator(ctx, host->GetExtensions());
#pragma once

#include <map>
#include <memory>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "component/identity.h"
#include "extension/extensionauth/auth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::configauth {

// The running extensions, as Host::GetExtensions gives them.
using Extensions = component::Extensions;

// "authenticator not found"; wrapped when the ID is not among the extensions.
const Error& ErrAuthenticatorNotFound();

struct Config {
  component::ID authenticator;

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("authenticator", &Config::authenticator)
                .Doc("ID of the authenticator extension that checks (server) or adds (client) credentials.")};
  }

  // Each lookup fails with "failed to resolve authenticator %q: %w" (the ID,
  // ErrAuthenticatorNotFound) when the ID is absent, and with a fixed
  // message naming the missing interface when the extension does not offer
  // it. The context is not used.
  Result<std::shared_ptr<extensionauth::Server>> GetServerAuthenticator(const Context& ctx,
                                                                        const Extensions& extensions) const;
  Result<std::shared_ptr<extensionauth::HTTPClient>> GetHTTPClientAuthenticator(const Context& ctx,
                                                                                const Extensions& extensions) const;
  Result<std::shared_ptr<extensionauth::GRPCClient>> GetGRPCClientAuthenticator(const Context& ctx,
                                                                                const Extensions& extensions) const;
};

}  // namespace quarnel::configauth
