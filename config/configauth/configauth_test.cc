/*
 * Runs the shared extension-reference suite on Config and adds a test that one extension can
 * satisfy some lookups and be refused by others. The lookup table drives both: its entries call
 * the getters and flatten their differently typed results into one pair of address and error.
 * AuthReference adapts that table to the suite, while the local test walks it directly.
 */
#include "config/configauth/configauth.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/config/extension_reference_suite.h"

namespace quarnel::configauth {
namespace {

using component::NopExtension;

class ServerOnly : public NopExtension, public extensionauth::Server {
 public:
  Result<Context> Authenticate(const Context& ctx, const std::map<std::string, std::vector<std::string>>&) override {
    return ctx;
  }
};

class AllAuthenticators : public ServerOnly, public extensionauth::HTTPClient, public extensionauth::GRPCClient {
 public:
  Result<std::shared_ptr<nethttp::RoundTripper>> RoundTripper(std::shared_ptr<nethttp::RoundTripper> base) override {
    return base;
  }
  Result<std::shared_ptr<netgrpc::PerRPCCredentials>> PerRPCCredentials() override {
    // A successful result holding a null pointer; the test below checks only that the interface is
    // found and does not call this.
    return std::shared_ptr<netgrpc::PerRPCCredentials>();
  }
};

// A lookup's outcome: the object found (its most-derived address) or the error.
using Outcome = std::pair<const void*, Error>;

template <typename I>
Outcome Unpack(const Result<std::shared_ptr<I>>& r) {
  if (!r.ok()) return {nullptr, r.error()};
  // The interface pointers of one object may differ, since each points at its own base subobject.
  // Casting to void brings them back to the start of the whole object, so results of different
  // lookups can be compared with one address.
  return {dynamic_cast<const void*>(r->get()), Error()};
}

struct Lookup {
  const char* name;
  const char* not_offered;
  // A plain function pointer, so the lambdas in the table must capture nothing.
  Outcome (*run)(const Config&, const Extensions&);
};

const Lookup kLookups[] = {
    {"server", "requested authenticator is not a server authenticator",
     [](const Config& c, const Extensions& e) { return Unpack(c.GetServerAuthenticator(Context::Background(), e)); }},
    {"http client", "requested authenticator is not a HTTP client authenticator",
     [](const Config& c, const Extensions& e) {
       return Unpack(c.GetHTTPClientAuthenticator(Context::Background(), e));
     }},
    {"grpc client", "requested authenticator is not a gRPC client authenticator",
     [](const Config& c, const Extensions& e) {
       return Unpack(c.GetGRPCClientAuthenticator(Context::Background(), e));
     }},
};

Config Ref(component::ID id) {
  Config c;
  c.authenticator = std::move(id);
  return c;
}

struct AuthReference {
  using Config = configauth::Config;
  static constexpr const char* kKey = "authenticator";
  static component::ID IDOf(const Config& c) { return c.authenticator; }
  static Config Ref(const component::ID& id) { return configauth::Ref(id); }
  static std::shared_ptr<component::Component> OffersAll() { return std::make_shared<AllAuthenticators>(); }
  static std::vector<component::ReferenceLookup<Config>> Lookups() {
    std::vector<component::ReferenceLookup<Config>> out;
    for (const Lookup& l : kLookups) {
      // Copies the function pointer into the closure and passes on only the error half of the
      // outcome; the address half is dropped.
      out.push_back(
          {l.name, [run = l.run](const Config& c, const Extensions& e) { return run(c, e).second; }, l.not_offered});
    }
    return out;
  }
  static std::string NotFound(const component::ID& id) {
    return "failed to resolve authenticator " + Quote(id.String()) + ": authenticator not found";
  }
  static const Error& NotFoundSentinel() { return ErrAuthenticatorNotFound(); }
};

}  // namespace
}  // namespace quarnel::configauth

namespace quarnel::component {
// Instantiated in the suite's own namespace, hence the step out of configauth; AuthReference is
// still reachable because its unnamed namespace belongs to the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(ConfigAuth, ExtensionReferenceTest, configauth::AuthReference);
}  // namespace quarnel::component

namespace quarnel::configauth {
namespace {

// Each lookup views the extension as its own interface: an extension that
// offers only some is found by those and refused by the others.
TEST(ConfigAuthTest, LookupsViewTheExtensionAsTheRequiredInterface) {
  auto all = std::make_shared<AllAuthenticators>();
  auto server_only = std::make_shared<ServerOnly>();
  const component::ID all_id = component::MustNewIDWithName("oauth2", "primary");
  const component::ID server_id = component::MustNewID("basic");
  const Extensions exts = {{all_id, all}, {server_id, server_only}};

  struct Case {
    component::ID id;
    const void* object;  // the extension, when it offers the interface
    bool offers[3];      // server, http client, grpc client
  } cases[] = {
      {all_id, dynamic_cast<const void*>(all.get()), {true, true, true}},
      {server_id, dynamic_cast<const void*>(server_only.get()), {true, false, false}},
  };
  for (const Case& c : cases) {
    // The index serves both kLookups and offers, so the two must keep the same order. For "basic",
    // index 0 finds the object, while 1 and 2 must give the HTTP and gRPC refusal texts.
    for (size_t i = 0; i < std::size(kLookups); ++i) {
      const Lookup& l = kLookups[i];
      auto [object, err] = l.run(Ref(c.id), exts);
      if (c.offers[i]) {
        EXPECT_FALSE(err) << l.name << " " << c.id.String() << ": " << err.Message();
        EXPECT_EQ(object, c.object) << l.name << " " << c.id.String();
      } else {
        // The fixed message names the interface, never the ID.
        EXPECT_EQ(err.Message(), l.not_offered) << c.id.String();
        // Being present with the wrong interface must stay distinguishable from being absent.
        EXPECT_FALSE(Is(err, ErrAuthenticatorNotFound())) << l.name;
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::configauth
