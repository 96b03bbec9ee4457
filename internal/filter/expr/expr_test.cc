/*
 * Checks the answers of the expression combinators and how many members they evaluate to reach
 * them. Members turns a string such as "fte" into a list of Fixed expressions that share one
 * counter, a combinator joins them, and the test compares both the shown result and the count. The
 * count is what proves that evaluation stops early, since the answer alone would often be the
 * same.
 */
#include "internal/filter/expr/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsl/testing/log_context.h"

namespace quarnel::filter::expr {
namespace {

using K = tsl::testing::LogContext;

// Gives a fixed answer (or error) and counts its evaluations.
class Fixed final : public BoolExpr<K> {
 public:
  // An empty answer stands for a member that fails.
  Fixed(std::optional<bool> answer, int* calls) : answer_(answer), calls_(calls) {}
  Result<bool> Eval(const Context&, K*) const override {
    // Counted before the error check, so a failing evaluation counts too.
    ++*calls_;
    if (!answer_) return Error::New("member failed");
    return *answer_;
  }

 private:
  std::optional<bool> answer_;
  // Not owned. Going through a pointer lets the const Eval count, and the counter must outlive the
  // expression.
  int* calls_;
};

// "t", "f", "e" per member; the result as "true", "false" or the error, and
// the members evaluated as a count.
struct ListCase {
  std::string members;
  std::string want;
  int want_calls;
};

std::string Show(const Result<bool>& r) { return r.ok() ? (*r ? "true" : "false") : r.error().Message(); }

std::vector<BoolExprPtr<K>> Members(const std::string& spec, int* calls) {
  std::vector<BoolExprPtr<K>> out;
  for (char c : spec) {
    std::optional<bool> a;
    // For 'e' the optional stays empty; a letter other than 't' and 'e' gives false.
    if (c != 'e') a = c == 't';
    out.push_back(std::make_shared<const Fixed>(a, calls));
  }
  return out;
}

TEST(Combinators, OrOfEvaluatesInOrderAndStopsAtTheAnswer) {
  // In "et" the error ends the walk after 1 call, although a true member follows; in "fe" the
  // false member is passed and the error comes at call 2.
  const std::vector<ListCase> cases = {
      {"ff", "false", 2},         {"ft", "true", 2},          {"tf", "true", 1},
      {"et", "member failed", 1}, {"fe", "member failed", 2}, {"fft", "true", 3},
  };
  for (const auto& c : cases) {
    int calls = 0;
    BoolExprPtr<K> e = OrOf<K>(Members(c.members, &calls));
    ASSERT_NE(e, nullptr) << c.members;
    // The null context is fine here because Fixed never reads it.
    EXPECT_EQ(Show(e->Eval(Context::Background(), nullptr)), c.want) << c.members;
    EXPECT_EQ(calls, c.want_calls) << c.members;
  }
}

TEST(Combinators, AndOfEvaluatesInOrderAndStopsAtTheAnswer) {
  const std::vector<ListCase> cases = {
      {"tt", "true", 2}, {"tf", "false", 2}, {"ft", "false", 1}, {"et", "member failed", 1}, {"te", "member failed", 2},
  };
  for (const auto& c : cases) {
    int calls = 0;
    BoolExprPtr<K> e = AndOf<K>(Members(c.members, &calls));
    EXPECT_EQ(Show(e->Eval(Context::Background(), nullptr)), c.want) << c.members;
    EXPECT_EQ(calls, c.want_calls) << c.members;
  }
}

TEST(Combinators, EmptyListIsNoExpressionAndOneMemberIsThatMember) {
  EXPECT_EQ(OrOf<K>({}), nullptr);
  EXPECT_EQ(AndOf<K>({}), nullptr);
  int calls = 0;
  std::vector<BoolExprPtr<K>> one = Members("t", &calls);
  BoolExprPtr<K> member = one.front();
  // OrOf takes its list by value, so one is still intact for the next check. Equal pointers show
  // that no wrapper was added.
  EXPECT_EQ(OrOf<K>(one), member);
  EXPECT_EQ(AndOf<K>(one), member);
}

TEST(Combinators, NotInvertsAndPassesTheMemberError) {
  int calls = 0;
  EXPECT_EQ(Show(NotOf<K>(Members("t", &calls).front())->Eval(Context::Background(), nullptr)), "false");
  EXPECT_EQ(Show(NotOf<K>(Members("f", &calls).front())->Eval(Context::Background(), nullptr)), "true");
  EXPECT_EQ(Show(NotOf<K>(Members("e", &calls).front())->Eval(Context::Background(), nullptr)), "member failed");
  EXPECT_EQ(Show(AlwaysTrue<K>()->Eval(Context::Background(), nullptr)), "true");
}

TEST(Combinators, SkipOfIncludeAndExclude) {
  struct Case {
    char include;  // 't', 'f' or '-' (none)
    char exclude;
    std::string want;  // "none" when there is no expression
  };
  // For 't' and 'f' the negated include is false and so is exclude, giving "false": the item is
  // not skipped. For 'f' and 'f' the negated include is already true.
  const std::vector<Case> cases = {
      {'-', '-', "none"},  {'t', '-', "false"}, {'f', '-', "true"},  {'-', 't', "true"},
      {'-', 'f', "false"}, {'t', 't', "true"},  {'t', 'f', "false"}, {'f', 'f', "true"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // A '-' becomes a null pointer; otherwise the member is copied out before the temporary list
    // goes away.
    auto one = [&](char x) { return x == '-' ? BoolExprPtr<K>() : Members(std::string(1, x), &calls).front(); };
    BoolExprPtr<K> e = SkipOf<K>(one(c.include), one(c.exclude));
    std::string got = e == nullptr ? "none" : Show(e->Eval(Context::Background(), nullptr));
    EXPECT_EQ(got, c.want) << c.include << c.exclude;
  }
}

}  // namespace
}  // namespace quarnel::filter::expr
