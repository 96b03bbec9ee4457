// Editors that reshape the values of an attribute map as a whole:
//
//   NewFlattenFactory<K>()       flatten(Target, Prefix?, Depth?, ResolveConflicts?)
//   NewStringifyAllFactory<K>()  stringify_all(Target)
//   NewTruncateAllFactory<K>()   truncate_all(Target, Limit, Utf8Safe?, TruncationMarker?)
//
// Each writes the map back through the target's Set. The walks over nested
// values (flatten, and the JSON text of stringify_all) stop at the nesting
// limit of the language's values (kMaxValueDepth): a deeper value fails the
// call with "value nested deeper than 100 levels" and changes nothing, so
// that a record from outside cannot exhaust a pipeline thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& FlattenParams();
const std::vector<ParamSpec>& StringifyAllParams();
const std::vector<ParamSpec>& TruncateAllParams();

struct FlattenOptions {
  std::string prefix;
  int64_t depth = INT64_MAX;
  bool resolve_conflicts = false;
};
// "invalid depth '%d' for flatten function, must be greater than 0".
Error CheckFlattenDepth(std::optional<int64_t> depth);
// The flat copy of m: dotted keys, list elements by their index.
Result<tdata::Owned<tcommon::Map>> Flatten(tcommon::Map m, const FlattenOptions& opts);

// Every value that is not a string replaced by its text form.
Error StringifyAll(tcommon::Map m);

struct TruncateOptions {
  int64_t limit = 0;
  bool utf8_safe = true;
  std::string marker;
};
// "invalid limit for truncate_all function, %d cannot be negative";
// "invalid truncation marker for truncate_all function, length of marker %d cannot be greater than limit %d".
Error CheckTruncate(const TruncateOptions& opts);
// Shortens every string value longer than the limit; logs the keys at debug
// level ("truncated %d values", field "keys").
void TruncateAll(tcommon::Map m, const TruncateOptions& opts, const Logger& logger);

namespace internal {
template <class K>
using ReshapeTarget = std::shared_ptr<const PMapGetSetter<K>>;
}  // namespace internal

template <class K>
FactoryPtr<K> NewFlattenFactory() {
  return NewFactory<K>("flatten", FlattenParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, FlattenParams(), "FlattenFactory", "FlattenArguments")) return e;
    auto target = a->Get<internal::ReshapeTarget<K>>(0);
    std::optional<int64_t> depth = a->GetOptional<int64_t>(2);
    if (Error e = CheckFlattenDepth(depth)) return e;
    FlattenOptions opts{.prefix = a->GetOptional<std::string>(1).value_or(""),
                        .depth = depth.value_or(INT64_MAX),
                        .resolve_conflicts = a->GetOptional<bool>(3).value_or(false)};
    return ExprFunc<K>([target, opts = std::move(opts)](const Context& c, K* t) -> Result<Val> {
      Result<PMapRef> m = target->Get(c, t);
      if (!m.ok()) return m.error();
      Result<tdata::Owned<tcommon::Map>> flat = Flatten(m->Map(), opts);
      if (!flat.ok()) return flat.error();
      if (Error e = target->Set(c, t, **flat)) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewStringifyAllFactory() {
  return NewFactory<K>(
      "stringify_all", StringifyAllParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, StringifyAllParams(), "StringifyAllFactory", "StringifyAllArguments")) return e;
        auto target = a->Get<internal::ReshapeTarget<K>>(0);
        return ExprFunc<K>([target](const Context& c, K* t) -> Result<Val> {
          Result<PMapRef> m = target->Get(c, t);
          if (!m.ok()) return m.error();
          if (Error e = StringifyAll(m->Map())) return e;
          if (Error e = target->Set(c, t, m->Map())) return e;
          return Val();
        });
      });
}

template <class K>
FactoryPtr<K> NewTruncateAllFactory() {
  return NewFactory<K>(
      "truncate_all", TruncateAllParams(), [](const FunctionContext& fc, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, TruncateAllParams(), "TruncateAllFactory", "TruncateAllArguments")) return e;
        auto target = a->Get<internal::ReshapeTarget<K>>(0);
        TruncateOptions opts{.limit = a->Get<int64_t>(1),
                             .utf8_safe = a->GetOptional<bool>(2).value_or(true),
                             .marker = a->GetOptional<std::string>(3).value_or("")};
        if (Error e = CheckTruncate(opts)) return e;
        return ExprFunc<K>([target, opts = std::move(opts), logger = fc.logger](const Context& c, K* t) -> Result<Val> {
          Result<PMapRef> m = target->Get(c, t);
          if (!m.ok()) return m.error();
          TruncateAll(m->Map(), opts, logger);
          if (Error e = target->Set(c, t, m->Map())) return e;
          return Val();
        });
      });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kReshapeEditorsDocs[] = {
    {"flatten", "Moves the entries of nested maps and lists up into the map under dotted keys.", "flatten(attributes)",
     R"({"http.method":"GET","http.status":200,"password":"secret","tags.0":"a","tags.1":"b","tags.2":"c","user":"ann"})",
     "attributes"},
    {"stringify_all", "Replaces every value of a map that is not a text by its text form.",
     R"(stringify_all(attributes["http"]))", R"({"method":"GET","status":"200"})", R"(attributes["http"])"},
    {"truncate_all", "Cuts every text value of a map to at most Limit bytes.", "truncate_all(attributes, 3)",
     R"({"http":{"method":"GET","status":200},"password":"sec","tags":["a","b","c"],"user":"ann"})", "attributes"},
};

}  // namespace quarnel::tsl::tslfuncs
