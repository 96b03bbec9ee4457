// Network-layer types that extension contracts pass around: HTTP transports
// and handlers, gRPC per-call credentials, dial options and server options.
// The HTTP and gRPC layers define them; extensions and configuration only
// hand them on.
#pragma once

namespace quarnel::nethttp {
class RoundTripper;
class Handler;
}  // namespace quarnel::nethttp

namespace quarnel::netgrpc {
class PerRPCCredentials;
class DialOption;
class ServerOption;
}  // namespace quarnel::netgrpc
