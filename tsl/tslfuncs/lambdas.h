// Experimental lambda converters (behind the gate tsl.functions.enableLambda).
//
//   NewAllFactory<K>()      All(Source, Predicate (k, v) => bool) -> bool
//   NewAnyFactory<K>()      Any(Source, Predicate (k, v) => bool) -> bool
//   NewFilterFactory<K>()   Filter(Source, Predicate (k, v) => bool) -> a new slice or map of the kept items
//   NewFindFactory<K>()     Find(Source, Predicate (k, v) => bool, Mapper optional (k, v) => value) -> item or null
//   NewMapEachFactory<K>()  MapEach(Source, Mapper (k, v) => value) -> a new slice or map
//   NewMapKeysFactory<K>()  MapKeys(Source PMapGetter, KeyMapper (k, v) => string) -> a new map
//   NewReduceFactory<K>()   Reduce(Source, Seed, Accumulator (acc, k, v) => value) -> the last accumulator
//   NewWhenFactory<K>()     When(Condition () => bool, TrueValue, FalseValue) -> the selected branch
//
// Source (a Getter) is a map or a slice, an attribute value holding one, or
// a value the standard slice or map getter converts ("unsupported type
// provided: %T" else). k is the position (int64) or the key, v the item as
// the getters return it; a formal "_" receives nothing. One activation per
// call, recycled on every way out. Item errors name the position or key and
// the item: "error while evaluating lambda function on slice item (%d,
// %v): %w" and the other texts below.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/internal/lambda/lambda.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace lambdafuncs {

// What a lambda must return.
enum class Want { kBool, kString, kAny };

// A resolved source: a map or a slice view, kept alive by holder.
struct Source {
  Val holder;
  bool is_map = false;
  tcommon::Map map;
  tcommon::Slice slice;
  int Len() const { return is_map ? map.Len() : slice.Len(); }
};
Result<Source> ResolveSource(const Val& v);
Result<Source> ResolveMapSource(const Result<PMapRef>& v);

// The value a lambda's slot gets for item i (its key or position, and the
// item as getters return it).
Val KeyArg(const Source& s, int i);
tcommon::Value ItemAt(const Source& s, int i);
Val ItemArg(tcommon::Value item);
// Find's result without a mapper: the item, kept alive with the source.
Val Found(const Source& s, const Val& item);
// Empty when r is of the wanted kind.
Error CheckResult(Want want, const Val& r);

// The item-loop failures; `what` is "lambda function", "accumulator
// function" or the conversion ("converting").
Error ItemError(const Source& s, int i, const Val& item, const Error& cause);
Error AccumulatorError(const Source& s, int i, const Val& item, const Error& cause);
Error ConvertError(const Source& s, int i, const Val& result, const Error& cause);
Error MapperError(const Val& key, const Val& item, const Error& cause);

const std::vector<ParamSpec>& PredicateParams();
const std::vector<ParamSpec>& FindParams();
const std::vector<ParamSpec>& MapEachParams();
const std::vector<ParamSpec>& MapKeysParams();
const std::vector<ParamSpec>& ReduceParams();
const std::vector<ParamSpec>& WhenParams();

// Result containers and their writers. A map result starts as a copy of
// the source map, so that every entry is in place without a search by key
// (a new map built key by key costs a search per key: quadratic on a large
// map); Filter then drops what it did not keep.
class Builder {
 public:
  explicit Builder(const Source& like);
  // The result's element for item i: the copy's entry i of a map, a new
  // element of a slice.
  tcommon::Value For(int i);
  // Filter: item i stays (a slice appends its copy).
  void Keep(const Source& s, int i);
  Val Done();

 private:
  bool is_map_ = false;
  bool filtering_ = false;
  std::vector<bool> kept_;
  std::optional<tdata::Owned<tcommon::Map>> map_;
  std::optional<tdata::Owned<tcommon::Slice>> slice_;
  friend Builder FilterBuilder(const Source& like);
};
Builder FilterBuilder(const Source& like);

// MapKeys' result: keys in the order of their first appearance, a later
// entry winning on a clash. Built from a copy of the source map whose keys
// are rewritten in place.
class KeyedBuilder {
 public:
  explicit KeyedBuilder(const Source& source);
  void Put(int i, std::string_view key);
  Val Done();

 private:
  const Source& source_;
  std::vector<std::string> keys_;  // per entry of the source: its new key
  std::vector<int> winner_;        // per entry: the entry whose value it takes, -1: dropped
  std::unordered_map<std::string, int> first_;
};

// Sets the slots and runs the activation once; the result is checked.
template <class K>
Result<Val> Evaluate(lambda::LambdaActivation<K>& act, K* t, Want want, std::initializer_list<Val> args) {
  int64_t i = 0;
  for (const Val& a : args) {
    if (Error e = act.SetArg(i, act.IsArgBound(static_cast<size_t>(i)) ? a : Val())) return e;
    ++i;
  }
  Result<Val> r = act.Eval(t);
  if (!r.ok()) return r.error();
  if (Error e = CheckResult(want, *r)) return e;
  return r;
}

// The start of a call: the source resolved, then the lambda activated (the
// activation goes back to the pool when the call ends, however it ends).
template <class K>
struct Call {
  Source source;
  lambda::ActivationPtr<K> act;
};
template <class K>
Result<Call<K>> Start(const GetterPtr<K>& getter, const lambda::LambdaExpressionPtr<K>& fn, const Context& ctx, K* t) {
  Result<Val> v = getter->Get(ctx, t);
  if (!v.ok()) return v.error();
  Result<Source> s = ResolveSource(*v);
  if (!s.ok()) return s.error();
  Result<lambda::ActivationPtr<K>> act = fn->Activate(ctx);
  if (!act.ok()) return act.error();
  return Call<K>{std::move(*s), std::move(*act)};
}

enum class Quantifier { kAll, kAny, kFilter };

template <class K>
FactoryPtr<K> NewPredicateFactory(std::string name, Quantifier q) {
  using L = lambda::LambdaExpressionPtr<K>;
  return NewFactory<K>(name, PredicateParams(),
                       [name, q](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, PredicateParams(), name)) return e;
                         GetterPtr<K> source = a->Get<GetterPtr<K>>(0);
                         L pred = a->Get<L>(1);
                         if (Error e = pred->ValidateArity(2)) return e;
                         return ExprFunc<K>([q, source, pred](const Context& ctx, K* t) -> Result<Val> {
                           Result<lambdafuncs::Call<K>> call = lambdafuncs::Start<K>(source, pred, ctx, t);
                           if (!call.ok()) return call.error();
                           const lambdafuncs::Source* s = &call->source;
                           lambda::ActivationPtr<K>* act = &call->act;
                           std::optional<Builder> out;
                           if (q == Quantifier::kFilter) out.emplace(FilterBuilder(*s));
                           const int n = s->Len();
                           for (int i = 0; i < n; ++i) {
                             const tcommon::Value item = ItemAt(*s, i);
                             const Val arg = ItemArg(item);
                             Result<Val> r = Evaluate<K>(**act, t, Want::kBool, {KeyArg(*s, i), arg});
                             if (!r.ok()) return ItemError(*s, i, arg, r.error());
                             const bool yes = r->Kind() == ValKind::Bool ? r->AsBool() : r->AsPValue().Bool();
                             if (q == Quantifier::kAll && !yes) return Val::Bool(false);
                             if (q == Quantifier::kAny && yes) return Val::Bool(true);
                             if (q == Quantifier::kFilter && yes) out->Keep(*s, i);
                           }
                           if (q == Quantifier::kFilter) return out->Done();
                           return Val::Bool(q == Quantifier::kAll);
                         });
                       },
                       {.experimental = true});
}

}  // namespace lambdafuncs

template <class K>
FactoryPtr<K> NewAllFactory() {
  return lambdafuncs::NewPredicateFactory<K>("All", lambdafuncs::Quantifier::kAll);
}
template <class K>
FactoryPtr<K> NewAnyFactory() {
  return lambdafuncs::NewPredicateFactory<K>("Any", lambdafuncs::Quantifier::kAny);
}
template <class K>
FactoryPtr<K> NewFilterFactory() {
  return lambdafuncs::NewPredicateFactory<K>("Filter", lambdafuncs::Quantifier::kFilter);
}

template <class K>
FactoryPtr<K> NewFindFactory() {
  namespace lf = lambdafuncs;
  using L = lambda::LambdaExpressionPtr<K>;
  return NewFactory<K>("Find", lf::FindParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, lf::FindParams(), "Find")) return e;
                         GetterPtr<K> source = a->Get<GetterPtr<K>>(0);
                         L pred = a->Get<L>(1);
                         std::optional<L> mapper = a->GetOptional<L>(2);
                         if (Error e = pred->ValidateArity(2)) return Errorf("invalid predicate: {}", e);
                         if (mapper) {
                           if (Error e = (*mapper)->ValidateArity(2)) return Errorf("invalid mapper: {}", e);
                         }
                         return ExprFunc<K>([source, pred, mapper](const Context& ctx, K* t) -> Result<Val> {
                           Result<lambdafuncs::Call<K>> call = lambdafuncs::Start<K>(source, pred, ctx, t);
                           if (!call.ok()) return call.error();
                           const lambdafuncs::Source* s = &call->source;
                           lambda::ActivationPtr<K>* act = &call->act;
                           std::optional<Result<lambda::ActivationPtr<K>>> mact;
                           if (mapper) {
                             mact.emplace((*mapper)->Activate(ctx));
                             if (!mact->ok()) return mact->error();
                           }
                           const int n = s->Len();
                           for (int i = 0; i < n; ++i) {
                             const Val key = lf::KeyArg(*s, i);
                             const Val arg = lf::ItemArg(lf::ItemAt(*s, i));
                             Result<Val> r = lf::Evaluate<K>(**act, t, lf::Want::kBool, {key, arg});
                             if (!r.ok()) return lf::ItemError(*s, i, arg, r.error());
                             const bool yes = r->Kind() == ValKind::Bool ? r->AsBool() : r->AsPValue().Bool();
                             if (!yes) continue;
                             if (!mact) return lf::Found(*s, arg);
                             Result<Val> m = lf::Evaluate<K>(***mact, t, lf::Want::kAny, {key, arg});
                             if (!m.ok()) return lf::MapperError(key, arg, m.error());
                             return tslcommon::NormalizeValue(*m);
                           }
                           return Val();
                         });
                       },
                       {.experimental = true});
}

template <class K>
FactoryPtr<K> NewMapEachFactory() {
  namespace lf = lambdafuncs;
  using L = lambda::LambdaExpressionPtr<K>;
  return NewFactory<K>("MapEach", lf::MapEachParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, lf::MapEachParams(), "MapEach")) return e;
                         GetterPtr<K> source = a->Get<GetterPtr<K>>(0);
                         L mapper = a->Get<L>(1);
                         if (Error e = mapper->ValidateArity(2)) return e;
                         return ExprFunc<K>([source, mapper](const Context& ctx, K* t) -> Result<Val> {
                           Result<lambdafuncs::Call<K>> call = lambdafuncs::Start<K>(source, mapper, ctx, t);
                           if (!call.ok()) return call.error();
                           const lambdafuncs::Source* s = &call->source;
                           lambda::ActivationPtr<K>* act = &call->act;
                           lf::Builder out(*s);
                           const int n = s->Len();
                           for (int i = 0; i < n; ++i) {
                             const Val arg = lf::ItemArg(lf::ItemAt(*s, i));
                             Result<Val> r = lf::Evaluate<K>(**act, t, lf::Want::kAny, {lf::KeyArg(*s, i), arg});
                             if (!r.ok()) return lf::ItemError(*s, i, arg, r.error());
                             if (Error e = tslcommon::CopyValueTo(*r, out.For(i)))
                               return lf::ConvertError(*s, i, *r, e);
                           }
                           return out.Done();
                         });
                       },
                       {.experimental = true});
}

template <class K>
FactoryPtr<K> NewMapKeysFactory() {
  namespace lf = lambdafuncs;
  using L = lambda::LambdaExpressionPtr<K>;
  using MG = std::shared_ptr<const PMapGetter<K>>;
  return NewFactory<K>("MapKeys", lf::MapKeysParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, lf::MapKeysParams(), "MapKeys")) return e;
                         MG source = a->Get<MG>(0);
                         L mapper = a->Get<L>(1);
                         if (Error e = mapper->ValidateArity(2)) return e;
                         return ExprFunc<K>([source, mapper](const Context& ctx, K* t) -> Result<Val> {
                           Result<lf::Source> s = lf::ResolveMapSource(source->Get(ctx, t));
                           if (!s.ok()) return s.error();
                           Result<lambda::ActivationPtr<K>> act = mapper->Activate(ctx);
                           if (!act.ok()) return act.error();
                           lf::KeyedBuilder out(*s);
                           const int n = s->Len();
                           for (int i = 0; i < n; ++i) {
                             const tcommon::Value item = lf::ItemAt(*s, i);
                             const Val arg = lf::ItemArg(item);
                             Result<Val> r = lf::Evaluate<K>(**act, t, lf::Want::kString, {lf::KeyArg(*s, i), arg});
                             if (!r.ok()) return lf::ItemError(*s, i, arg, r.error());
                             out.Put(i, r->Kind() == ValKind::Str ? r->AsStr() : r->AsPValue().Str());
                           }
                           return out.Done();
                         });
                       },
                       {.experimental = true});
}

template <class K>
FactoryPtr<K> NewReduceFactory() {
  namespace lf = lambdafuncs;
  using L = lambda::LambdaExpressionPtr<K>;
  return NewFactory<K>("Reduce", lf::ReduceParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, lf::ReduceParams(), "Reduce")) return e;
                         GetterPtr<K> source = a->Get<GetterPtr<K>>(0);
                         GetterPtr<K> seed = a->Get<GetterPtr<K>>(1);
                         L acc = a->Get<L>(2);
                         if (Error e = acc->ValidateArity(3)) return e;
                         return ExprFunc<K>([source, seed, acc](const Context& ctx, K* t) -> Result<Val> {
                           Result<Val> v = source->Get(ctx, t);
                           if (!v.ok()) return v.error();
                           Result<lf::Source> s = lf::ResolveSource(*v);
                           if (!s.ok()) return s.error();
                           Result<Val> value = seed->Get(ctx, t);
                           if (!value.ok()) return value.error();
                           Result<lambda::ActivationPtr<K>> act = acc->Activate(ctx);
                           if (!act.ok()) return act.error();
                           Val current = *value;
                           const int n = s->Len();
                           for (int i = 0; i < n; ++i) {
                             const Val arg = lf::ItemArg(lf::ItemAt(*s, i));
                             Result<Val> r = lf::Evaluate<K>(
                                 **act, t, lf::Want::kAny,
                                 {tslcommon::NormalizeValue(current), lf::KeyArg(*s, i), arg});
                             if (!r.ok()) return lf::AccumulatorError(*s, i, arg, r.error());
                             current = std::move(*r);
                           }
                           return current;
                         });
                       },
                       {.experimental = true});
}

template <class K>
FactoryPtr<K> NewWhenFactory() {
  namespace lf = lambdafuncs;
  using L = lambda::LambdaExpressionPtr<K>;
  return NewFactory<K>(
      "When", lf::WhenParams(),
      [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, lf::WhenParams(), "When")) return e;
        L cond = a->Get<L>(0);
        GetterPtr<K> yes = a->Get<GetterPtr<K>>(1);
        GetterPtr<K> no = a->Get<GetterPtr<K>>(2);
        if (Error e = cond->ValidateArity(0)) return e;
        std::optional<Val> yes_fixed = GetLiteralValue(*yes);
        std::optional<Val> no_fixed = GetLiteralValue(*no);
        return ExprFunc<K>([cond, yes, no, yes_fixed, no_fixed](const Context& ctx, K* t) -> Result<Val> {
          Result<lambda::ActivationPtr<K>> act = cond->Activate(ctx);
          if (!act.ok()) return act.error();
          Result<Val> r = lf::Evaluate<K>(**act, t, lf::Want::kBool, {});
          if (!r.ok()) return Errorf("error while evaluating lambda function: {}", r.error());
          act->reset();
          const bool pick = r->Kind() == ValKind::Bool ? r->AsBool() : r->AsPValue().Bool();
          if (pick) return yes_fixed ? *yes_fixed : yes->Get(ctx, t);
          return no_fixed ? *no_fixed : no->Get(ctx, t);
        });
      },
      {.experimental = true});
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kLambdasDocs[] = {
    {"All", "Whether the predicate holds for every item of a list or map.", "All([1, 2, 3], (i, v) => v > 0)", "true"},
    {"Any", "Whether the predicate holds for some item of a list or map.", "Any([1, 2, 3], (i, v) => v > 2)", "true"},
    {"Filter", "A new list or map of the items the predicate holds for.", "Filter([1, 2, 3], (i, v) => v > 1)",
     "[2,3]"},
    {"Find", "The first item the predicate holds for (through Mapper when given), or null.",
     R"(Find(attributes["http"], (k, v) => k == "method"))", R"("GET")"},
    {"MapEach", "A new list or map of the Mapper's results per item.", "MapEach([1, 2], (i, v) => v * 10)", "[10,20]"},
    {"MapKeys", "A new map whose keys are the KeyMapper's results per entry.",
     R"(MapKeys(attributes["http"], (k, v) => ToUpperCase(k)))", R"({"METHOD":"GET","STATUS":200})"},
    {"Reduce", "Folds a list or map into one value: the Accumulator's result per item, starting from Seed.",
     "Reduce([1, 2, 3], 0, (acc, i, v) => acc + v)", "6"},
    {"When", "TrueValue when the condition holds, else FalseValue.",
     R"(When(() => attributes["user"] == "ann", "known", "unknown"))", R"("known")"},
};

}  // namespace quarnel::tsl::tslfuncs
