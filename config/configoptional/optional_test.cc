#include "config/configoptional/optional.h"
#include "cfgmap/testing/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "config/configopaque/opaque.h"

namespace quarnel::configoptional {
namespace {

using cfgmap::Conf;
using cfgmap::Field;
using cfgmap::FieldList;
using cfgmap::Value;

Conf FromYAML(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

struct Inner {
  std::string endpoint;
  int n = 0;
  Error Validate() const { return n < 0 ? Error::New("n must not be negative") : Error(); }
  static FieldList<Inner> Fields() { return {Field("endpoint", &Inner::endpoint), Field("n", &Inner::n)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Holder {
  Optional<Inner> section;
  static FieldList<Holder> Fields() { return {Field("section", &Holder::section)}; }
};

const Inner kDefault{"default:1", 5};

Optional<Inner> Make(Flavor f) {
  switch (f) {
    case Flavor::None: return Optional<Inner>::None();
    case Flavor::Default: return Optional<Inner>::Default(kDefault);
    case Flavor::Some: break;
  }
  return Optional<Inner>::Some(kDefault);
}

const char* Name(Flavor f) { return f == Flavor::None ? "None" : f == Flavor::Default ? "Default" : "Some"; }

TEST(OptionalTest, TransitionTable) {
  struct Case {
    Flavor from;
    const char* yaml;
    Flavor want;
    Inner want_value;   // the held value (also for None and Default)
    const char* error;  // exact decoding error, or nullptr
  };
  const Inner zero{};
  std::vector<Case> cases;
  for (Flavor f : {Flavor::None, Flavor::Default, Flavor::Some}) {
    const Inner held = f == Flavor::None ? zero : kDefault;
    // The section's key is absent: unchanged.
    cases.push_back({f, "{}", f, held, nullptr});
    // Given as a map, even empty, or with enabled true: Some over the held value.
    cases.push_back({f, "section: {}", Flavor::Some, held, nullptr});
    cases.push_back({f, "section: {enabled: true}", Flavor::Some, held, nullptr});
    cases.push_back({f, "section: {n: 9}", Flavor::Some, Inner{held.endpoint, 9}, nullptr});
    // enabled false: None, value cleared, other keys still checked.
    cases.push_back({f, "section: {enabled: false, n: 9}", Flavor::None, zero, nullptr});
    cases.push_back({f, "section: {enabled: false, bogus: 1}", f, held, "'section' has invalid keys: bogus"});
    // enabled that is not a boolean: unchanged.
    cases.push_back({f, "section: {enabled: 'true'}", f, held,
                     "'section' unexpected type string for 'enabled': got 'true' value expected 'true' or 'false'"});
    cases.push_back({f, "section: {enabled: 1}", f, held,
                     "'section' unexpected type int for 'enabled': got '1' value expected 'true' or 'false'"});
    cases.push_back({f, "section: {enabled: }", f, held,
                     "'section' unexpected type <nil> for 'enabled': got '<nil>' value expected 'true' or 'false'"});
    cases.push_back({f, "section: {enabled: {a: 1}}", f, held,
                     "'section' unexpected type map[string]interface {} for 'enabled': got 'map[a:1]' value "
                     "expected 'true' or 'false'"});
    // A single value where a section is expected.
    cases.push_back({f, "section: true", f, held, "'section' expected a map or struct, got \"bool\""});
  }
  // Null: None stays None, Default and Some become Some with their value.
  cases.push_back({Flavor::None, "section:", Flavor::None, zero, nullptr});
  cases.push_back({Flavor::Default, "section:", Flavor::Some, kDefault, nullptr});
  cases.push_back({Flavor::Some, "section:", Flavor::Some, kDefault, nullptr});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.from)) + " + " + c.yaml);
    Holder h{Make(c.from)};
    Error err = FromYAML(c.yaml).Unmarshal(&h);
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(h.section.flavor(), c.from);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(h.section.flavor(), c.want);
    EXPECT_EQ(h.section.HasValue(), c.want == Flavor::Some);
    if (c.want == Flavor::Some) {
      ASSERT_NE(h.section.Get(), nullptr);
      EXPECT_EQ(*h.section.Get(), c.want_value);
    } else {
      EXPECT_EQ(h.section.Get(), nullptr);
      EXPECT_EQ(h.section.GetOrInsertDefault(), c.want_value);
    }
  }
}

TEST(OptionalTest, GetOrInsertDefault) {
  Optional<Inner> d = Optional<Inner>::Default(kDefault);
  EXPECT_EQ(d.GetOrInsertDefault(), kDefault);
  EXPECT_TRUE(d.HasValue());

  Optional<Inner> n = Optional<Inner>::None();
  EXPECT_EQ(n.GetOrInsertDefault(), Inner{});
  EXPECT_TRUE(n.HasValue());

  Optional<Inner> s = Optional<Inner>::Some(Inner{"x", 1});
  Inner& ref = s.GetOrInsertDefault();
  ref.n = 2;
  EXPECT_EQ(s.Get()->n, 2);
}

TEST(OptionalTest, OnlySectionsInEffectAreValidated) {
  const Inner invalid{"x", -1};
  EXPECT_FALSE(cfgmap::Validate(Holder{Optional<Inner>::Default(invalid)}));
  EXPECT_FALSE(cfgmap::Validate(Holder{Optional<Inner>::None()}));
  EXPECT_EQ(cfgmap::Validate(Holder{Optional<Inner>::Some(invalid)}).Message(), "section: n must not be negative");
}

struct OmitHolder {
  Optional<Inner> section;
  static FieldList<OmitHolder> Fields() { return {Field("section,omitempty", &OmitHolder::section)}; }
};

TEST(OptionalTest, Marshal) {
  Conf some = Conf::New();
  ASSERT_FALSE(some.Marshal(Holder{Optional<Inner>::Some(Inner{"h:1", 3})}));
  EXPECT_EQ(some.Get("section::endpoint"), Value("h:1"));
  EXPECT_FALSE(some.IsSet("section::enabled"));

  // None is written as nothing; a default not in effect is left out, since
  // a null read back would switch it on.
  Conf none = Conf::New();
  ASSERT_FALSE(none.Marshal(Holder{Make(Flavor::None)}));
  EXPECT_TRUE(none.IsSet("section"));
  EXPECT_TRUE(none.Get("section").IsNull());
  Conf by_default = Conf::New();
  ASSERT_FALSE(by_default.Marshal(Holder{Make(Flavor::Default)}));
  EXPECT_FALSE(by_default.IsSet("section"));
  Conf omitted = Conf::New();
  ASSERT_FALSE(omitted.Marshal(OmitHolder{Optional<Inner>::None()}));
  EXPECT_FALSE(omitted.IsSet("section"));

  // Direct encoding of a None section into an absent map leaves it absent.
  Conf absent = Conf::NewFromStringMap();
  ASSERT_FALSE(Optional<Inner>::None().Marshal(absent));
  EXPECT_TRUE(absent.IsNil());
}

// An encoded section, decoded again over the same defaults, is in the same
// state: whatever the default's flavor, a section switched off stays off and
// one left at its default keeps it.
TEST(OptionalTest, EncodedSectionReadsBackTheSame) {
  struct Case {
    const char* name;
    Flavor default_flavor;
    const char* written;  // the section's YAML, or "" for none
    Flavor want;
  } cases[] = {
      {"default left alone", Flavor::Default, "", Flavor::Default},
      {"default switched on", Flavor::Default, "section: {}\n", Flavor::Some},
      {"default switched off", Flavor::Default, "section: {enabled: false}\n", Flavor::None},
      {"some switched off", Flavor::Some, "section: {enabled: false}\n", Flavor::None},
      {"none left alone", Flavor::None, "", Flavor::None},
      {"none switched off", Flavor::None, "section: {enabled: false}\n", Flavor::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder h{Make(c.default_flavor)};
    if (*c.written != 0) {
      Result<Value> v = cfgmap::ParseYAML(c.written);
      ASSERT_TRUE(v.ok() && v->IsMap());
      ASSERT_FALSE(Conf::NewFromStringMap(v->map()).Unmarshal(&h));
    }
    ASSERT_EQ(h.section.flavor(), c.want);
    Conf encoded = Conf::New();
    ASSERT_FALSE(encoded.Marshal(h));
    Holder again{Make(c.default_flavor)};
    ASSERT_FALSE(encoded.Unmarshal(&again));
    EXPECT_EQ(again.section.flavor(), c.want)
        << "encoded as " << cfgmap::DefaultString(encoded.ToStringMapWithExpand());
    Conf twice = Conf::New();
    ASSERT_FALSE(twice.Marshal(again));
    EXPECT_TRUE(twice.ToStringMap() == encoded.ToStringMap());
  }
}

struct Credentials {
  std::string user;
  configopaque::String token;
  static FieldList<Credentials> Fields() {
    return {Field("user", &Credentials::user), Field("token", &Credentials::token)};
  }
};

struct SecretHolder {
  Optional<Credentials> auth;          // a section holding an opaque field
  Optional<configopaque::String> key;  // an opaque value itself optional
  static FieldList<SecretHolder> Fields() {
    return {Field("auth", &SecretHolder::auth), Field("key", &SecretHolder::key)};
  }
};

// Opaque text inside an optional section is redacted exactly when the
// encoding redacts, whether the section is a record or the opaque value.
TEST(OptionalTest, MarshalPassesTheRedactionChoiceToTheSection) {
  const SecretHolder h{Optional<Credentials>::Some(Credentials{"ops", configopaque::String("hunter2")}),
                       Optional<configopaque::String>::Some(configopaque::String("k3y"))};
  struct Case {
    const char* name;
    cfgmap::MarshalOptions opts;
    const char* token;
    const char* key;
  } cases[] = {
      {"redacted", {}, "[REDACTED]", "[REDACTED]"},
      {"unredacted", {.opaque_unredacted = true}, "hunter2", "k3y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conf out = Conf::New();
    ASSERT_FALSE(out.Marshal(h, c.opts));
    EXPECT_EQ(out.Get("auth::user"), Value("ops"));
    EXPECT_EQ(out.Get("auth::token"), Value(c.token));
    EXPECT_EQ(out.Get("key"), Value(c.key));
  }
}

struct WithEnabled {
  bool enabled = false;
  static FieldList<WithEnabled> Fields() { return {Field("enabled,omitempty", &WithEnabled::enabled)}; }
};
struct EmbedsEnabled {
  WithEnabled base;
  static FieldList<EmbedsEnabled> Fields() { return {Field(",squash", &EmbedsEnabled::base, "Base")}; }
};
struct HoldsEnabled {
  Optional<WithEnabled> s;
  static FieldList<HoldsEnabled> Fields() { return {Field("s", &HoldsEnabled::s)}; }
};

TEST(OptionalTest, InnerTypeMustNotDeclareEnabled) {
  const std::string want = "configoptional: underlying type cannot have a field with cfgmap tag 'enabled'";
  try {
    (void)Optional<WithEnabled>::Some({});
    FAIL() << "expected a misuse error";
  } catch (const MisuseError& e) {
    EXPECT_EQ(e.what(), want);
  }
  EXPECT_THROW((void)Optional<WithEnabled>::None(), MisuseError);
  HoldsEnabled h;
  Error err = FromYAML("s: {}").Unmarshal(&h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "'s' " + want);
  // A declaration inside an embedded record is not detected.
  EXPECT_NO_THROW((void)Optional<EmbedsEnabled>::Some({}));
}

}  // namespace
}  // namespace quarnel::configoptional
