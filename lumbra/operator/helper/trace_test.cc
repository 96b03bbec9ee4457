/*
 * Runs the trace and scope-name parsers on hand-built entries and checks the fields they fill and
 * the exact error text, including what an entry keeps after a failure.
 */
#include "lumbra/operator/helper/trace.h"

#include <gtest/gtest.h>

#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {
namespace {

TEST(TraceParserTest, Decodes) {
  TraceParser p = NewTraceParser();
  entry::EntryPtr e = entry::New();
  // The trace id repeats the same digits in upper and lower case, so both halves must decode to
  // the same eight bytes. The flags are a number: 1234 is read as the digits "1234" and gives the
  // bytes 12 and 34.
  e->body = entry::Map{
      {"trace_id", "0123456789ABCDEF0123456789abcdef"}, {"span_id", "0011223344556677"}, {"trace_flags", 1234}};
  ASSERT_TRUE(p.Parse(*e).ok());
  EXPECT_EQ(e->trace_id, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  // The length is given because the first byte is zero, where a plain C string would end.
  EXPECT_EQ(e->span_id, std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8));
  EXPECT_EQ(e->trace_flags, "\x12\x34");

  // Absent fields are no error, and the parse clears what the entry held before: "old" becomes
  // empty.
  entry::EntryPtr none = entry::New();
  none->trace_id = "old";
  none->body = entry::Map{};
  ASSERT_TRUE(p.Parse(*none).ok());
  EXPECT_TRUE(none->trace_id.empty() && none->span_id.empty() && none->trace_flags.empty());
}

TEST(TraceParserTest, CollectsFailures) {
  TraceParser p;
  ASSERT_TRUE(p.Validate().ok());
  entry::EntryPtr e = entry::New();
  // Three digits fail on length, "zz" has an even length but no hex digits, and "01" is valid. The
  // good field is stored although the other two fail.
  e->body = entry::Map{{"trace_id", "abc"}, {"span_id", "zz"}, {"trace_flags", "01"}};
  Error err = p.Parse(*e);
  const auto* a = As<lumbraerrors::AgentError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Description(), "Error decoding traces for logs");
  EXPECT_EQ(a->Details(), (lumbraerrors::ErrorDetails{{"span_id", "encoding/hex: invalid byte: U+007A 'z'"},
                                                      {"trace_id", "encoding/hex: odd length hex string"}}));
  EXPECT_EQ(e->trace_flags, "\x01");
  EXPECT_TRUE(e->trace_id.empty());
}

TEST(ScopeNameParserTest, Parse) {
  ScopeNameParser p{.parse_from = entry::NewBodyField({"scope"})};
  entry::EntryPtr e = entry::New();
  e->body = entry::Map{{"scope", "my.lib"}};
  ASSERT_TRUE(p.Parse(*e).ok());
  EXPECT_EQ(e->scope_name, "my.lib");

  // A failed parse leaves the scope name of the earlier one in place.
  e->body = entry::Map{{"scope", 5}};
  EXPECT_EQ(p.Parse(*e).Message(), "parse_from field does not contain a string: {\"parse_from\":\"body.scope\"}");
  EXPECT_EQ(e->scope_name, "my.lib");
  e->body = entry::Map{};
  EXPECT_EQ(p.Parse(*e).Message(),
            "log entry does not have the expected parse_from field: {\"parse_from\":\"body.scope\"}");
}

}  // namespace
}  // namespace quarnel::helper
