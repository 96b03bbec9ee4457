/*
 * Pins down the exact text and log fields of AgentError, and how WithDetails finds an error inside
 * a wrapper and extends it. The wait functions are not exercised here.
 */
#include "lumbra/lumbraerrors/errors.h"

#include <gtest/gtest.h>

namespace quarnel::lumbraerrors {
namespace {

TEST(AgentErrorTest, Texts) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"description alone", NewError("d", "s"), "d"},
      {"unpaired key ignored", NewError("d", "", {"k", "v", "x"}), "d: {\"k\":\"v\"}"},
      {"sorted keys", NewError("d", "", {"b", "2", "a", "1"}), "d: {\"a\":\"1\",\"b\":\"2\"}"},
      {"html escaped", NewError("d", "", {"k", "<a&b>"}), "d: {\"k\":\"\\u003ca\\u0026b\\u003e\"}"},
      {"invalid utf-8", NewError("d", "", {"k", "a\xff"}), "d: {\"k\":\"a\xef\xbf\xbd\"}"},
      {"later pair wins", NewError("d", "", {"k", "1", "k", "2"}), "d: {\"k\":\"2\"}"},
      {"quotes and controls", NewError("d", "", {"k", "\"\n\x01"}), "d: {\"k\":\"\\\"\\n\\u0001\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
}

TEST(AgentErrorTest, LogFields) {
  // Returns the fields by value, so they outlive the temporary error they are read from.
  auto fields = [](const Error& e) { return As<AgentError>(e)->LogFields(); };
  Fields plain = fields(NewError("d"));
  // An empty suggestion and an empty details map add no field, which leaves the description alone.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].key, "description");
  Fields full = fields(NewError("d", "s", {"k", "v"}));
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[1].key, "suggestion");
  EXPECT_EQ(full[1].value, Plain("s"));
  EXPECT_EQ(full[2].key, "details");
  EXPECT_EQ(full[2].value, Plain(Plain::Map{{"k", "v"}}));
}

TEST(AgentErrorTest, WithDetails) {
  // The plain error holds no AgentError, so its text becomes the description of a new one.
  Error plain = WithDetails(Error::New("boom"), {"operator_id", "x"});
  const AgentError* a = As<AgentError>(plain);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Description(), "boom");
  EXPECT_EQ(a->Suggestion(), "");
  EXPECT_EQ(plain.Message(), "boom: {\"operator_id\":\"x\"}");

  Error inner = NewError("inner", "fix it");
  Error wrapped = Errorf("added text: {}", inner);
  Error got = WithDetails(wrapped, {"operator_type", "t"});
  // The wrapper's "added text: " is gone, because WithDetails returns the AgentError it found and
  // not the chain around it.
  EXPECT_EQ(got.Message(), "inner: {\"operator_type\":\"t\"}");
  EXPECT_EQ(As<AgentError>(got)->Suggestion(), "fix it");
  // The details map is shared: the inner error shows the new detail too.
  EXPECT_EQ(inner.Message(), "inner: {\"operator_type\":\"t\"}");
  // The key is already in the map, so "u" replaces "t" and the object still has one entry.
  EXPECT_EQ(WithDetails(got, {"operator_type", "u"}).Message(), "inner: {\"operator_type\":\"u\"}");
}

}  // namespace
}  // namespace quarnel::lumbraerrors
