/*
 * Tests the text form of a provider reference, its failures and the lookup, with component::ID as
 * the yardstick for parsing. Receiver wraps a reference in a field so it can be decoded from
 * configuration, and DBAuthReference hands that struct to the shared extension-reference suite.
 * The tests written out here add what is peculiar to this type, such as the empty reference and
 * the three sentinels.
 */
#include "config/configdbauth/configdbauth.h"

#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "tests/config/extension_reference_suite.h"

namespace quarnel::configdbauth {
namespace {

using component::NopExtension;

class FakeProvider : public NopExtension, public dbauth::Provider {
 public:
  Result<dbauth::Credential> GetCredential(const Context&, const dbauth::Request& req) override {
    return dbauth::Credential{req.username, "s3cret", std::nullopt};
  }
};

// For texts expected to be valid: a parse error is recorded as a test failure, yet the ID is still
// returned and the test goes on.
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
  // " vault / primary " is written back as "vault/primary", so the blanks do not survive; in
  // "vault/a/b" only the first slash separates, giving type vault and name a/b.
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
    // A component::ID taken through the same steps serves as the model: both the message and the
    // value left after the failure must agree with it.
    component::ID reference = component::MustNewIDWithName("vault", "primary");
    Error want = reference.UnmarshalText(c.text);
    EXPECT_EQ(id.UnmarshalText(c.text).Message(), c.want) << c.text;
    EXPECT_EQ(want.Message(), c.want) << c.text;
    EXPECT_EQ(id.ComponentID(), reference) << c.text;
  }
}

TEST(ConfigDBAuthTest, EmptyReferenceFailsBeforeLookingAtTheExtensions) {
  // Even an extension registered under the empty ID is not consulted.
  for (const Extensions& exts : {Extensions{}, Extensions{{component::ID(), std::make_shared<FakeProvider>()}}}) {
    Result<std::shared_ptr<dbauth::Provider>> r = ID().GetProvider(exts);
    ASSERT_FALSE(r.ok());
    // Equality, not Is: the sentinel itself is returned with no ID added, as there is none to
    // name.
    EXPECT_TRUE(r.error() == ErrNoProviderConfigured());
    EXPECT_EQ(r.error().Message(), "db_auth: no credential provider configured");
  }
}

// What the shared suite does not see: the provider found is the extension
// itself, and each refusal carries its own sentinel.
TEST(ConfigDBAuthTest, GetProvider) {
  auto provider = std::make_shared<FakeProvider>();
  const Extensions exts = {{component::MustNewIDWithName("vault", "primary"), provider},
                           {component::MustNewID("health"), std::make_shared<NopExtension>()}};

  Result<std::shared_ptr<dbauth::Provider>> found = Parse("vault/primary").GetProvider(exts);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The cast moves the pointer to the dbauth::Provider base, the part of the object that the
  // result points to.
  EXPECT_EQ(found->get(), static_cast<dbauth::Provider*>(provider.get()));

  // "vault" without a name is a different ID from the registered "vault/primary", so it counts as
  // absent. "health" is registered but does not implement the interface.
  EXPECT_TRUE(Is(Parse("vault").GetProvider(exts).error(), ErrProviderNotPresent()));
  EXPECT_TRUE(Is(Parse("health").GetProvider(exts).error(), ErrNotCredentialProvider()));
  EXPECT_FALSE(Is(Parse("health").GetProvider(exts).error(), ErrProviderNotPresent()));
}

struct DBAuthReference {
  using Config = Receiver;
  static constexpr const char* kKey = "auth";
  static component::ID IDOf(const Config& c) { return c.auth.ComponentID(); }
  // Goes through the text form, so a reference that does not survive writing and parsing fails
  // here too.
  static Config Ref(const component::ID& id) { return {Parse(id.String())}; }
  static std::shared_ptr<component::Component> OffersAll() { return std::make_shared<FakeProvider>(); }
  static std::vector<component::ReferenceLookup<Config>> Lookups() {
    // This refusal ends with the quoted ID, unlike the fixed configauth texts; the {} marks its
    // place.
    return {{"provider", [](const Config& c, const Extensions& e) { return c.auth.GetProvider(e).error(); },
             "db_auth: requested extension is not a credential provider: {}"}};
  }
  static std::string NotFound(const component::ID& id) {
    return "db_auth: requested credential provider is not present: " + Quote(id.String());
  }
  static const Error& NotFoundSentinel() { return ErrProviderNotPresent(); }
};

}  // namespace
}  // namespace quarnel::configdbauth

namespace quarnel::component {
// The type-parameterised suite lives in quarnel::component, so it is instantiated there with this
// adapter.
INSTANTIATE_TYPED_TEST_SUITE_P(ConfigDBAuth, ExtensionReferenceTest, configdbauth::DBAuthReference);
}  // namespace quarnel::component
