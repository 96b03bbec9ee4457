/*
 * Takes lambda expressions from the arity check to evaluation: ValidateArity has to succeed before
 * Activate yields an activation, SetArg fills its slots, and Eval runs the body with a context in
 * which ResolveBinding looks names up. The tests also cover blank formals, which take a slot but
 * create no binding, the reuse of a closed activation, and nested lambdas that resolve names from
 * the innermost scope outward. Error texts are compared in full, so rewording a message means
 * changing it here too.
 */
#include "tsl/internal/lambda/lambda.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::tsl::lambda {
namespace {

// An empty type is enough because the bodies in these tests ignore their K* argument; that is also
// why Eval can be given nullptr throughout.
struct Item {};
using K = Item;
using Expr = LambdaExpression<K>;

// A body that returns the bound value of `name`.
std::shared_ptr<Expr> Reading(std::vector<std::string> formals, std::string name) {
  // The name is captured by value, as the body runs long after this function's parameter is gone.
  return std::make_shared<Expr>(std::move(formals),
                                [name](const Context& ctx, K*) { return ResolveBinding(ctx, name); });
}

TEST(LambdaExpression, ArityIsCheckedAndGuardsActivate) {
  auto e = Reading({"x"}, "x");
  Result<ActivationPtr<K>> before = e->Activate(Context::Background());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), "lambda arity was not validated: ValidateArity must be called before Activate");

  // An Error tests as true when it holds a failure, so EXPECT_FALSE on a call returning one means
  // that the call succeeded.
  EXPECT_FALSE(e->ValidateArity(1));
  EXPECT_TRUE(e->Activate(Context::Background()).ok());
  Error bad = e->ValidateArity(2);
  EXPECT_EQ(bad.Message(), "lambda should be defined with exactly 2 formal(s), but has 1");
  // A failed check withdraws the earlier success.
  Result<ActivationPtr<K>> after = e->Activate(Context::Background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "lambda arity was not validated: ValidateArity must be called before Activate");

  auto blanks = Reading({"_", "_"}, "x");
  EXPECT_FALSE(blanks->ValidateArity(2));  // blank formals count
}

TEST(LambdaActivation, SlotsBoundsAndBlankFormals) {
  auto e = Reading({"x", "_", "__"}, "x");
  ASSERT_FALSE(e->ValidateArity(3));
  Result<ActivationPtr<K>> a = e->Activate(Context::Background());
  ASSERT_TRUE(a.ok());
  struct Case {
    int64_t index;
    std::string want;
  };
  // With three formals the valid indexes are 0 to 2, so -1 and 3 probe just past either end. An
  // empty want stands for success.
  for (const Case& c : std::vector<Case>{{-1, "argument index -1 out of range (len=3)"},
                                         {3, "argument index 3 out of range (len=3)"},
                                         {0, ""},
                                         {2, ""}}) {
    Error err = (*a)->SetArg(c.index, Val::Int(1));
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.index;
  }
  // The loop set slots 0 and 2 only. Slot 2 counts as bound although its formal consists of
  // underscores, and the rejected indexes left slot 1 alone.
  EXPECT_TRUE((*a)->IsArgBound(0));
  EXPECT_FALSE((*a)->IsArgBound(1));
  EXPECT_TRUE((*a)->IsArgBound(2));
}

TEST(LambdaActivation, EvalBindsLatestArgsAndCloseRecyclesAClearedActivation) {
  auto e = Reading({"x", "_"}, "x");
  ASSERT_FALSE(e->ValidateArity(2));
  // Kept for its address only: the activation is closed at the end of the inner scope, so the
  // pointer is compared later but not followed.
  LambdaActivation<K>* first = nullptr;
  {
    Result<ActivationPtr<K>> a = e->Activate(Context::Background());
    ASSERT_TRUE(a.ok());
    first = a->get();
    ASSERT_FALSE((*a)->SetArg(0, Val::Str("one")));
    ASSERT_FALSE((*a)->SetArg(1, Val::Str("blank")));
    Result<Val> v = (*a)->Eval(nullptr);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->AsStr(), "one");
    // Overwriting a slot between two evaluations must be visible to the second one, so Eval cannot
    // go on using the bindings of the first: the result changes from "one" to 2.
    ASSERT_FALSE((*a)->SetArg(0, Val::Int(2)));
    v = (*a)->Eval(nullptr);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->AsInt(), 2);
    // "_" is never bound.
    EXPECT_EQ((*a)->Activation().bindings.size(), 1u);
  }  // closed here
  Result<ActivationPtr<K>> b = e->Activate(Context::Background());
  ASSERT_TRUE(b.ok());
  // The same object comes back, so bindings or slots left over from the first use would show up in
  // the checks that follow.
  EXPECT_EQ(b->get(), first);
  EXPECT_TRUE((*b)->Activation().bindings.empty());
  for (const Val& slot : (*b)->Args()) EXPECT_TRUE(slot.IsNil());
  // A formal whose slot was not set reads as no value, without error.
  Result<Val> unset = (*b)->Eval(nullptr);
  ASSERT_TRUE(unset.ok());
  EXPECT_TRUE(unset->IsNil());
}

TEST(LambdaExpression, LiteralAndMissingBodies) {
  auto lit = Expr::NewLiteral({"x"}, Val::Str("c"));
  ASSERT_FALSE(lit->ValidateArity(1));
  Result<ActivationPtr<K>> a = lit->Activate(Context::Background());
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->SetArg(0, Val::Int(5)));
  Result<Val> v = (*a)->Eval(nullptr);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->AsStr(), "c");
  EXPECT_TRUE((*a)->Activation().bindings.empty());  // nothing bound

  // An expression without a body passes both the arity check and Activate; the error surfaces only
  // at Eval.
  auto none = std::make_shared<Expr>(std::vector<std::string>{"x"}, Expr::Body());
  ASSERT_FALSE(none->ValidateArity(1));
  Result<ActivationPtr<K>> n = none->Activate(Context::Background());
  ASSERT_TRUE(n.ok());
  Result<Val> nv = (*n)->Eval(nullptr);
  ASSERT_FALSE(nv.ok());
  EXPECT_EQ(nv.error().Message(), "invalid lambda: no body");
}

TEST(ResolveBinding, InnermostFirstThroughTheChain) {
  Result<Val> outside = ResolveBinding(Context::Background(), "x");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "local identifier \"x\" evaluated outside of an active local scope");

  // The inner body reads x (its own), y (the outer's) and z (nobody's).
  std::vector<std::string> seen;
  // A failed lookup is recorded as text instead of being returned, so the loop still reaches z.
  // Capturing seen by reference works because the evaluation finishes within this test.
  auto inner = std::make_shared<Expr>(std::vector<std::string>{"x"}, [&](const Context& ctx, K*) -> Result<Val> {
    for (const char* name : {"x", "y", "z"}) {
      Result<Val> v = ResolveBinding(ctx, name);
      seen.push_back(v.ok() ? std::to_string(v->AsInt()) : v.error().Message());
    }
    return Val();
  });
  ASSERT_FALSE(inner->ValidateArity(1));
  auto outer = std::make_shared<Expr>(std::vector<std::string>{"x", "y"}, [&](const Context& ctx, K*) -> Result<Val> {
    // Activating with the outer body's ctx is what links the two scopes. With
    // Context::Background() here, y would not be found either.
    Result<ActivationPtr<K>> a = inner->Activate(ctx);
    if (!a.ok()) return a.error();
    if (Error e = (*a)->SetArg(0, Val::Int(3))) return e;
    return (*a)->Eval(nullptr);
  });
  ASSERT_FALSE(outer->ValidateArity(2));
  Result<ActivationPtr<K>> a = outer->Activate(Context::Background());
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->SetArg(0, Val::Int(1)));
  ASSERT_FALSE((*a)->SetArg(1, Val::Int(2)));
  ASSERT_TRUE((*a)->Eval(nullptr).ok());
  // The outer binds x=1 and y=2, the inner x=3. So x gives 3, hiding the outer 1, y falls through
  // to 2, and z is in neither scope, which reads differently from the error for having no scope at
  // all.
  EXPECT_EQ(seen, (std::vector<std::string>{"3", "2", "missing value for local identifier \"z\""}));
}

}  // namespace
}  // namespace quarnel::tsl::lambda
