/*
 * Sends entries through a trace_parser built by a Rig and checks the IDs and flags on the entry
 * that reaches the sink. The parser stores raw bytes while the tables hold hexadecimal text, so
 * results pass through Hex before comparison. Cfg keeps the default body keys, and the last test
 * redirects one of them.
 */
#include "lumbra/operator/parser/trace/parser.h"

#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::trace {
namespace {

using helper::testing::Rig;

Config Cfg() {
  Config c = NewConfigWithID("tp");
  c.transformer.output = {"out"};
  return c;
}

// Writes two lowercase digits per byte, high half first: byte 0x0a gives index 0, then 10, so
// "0a". Reading bytes as unsigned matters, since a negative char such as 0xa1 would index before
// the table.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

TEST(TraceParserTest, Table) {
  EXPECT_EQ(Cfg().ID(), "tp");
  const std::string kTrace = "0102030405060708090a0b0c0d0e0f10";
  struct Case {
    entry::Map body;
    std::string want_trace, want_span, want_flags;
    std::string err;
  } cases[] = {
      {{{"trace_id", kTrace}, {"span_id", "a1a2a3a4a5a6a7a8"}, {"trace_flags", "01"}},
       kTrace,
       "a1a2a3a4a5a6a7a8",
       "01",
       ""},
      {{{"trace_id", kTrace}}, kTrace, "", "", ""},  // absent fields clear their part
      {{{"trace_id", "zz"}, {"span_id", "a1a2a3a4a5a6a7a8"}},
       "",
       "a1a2a3a4a5a6a7a8",
       "",
       "Error decoding traces for logs"},
  };
  for (auto& c : cases) {
    Rig r(Cfg());
    ASSERT_TRUE(r.ok()) << r.build_error.Message();
    entry::EntryPtr e = entry::New();
    e->body = c.body;
    // Starting from a non-empty span ID makes clearing visible: if the absent field were ignored,
    // the second row would yield "0102".
    e->span_id = "\x01\x02";  // replaced or cleared
    EXPECT_EQ(r.Run(std::move(e)).substr(0, c.err.size()), c.err);
    // Each row has its own Rig, so the count is one, and the row with the decoding error must
    // deliver its entry as well.
    ASSERT_EQ(r.sink->received.size(), 1u);
    EXPECT_EQ(Hex(r.Last().trace_id), c.want_trace);
    EXPECT_EQ(Hex(r.Last().span_id), c.want_span);
    EXPECT_EQ(Hex(r.Last().trace_flags), c.want_flags);
    EXPECT_EQ(r.Last().body, entry::Value(c.body));  // the fields stay
  }
}

TEST(TraceParserTest, ConfiguredFields) {
  Config c = Cfg();
  // The replacement starts without a parse_from, so the optional must be filled before text can be
  // decoded into it. The span and flags settings keep their defaults, and their absence from this
  // entry is no error.
  c.trace.trace_id = helper::TraceFieldConfig{};
  c.trace.trace_id->parse_from.emplace();
  ASSERT_TRUE(c.trace.trace_id->parse_from->UnmarshalText("attributes.tid").ok());
  Rig r(c);
  entry::EntryPtr e = entry::New();
  e->EnsureAttributes().Put("tid", "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(r.Run(std::move(e)), "");
  EXPECT_EQ(Hex(r.Last().trace_id), "0102030405060708090a0b0c0d0e0f10");
}

}  // namespace
}  // namespace quarnel::parser::trace
