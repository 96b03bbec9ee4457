/*
 * Pins the results of the top-query helpers with fixed inputs, no database needed. The cache test
 * is one sequence in which each reading depends on the one stored before it, so its calls cannot
 * be reordered. The plan tests compare exact output for a small plan, then use very deep, very
 * large and very wide ones to hold the limits in place.
 */
#include "receiver/sqlserverreceiver/topquery.h"

#include <gtest/gtest.h>

namespace quarnel::sqlserverreceiver {
namespace {

// The first seven cases are accepted forms, one of them with outer blanks. The others each break
// one rule: lower-case or unknown type, too few or too many segments, a part that is not digits,
// or a missing type or id. All of those must give two empty strings.
TEST(SqlServerTopQueryTest, ParseWaitResource) {
  struct Case {
    const char* text;
    const char* type;
    const char* id;
  } const cases[] = {
      {"KEY: 5:720 (8194443284a0)", "KEY", "720"},
      {"RID: 5:1:104:0", "RID", "1:104:0"},
      {"PAGE: 5:1:104", "PAGE", "1:104"},
      {"OBJECT: 5:245:0", "OBJECT", "245:0"},
      {"DATABASE: 5", "DATABASE", "5"},
      {"FILE: 5:0", "FILE", "0"},
      {"  KEY: 5:720  ", "KEY", "720"},
      {"key: 5:1", "", ""},
      {"APPLICATION: 5:0:[Lock]", "", ""},
      {"RID: 5:1:104", "", ""},
      {"KEY: x:720", "", ""},
      {"KEY: 5:", "", ""},
      {"PAGE: 5:1:104:9", "", ""},
      {"DATABASE: 5a", "", ""},
      {": 5", "", ""},
      {"KEY:", "", ""},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    auto [type, id] = ParseWaitResource(tc.text);
    EXPECT_EQ(type, tc.type) << tc.text;
    EXPECT_EQ(id, tc.id) << tc.text;
  }
}

TEST(SqlServerTopQueryTest, SessionIDsAndHex) {
  EXPECT_EQ(FormatSessionIDsParam({57, 3, 120}), "3,57,120");
  EXPECT_EQ(FormatSessionIDsParam({}), "");
  // The explicit length of 8 is needed because the bytes include a NUL, at which a plain literal
  // would end.
  EXPECT_EQ(HexBytes(std::string("\x01\xab\x00\xff\x10\x20\x30\x40", 8)), "01ab00ff10203040");
}

TEST(SqlServerTopQueryTest, CacheAndDiff) {
  lru::Cache<std::string, int64_t> cache(16);
  const std::string q("\x01\xab", 2), p("\x02", 1);
  Delta d = CacheAndDiff(cache, q, p, "0", "total_elapsed_time", 100);
  EXPECT_FALSE(d.cached);
  EXPECT_EQ(d.value, 100);
  // Looks the key up directly, which fixes its layout: query hash, plan hash and column, with no
  // prefix for procedure "0".
  EXPECT_TRUE(cache.Get("01ab-02-total_elapsed_time").has_value());
  d = CacheAndDiff(cache, q, p, "0", "total_elapsed_time", 250);
  EXPECT_TRUE(d.cached);
  EXPECT_EQ(d.value, 150);
  d = CacheAndDiff(cache, q, p, "0", "total_elapsed_time", 40);  // went back: 0, the lower total kept
  EXPECT_TRUE(d.cached);
  EXPECT_EQ(d.value, 0);
  // Measured from the 40 stored just before, not from the earlier peak of 250, hence 10.
  EXPECT_EQ(CacheAndDiff(cache, q, p, "0", "total_elapsed_time", 50).value, 10);
  // A negative reading reports an uncached zero, and the lookup below shows that nothing was
  // stored for it.
  EXPECT_FALSE(CacheAndDiff(cache, q, p, "0", "x", -1).cached);
  EXPECT_FALSE(cache.Get("01ab-02-x").has_value());
  CacheAndDiff(cache, q, p, "1234", "execution_count", 1);
  EXPECT_TRUE(cache.Get("1234-01ab-02-execution_count").has_value());
}

TEST(SqlServerTopQueryTest, SortRows) {
  std::vector<sqlquery::StringMap> rows = {{{"n", "a"}}, {{"n", "b"}}, {{"n", "c"}}, {{"n", "d"}}};
  // Row b has priority 40 and d has 7, so these two come out in that order, ahead of a with 5 and
  // c with 0.
  auto top = SortRows(rows, {5, 40, 0, 7}, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].at("n"), "b");
  EXPECT_EQ(top[1].at("n"), "d");
  // A maximum above the row count returns all the rows, including the one of priority 0.
  EXPECT_EQ(SortRows(rows, {5, 40, 0, 7}, 10).size(), 4u);
  EXPECT_TRUE(SortRows(rows, {1, 2}, 2).empty());
  EXPECT_TRUE(SortRows(rows, {5, 40, 0, 7}, 0).empty());
}

TEST(SqlServerTopQueryTest, ObfuscateText) {
  // The bytes E2 80 8B are U+200B, a zero-width space, which is a format character and must vanish
  // along with both literals.
  Result<std::string> s = ObfuscateSQLString("SELECT * FROM t WHERE\xE2\x80\x8B name = 'bob' AND id = 42");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->find("bob"), std::string::npos) << *s;
  EXPECT_EQ(s->find("42"), std::string::npos) << *s;
  EXPECT_EQ(s->find("\xE2\x80\x8B"), std::string::npos) << *s;
  // A failed text is logged by length and hash, never itself.
  Fields f = FailedTextFields("SELECT 'pa55word", Error::New("unterminated string literal at offset 7"));
  std::string all;
  for (const Field& x : f) all += x.key + "=" + x.value.AsString() + ";";
  EXPECT_EQ(all.find("pa55word"), std::string::npos) << all;
  // SELECT, a space, a quote and the eight characters of the word make 16 bytes.
  EXPECT_NE(all.find("length=16"), std::string::npos) << all;
}

TEST(SqlServerTopQueryTest, ObfuscateXMLPlan) {
  // Covers a declaration that names utf-16 over narrow bytes, an empty constant, a prefixed
  // attribute, a Value attribute that must stay as it is, padded text and a comment.
  const std::string plan =
      "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
      "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" Version=\"1.5\">\n"
      "  <Statements>\n"
      "    <StmtSimple StatementText=\"SELECT * FROM t WHERE id = 42 AND n = 'x'\" StatementId=\"1\">\n"
      "      <Const ConstValue=\"(42)\" Other=\"7\"/>\n"
      "      <Const ConstValue=\"\"/>\n"
      "      <p:Param xmlns:p=\"urn:x\" p:ParameterCompiledValue=\"N'secret'\" Value=\"'keep'\"/>\n"
      "      <Text>  spaced  </Text>\n"
      "      <!-- note -->\n"
      "    </StmtSimple>\n"
      "  </Statements>\n"
      "</ShowPlanXML>\n";
  Result<std::string> out = ObfuscateXMLPlan(plan, Logger::Nop());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Indentation between elements is gone, while the declaration, the comment and the attribute
  // order remain.
  EXPECT_EQ(*out,
            "<?xml version=\"1.0\" encoding=\"utf-16\"?>"
            "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" Version=\"1.5\">"
            "<Statements><StmtSimple StatementText=\"SELECT * FROM t WHERE id = ? AND n = ?\" StatementId=\"1\">"
            "<Const ConstValue=\"(?)\" Other=\"7\"/><Const ConstValue=\"\"/>"
            "<p:Param xmlns:p=\"urn:x\" p:ParameterCompiledValue=\"?\" Value=\"'keep'\"/>"
            "<Text>spaced</Text><!-- note --></StmtSimple></Statements></ShowPlanXML>");
  // A broken attribute is redacted, the plan still given.
  out = ObfuscateXMLPlan("<a StatementText=\"SELECT 'open\"/>", Logger::Nop());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "<a StatementText=\"?\"/>");
  // Mismatched tags are a parse error, so the whole plan is refused rather than partly returned.
  EXPECT_FALSE(ObfuscateXMLPlan("<a><b></a>", Logger::Nop()).ok());
}

TEST(SqlServerTopQueryTest, PlanBounds) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  Result<std::string> r = ObfuscateXMLPlan(deep, Logger::Nop());
  ASSERT_FALSE(r.ok());
  // The depth scan stops at level 257, the first one past the limit.
  EXPECT_EQ(r.error().Message(), "query plan nested deeper than 256 levels");
  // Depth is judged before any tree is built: 20 MB of openings are refused
  // at once; comments, CDATA and quoted ">" do not count.
  std::string openings;
  while (openings.size() < (20u << 20)) openings += "<a>";
  r = ObfuscateXMLPlan(openings, Logger::Nop());
  ASSERT_FALSE(r.ok());
  // These tags are never closed, so a parser would report a different error; the depth message
  // shows that the scan came first.
  EXPECT_EQ(r.error().Message(), "query plan nested deeper than 256 levels");
  std::string shallow = "<p>";
  // Each round opens nothing that counts, so the depth stays at 1 after a thousand of them.
  for (int i = 0; i < 1000; ++i) shallow += "<!-- <a> --><![CDATA[<b>]]><c v=\"x>y\"/>";
  shallow += "</p>";
  EXPECT_TRUE(ObfuscateXMLPlan(shallow, Logger::Nop()).ok());
  std::string big = "<p>";
  // The content alone fills the limit, and the surrounding tags push the plan over it.
  big.append(kMaxPlanBytes, 'x');
  big += "</p>";
  EXPECT_FALSE(ObfuscateXMLPlan(big, Logger::Nop()).ok());
  // 20 MB of statements within the bound pass.
  std::string wide = "<p>";
  // Self-closed, so the statements are siblings at level 2 however many there are.
  const std::string stmt = "<s StatementText=\"SELECT 1 FROM t WHERE a = 'v'\"/>";
  while (wide.size() < (20u << 20)) wide += stmt;
  wide += "</p>";
  r = ObfuscateXMLPlan(wide, Logger::Nop());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->find("'v'"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::sqlserverreceiver
