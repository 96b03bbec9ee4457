// What a middleware extension offers: wrappers for HTTP transports and
// handlers, and extra gRPC options. An extension implements any of these
// alongside extension::Extension; configmiddleware::Config finds it by
// component ID and views it as the interface it needs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "extension/nettypes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::extensionmiddleware {

// Wraps a base HTTP transport.
using WrapHTTPRoundTripperFunc = std::function<Result<std::shared_ptr<nethttp::RoundTripper>>(
    const Context&, std::shared_ptr<nethttp::RoundTripper>)>;
// Wraps a base HTTP handler.
using WrapHTTPHandlerFunc =
    std::function<Result<std::shared_ptr<nethttp::Handler>>(const Context&, std::shared_ptr<nethttp::Handler>)>;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<WrapHTTPRoundTripperFunc> GetHTTPRoundTripper(const Context& ctx) = 0;
};

class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  virtual Result<WrapHTTPHandlerFunc> GetHTTPHandler(const Context& ctx) = 0;
};

class GRPCClient {
 public:
  virtual ~GRPCClient() = default;
  virtual Result<std::vector<std::shared_ptr<netgrpc::DialOption>>> GetGRPCClientOptions(const Context& ctx) = 0;
};

class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  virtual Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> GetGRPCServerOptions(const Context& ctx) = 0;
};

}  // namespace quarnel::extensionmiddleware
