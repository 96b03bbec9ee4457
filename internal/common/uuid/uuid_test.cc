/*
 * Checks V5 against known results and Parse against malformed texts. The known cases run Parse, V5
 * and its formatting in one pass.
 */
#include "internal/common/uuid/uuid.h"

#include <gtest/gtest.h>

namespace quarnel::uuid {
namespace {

using namespace std::string_view_literals;

TEST(UuidTest, Version5MatchesKnownValues) {
  struct Case {
    const char* ns;
    // A std::string, because the third name contains NUL bytes; a plain C string would end after
    // "unix".
    std::string name;
    const char* want;
  };
  const Case cases[] = {
      // The DNS namespace example of RFC 4122's successors.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {"4d63009a-8d0f-11ee-aad7-4c796ed8e320", "db1:5432", "9657d478-541f-5268-b6ae-7858b33aa2ca"},
      // NUL bytes inside the name are part of it.
      {"4D63009A-8D0F-11EE-AAD7-4C796ED8E320", std::string("unix\0db1\0/var/run/postgresql/.s.PGSQL.5432"sv),
       "fd878b22-044a-59fa-88a5-8b6b568185af"},
  };
  for (const Case& c : cases) {
    Result<Bytes> ns = Parse(c.ns);
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    Result<std::string> got = V5(*ns, c.name);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The first three texts fail on their length of 0, 32 and 35 characters, the fourth on the
// underscore where a dash belongs, and the fifth on the digit g.
TEST(UuidTest, ParseRefusesMalformedTexts) {
  for (const char* bad : {"", "4d63009a8d0f11eeaad74c796ed8e320", "4d63009a-8d0f-11ee-aad7-4c796ed8e32",
                          "4d63009a-8d0f-11ee-aad7_4c796ed8e320", "4d63009g-8d0f-11ee-aad7-4c796ed8e320"}) {
    Result<Bytes> r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid UUID \"") + bad + "\"");
  }
  // Mixed case is accepted on input and comes back in lower case.
  Result<Bytes> ok = Parse("4D63009A-8d0f-11ee-aad7-4c796ed8e320");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Format(*ok), "4d63009a-8d0f-11ee-aad7-4c796ed8e320");
}

}  // namespace
}  // namespace quarnel::uuid
