#include "receiver/mongodbreceiver/queries.h"

#include <gtest/gtest.h>

#include "receiver/mongodbreceiver/ejson.h"

namespace quarnel::mongodbreceiver {
namespace {
namespace queries_test {

// Builds the raw form that FormatLsidID reads: a 4-byte length, the subtype, then n bytes counting
// up from 0xa0. Uuid(4, 16) is therefore 21 bytes long and ends in 0xaf, and the rising bytes
// would expose a swapped or skipped one.
Value Uuid(uint8_t subtype, size_t n) {
  std::string raw(4, '\0');
  const auto len = static_cast<int32_t>(n);
  std::memcpy(raw.data(), &len, 4);
  raw.push_back(static_cast<char>(subtype));
  for (size_t i = 0; i < n; ++i) raw.push_back(static_cast<char>(0xa0 + i));
  return Value{OtherValue{0x05, raw}};
}

// The rows cover three outcomes: host and port split, host kept with port 0 when the port is
// unusable, and the whole text kept when no split is possible. "[::1]" and "[::1]:" differ because
// the brackets are removed only when a colon follows them.
TEST(MongodbQueriesTest, AddressesAndNamespaces) {
  struct Case {
    const char* client;
    const char* host;
    int64_t port;
  } cases[] = {
      {"10.0.0.5:50123", "10.0.0.5", 50123},
      {"[::1]:50123", "::1", 50123},
      {"appserver", "appserver", 0},
      {"", "", 0},
      {"host:x1", "host", 0},
      {"fe80::1:5", "fe80::1:5", 0},
      {"[::1]", "[::1]", 0},
      {"[::1]:", "::1", 0},
  };
  for (const Case& c : cases) {
    const auto [host, port] = ClientAddressAndPort(c.client);
    // The client text is attached to both checks, so a failure names its row.
    EXPECT_EQ(host, c.host) << c.client;
    EXPECT_EQ(port, c.port) << c.client;
  }
  EXPECT_EQ(GetDBFromNamespace("shop.orders.archive"), "shop");
  EXPECT_EQ(GetCollectionFromNamespace("shop.orders.archive"), "orders.archive");
  // Without a dot neither half is guessed: "shop" is reported neither as the database nor as the
  // collection.
  EXPECT_EQ(GetDBFromNamespace("shop"), "");
  EXPECT_EQ(GetCollectionFromNamespace("shop"), "");
}

TEST(MongodbQueriesTest, CommandMetadataAndTexts) {
  Document cmd = Doc({{"find", Value::Text("orders")},
                      {"filter", Value::Doc(Doc({{"total", Value::Doc(Doc({{"$gt", Value::Int32(100)}}))}}))},
                      {"comment", Value::Arr({Value::Text("a"), Value::Int32(5), Value::Doc(Doc({{"k", Value{}}}))})},
                      {"$truncated", Value::Bool(false)},
                      {"lsid", Value::Doc(Doc({{"id", Uuid(4, 16)}}))},
                      {"", Value::Text("empty key")},
                      {"$db", Value::Text("shop")}});
  // Taken from the full command, since the strip further down removes the "comment" key.
  const CommandMetadata m = ExtractCommandMetadata(cmd, "query");
  EXPECT_EQ(m.operation, "find");
  EXPECT_TRUE(m.truncated) << "the key counts, whatever its value";
  ASSERT_EQ(m.comments.size(), 3u);
  EXPECT_EQ(m.comments[0].AsString(), "a");
  // The integer was an array item, so it arrives as canonical Extended JSON text and not as the
  // number 5.
  EXPECT_EQ(m.comments[1].AsString(), R"({"$numberInt":"5"})");
  EXPECT_EQ(m.comments[2].AsString(), R"({"k":null})");
  // With no first key to take, the operation falls back to op_type.
  EXPECT_EQ(ExtractCommandMetadata(Document{}, "getmore").operation, "getmore");
  EXPECT_TRUE(ExtractCommandMetadata(Doc({{"find", Value::Text("t")}}), "").comments.empty());

  // Comments, the session and empty keys go; literals become "?", the
  // collection and database stay.
  EXPECT_EQ(ObfuscateCommand(StripCommand(cmd, kStrippedCommandKeys)),
            R"({"find":"orders","filter":{"total":{"$gt":"?"}},"$truncated":"?","$db":"shop"})");

  EXPECT_EQ(FormatLsidID(Uuid(4, 16)), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  // Subtype 3 fails the UUID check and falls through to the general text form. rfind with position
  // 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(FormatLsidID(Uuid(3, 16)).rfind("{\"$binary\"", 0), 0u) << FormatLsidID(Uuid(3, 16));
  EXPECT_EQ(FormatLsidID(Value::Int64(12)), "12");
  EXPECT_EQ(StringifyCommandComment(Value{}), "null");
  EXPECT_EQ(StringifyCommandComment(Value::Text("x")), "x");
}

// For an empty text the loop does not run, so the result is the FNV starting value itself in hex.
// The other two are well-known FNV-1a results; FNV-1, which multiplies first, would give different
// ones.
TEST(MongodbQueriesTest, SignatureIsFnv1a) {
  EXPECT_EQ(QuerySignature(""), "cbf29ce484222325");
  EXPECT_EQ(QuerySignature("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(QuerySignature("foobar"), "85944171f73967e8");
}

TEST(MongodbQueriesTest, TopNKeepsTheSlowestInTheirOrder) {
  std::vector<SlowQueryEntry> in;
  for (const int64_t ms : {5, 9, 1, 9, 7}) {
    SlowQueryEntry e;
    e.millis = ms;
    // The size is read before the push, so the name records the input position: db.c0 to db.c4.
    e.ns = "db.c" + std::to_string(in.size());
    in.push_back(e);
  }
  // TopN sorts and cuts in place, so each case works on its own copy of the input.
  std::vector<SlowQueryEntry> top = in;
  TopN(top, 3);
  ASSERT_EQ(top.size(), 3u);
  // From 5, 9, 1, 9, 7 the three slowest are 9, 9 and 7. The two nines keep their input order, c1
  // before c3, which an unstable sort would not promise.
  EXPECT_EQ(top[0].ns, "db.c1");
  EXPECT_EQ(top[1].ns, "db.c3");
  EXPECT_EQ(top[2].ns, "db.c4");
  std::vector<SlowQueryEntry> none = in;
  TopN(none, 0);
  EXPECT_TRUE(none.empty());
  std::vector<SlowQueryEntry> all = in;
  TopN(all, 10);
  // An n beyond the size must not grow the vector, or default entries would appear as operations.
  EXPECT_EQ(all.size(), 5u);
}

TEST(MongodbQueriesTest, SlowQueryLogLines) {
  const std::string good =
      R"({"t":{"$date":"2024-05-01T10:00:01.500+02:00"},"s":"I","c":"COMMAND","msg":"Slow query","attr":{)"
      R"("type":"command","ns":"shop.orders","durationMillis":1500,"cpuNanos":2000000,"reslen":321,)"
      R"("keysExamined":4,"docsExamined":10,"nreturned":2,"planSummary":"IXSCAN { total: 1 }","cursorid":77,)"
      R"("command":{"find":"orders","filter":{"_id":{"$oid":"65f0a1b2c3d4e5f601234567"},"n":{"$numberLong":"5"}}},)"
      R"("originatingCommand":{"aggregate":"orders","pipeline":[]}}})";
  SlowQueryEntry e;
  ASSERT_TRUE(ParseLogLine(good, e));
  // 10:00:01.500 at +02:00 is 08:00:01.500 UTC: the 1714550400000 expected further down for
  // 08:00:00Z, plus 1500 milliseconds.
  EXPECT_EQ(e.ts_millis, 1714550401500);
  EXPECT_EQ(e.ns, "shop.orders");
  EXPECT_EQ(e.op, "command");
  EXPECT_EQ(e.millis, 1500);
  EXPECT_EQ(e.cpu_nanos, 2000000);
  EXPECT_EQ(e.response_length, 321);
  EXPECT_EQ(e.nreturned, 2);
  EXPECT_EQ(e.cursor_id, 77);
  EXPECT_EQ(e.plan_summary, "IXSCAN { total: 1 }");
  // The command's wrappers are values again, so it can be explained.
  EXPECT_EQ(ToJSON(e.command), R"({"find":"orders","filter":{"_id":{"$oid":"65f0a1b2c3d4e5f601234567"},"n":5}})");
  const Value* filter = e.command.Find("filter");
  ASSERT_NE(filter, nullptr);
  // $numberLong must come back as a 64-bit integer and not as a nested document. The rendered text
  // above shows a plain 5 and would not reveal the integer width.
  EXPECT_TRUE(std::holds_alternative<int64_t>(filter->AsDocument()->Find("n")->v));
  EXPECT_EQ(e.originating_command.fields.front().first, "aggregate");

  // Only the time, the message and a non-empty command are present here, which is enough for an
  // entry; the message is matched without regard to case.
  SlowQueryEntry upper;
  EXPECT_TRUE(
      ParseLogLine(R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"SLOW QUERY","attr":{"command":{"a":1}}})", upper));
  EXPECT_EQ(upper.ts_millis, 1714550400000);

  // Each line breaks one requirement: valid JSON, the message, the command (absent, empty, not a
  // document), a readable time (a word, a day that does not exist, none at all) and nothing after
  // the closing brace.
  const char* rejected[] = {
      "not json",
      R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"Connection accepted","attr":{"command":{"a":1}}})",
      R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"Slow query","attr":{}})",
      R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"Slow query","attr":{"command":{}}})",
      R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"Slow query","attr":{"command":"find"}})",
      R"({"t":{"$date":"yesterday"},"msg":"Slow query","attr":{"command":{"a":1}}})",
      R"({"t":{"$date":"2024-02-30T08:00:00Z"},"msg":"Slow query","attr":{"command":{"a":1}}})",
      R"({"msg":"Slow query","attr":{"command":{"a":1}}})",
      R"({"t":{"$date":"2024-05-01T08:00:00Z"},"msg":"Slow query","attr":{"command":{"a":1}}} trailing)",
  };
  for (const char* line : rejected) {
    SlowQueryEntry r;
    // A marker value: if a rejected line wrote even part of an entry, this text would be lost.
    r.ns = "untouched";
    EXPECT_FALSE(ParseLogLine(line, r)) << line;
    EXPECT_EQ(r.ns, "untouched");
  }
}

TEST(MongodbQueriesTest, ExtendedJSONIsBounded) {
  std::string deep = R"({"command":)";
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (int i = 0; i < 5000; ++i) deep += "]";
  deep += "}";
  Result<Document> r = ParseExtendedJSON(deep);
  // Fatal on failure, because error() is read next. The 5000 brackets must end in an error result
  // and not in an exhausted stack.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos) << r.error().Message();
  Result<Document> ok = ParseExtendedJSON(R"({"s":"a\u00e9\ud83d\ude00\n","d":1.5,"big":9007199254740993})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok->Find("s")->AsText(), "a\xc3\xa9\xf0\x9f\x98\x80\n");
  // This is 2^53 + 1, which a double cannot hold; had the parser gone through one, the result
  // would end in 992.
  EXPECT_EQ(std::get<int64_t>(ok->Find("big")->v), 9007199254740993);
}

// A document nested n levels deep under key, built without the decoder.
Value Nested(int n, Value leaf) {
  // Wraps from the inside out: Nested(2, x) is {"k":{"k":x}}, and n = 0 gives the leaf itself.
  Value v = std::move(leaf);
  for (int i = 0; i < n; ++i) v = Value::Doc(Doc({{"k", std::move(v)}}));
  return v;
}

TEST(MongodbQueriesTest, ExplainPlansLoseTheirLiterals) {
  Document plan = Doc(
      {{"queryPlanner",
        Value::Doc(Doc(
            {{"namespace", Value::Text("shop.orders")},
             {"parsedQuery",
              Value::Doc(Doc(
                  {{"$and",
                    Value::Arr({Value::Doc(Doc({{"status", Value::Doc(Doc({{"$eq", Value::Text("paid")}}))}})),
                                Value::Doc(Doc({{"total", Value::Doc(Doc({{"$gt", Value::Int32(100)}}))}}))})}}))},
             {"winningPlan",
              Value::Doc(Doc({{"stage", Value::Text("FETCH")},
                              {"filter", Value::Doc(Doc({{"note", Value::Text("<a&b>")}}))},
                              {"indexBounds", Value::Doc(Doc({{"total", Value::Arr({Value::Text("(100, inf.0]")})}}))},
                              {"limitAmount", Value::Int32(5)},
                              {"zeta", Value::Int32(1)},
                              {"alpha", Value::Int32(2)},
                              {"alpha", Value::Int32(3)}}))}}))}});
  // Under "parsedQuery", "filter" and "indexBounds" the keys and operators stay and the values
  // become "?", while limitAmount:5 and the stage lie outside them and are kept. The repeated
  // alpha leaves its last value, 3, and the unordered documents are printed with sorted keys.
  const std::string text = PlanJSON(ObfuscateExplainPlan(Value::Doc(plan)));
  EXPECT_EQ(text, R"({"queryPlanner":{"namespace":"shop.orders","parsedQuery":{"$and":[{"status":{"$eq":"?"}},)"
                  R"({"total":{"$gt":"?"}}]},"winningPlan":{"alpha":3,"filter":{"note":"?"},)"
                  R"("indexBounds":{"total":["?"]},"limitAmount":5,"stage":"FETCH","zeta":1}}})");
  EXPECT_EQ(PlanJSON(Value::Text("<a&b>")), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(PlanJSON(ObfuscateLiterals(Value{})), "null");
}

// The levels of documents down the first field of each, and the value at
// the bottom.
std::pair<int, const Value*> Depth(const Value& v) {
  int n = 0;
  const Value* at = &v;
  // Follows first fields only, which is enough for the single-field chains made by Nested, and
  // stops at the first value that is not a document or is empty. The returned pointer points into
  // v and is valid only as long as v is.
  while (const Document* d = at->AsDocument()) {
    if (d->fields.empty()) break;
    at = &d->fields.front().second;
    ++n;
  }
  return {n, at};
}

TEST(MongodbQueriesTest, DeepPlansAreCutNotRecursedInto) {
  // A literal deeper than the BSON decoder allows (a document made in
  // memory, or read from a log line's JSON) is neither kept nor followed.
  const Value deep = Nested(kMaxDepth + 20, Value::Text("secret"));
  // "winningPlan" is not a literal key, so this exercises the plan walk's own depth check; the
  // literal walk is tested separately below on the bare value.
  const Value plan = Value::Doc(Doc({{"winningPlan", deep}}));
  const Value cut = ObfuscateExplainPlan(plan);
  const auto [levels, bottom] = Depth(cut);
  // Documents at depths 0 to kMaxDepth are opened, which makes kMaxDepth + 1 levels with "?"
  // beneath them.
  EXPECT_LE(levels, kMaxDepth + 1);
  ASSERT_NE(bottom->AsText(), nullptr);
  EXPECT_EQ(*bottom->AsText(), "?");
  const auto [lit_levels, lit_bottom] = Depth(ObfuscateLiterals(deep));
  EXPECT_LE(lit_levels, kMaxDepth + 1);
  const std::string text = PlanJSON(cut);
  // The text lies well past the limit, so the walk must cut at an enclosing document before
  // reaching it; scalars outside literal keys would otherwise be kept as they are.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"?\""), std::string::npos);
  const std::string lit = PlanJSON(ObfuscateLiterals(deep));
  EXPECT_EQ(lit.find("secret"), std::string::npos);
  EXPECT_EQ(ToJSON(deep).find("secret"), std::string::npos) << "rendering stops at the depth limit";
}

}  // namespace queries_test
}  // namespace
}  // namespace quarnel::mongodbreceiver
