/*
 * Runs the JSON operator from configuration to output: a Rig builds it, connects it to a recording
 * sink, feeds it entries and lets the test read what came out. The table cases compare values and
 * error texts in both number modes, and the merge cases check member order and that a failing
 * document changes nothing. Malformed text and the nesting limit are tried on ParseObject
 * directly, with no operator around it.
 */
#include "lumbra/operator/parser/jsonparser/parser.h"

#include <gtest/gtest.h>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::parser::jsonparser {
namespace {

using helper::testing::Sink;

// One operator joined to one recording sink. If the build fails, `op` stays null and the failure
// is recorded, so a test that goes on to use the operator has to check the pointer first.
struct Rig {
  std::shared_ptr<Sink> sink = Sink::Make("out");
  operators::OperatorPtr op;
  explicit Rig(Config cfg) {
    // The output id has to equal the id given to the sink above, since SetOutputs is handed that
    // sink alone.
    cfg.parser.output = {"out"};
    auto built = cfg.Build({});
    EXPECT_TRUE(built.ok()) << built.error().Message();
    // A constructor cannot use the fatal ASSERT macros, so the expectation above records the
    // failure and this return keeps value() from being called on an error.
    if (!built.ok()) return;
    op = std::move(built).value();
    EXPECT_TRUE(op->SetOutputs({sink}).ok());
  }
  // Processes one entry with the body; returns the error text.
  std::string Run(entry::Value body) {
    entry::EntryPtr e = entry::New();
    e->body = std::move(body);
    return op->Process(Context::Background(), std::move(e)).Message();
  }
  // Needs at least one received entry, because back() on an empty vector is undefined.
  const entry::Entry& Last() { return *sink->received.back(); }
};

Config Cfg(bool parse_ints) {
  Config c = NewConfig();
  c.parse_ints = parse_ints;
  return c;
}

TEST(JsonParserTest, Defaults) {
  Config c = NewConfig();
  EXPECT_EQ(c.ID(), "json_parser");
  EXPECT_EQ(c.Type(), "json_parser");
  EXPECT_EQ(c.parser.on_error, "send");
  EXPECT_EQ(c.parser.parse_from.String(), "body");
  EXPECT_EQ(c.parser.parse_to.String(), "attributes");
  EXPECT_FALSE(c.parse_ints);
}

// Each case sends one body through a fresh operator. Failing bodies arrive at the sink too, so
// both outcomes are checked on the entry itself and not just on the returned error.
TEST(JsonParserTest, Table) {
  // 1e19 lies above the largest signed 64-bit integer, about 9.22e18, so with `parse_ints` the
  // number falls back to a float. 1e400 is beyond the largest double, about 1.8e308, and therefore
  // stays text.
  const double kHuge = 1e19;
  struct Case {
    std::string name;
    bool parse_ints;
    entry::Value body;
    entry::Map want;  // attributes when err is empty
    std::string err;
  } cases[] = {
      {"floats by default", false, R"({"a":1,"b":"x"})", {{"a", 1.0}, {"b", "x"}}, ""},
      {"ints", true, R"({"a":1,"b":"x"})", {{"a", int64_t{1}}, {"b", "x"}}, ""},
      {"ints keep fractions and overflow as float",
       true,
       R"({"f":1.5,"big":10000000000000000000})",
       {{"f", 1.5}, {"big", kHuge}},
       ""},
      {"ints keep out-of-range floats as text", true, R"({"x":1e400})", {{"x", "1e400"}}, ""},
      {"ints nested",
       true,
       R"({"l":[1,{"m":2}]})",
       {{"l", entry::List{int64_t{1}, entry::Map{{"m", int64_t{2}}}}}},
       ""},
      {"all kinds",
       false,
       R"({"s":"a\nb","t":true,"n":null,"o":{"p":[]}})",
       {{"s", "a\nb"}, {"t", true}, {"n", nullptr}, {"o", entry::Map{{"p", entry::List{}}}}},
       ""},
      {"later duplicate wins", false, R"({"a":1,"a":2})", {{"a", 2.0}}, ""},
      {"later duplicate wins at any depth",
       false,
       R"({"a":1,"b":{"c":1,"c":[2,{"d":1,"d":3}]},"a":"x"})",
       {{"a", "x"}, {"b", entry::Map{{"c", entry::List{2.0, entry::Map{{"d", 3.0}}}}}}},
       ""},
      {"later duplicate wins with ints",
       true,
       R"({"a":1,"b":{"c":1,"c":[2,{"d":1,"d":3}]},"a":"x"})",
       {{"a", "x"}, {"b", entry::Map{{"c", entry::List{int64_t{2}, entry::Map{{"d", int64_t{3}}}}}}}},
       ""},
      {"null writes nothing", false, "null", {}, ""},
      {"trailing text ignored with ints", true, R"({"a":1} word)", {{"a", int64_t{1}}}, ""},
      {"trailing text refused", false, R"({"a":1} word)", {}, "json: invalid character after top-level value"},
      {"array refused", false, "[1]", {}, "json: cannot read a JSON array as an object"},
      {"text refused", false, R"("x")", {}, "json: cannot read a JSON string as an object"},
      {"number refused", true, "1", {}, "json: cannot read a JSON number as an object"},
      {"map body", false, entry::Map{{"a", "b"}}, {}, "type map[string]interface {} cannot be parsed as JSON"},
      {"bytes body", false, entry::Bytes{"{}"}, {}, "type []uint8 cannot be parsed as JSON"},
  };
  for (auto& c : cases) {
    Rig r(Cfg(c.parse_ints));
    ASSERT_TRUE(r.op);
    // Run takes its argument by value, so c.body is still intact for the comparison with the
    // delivered body below.
    EXPECT_EQ(r.Run(c.body), c.err) << c.name;
    ASSERT_EQ(r.sink->received.size(), 1u) << c.name;  // on_error "send"
    const entry::Map* attrs = r.Last().Attributes();
    // The `null` document has neither an error nor wanted members, so it takes the else branch
    // with the failures: no attributes written and the body unchanged.
    if (c.err.empty() && !c.want.empty()) {
      ASSERT_NE(attrs, nullptr) << c.name;
      EXPECT_EQ(*attrs, c.want) << c.name;
    } else {
      EXPECT_TRUE(attrs == nullptr || attrs->empty()) << c.name;
      EXPECT_EQ(r.Last().body, c.body) << c.name;
    }
  }
}

TEST(JsonParserTest, MalformedFails) {
  // The last text reaches the parser as {"a":"\x"}, whose escape JSON does not know. With
  // `parse_ints` text after the first value is ignored, but these faults lie within that value, so
  // both modes must refuse them.
  for (const char* text : {"", "{", R"({"a":})", R"({"a":1,})", R"({"a" 1})", "{\"a\":\"\\x\"}"}) {
    for (bool ints : {false, true}) {
      EXPECT_FALSE(ParseObject(text, ints).ok()) << text << " ints=" << ints;
    }
  }
}

// Covers a merge into attributes that already exist, then a `parse_to` that points at the field
// being read.
TEST(JsonParserTest, MergesAndParsesToBody) {
  Rig merge(Cfg(false));
  entry::EntryPtr e = entry::New();
  e->body = R"({"a":"new"})";
  // The document also has `a`, so "old" must be replaced, while `keep` is not in the document and
  // must survive.
  e->EnsureAttributes().Put("a", "old");
  e->EnsureAttributes().Put("keep", "k");
  ASSERT_TRUE(merge.op->Process(Context::Background(), std::move(e)).ok());
  EXPECT_EQ(*merge.Last().Attributes(), (entry::Map{{"a", "new"}, {"keep", "k"}}));

  // With `parse_to` set to the body, the parsed map takes the place of the text it was read from.
  Config c = Cfg(false);
  ASSERT_TRUE(c.parser.parse_to.UnmarshalText("body").ok());
  Rig body(c);
  ASSERT_EQ(body.Run(R"({"m":"x"})"), "");
  EXPECT_EQ(body.Last().body, entry::Value(entry::Map{{"m", "x"}}));
}

// Members merge into the attributes the entry has, in the order read (a
// repeated key where it first stood); a document that fails part-way leaves
// the attributes as they were, absent ones absent.
TEST(JsonParserTest, MergesWholeOrNotAtAll) {
  std::string deep = "1";
  // Wraps the number in kMaxDepth objects, which alone is just within the limit. The cases place
  // it under "y" of another object, making 1001 levels, so the error comes after the first member
  // has been read.
  for (int i = 0; i < kMaxDepth; ++i) deep = "{\"d\":" + deep + "}";
  using Pairs = std::vector<std::pair<std::string, entry::Value>>;
  // The starting attributes in order, and also the wanted result wherever nothing may be written.
  const Pairs kept = {{"log.file.name", "f"}, {"keep", "k"}};
  struct Case {
    std::string name;
    std::string body;
    bool absent;  // the entry has no attributes
    Pairs want;   // nothing: attributes absent
    std::string err;
  } cases[] = {
      {"new keys",
       R"({"a":1,"b":"x","a":2})",
       false,
       {{"log.file.name", "f"}, {"keep", "k"}, {"a", 2.0}, {"b", "x"}},
       ""},
      {"a key the entry has",
       R"({"z":1,"keep":"new"})",
       false,
       {{"log.file.name", "f"}, {"keep", "new"}, {"z", 1.0}},
       ""},
      {"no attributes", R"({"a":"x"})", true, {{"a", "x"}}, ""},
      {"null document", "null", false, kept, ""},
      {"too deep after a member", R"({"x":1,"y":)" + deep + "}", false, kept,
       "json nesting exceeds the maximum depth of 1000"},
      {"too deep after a member, a key the entry has", R"({"keep":1,"y":)" + deep + "}", false, kept,
       "json nesting exceeds the maximum depth of 1000"},
      {"too deep, no attributes",
       R"({"x":1,"y":)" + deep + "}",
       true,
       {},
       "json nesting exceeds the maximum depth of 1000"},
      {"not an object", "[1]", false, kept, "json: cannot read a JSON array as an object"},
  };
  // One operator serves all cases, so Last() has to mean the newest entry. This works for failing
  // cases too, as the default on_error, "send", still delivers them.
  Rig r(Cfg(false));
  for (const Case& c : cases) {
    entry::EntryPtr e = entry::New();
    e->body = c.body;
    if (!c.absent) {
      e->AddAttribute("log.file.name", "f");
      e->AddAttribute("keep", "k");
    }
    EXPECT_EQ(r.op->Process(Context::Background(), std::move(e)).Message(), c.err) << c.name;
    const entry::Map* attrs = r.Last().Attributes();
    // Here the attributes must be absent altogether. An empty map left behind by a failed parse
    // would not pass.
    if (c.want.empty()) {
      EXPECT_EQ(attrs, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(attrs, nullptr) << c.name;
    // Copying the members to a vector makes the comparison depend on their order: in the first
    // case `a` keeps the place of its first appearance, before `b`, though its value 2.0 comes
    // from the second.
    Pairs got;
    for (const auto& [k, v] : *attrs) got.emplace_back(k, v);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// With "drop" the bad entry is withheld but its neighbours still go out, and the batch call
// reports the error.
TEST(JsonParserTest, OnErrorDropAndBatch) {
  Config c = Cfg(false);
  c.parser.on_error = "drop";
  Rig r(c);
  std::vector<entry::EntryPtr> batch;
  for (const char* body : {R"({"i":"1"})", "oops", R"({"i":"3"})"}) {
    batch.push_back(entry::New());
    batch.back()->body = body;
  }
  Error err = r.op->ProcessBatch(Context::Background(), std::move(batch));
  EXPECT_FALSE(err.ok());
  ASSERT_EQ(r.sink->received.size(), 2u);
  // Index 1 holds the third input, since "oops" in the middle was dropped. Its value is the string
  // "3" because the JSON has it in quotes.
  EXPECT_EQ(*r.sink->received[1]->Attributes()->Find("i"), entry::Value("3"));
}

// Deep nesting ends with an error at the limit, never a stack overflow.
TEST(JsonParserTest, DepthLimit) {
  // Builds exactly `depth` objects: the innermost {} is one level and the loops add depth - 1
  // around it. A depth of 3 gives {"a":{"a":{}}}.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "{\"a\":";
    s += "{}";
    for (int i = 1; i < depth; ++i) s += "}";
    return s;
  };
  for (bool ints : {false, true}) {
    // The limit itself is still accepted and one level more is refused, which pins the boundary in
    // both number modes.
    EXPECT_TRUE(ParseObject(nested(kMaxDepth), ints).ok());
    auto deep = ParseObject(nested(kMaxDepth + 1), ints);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().Message(), "json nesting exceeds the maximum depth of 1000");
    // Arrays count towards the same limit as objects. At 200000 levels, a reader that recursed
    // without a bound could exhaust the stack.
    auto arrays = ParseObject("{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", ints);
    ASSERT_FALSE(arrays.ok());
    EXPECT_EQ(arrays.error().Message(), "json nesting exceeds the maximum depth of 1000");
  }
}

TEST(JsonParserTest, Registered) {
  Register();
  const operators::Constructor* ctor = operators::DefaultRegistry().Lookup("json_parser");
  ASSERT_NE(ctor, nullptr);
  EXPECT_EQ((*ctor)()->Type(), "json_parser");
}

}  // namespace
}  // namespace quarnel::parser::jsonparser
