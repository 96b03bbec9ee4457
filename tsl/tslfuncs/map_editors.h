// Editors that write single values and prune or combine attribute maps:
//
//   NewSetFactory<K>()        set(Target, Value)
//   NewClearFactory<K>()      clear(Target)
//   NewDeleteKeyFactory<K>()  delete_key(Target, Key)
//   NewKeepKeysFactory<K>()   keep_keys(Target, Keys)
//   NewLimitFactory<K>()      limit(Target, Limit, PriorityKeys)
//   NewMergeMapsFactory<K>()  merge_maps(Target, Source, Strategy)
//
// Map targets are edited in place and written back through their Set
// (limit only when it removed something). Removing one key moves the last
// entry into its place; removing by a predicate keeps the survivors' order.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/slice_getter.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& SetParams();
const std::vector<ParamSpec>& ClearParams();
const std::vector<ParamSpec>& DeleteKeyParams();
const std::vector<ParamSpec>& KeepKeysParams();
const std::vector<ParamSpec>& LimitParams();
const std::vector<ParamSpec>& MergeMapsParams();

using KeySet = std::set<std::string, std::less<>>;

// The empty value of v's kind: null for null, a new empty map, slice or
// attribute value for those, the zero of any other kind. `hold` keeps a new
// attribute value alive while it is set.
Val ZeroValueOf(const Val& v, std::shared_ptr<const void>& hold);
Error ClearGetError(const Error& err);  // "error getting target value to infer zero value in clear: %w"
Error NilKeysError();                   // "keys cannot be nil"
void KeepOnlyKeys(tcommon::Map m, const KeySet& keys);

// The limit's literal checks.
Error CheckLimit(int64_t limit, size_t priority_keys);
// Cuts m down to limit entries, priority keys first; false when it had no
// more than limit entries (nothing done). Logs the removed keys at debug
// level ("discarded %d values", field "keys").
bool ApplyLimit(tcommon::Map m, int64_t limit, const std::vector<std::string>& priority, const KeySet& priority_set,
                const Logger& logger);

enum class MergeStrategy { Insert, Update, Upsert };
// "insert", "update" or "upsert"; else
// "invalid value for strategy, %v, must be 'insert', 'update' or 'upsert'".
Result<MergeStrategy> ParseMergeStrategy(std::string_view s);
// Deep copies of source's entries into target by the strategy.
void MergeMaps(tcommon::Map target, tcommon::Map source, MergeStrategy strategy);

namespace internal {
template <class K>
using MapTarget = std::shared_ptr<const PMapGetSetter<K>>;
template <class K>
using StringArg = std::shared_ptr<const StringGetter<K>>;
}  // namespace internal

template <class K>
FactoryPtr<K> NewSetFactory() {
  return NewFactory<K>("set", SetParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, SetParams(), "SetFactory", "SetArguments")) return e;
    auto target = a->Get<GetSetterPtr<K>>(0);
    auto value = a->Get<GetterPtr<K>>(1);
    return ExprFunc<K>([target, value](const Context& c, K* t) -> Result<Val> {
      Result<Val> v = value->Get(c, t);
      if (!v.ok()) return v.error();
      if (Error e = target->Set(c, t, *v)) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewClearFactory() {
  return NewFactory<K>("clear", ClearParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, ClearParams(), "ClearFactory", "ClearArguments")) return e;
    auto target = a->Get<GetSetterPtr<K>>(0);
    return ExprFunc<K>([target](const Context& c, K* t) -> Result<Val> {
      Result<Val> v = target->Get(c, t);
      if (!v.ok()) return ClearGetError(v.error());
      std::shared_ptr<const void> hold;
      if (Error e = target->Set(c, t, ZeroValueOf(*v, hold))) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewDeleteKeyFactory() {
  return NewFactory<K>("delete_key", DeleteKeyParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, DeleteKeyParams(), "DeleteKeyFactory", "DeleteKeyArguments"))
                           return e;
                         auto target = a->Get<internal::MapTarget<K>>(0);
                         auto key = a->Get<internal::StringArg<K>>(1);
                         return ExprFunc<K>([target, key](const Context& c, K* t) -> Result<Val> {
                           Result<PMapRef> m = target->Get(c, t);
                           if (!m.ok()) return m.error();
                           Result<Text> k = key->Get(c, t);
                           if (!k.ok()) return k.error();
                           m->Map().Remove(k->View());
                           if (Error e = target->Set(c, t, m->Map())) return e;
                           return Val();
                         });
                       });
}

template <class K>
FactoryPtr<K> NewKeepKeysFactory() {
  using Keys = SliceGetter<K, StringGetter<K>>;
  return NewFactory<K>("keep_keys", KeepKeysParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, KeepKeysParams(), "KeepKeysFactory", "KeepKeysArguments")) return e;
    auto target = a->Get<internal::MapTarget<K>>(0);
    auto keys = a->Get<Keys>(1);
    // Every element literal: the set is made once, here.
    std::shared_ptr<const KeySet> fixed;
    if (!keys.IsRuntime()) {
      auto set = std::make_shared<KeySet>();
      bool literal = true;
      Result<bool> listed = keys.Range(BindingContext(), nullptr, [&](const auto& g) {
        std::optional<Text> s = GetLiteralValue(*g);
        if (!s) literal = false;
        if (s) set->emplace(s->View());
        return literal;
      });
      if (listed.ok() && !*listed) return NilKeysError();
      if (literal) fixed = std::move(set);
    }
    return ExprFunc<K>([target, keys, fixed](const Context& c, K* t) -> Result<Val> {
      Result<PMapRef> m = target->Get(c, t);
      if (!m.ok()) return m.error();
      if (fixed) {
        KeepOnlyKeys(m->Map(), *fixed);
      } else {
        KeySet set;
        Error failed;
        Result<bool> listed = keys.Range(c, t, [&](const auto& g) {
          Result<Text> s = g->Get(c, t);
          if (!s.ok()) {
            failed = s.error();
            return false;
          }
          set.emplace(s->View());
          return true;
        });
        if (!listed.ok()) return listed.error();
        if (failed) return failed;
        if (!*listed) return NilKeysError();
        KeepOnlyKeys(m->Map(), set);
      }
      if (Error e = target->Set(c, t, m->Map())) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewLimitFactory() {
  return NewFactory<K>("limit", LimitParams(), [](const FunctionContext& fc, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, LimitParams(), "LimitFactory", "LimitArguments")) return e;
    auto target = a->Get<internal::MapTarget<K>>(0);
    const int64_t limit = a->Get<int64_t>(1);
    auto priority = a->Get<std::vector<std::string>>(2);
    if (Error e = CheckLimit(limit, priority.size())) return e;
    KeySet set(priority.begin(), priority.end());
    return ExprFunc<K>([target, limit, priority = std::move(priority), set = std::move(set), logger = fc.logger](
                           const Context& c, K* t) -> Result<Val> {
      Result<PMapRef> m = target->Get(c, t);
      if (!m.ok()) return m.error();
      if (!ApplyLimit(m->Map(), limit, priority, set, logger)) return Val();
      if (Error e = target->Set(c, t, m->Map())) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewMergeMapsFactory() {
  return NewFactory<K>(
      "merge_maps", MergeMapsParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, MergeMapsParams(), "MergeMapsFactory", "MergeMapsArguments")) return e;
        auto target = a->Get<internal::MapTarget<K>>(0);
        auto source = a->Get<std::shared_ptr<const PMapGetter<K>>>(1);
        Result<MergeStrategy> strategy = ParseMergeStrategy(a->Get<std::string>(2));
        if (!strategy.ok()) return strategy.error();
        return ExprFunc<K>([target, source, strategy = *strategy](const Context& c, K* t) -> Result<Val> {
          Result<PMapRef> m = target->Get(c, t);
          if (!m.ok()) return m.error();
          Result<PMapRef> s = source->Get(c, t);
          if (!s.ok()) return s.error();
          MergeMaps(m->Map(), s->Map(), strategy);
          if (Error e = target->Set(c, t, m->Map())) return e;
          return Val();
        });
      });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kMapEditorsDocs[] = {
    {"set", "Writes a value to a path.", R"(set(attributes["env"], "prod"))", R"("prod")", R"(attributes["env"])"},
    {"clear", "Empties a value in place: a map, a list or a text.", R"(clear(attributes["http"]))", "{}",
     R"(attributes["http"])"},
    {"delete_key", "Removes one key of a map.", R"(delete_key(attributes, "password"))",
     R"({"http":{"method":"GET","status":200},"tags":["a","b","c"],"user":"ann"})", "attributes"},
    {"keep_keys", "Keeps only the listed keys of a map.", R"(keep_keys(attributes, ["user", "tags"]))",
     R"({"tags":["a","b","c"],"user":"ann"})", "attributes"},
    {"limit", "Cuts a map down to Limit entries, keeping the priority keys first.",
     R"(limit(attributes, 1, ["password"]))", R"({"password":"secret"})", "attributes"},
    {"merge_maps",
     "Copies a map's entries into the target: insert (missing keys only), update (present keys only) or upsert (both).",
     R"(merge_maps(attributes, attributes["http"], "insert"))",
     R"({"http":{"method":"GET","status":200},"method":"GET","password":"secret","status":200,"tags":["a","b","c"],"user":"ann"})",
     "attributes"},
};

}  // namespace quarnel::tsl::tslfuncs
