#include "config/configdbauth/configdbauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/codec.h"

namespace quarnel::configdbauth {
namespace {

using cfgmap::Conf;
using cfgmap::Value;

class NopExtension : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

class FakeProvider : public NopExtension, public dbauth::Provider {
 public:
  Result<dbauth::Credential> GetCredential(const Context&, const dbauth::Request& req) override {
    return dbauth::Credential{req.username, "s3cret", std::nullopt};
  }
};

ID Parse(std::string_view text) {
  ID id;
  Error err = id.UnmarshalText(text);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return id;
}

struct Receiver {
  ID auth;
  static cfgmap::FieldList<Receiver> Fields() { return {cfgmap::Field("auth", &Receiver::auth)}; }
};

TEST(ConfigDBAuthTest, TextFormRoundTrips) {
  struct Case {
    std::string text;
    component::ID want;
    std::string written;
  } cases[] = {
      {"vault/primary", component::MustNewIDWithName("vault", "primary"), "vault/primary"},
      {"vault", component::MustNewID("vault"), "vault"},
      {" vault / primary ", component::MustNewIDWithName("vault", "primary"), "vault/primary"},
      {"vault/a/b", component::MustNewIDWithName("vault", "a/b"), "vault/a/b"},
  };
  for (const Case& c : cases) {
    ID id = Parse(c.text);
    EXPECT_EQ(id.ComponentID(), c.want) << c.text;
    EXPECT_EQ(id.MarshalText(), c.written) << c.text;
    EXPECT_FALSE(id.IsEmpty()) << c.text;
  }
  ID none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.MarshalText(), "");
  EXPECT_EQ(none.ComponentID(), component::ID());
}

TEST(ConfigDBAuthTest, ParseFailuresMatchTheComponentID) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "id must not be empty"},
      {"   ", "id must not be empty"},
      {"/primary", "in \"/primary\" id: the part before / should not be empty"},
      {"vault/", "in \"vault/\" id: the part after / should not be empty"},
      {"1vault/x", "in \"1vault/x\" id: invalid character(s) in type \"1vault\""},
      {"vault/a b", "in \"a b\" id: invalid character(s) in name \"a b\""},
  };
  for (const Case& c : cases) {
    // Start from a parsed value to see what a failure leaves behind.
    ID id = Parse("vault/primary");
    component::ID reference = component::MustNewIDWithName("vault", "primary");
    Error want = reference.UnmarshalText(c.text);
    EXPECT_EQ(id.UnmarshalText(c.text).Message(), c.want) << c.text;
    EXPECT_EQ(want.Message(), c.want) << c.text;
    EXPECT_EQ(id.ComponentID(), reference) << c.text;
  }
}

TEST(ConfigDBAuthTest, DecodesFromOneText) {
  Receiver r;
  ASSERT_FALSE(Conf::NewFromStringMap(Value::Map{{"auth", "vault/primary"}}).Unmarshal(&r));
  EXPECT_EQ(r.auth.ComponentID(), component::MustNewIDWithName("vault", "primary"));

  Conf out = Conf::New();
  ASSERT_FALSE(out.Marshal(r));
  EXPECT_EQ(out.Get("auth"), Value("vault/primary"));

  Receiver bad;
  Error err = Conf::NewFromStringMap(Value::Map{{"auth", "vault/"}}).Unmarshal(&bad);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("in \"vault/\" id: the part after / should not be empty"));
}

TEST(ConfigDBAuthTest, EmptyReferenceFailsBeforeLookingAtTheExtensions) {
  // Even an extension registered under the empty ID is not consulted.
  for (const Extensions& exts : {Extensions{}, Extensions{{component::ID(), std::make_shared<FakeProvider>()}}}) {
    Result<std::shared_ptr<dbauth::Provider>> r = ID().GetProvider(exts);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == ErrNoProviderConfigured());
    EXPECT_EQ(r.error().Message(), "db_auth: no credential provider configured");
  }
}

TEST(ConfigDBAuthTest, GetProvider) {
  auto provider = std::make_shared<FakeProvider>();
  const Extensions exts = {{component::MustNewIDWithName("vault", "primary"), provider},
                           {component::MustNewID("health"), std::make_shared<NopExtension>()},
                           {component::MustNewID("unset"), nullptr}};

  Result<std::shared_ptr<dbauth::Provider>> found = Parse("vault/primary").GetProvider(exts);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->get(), static_cast<dbauth::Provider*>(provider.get()));

  struct Case {
    std::string ref;
    const Error* sentinel;
    std::string want;
  } cases[] = {
      {"vault", &ErrProviderNotPresent(), "db_auth: requested credential provider is not present: \"vault\""},
      {"vault/other", &ErrProviderNotPresent(),
       "db_auth: requested credential provider is not present: \"vault/other\""},
      {"health", &ErrNotCredentialProvider(), "db_auth: requested extension is not a credential provider: \"health\""},
      {"unset", &ErrNotCredentialProvider(), "db_auth: requested extension is not a credential provider: \"unset\""},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<dbauth::Provider>> r = Parse(c.ref).GetProvider(exts);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.ref;
  }
}

}  // namespace
}  // namespace quarnel::configdbauth
