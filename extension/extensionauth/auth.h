// What an authenticator extension offers. An extension implements any of
// these alongside extension::Extension; configauth::Config finds it by
// component ID and views it as the interface it needs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extension/nettypes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::extensionauth {

// Checks the credentials of incoming requests.
class Server {
 public:
  virtual ~Server() = default;
  // headers: each header name with the list of its values. Returns the
  // context the request continues with.
  virtual Result<Context> Authenticate(const Context& ctx,
                                       const std::map<std::string, std::vector<std::string>>& headers) = 0;
};

// Adds credentials to outgoing HTTP requests.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A transport that adds credentials and sends through base.
  virtual Result<std::shared_ptr<nethttp::RoundTripper>> RoundTripper(std::shared_ptr<nethttp::RoundTripper> base) = 0;
};

// Adds credentials to outgoing gRPC calls.
class GRPCClient {
 public:
  virtual ~GRPCClient() = default;
  virtual Result<std::shared_ptr<netgrpc::PerRPCCredentials>> PerRPCCredentials() = 0;
};

}  // namespace quarnel::extensionauth
