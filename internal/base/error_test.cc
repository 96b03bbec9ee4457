/*
 * Checks the error tree from construction to lookup, then Result and Quote(). Most tests build
 * small trees with Errorf and Join and examine both the combined text and what Is() or As() can
 * still reach, since the two are kept separately. Identity matters throughout: sentinels and
 * members are compared as the same node, not by equal text.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "tests/quote/quote_cases.h"

namespace quarnel {
namespace {

// A typed node for As() to find. Overriding Unwrap() is what lets Is() continue to the inner
// error; the inherited version returns no children.
class PermanentTestError final : public ErrorBase {
 public:
  explicit PermanentTestError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return "Permanent error: " + inner_.Message(); }
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  Error inner_;
};

TEST(Error, EmptyIsSuccessAndFormatsAsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapKeepsTextAndIdentity) {
  const Error sentinel = Error::Sentinel("gate is already registered");
  // Only the Error argument is wrapped; the quoted name, a string, contributes text alone. The
  // next line adds a second level, so finding the sentinel takes recursion.
  Error wrapped = Errorf("failed to register {}: {}", Quote("a.b"), sentinel);
  Error outer = Errorf("outer: {}", wrapped);
  EXPECT_EQ(outer.Message(), "outer: failed to register \"a.b\": gate is already registered");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(Is(outer, wrapped));
  // Equal text is not the same error.
  EXPECT_FALSE(Is(outer, Error::New("gate is already registered")));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(Error, JoinSkipsEmptyAndUsesSeparator) {
  const Error a = Error::New("a"), b = Error::New("b");
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({a, Error(), b}).Message(), "a\nb");
  EXPECT_EQ(Join({a, b}, kErrorListSeparator).Message(), "a; b");
  // Here b is a grandchild, below the "ctx: " wrapper that is the join's second member.
  Error j = Join({a, Errorf("ctx: {}", b)});
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(Error, JoinSingleMemberStandsAlone) {
  const Error b = Error::New("b");
  for (std::string_view sep : {std::string_view("\n"), kErrorListSeparator}) {
    EXPECT_EQ(Join({Error(), b, Error()}, sep), b) << sep;  // the error itself, not a wrapper
  }
}

// Combining step by step gives one flat list; a join with another separator
// stays one member.
TEST(Error, JoinFlattensJoinsWithTheSameSeparator) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  Error ab = Join({a, b}, kErrorListSeparator);
  Error abc = Join({ab, c}, kErrorListSeparator);
  EXPECT_EQ(abc.Message(), "a; b; c");
  // Three members, not two, show that ab was dissolved into its parts; the text alone would read
  // the same if it were nested.
  ASSERT_EQ(abc.get()->Unwrap().size(), 3u);
  EXPECT_EQ(abc.get()->Unwrap()[1], b);
  EXPECT_TRUE(Is(abc, b));

  Error lines = Join({a, b});
  Error mixed = Join({lines, c}, kErrorListSeparator);
  EXPECT_EQ(mixed.Message(), "a\nb; c");
  // The newline join stays whole because its separator differs from "; ", leaving two members,
  // with b still reachable through the first.
  ASSERT_EQ(mixed.get()->Unwrap().size(), 2u);
  EXPECT_EQ(mixed.get()->Unwrap()[0], lines);
  EXPECT_TRUE(Is(mixed, b));
}

TEST(Error, AsFindsTypedNodeThroughWrapsAndJoins) {
  const Error base = Error::New("boom");
  Error perm = Error::Make<PermanentTestError>(base);
  // The path to base runs join, Errorf wrapper, PermanentTestError, base, so each kind of node has
  // to expose its children.
  Error tree = Join({Error::New("other"), Errorf("exporting: {}", perm)});
  const auto* found = As<PermanentTestError>(tree);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Message(), "Permanent error: boom");
  EXPECT_TRUE(Is(tree, base));
  EXPECT_EQ(As<PermanentTestError>(Error::New("x")), nullptr);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  // value_or() is the accessor that tolerates an error; value() on the same result throws.
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_THROW(bad.value(), MisuseError);
  EXPECT_THROW((void)Result<int>{Error{}}, MisuseError);  // throws before any value exists
}

// The table the launcher's own quoting is checked against too.
TEST(Quote, FollowsTheSharedTable) {
  for (const quotecases::Case& c : quotecases::kCases) EXPECT_EQ(Quote(c.in), c.quoted) << c.name;
}

}  // namespace
}  // namespace quarnel
