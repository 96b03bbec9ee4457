// What the four signals' collections and consumers share: the group as the
// collection's conditions holder, the per-level record of parsed
// conditions, the registration of a level's parser and the parsing of one
// group. Included by the signals' files only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/funcs.h"
#include "processor/filterprocessor/internal/condition/condition.h"
#include "tsl/collection.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslscope/tslscope.h"

namespace quarnel::processorhelper {
// Defined with the processor helper (processorhelper.h), whose header this
// file does not need.
const Error& ErrSkipRemainder();
}  // namespace quarnel::processorhelper

namespace quarnel::filterprocessor::condition {

// One step of a collection's build.
template <class R>
using CollectionOption = std::function<Error(tsl::ParserCollection<R>&)>;

}  // namespace quarnel::filterprocessor::condition

namespace quarnel::filterprocessor::condition::internal {

// The holder the collection reads: one group's texts.
class GroupHolder final : public tsl::ConditionsGetter {
 public:
  explicit GroupHolder(const ContextConditions& g) : group(g) {}
  std::vector<std::string> GetConditions() const override { return group.conditions; }
  const ContextConditions& group;
};

// A converter was handed a holder that is not a group.
Error HolderError(const tsl::ConditionsGetter& g);
// The group's error mode when set, else the collection's.
std::string EffectiveMode(const ContextConditions& g, const tsl::ErrorMode& collection_mode);
// The error of one consume call: the skip sentinel when no resource entry
// is left, else the evaluation errors joined.
Error ConsumeResult(int resource_entries, const std::vector<Error>& errs);

// One list of parsed conditions per level, in the signal's level order.
template <class... Ks>
struct Levels {
  std::tuple<std::vector<std::shared_ptr<const tsl::Condition<Ks>>>...> lists;
  std::shared_ptr<const component::TelemetrySettings> settings;
  std::string error_mode;
};

template <class R, size_t I, class K>
tsl::ParsedConditionsConverter<K, R> LevelConverter() {
  return [](const tsl::ParserCollection<R>& pc, const tsl::ConditionsGetter& g,
            std::vector<std::shared_ptr<const tsl::Condition<K>>> parsed) -> Result<R> {
    const auto* holder = dynamic_cast<const GroupHolder*>(&g);
    if (holder == nullptr) return HolderError(g);
    R r;
    std::get<I>(r.lists) = std::move(parsed);
    r.settings = pc.Settings();
    r.error_mode = EffectiveMode(holder->group, pc.GetErrorMode());
    return r;
  };
}

template <class K>
using NewParserFunc = Result<tsl::Parser<K>> (*)(tsl::FactoryMap<K>, const component::TelemetrySettings&,
                                                 const tsl::ParserOptions&);

// The context's parser over the table, with context names required on
// paths; a build failure is returned.
template <class K>
Result<tsl::Parser<K>> BuildParser(const component::TelemetrySettings& settings, NewParserFunc<K> new_parser,
                                   tsl::FactoryMap<K> functions, const tsl::ParserOptions& names) {
  return new_parser(std::move(functions), settings, names);
}

template <class R, size_t I, class K>
Error RegisterLevel(tsl::ParserCollection<R>& pc, const std::string& name, tsl::Parser<K> parser) {
  return pc.AddContext(tsl::NewParserCollectionContext<K, R>(name, std::move(parser),
                                                             {.condition_converter = LevelConverter<R, I, K>()}));
}

template <class R, size_t I, class K>
CollectionOption<R> WithLevelParser(std::string name, NewParserFunc<K> new_parser, tsl::FactoryMap<K> functions,
                                    const tsl::ParserOptions& names) {
  return [=](tsl::ParserCollection<R>& pc) -> Error {
    Result<tsl::Parser<K>> p = BuildParser<K>(*pc.Settings(), new_parser, functions, names);
    if (!p.ok()) return p.error();
    return RegisterLevel<R, I, K>(pc, name, std::move(p).value());
  };
}

// Resource and scope, levels 0 and 1 of every signal.
template <class R>
CollectionOption<R> WithCommonParsers(tsl::FactoryMap<ResourceK> resource_functions,
                                      NewParserFunc<ResourceK> new_resource, const tsl::ParserOptions& resource_names,
                                      tsl::FactoryMap<ScopeK> scope_functions, NewParserFunc<ScopeK> new_scope,
                                      const tsl::ParserOptions& scope_names) {
  return [=](tsl::ParserCollection<R>& pc) -> Error {
    Result<tsl::Parser<ResourceK>> rp = BuildParser<ResourceK>(*pc.Settings(), new_resource, resource_functions,
                                                               resource_names);
    if (!rp.ok()) return rp.error();
    Result<tsl::Parser<ScopeK>> sp = BuildParser<ScopeK>(*pc.Settings(), new_scope, scope_functions, scope_names);
    if (!sp.ok()) return sp.error();
    if (Error err = RegisterLevel<R, 0, ResourceK>(pc, "resource", std::move(rp).value())) return err;
    return RegisterLevel<R, 1, ScopeK>(pc, "scope", std::move(sp).value());
  };
}

// Resource with the given table, scope with the standard one.
template <class R>
CollectionOption<R> WithCommonParsers(tsl::FactoryMap<ResourceK> resource_functions) {
  return WithCommonParsers<R>(std::move(resource_functions), &tsl::tslresource::NewParser,
                              tsl::tslresource::EnablePathContextNames(), filter::expr::StandardScopeFuncs(),
                              &tsl::tslscope::NewParser, tsl::tslscope::EnablePathContextNames());
}

template <class R>
CollectionOption<R> WithErrorMode(std::string mode) {
  return [mode = std::move(mode)](tsl::ParserCollection<R>& pc) -> Error {
    tsl::ErrorMode m;
    m.value = mode;
    pc.SetErrorMode(std::move(m));
    return Error();
  };
}

template <class R, class C>
Result<SignalParserCollection<R, C>> NewCollection(const component::TelemetrySettings& settings,
                                                   const std::vector<CollectionOption<R>>& opts) {
  Result<tsl::ParserCollection<R>> pc = tsl::NewParserCollection<R>(settings, {.modified_paths_logging = true});
  if (!pc.ok()) return pc.error();
  for (const CollectionOption<R>& o : opts) {
    if (Error err = o(*pc)) return err;
  }
  return SignalParserCollection<R, C>(std::make_shared<const tsl::ParserCollection<R>>(std::move(pc).value()));
}

template <class Tuple, size_t... Is>
void AppendLists(Tuple& to, Tuple& from, std::index_sequence<Is...>) {
  (std::get<Is>(to).insert(std::get<Is>(to).end(), std::get<Is>(from).begin(), std::get<Is>(from).end()), ...);
}

template <class R>
Result<R> ParseGroup(const tsl::ParserCollection<R>& pc, const ContextConditions& g) {
  if (!g.context.value.empty()) return pc.ParseConditionsWithContext(g.context.value, GroupHolder(g), true);
  R acc;
  for (const std::string& text : g.conditions) {
    ContextConditions one;
    one.conditions = {text};
    Result<R> r = pc.ParseConditions(GroupHolder(one));
    if (!r.ok()) return r.error();
    AppendLists(acc.lists, r->lists, std::make_index_sequence<std::tuple_size_v<decltype(acc.lists)>>());
  }
  acc.settings = pc.Settings();
  acc.error_mode = EffectiveMode(g, pc.GetErrorMode());
  return acc;
}

// A level's sequence with the group's error mode; null for an empty list.
template <class K, class R>
ExprPtr<K> Sequence(std::vector<std::shared_ptr<const tsl::Condition<K>>> list, const R& r) {
  if (list.empty()) return nullptr;
  tsl::ErrorMode mode;
  mode.value = r.error_mode;
  return std::make_shared<const filter::expr::internal::ConditionSequenceExpr<K>>(
      tsl::ctxcommon::NewConditionSequence<K>(std::move(list), *r.settings, {.error_mode = mode}));
}

// Evaluates an item's expression, appending an error to errs: true when
// the item goes (false on an error, which keeps it).
template <class K, class Handle>
bool Drops(const ExprPtr<K>& e, const Context& ctx, Handle tc, std::vector<Error>& errs) {
  Result<bool> r = e->Eval(ctx, tc.get());
  if (!r.ok()) {
    errs.push_back(r.error());
    return false;
  }
  return *r;
}

// Removes the items `drops` selects, all decided before any goes: an
// evaluation may read the list through the item's owner (the debug line of
// a data point's context renders its metric with every point, an event's
// its span with every event), which must not see the list half compacted.
template <class Slice, class Drops>
void RemoveDecided(Slice items, Drops drops) {
  std::vector<char> gone(static_cast<size_t>(items.Len()));
  bool any = false;
  for (int i = 0; i < items.Len(); ++i) {
    gone[static_cast<size_t>(i)] = drops(items.At(i)) ? 1 : 0;
    any = any || gone[static_cast<size_t>(i)] != 0;
  }
  if (!any) return;
  size_t at = 0;
  items.RemoveIf([&](const auto&) { return gone[at++] != 0; });
}

// The resource and scope levels of a walk, in place: a resource entry whose
// expression holds goes whole; one whose evaluation fails stays unlooked
// into; the same one level down, where `records(rl, sl)` then walks the
// records (when there is a record-level expression) and says whether the
// scope entry is left empty. Containers left empty go.
template <class Resources, class ScopesOf, class Records>
void WalkEntries(const Context& ctx, Resources resources, const ExprPtr<ResourceK>& resource_expr,
                 const ExprPtr<ScopeK>& scope_expr, bool has_records, ScopesOf scopes_of, Records records,
                 std::vector<Error>& errs) {
  resources.RemoveIf([&](auto rl) {
    if (resource_expr) {
      Result<bool> r = resource_expr->Eval(
          ctx, tsl::tslresource::NewTransformContext(rl.Resource(), tsl::ctxcommon::SchemaURLItem::Of(rl)).get());
      if (!r.ok()) {
        errs.push_back(r.error());
        return false;
      }
      if (*r) return true;
    }
    if (scope_expr || has_records) {
      scopes_of(rl).RemoveIf([&](auto sl) {
        if (scope_expr) {
          Result<bool> r = scope_expr->Eval(
              ctx, tsl::tslscope::NewTransformContext(sl.Scope(), rl.Resource(), tsl::ctxcommon::SchemaURLItem::Of(sl),
                                                      tsl::ctxcommon::SchemaURLItem::Of(rl))
                       .get());
          if (!r.ok()) {
            errs.push_back(r.error());
            return false;
          }
          if (*r) return true;
        }
        return records(rl, sl);
      });
    }
    return scopes_of(rl).Len() == 0;
  });
}

}  // namespace quarnel::filterprocessor::condition::internal

namespace quarnel::filterprocessor::condition {

template <class R, class C>
Result<C> SignalParserCollection<R, C>::ParseContextConditions(const ContextConditions& group) const {
  Result<R> r = internal::ParseGroup(*pc_, group);
  if (!r.ok()) return r.error();
  return ToConsumer(std::move(r).value());
}

}  // namespace quarnel::filterprocessor::condition
