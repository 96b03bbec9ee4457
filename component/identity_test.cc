/*
 * Pins down the accepted texts, the exact error messages and the state left behind on failure for
 * types, IDs and stability levels. Tables of cases drive the parsing tests, each text paired with
 * the result or message it must give. Where a failed parse must leave something alone, the target
 * starts out with known contents, so that an unwanted write shows. One test compares the name
 * rules for ASCII with the categories ICU reports, so it fails if ICU cannot be obtained.
 */
#include "component/identity.h"

#include <gtest/gtest.h>

#include "internal/icu/icu.h"

namespace quarnel::component {
namespace {

TEST(TypeTest, NewType) {
  // A null err marks a text that must be accepted and come back unchanged. The 63-letter case sits
  // exactly on the length limit.
  struct Case {
    std::string text;
    const char* err;
  } cases[] = {
      {"otlp", nullptr},
      {"file_log", nullptr},
      {"A1_b", nullptr},
      {std::string(63, 'a'), nullptr},
      {"", "id must not be empty"},
      {"1otlp", "invalid character(s) in type \"1otlp\""},
      {"_otlp", "invalid character(s) in type \"_otlp\""},
      {"otlp-http", "invalid character(s) in type \"otlp-http\""},
      {"otlp/x", "invalid character(s) in type \"otlp/x\""},
      {"caf\xc3\xa9", "invalid character(s) in type \"café\""},
  };
  for (const Case& c : cases) {
    auto t = NewType(c.text);
    if (c.err) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), c.err);
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(t->String(), c.text);
      EXPECT_EQ(t->MarshalText(), c.text);
    }
  }
  // One character over the limit gives the same message as a bad character, with the whole text
  // quoted.
  const std::string too_long(64, 'a');
  auto t64 = NewType(too_long);
  ASSERT_FALSE(t64.ok());
  EXPECT_EQ(t64.error().Message(), "invalid character(s) in type \"" + too_long + "\"");
  EXPECT_NE(MustNewType("otlp"), MustNewType("OTLP"));  // case-sensitive
  EXPECT_THROW(MustNewType("bad type"), MisuseError);
}

TEST(IDTest, ParsesValidTexts) {
  // The printed form differs from the text where spaces were trimmed. A null skips that check, as
  // for the 1024-byte name, the longest one allowed.
  struct Case {
    std::string text;
    const char* type;
    std::string name;
    const char* printed;
  } cases[] = {
      {"otlp", "otlp", "", "otlp"},
      {"  otlp  /  primary \t", "otlp", "primary", "otlp/primary"},
      {"otlp/a/b", "otlp", "a/b", "otlp/a/b"},
      {"otlp/a.b-c_d:e#1@x", "otlp", "a.b-c_d:e#1@x", "otlp/a.b-c_d:e#1@x"},
      {"otlp/caf\xc3\xa9", "otlp", "caf\xc3\xa9", "otlp/caf\xc3\xa9"},
      {"otlp/\xe5\x90\x8d\xe5\x89\x8d", "otlp", "\xe5\x90\x8d\xe5\x89\x8d", "otlp/\xe5\x90\x8d\xe5\x89\x8d"},
      {"otlp/\xe2\x80\x83x", "otlp", "x", "otlp/x"},  // EM SPACE trimmed
      {"otlp/" + std::string(1024, 'n'), "otlp", std::string(1024, 'n'), nullptr},
  };
  for (const Case& c : cases) {
    ID id;
    Error err = id.UnmarshalText(c.text);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.Message();
    EXPECT_EQ(id.Type().String(), c.type);
    EXPECT_EQ(id.Name(), c.name);
    if (c.printed) {
      EXPECT_EQ(id.String(), c.printed);
    }
  }
}

TEST(IDTest, RejectsInvalidTexts) {
  const std::string long_name(1025, 'n');
  std::string wide_name;
  // 600 letters of two bytes each come to 1200, the number in the expected message, so the limit
  // of 1024 is counted in bytes.
  for (int i = 0; i < 600; ++i) wide_name += "\xc3\xa9";
  // A bad name is quoted alone in the message, but a bad type brings the whole text with it:
  // otlp/a+b reports a+b as the ID, 1otlp/x reports 1otlp/x.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "id must not be empty"},
      {"   ", "id must not be empty"},
      {"otlp/", "in \"otlp/\" id: the part after / should not be empty"},
      {"otlp/   ", "in \"otlp/   \" id: the part after / should not be empty"},
      {"/primary", "in \"/primary\" id: the part before / should not be empty"},
      {"1otlp/x", "in \"1otlp/x\" id: invalid character(s) in type \"1otlp\""},
      {" 1otlp ", "in \" 1otlp \" id: invalid character(s) in type \"1otlp\""},
      {"otlp/a b", "in \"a b\" id: invalid character(s) in name \"a b\""},
      {"otlp/a+b", "in \"a+b\" id: invalid character(s) in name \"a+b\""},
      {"otlp/a$b", "in \"a$b\" id: invalid character(s) in name \"a$b\""},
      {"otlp/a\xe2\x82\xac", "in \"a€\" id: invalid character(s) in name \"a€\""},              // currency
      {"otlp/a\xf0\x9f\x98\x80", "in \"a😀\" id: invalid character(s) in name \"a😀\""},          // emoji (So)
      {"otlp/a\xe2\x80\x8b", "in \"a\\u200b\" id: invalid character(s) in name \"a\\u200b\""},  // Cf
      {"otlp/a\x01", "in \"a\\x01\" id: invalid character(s) in name \"a\\x01\""},
      {"otlp/a\xff", "in \"a\\xff\" id: invalid character(s) in name \"a\\xff\""},  // invalid UTF-8
      {"otlp/" + long_name,
       "in \"" + long_name + "\" id: name \"" + long_name + "\" is longer than 1024 characters (1025 characters)"},
      {"otlp/" + wide_name,
       "in \"" + wide_name + "\" id: name \"" + wide_name + "\" is longer than 1024 characters (1200 characters)"},
      // The length check comes first, even when characters are also invalid.
      {"otlp/" + std::string(1025, '+'), "in \"" + std::string(1025, '+') + "\" id: name \"" + std::string(1025, '+') +
                                             "\" is longer than 1024 characters (1025 characters)"},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so one failed parse cannot affect the next.
    ID id = MustNewIDWithName("keep", "kept");
    Error err = id.UnmarshalText(c.text);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_EQ(err.Message(), c.err) << c.text;
    EXPECT_EQ(id.Name(), "kept") << c.text;  // the name is never touched on failure
  }
}

// ASCII characters are judged without ICU: each is allowed in a name
// exactly when its Unicode general category, as ICU gives it, is allowed.
TEST(IDTest, AsciiNameCharactersFollowTheirUnicodeCategory) {
  Result<const icu::Table*> icu = icu::Functions();
  ASSERT_TRUE(icu.ok()) << icu.error().Message();
  for (int c = 0; c < 0x80; ++c) {
    // The letters on both sides keep a space or tab from being trimmed off the name. For the slash
    // the text is otlp/a/b, whose first slash splits it, leaving a/b as the name; for 0 the string
    // keeps the NUL as an ordinary character.
    const std::string name = std::string("a") + static_cast<char>(c) + "b";
    // The five categories listed are the ones that must be refused; a character of another
    // category falls to default and must parse.
    switch ((*icu)->u_charType(c)) {
      case U_SPACE_SEPARATOR:
      case U_CONTROL_CHAR:
      case U_MATH_SYMBOL:
      case U_CURRENCY_SYMBOL:
      case U_MODIFIER_SYMBOL: {
        ID id;
        EXPECT_EQ(id.UnmarshalText("otlp/" + name).Message(),
                  "in " + Quote(name) + " id: invalid character(s) in name " + Quote(name))
            << c;
        break;
      }
      default: {
        ID id;
        EXPECT_TRUE(id.UnmarshalText("otlp/" + name).ok()) << c;
        EXPECT_EQ(id.Name(), name) << c;
      }
    }
  }
}

TEST(IDTest, TypeLeftEmptyWhenTypePartFails) {
  ID id = MustNewIDWithName("keep", "kept");
  // The name x is fine, but the type is checked after it and fails, so the old type keep is
  // cleared while the name kept stays.
  ASSERT_FALSE(id.UnmarshalText("1bad/x").ok());
  EXPECT_TRUE(id.Type().empty());
  EXPECT_EQ(id.Name(), "kept");
}

TEST(IDTest, EqualityAndHash) {
  // One ID is made in code and the other parsed; equal values must hash alike to work as keys in
  // unordered containers.
  ID a = MustNewIDWithName("otlp", "x");
  ID b;
  ASSERT_TRUE(b.UnmarshalText("otlp/x").ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ID>{}(a), std::hash<ID>{}(b));
  EXPECT_NE(a, MustNewID("otlp"));
  EXPECT_NE(a, MustNewIDWithName("otlp", "X"));
  // Made in code, the name is not validated.
  EXPECT_EQ(MustNewIDWithName("otlp", "a b").String(), "otlp/a b");
}

TEST(KindTest, Texts) {
  EXPECT_EQ(Kind::Receiver().String(), "Receiver");
  EXPECT_EQ(Kind::Processor().String(), "Processor");
  EXPECT_EQ(Kind::Exporter().String(), "Exporter");
  EXPECT_EQ(Kind::Extension().String(), "Extension");
  EXPECT_EQ(Kind::Connector().String(), "Connector");
}

TEST(StabilityLevelTest, TextsAndParsing) {
  EXPECT_EQ(StabilityString(StabilityLevel::Beta), "Beta");
  EXPECT_EQ(StabilityString(StabilityLevel::Undefined), "Undefined");
  // 7 and -1 lie just outside the table, one on either side.
  EXPECT_EQ(StabilityString(static_cast<StabilityLevel>(7)), "");
  EXPECT_EQ(StabilityString(static_cast<StabilityLevel>(-1)), "");
  EXPECT_EQ(StabilityLogMessage(static_cast<StabilityLevel>(42)), "Stability level of component is undefined");
  EXPECT_EQ(StabilityLogMessage(StabilityLevel::Stable), "Stable component.");
  EXPECT_EQ(StabilityLogMessage(StabilityLevel::Unmaintained),
            "Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 "
            "months of remaining unmaintained.");

  // Letter case is ignored but surrounding space is not: BETA gives 5, while a leading space makes
  // beta unknown.
  struct Case {
    const char* text;
    int level;  // -1: refused
  } cases[] = {{"BETA", 5},
               {"beta", 5},
               {"Development", 3},
               {"undefined", 0},
               {"STABLE", 6},
               {" beta", -1},
               {"", -1},
               {"gamma", -1},
               {"\xe2\x84\xaa", -1},
               // U+0130 lower-cases to an ASCII i.
               {"UNMA\xc4\xb0NTA\xc4\xb0NED", 1}};
  for (const Case& c : cases) {
    // Alpha is 4, a level that no case expects, so the checks below can tell an untouched value
    // from a written one.
    StabilityLevel l = StabilityLevel::Alpha;
    Error err = UnmarshalStabilityLevel(c.text, &l);
    if (c.level < 0) {
      EXPECT_EQ(err.Message(), "unsupported stability level: " + Quote(c.text));
      EXPECT_EQ(l, StabilityLevel::Alpha);
    } else {
      EXPECT_TRUE(err.ok()) << c.text;
      EXPECT_EQ(static_cast<int>(l), c.level) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarnel::component
