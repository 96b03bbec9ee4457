// The behaviour every configuration reference to an extension shares
// (configauth, configmiddleware, configdbauth): one key decoded from and
// encoded as a component ID text, and lookups that resolve the ID against
// the running extensions. Each package's test instantiates the suite with a
// traits struct R:
//
//   using Config = ...;                        // a record with Fields()
//   static constexpr const char* kKey;         // the reference's key
//   static component::ID IDOf(const Config&);
//   static Config Ref(const component::ID&);
//   static std::shared_ptr<component::Component> OffersAll();  // every interface
//   static std::vector<ReferenceLookup<Config>> Lookups();
//   static std::string NotFound(const component::ID&);         // the message
//   static const Error& NotFoundSentinel();                     // found by Is
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(ConfigAuth, ExtensionReferenceTest, AuthReference);
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/conf.h"
#include "component/component.h"
#include "component/identity.h"
#include "internal/base/error.h"

namespace quarnel::component {

// An extension that offers no interface but the component's.
class NopExtension : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// One lookup of a reference: its error, empty when it found what it asked
// for; and the message it fails with when the extension (quoted ID as
// "{}") does not offer the interface.
template <class Config>
struct ReferenceLookup {
  const char* name;
  std::function<Error(const Config&, const component::Extensions&)> run;
  std::string not_offered;
};

template <class R>
class ExtensionReferenceTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(ExtensionReferenceTest);

TYPED_TEST_P(ExtensionReferenceTest, DecodesAndEncodesTheKey) {
  using R = TypeParam;
  using cfgmap::Conf;
  using cfgmap::Value;
  typename R::Config cfg;
  ASSERT_FALSE(Conf::NewFromStringMap(Value::Map{{R::kKey, " kind / primary "}}).Unmarshal(&cfg));
  EXPECT_EQ(R::IDOf(cfg), component::MustNewIDWithName("kind", "primary"));

  Conf out = Conf::New();
  ASSERT_FALSE(out.Marshal(cfg));
  EXPECT_EQ(out.Get(R::kKey), Value("kind/primary"));

  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"kind/", "in \"kind/\" id: the part after / should not be empty"},
      {"1kind", "in \"1kind\" id: invalid character(s) in type \"1kind\""},
  };
  for (const Case& c : cases) {
    typename R::Config bad;
    Error err = Conf::NewFromStringMap(Value::Map{{R::kKey, c.text}}).Unmarshal(&bad);
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.err)) << c.text;
  }
}

TYPED_TEST_P(ExtensionReferenceTest, ResolvesAgainstTheExtensions) {
  using R = TypeParam;
  const component::ID all_id = component::MustNewIDWithName("kind", "primary");
  const component::ID plain_id = component::MustNewID("health");
  const component::ID empty_id = component::MustNewIDWithName("kind", "unset");
  const component::ID absent_id = component::MustNewIDWithName("kind", "other");
  const component::Extensions exts = {
      {all_id, R::OffersAll()}, {plain_id, std::make_shared<NopExtension>()}, {empty_id, nullptr}};
  for (const auto& l : R::Lookups()) {
    SCOPED_TRACE(l.name);
    EXPECT_FALSE(l.run(R::Ref(all_id), exts));

    // Present without the interface (or empty): the lookup's own message,
    // never the not-found error.
    for (const component::ID& id : {plain_id, empty_id}) {
      Error err = l.run(R::Ref(id), exts);
      EXPECT_EQ(err.Message(), fmt::format(fmt::runtime(l.not_offered), Quote(id.String()))) << id.String();
      EXPECT_FALSE(Is(err, R::NotFoundSentinel())) << id.String();
    }

    // Absent, among other extensions or none at all.
    for (const component::Extensions& e : {exts, component::Extensions{}}) {
      Error err = l.run(R::Ref(absent_id), e);
      EXPECT_EQ(err.Message(), R::NotFound(absent_id));
      EXPECT_TRUE(Is(err, R::NotFoundSentinel()));
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(ExtensionReferenceTest, DecodesAndEncodesTheKey, ResolvesAgainstTheExtensions);

}  // namespace quarnel::component
