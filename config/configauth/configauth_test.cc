#include "config/configauth/configauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace quarnel::configauth {
namespace {

using cfgmap::Conf;
using cfgmap::Value;

class NopExtension : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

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
    return std::shared_ptr<netgrpc::PerRPCCredentials>();
  }
};

// A lookup's outcome: the object found (its most-derived address) or the error.
using Outcome = std::pair<const void*, Error>;

template <typename I>
Outcome Unpack(const Result<std::shared_ptr<I>>& r) {
  if (!r.ok()) return {nullptr, r.error()};
  return {dynamic_cast<const void*>(r->get()), Error()};
}

struct Lookup {
  const char* name;
  const char* not_offered;
  std::function<Outcome(const Config&, const Extensions&)> run;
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

TEST(ConfigAuthTest, DecodesAndEncodesTheAuthenticatorKey) {
  Config cfg;
  ASSERT_FALSE(Conf::NewFromStringMap(Value::Map{{"authenticator", " oauth2 / primary "}}).Unmarshal(&cfg));
  EXPECT_EQ(cfg.authenticator, component::MustNewIDWithName("oauth2", "primary"));

  Conf out = Conf::New();
  ASSERT_FALSE(out.Marshal(cfg));
  EXPECT_EQ(out.Get("authenticator"), Value("oauth2/primary"));

  Config bad;
  Error err = Conf::NewFromStringMap(Value::Map{{"authenticator", "oauth2/"}}).Unmarshal(&bad);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("in \"oauth2/\" id: the part after / should not be empty"));
}

TEST(ConfigAuthTest, LookupsViewTheExtensionAsTheRequiredInterface) {
  auto all = std::make_shared<AllAuthenticators>();
  auto server_only = std::make_shared<ServerOnly>();
  const component::ID all_id = component::MustNewIDWithName("oauth2", "primary");
  const component::ID server_id = component::MustNewID("basic");
  const component::ID plain_id = component::MustNewID("health");
  const component::ID empty_id = component::MustNewIDWithName("oauth2", "unset");
  const Extensions exts = {{all_id, all},
                           {server_id, server_only},
                           {plain_id, std::make_shared<NopExtension>()},
                           {empty_id, nullptr}};

  struct Case {
    component::ID id;
    const void* object;  // the extension, when it offers the interface
    bool offers[3];      // server, http client, grpc client
  } cases[] = {
      {all_id, dynamic_cast<const void*>(all.get()), {true, true, true}},
      {server_id, dynamic_cast<const void*>(server_only.get()), {true, false, false}},
      {plain_id, nullptr, {false, false, false}},
      {empty_id, nullptr, {false, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(kLookups); ++i) {
      const Lookup& l = kLookups[i];
      auto [object, err] = l.run(Ref(c.id), exts);
      if (c.offers[i]) {
        EXPECT_FALSE(err) << l.name << " " << c.id.String() << ": " << err.Message();
        EXPECT_EQ(object, c.object) << l.name << " " << c.id.String();
      } else {
        // The fixed message names the interface, never the ID.
        EXPECT_EQ(err.Message(), l.not_offered) << c.id.String();
        EXPECT_FALSE(Is(err, ErrAuthenticatorNotFound())) << l.name;
      }
    }
  }
}

TEST(ConfigAuthTest, AbsentAuthenticatorIsWrappedNotFound) {
  const Extensions exts = {{component::MustNewID("oauth2"), std::make_shared<AllAuthenticators>()}};
  struct Case {
    component::ID id;
    std::string want;
  } cases[] = {
      {component::MustNewIDWithName("oauth2", "other"),
       "failed to resolve authenticator \"oauth2/other\": authenticator not found"},
      {component::MustNewID("basic"), "failed to resolve authenticator \"basic\": authenticator not found"},
      {component::MustNewIDWithName("oauth2", "say \"hi\""),
       "failed to resolve authenticator \"oauth2/say \\\"hi\\\"\": authenticator not found"},
  };
  for (const Lookup& l : kLookups) {
    for (const Case& c : cases) {
      for (const Extensions& e : {exts, Extensions{}}) {
        auto [object, err] = l.run(Ref(c.id), e);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(err.Message(), c.want) << l.name;
        EXPECT_TRUE(Is(err, ErrAuthenticatorNotFound())) << l.name;
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::configauth
