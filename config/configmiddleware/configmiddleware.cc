#include "config/configmiddleware/configmiddleware.h"

namespace quarnel::configmiddleware {

const Error& ErrMiddlewareNotFound() {
  static const Error err = Error::Sentinel("middleware not found");
  return err;
}

namespace {

// The extension registered under id viewed as I, or the failure to report.
template <typename I>
Result<std::shared_ptr<I>> Lookup(const component::ID& id, const Extensions& extensions, const char* not_offered) {
  auto ext = component::LookupExtension<I>(extensions, id);
  if (!ext.found) {
    return Errorf("failed to resolve middleware {}: {}", Quote(id.String()), ErrMiddlewareNotFound());
  }
  if (!ext.view) return Error::New(not_offered);
  return ext.view;
}

}  // namespace

Result<extensionmiddleware::WrapHTTPRoundTripperFunc> Config::GetHTTPClientRoundTripper(
    const Context& ctx, const Extensions& extensions) const {
  auto mw = Lookup<extensionmiddleware::HTTPClient>(id, extensions,
                                                    "requested extension is not an HTTP client middleware");
  if (!mw.ok()) return mw.error();
  return (*mw)->GetHTTPRoundTripper(ctx);
}

Result<extensionmiddleware::WrapHTTPHandlerFunc> Config::GetHTTPServerHandler(const Context& ctx,
                                                                              const Extensions& extensions) const {
  auto mw = Lookup<extensionmiddleware::HTTPServer>(id, extensions,
                                                    "requested extension is not an HTTP server middleware");
  if (!mw.ok()) return mw.error();
  return (*mw)->GetHTTPHandler(ctx);
}

Result<std::vector<std::shared_ptr<netgrpc::DialOption>>> Config::GetGRPCClientOptions(
    const Context& ctx, const Extensions& extensions) const {
  auto mw = Lookup<extensionmiddleware::GRPCClient>(id, extensions,
                                                    "requested extension is not a gRPC client middleware");
  if (!mw.ok()) return mw.error();
  return (*mw)->GetGRPCClientOptions(ctx);
}

Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> Config::GetGRPCServerOptions(
    const Context& ctx, const Extensions& extensions) const {
  auto mw = Lookup<extensionmiddleware::GRPCServer>(id, extensions,
                                                    "requested extension is not a gRPC server middleware");
  if (!mw.ok()) return mw.error();
  return (*mw)->GetGRPCServerOptions(ctx);
}

}  // namespace quarnel::configmiddleware
