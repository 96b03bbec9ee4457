#include "receiver/postgresqlreceiver/obfuscate.h"

#include <gtest/gtest.h>

#include <memory>

namespace quarnel::postgresqlreceiver {
namespace {

// Every text of an entry: its message and each field's value as text.
std::string EntryText(const ObserverCore::Logged& l) {
  // Takes in the field values as well as the message, so a leak through any field, the error among
  // them, is found.
  std::string out(l.entry.message);
  for (const Field& f : l.fields) out += " " + f.key + "=" + ToJson(f.value);
  return out;
}

TEST(ObfuscateQueryText, LiteralsReplaced) {
  auto core = std::make_shared<ObserverCore>();
  EXPECT_EQ(
      ObfuscateQueryText("SELECT * FROM t WHERE name = 'bob' AND id = 42 AND ok = true", Logger(core), Level::Warn),
      "SELECT * FROM t WHERE name = ? AND id = ? AND ok = true");
  // A successful call logs nothing.
  EXPECT_TRUE(core->All().empty());
}

TEST(ObfuscateQueryText, AFailedTextIsLoggedByLengthAndHashOnly) {
  const std::string secret = "ALTER ROLE app PASSWORD 'hunter2-do-not-log";
  const std::string other = "ALTER ROLE app PASSWORD 'another-one";
  // The level is the caller's choice: the samples pass Warn, the top queries Error.
  for (Level level : {Level::Warn, Level::Error}) {
    auto core = std::make_shared<ObserverCore>();
    EXPECT_EQ(ObfuscateQueryText(secret, Logger(core), level), "");
    EXPECT_EQ(ObfuscateQueryText(secret, Logger(core), level), "");
    // The same text twice and then another one, so that both equal and differing hashes can be
    // checked below.
    EXPECT_EQ(ObfuscateQueryText(other, Logger(core), level), "");
    std::vector<ObserverCore::Logged> logged = core->WithMessage("failed to obfuscate query");
    ASSERT_EQ(logged.size(), 3u);
    for (const ObserverCore::Logged& l : logged) {
      EXPECT_EQ(l.entry.level, level);
      const std::string text = EntryText(l);
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_EQ(text.find("another-one"), std::string::npos) << text;
      EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
      EXPECT_EQ(l.Find("query"), nullptr);
      ASSERT_NE(l.Find("error"), nullptr);
    }
    ASSERT_NE(logged[0].Find("query_length"), nullptr);
    EXPECT_EQ(logged[0].Find("query_length")->AsInt(), static_cast<int64_t>(secret.size()));
    ASSERT_NE(logged[0].Find("query_hash"), nullptr);
    const std::string hash = logged[0].Find("query_hash")->AsString();
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash, QueryTextHash(secret));
    EXPECT_EQ(logged[1].Find("query_hash")->AsString(), hash) << "equal texts, equal hashes";
    EXPECT_NE(logged[2].Find("query_hash")->AsString(), hash);
  }
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
