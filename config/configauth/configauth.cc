/*
 * Turns the configured authenticator ID into a running extension seen through one of three
 * interfaces: server, HTTP client or gRPC client. The getters differ only in the interface they
 * ask for and the refusal text; a shared template passes both on, with the not-found sentinel, to
 * component::ResolveExtension.
 */
#include "config/configauth/configauth.h"

namespace quarnel::configauth {

const Error& ErrAuthenticatorNotFound() {
  // Built on first use and then shared, so a wrapped error can be matched with Is against this one
  // object.
  static const Error err = Error::Sentinel("authenticator not found");
  return err;
}

namespace {

template <typename I>
Result<std::shared_ptr<I>> Lookup(const component::ID& id, const Extensions& extensions, std::string_view not_offered) {
  return component::ResolveExtension<I>(extensions, id, "authenticator", ErrAuthenticatorNotFound(), not_offered);
}

}  // namespace

Result<std::shared_ptr<extensionauth::Server>> Config::GetServerAuthenticator(const Context&,
                                                                              const Extensions& extensions) const {
  return Lookup<extensionauth::Server>(authenticator, extensions,
                                       "requested authenticator is not a server authenticator");
}

Result<std::shared_ptr<extensionauth::HTTPClient>> Config::GetHTTPClientAuthenticator(
    const Context&, const Extensions& extensions) const {
  return Lookup<extensionauth::HTTPClient>(authenticator, extensions,
                                           "requested authenticator is not a HTTP client authenticator");
}

Result<std::shared_ptr<extensionauth::GRPCClient>> Config::GetGRPCClientAuthenticator(
    const Context&, const Extensions& extensions) const {
  return Lookup<extensionauth::GRPCClient>(authenticator, extensions,
                                           "requested authenticator is not a gRPC client authenticator");
}

}  // namespace quarnel::configauth
