// A reference to a middleware extension ("id: headers_setter"), resolved
// when the component starts against the running extensions.
//
//   configmiddleware::Config mw;  // decoded from the component's configuration
//   auto wrap = mw.GetHTTPClientRoundTripper(ctx, host->GetExtensions());
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "component/identity.h"
#include "extension/extensionmiddleware/middleware.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::configmiddleware {

// The running extensions, as Host::GetExtensions gives them.
using Extensions = component::Extensions;

// "middleware not found"; wrapped when the ID is not among the extensions.
const Error& ErrMiddlewareNotFound();

struct Config {
  component::ID id;

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("id", &Config::id).Doc("ID of the middleware extension.")};
  }

  // Each lookup fails with "failed to resolve middleware %q: %w" (the ID,
  // ErrMiddlewareNotFound) when the ID is absent, and with a fixed message
  // naming the missing interface when the extension does not offer it;
  // otherwise it returns what the extension's operation returns for ctx,
  // its error unchanged.
  Result<extensionmiddleware::WrapHTTPRoundTripperFunc> GetHTTPClientRoundTripper(const Context& ctx,
                                                                                  const Extensions& extensions) const;
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPServerHandler(const Context& ctx,
                                                                        const Extensions& extensions) const;
  Result<std::vector<std::shared_ptr<netgrpc::DialOption>>> GetGRPCClientOptions(const Context& ctx,
                                                                                 const Extensions& extensions) const;
  Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> GetGRPCServerOptions(const Context& ctx,
                                                                                   const Extensions& extensions) const;
};

}  // namespace quarnel::configmiddleware
