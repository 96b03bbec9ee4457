#include "lumbra/operator/parser/csv/parser.h"

#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::csv {
namespace {

using helper::testing::Rig;

Config Cfg(std::string header) {
  Config c = NewConfig();
  c.header = std::move(header);
  c.parser.output = {"out"};
  return c;
}

TEST(CsvParserTest, BuildErrors) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string err;
  } cases[] = {
      {"both quote modes", [](Config& c) { c.lazy_quotes = c.ignore_quotes = true; },
       "only one of 'ignore_quotes' or 'lazy_quotes' can be true"},
      {"long delimiter", [](Config& c) { c.delimiter = "||"; }, "invalid 'delimiter': '||'"},
      {"long header delimiter", [](Config& c) { c.header_delimiter = ";;"; }, "invalid 'header_delimiter': ';;'"},
      {"no header", [](Config& c) { c.header.clear(); }, "missing required field 'header' or 'header_attribute'"},
      {"two headers", [](Config& c) { c.header_attribute = "h"; },
       "only one header parameter can be set: 'header' or 'header_attribute'"},
      {"header without delimiter", [](Config& c) { c.header = "abc"; }, "missing field delimiter in header"},
      {"tab",
       [](Config& c) {
         c.delimiter = "\t";
         c.header = "a\tb";
       },
       ""},
      {"two-byte character",
       [](Config& c) {
         c.delimiter = "§";
         c.header = "a§b";
       },
       ""},
  };
  for (const auto& c : cases) {
    Config cfg = Cfg("a,b");
    c.set(cfg);
    Rig r(cfg);
    EXPECT_EQ(r.build_error.Message(), c.err) << c.name;
  }
}

TEST(CsvParserTest, Rows) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    entry::Value body;
    entry::Map want;
    std::string err;
  } cases[] = {
      {"quoted field", nullptr, "1,\"x,y\",3", {{"a", "1"}, {"b", "x,y"}, {"c", "3"}}, ""},
      {"ignore quotes",
       [](Config& c) { c.ignore_quotes = true; },
       "1,\"x,y\",3",
       {},
       "wrong number of fields: expected 3, found 4"},
      {"too few", nullptr, "1,2", {}, "wrong number of fields: expected 3, found 2"},
      {"lines join", [](Config& c) { c.header = "a,b"; }, "1,2\n3", {{"a", "1"}, {"b", "2\n3"}}, ""},
      {"empty", nullptr, "", {}, "no csv lines found"},
      {"empty with ignore quotes",
       [](Config& c) {
         c.header = "a,";
         c.ignore_quotes = true;
       },
       "",
       {},
       "wrong number of fields: expected 2, found 1"},
      {"bytes", nullptr, entry::Bytes{"1,2,3"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      {"a map", nullptr, entry::Map{}, {}, "type 'map[string]interface {}' cannot be parsed as csv"},
      {"header delimiter apart",
       [](Config& c) {
         c.delimiter = ";";
         c.header_delimiter = ",";
         c.header = "a,b";
       },
       "1;2",
       {{"a", "1"}, {"b", "2"}},
       ""},
      {"lazy quotes",
       [](Config& c) {
         c.lazy_quotes = true;
         c.header = "a,b";
       },
       "x\"y,\"p\"q\"",
       {{"a", "x\"y"}, {"b", "p\"q"}},
       ""},
      {"repeated name keeps the later", [](Config& c) { c.header = "a,a"; }, "1,2", {{"a", "2"}}, ""},
      {"leading spaces kept", [](Config& c) { c.header = "a,b"; }, " 1, 2", {{"a", " 1"}, {"b", " 2"}}, ""},
  };
  for (const auto& c : cases) {
    Config cfg = Cfg("a,b,c");
    if (c.set) c.set(cfg);
    Rig r(cfg);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.build_error.Message();
    EXPECT_EQ(r.RunBody(c.body), c.err) << c.name;
    ASSERT_EQ(r.sink->received.size(), 1u) << c.name;
    if (c.err.empty()) {
      ASSERT_NE(r.Last().Attributes(), nullptr) << c.name;
      EXPECT_EQ(*r.Last().Attributes(), c.want) << c.name;
    } else {
      EXPECT_EQ(r.Last().Attributes(), nullptr) << c.name;
    }
  }
}

TEST(CsvParserTest, QuoteDelimiterFailsInReader) {
  Config cfg = Cfg("a\"b");
  cfg.delimiter = "\"";
  Rig r(cfg);
  ASSERT_TRUE(r.ok()) << r.build_error.Message();
  EXPECT_TRUE(r.RunBody("1\"2").starts_with("read csv line: "));
}

entry::EntryPtr WithHeader(entry::Value header, std::string body) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  if (!header.IsNull()) e->EnsureAttributes().Put("h", std::move(header));
  return e;
}

TEST(CsvParserTest, HeaderAttribute) {
  helper::testing::Observed logs;
  Config cfg = Cfg("");
  cfg.header_attribute = "h";
  cfg.parser.if_expr = "body != 'skip'";
  Rig r(cfg, logs.Settings());
  ASSERT_TRUE(r.ok()) << r.build_error.Message();

  EXPECT_EQ(r.Run(WithHeader("x,y", "1,2")), "");
  EXPECT_EQ(*r.Last().Attributes(), (entry::Map{{"h", "x,y"}, {"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(r.Run(WithHeader("abc", "7")), "");  // no delimiter: one column
  EXPECT_EQ(*r.Last().Attributes()->Find("abc"), entry::Value("7"));

  // A missing or non-text header loses the entry even under "send", and
  // before `if` is looked at.
  EXPECT_EQ(r.Run(WithHeader(nullptr, "skip")), "failed to read dynamic header attribute h");
  EXPECT_EQ(r.Run(WithHeader(int64_t{3}, "1")), "header is expected to be a string but is int");
  EXPECT_EQ(r.sink->received.size(), 2u);
  auto missing = logs.core->WithMessage("read dynamic header attribute");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].entry.level, Level::Error);
  EXPECT_EQ(missing[0].Find("attribute")->AsString(), "h");
  auto wrong = logs.core->WithMessage("header must be string");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].Find("type")->AsString(), "int");

  // In a batch `if` comes first: a skipped entry passes untouched.
  std::vector<entry::EntryPtr> batch;
  batch.push_back(WithHeader("x,y", "1,2"));
  batch.push_back(WithHeader(nullptr, "skip"));
  batch.push_back(WithHeader(nullptr, "lost"));
  batch.push_back(WithHeader("x,y", "1"));  // wrong count: sent on under "send"
  Error err = r.op->ProcessBatch(Context::Background(), std::move(batch));
  EXPECT_NE(err.Message().find("failed to read dynamic header attribute h"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("wrong number of fields: expected 2, found 1"), std::string::npos) << err.Message();
  ASSERT_EQ(r.sink->received.size(), 5u);
  EXPECT_EQ(r.sink->received[3]->body, entry::Value("skip"));
  EXPECT_EQ(r.sink->received[4]->body, entry::Value("1"));
}

}  // namespace
}  // namespace quarnel::parser::csv
