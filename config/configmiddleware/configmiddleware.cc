#include "config/configmiddleware/configmiddleware.h"

namespace quarnel::configmiddleware {

const Error& ErrMiddlewareNotFound() {
  static const Error err = Error::Sentinel("middleware not found");
  return err;
}

namespace {

// Resolves the middleware of id as I and returns what get asks of it for ctx.
template <typename I, typename Get>
auto Resolve(const component::ID& id, const Extensions& extensions, std::string_view not_offered, Get get)
    -> decltype(get(std::declval<I&>())) {
  auto mw = component::ResolveExtension<I>(extensions, id, "middleware", ErrMiddlewareNotFound(), not_offered);
  if (!mw.ok()) return mw.error();
  return get(**mw);
}

}  // namespace

Result<extensionmiddleware::WrapHTTPRoundTripperFunc> Config::GetHTTPClientRoundTripper(
    const Context& ctx, const Extensions& extensions) const {
  return Resolve<extensionmiddleware::HTTPClient>(id, extensions,
                                                  "requested extension is not an HTTP client middleware",
                                                  [&](auto& mw) { return mw.GetHTTPRoundTripper(ctx); });
}

Result<extensionmiddleware::WrapHTTPHandlerFunc> Config::GetHTTPServerHandler(const Context& ctx,
                                                                              const Extensions& extensions) const {
  return Resolve<extensionmiddleware::HTTPServer>(id, extensions,
                                                  "requested extension is not an HTTP server middleware",
                                                  [&](auto& mw) { return mw.GetHTTPHandler(ctx); });
}

Result<std::vector<std::shared_ptr<netgrpc::DialOption>>> Config::GetGRPCClientOptions(
    const Context& ctx, const Extensions& extensions) const {
  return Resolve<extensionmiddleware::GRPCClient>(id, extensions, "requested extension is not a gRPC client middleware",
                                                  [&](auto& mw) { return mw.GetGRPCClientOptions(ctx); });
}

Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> Config::GetGRPCServerOptions(
    const Context& ctx, const Extensions& extensions) const {
  return Resolve<extensionmiddleware::GRPCServer>(id, extensions, "requested extension is not a gRPC server middleware",
                                                  [&](auto& mw) { return mw.GetGRPCServerOptions(ctx); });
}

}  // namespace quarnel::configmiddleware
