// Converters that apply patterns to text:
//
//   NewIsMatchFactory<K>()              IsMatch(Target, Pattern) -> bool
//   NewExtractPatternsFactory<K>()      ExtractPatterns(Target, Pattern) -> map of the named groups
//   NewExtractGrokPatternsFactory<K>()  ExtractGrokPatterns(Target, Pattern, NamedCapturesOnly?,
//                                                           PatternDefinitions?) -> map of typed fields
//
// Regular expressions are dynamic patterns (dynamic_pattern.h). A grok
// expression given as a literal is expanded and compiled once, when the
// statement is built; any other is read at each call and compiled through
// the call site's bounded cache (each compiled expression holds its own
// type hints, so calls with different expressions never share them).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/dynamic_pattern.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::grok {
class Definitions;
class Expression;
}  // namespace quarnel::tsl::grok

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& IsMatchParams();
const std::vector<ParamSpec>& ExtractPatternsParams();
const std::vector<ParamSpec>& ExtractGrokPatternsParams();

// "at least 1 named capture group must be supplied in the given regex".
Error NoNamedGroupsError();
bool HasNamedGroups(const re2::RE2& re);
// The named groups of the leftmost match, in the order of their opening
// parentheses ("" for a group that took no part); an empty map when
// nothing matches.
Val ExtractNamedGroups(const re2::RE2& re, std::string_view text);

using GrokDefinitionsPtr = std::shared_ptr<const grok::Definitions>;
using GrokExpressionPtr = std::shared_ptr<const grok::Expression>;
// The built-in library plus the call's "NAME=definition" entries.
Result<GrokDefinitionsPtr> NewGrokDefinitions(const std::vector<std::string>& entries);
// Expands and compiles an expression; the error is the grok facility's.
Result<GrokExpressionPtr> CompileGrok(const GrokDefinitionsPtr& defs, std::string_view expr, bool named_only,
                                      bool from_telemetry);
bool GrokHasNamedGroups(const grok::Expression& e);
// The typed fields of the leftmost match as a new map (empty without one),
// or the type hint's error.
Result<Val> ExtractGrok(const grok::Expression& e, std::string_view text);

template <class K>
FactoryPtr<K> NewIsMatchFactory() {
  return NewFactory<K>("IsMatch", IsMatchParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, IsMatchParams(), "IsMatchFactory", "IsMatchArguments")) return e;
    auto target = a->Get<std::shared_ptr<const StringLikeGetter<K>>>(0);
    Result<DynamicRegex<K>> re = DynamicRegex<K>::New("IsMatch", a->Get<std::shared_ptr<const StringGetter<K>>>(1));
    if (!re.ok()) return re.error();
    return ExprFunc<K>([target, re = std::move(*re)](const Context& c, K* t) -> Result<Val> {
      const re2::RE2* rx = nullptr;
      RegexPtr hold;
      if (Error e = re.Resolve(c, t, rx, hold)) return e;
      Result<std::optional<Text>> v = target->Get(c, t);
      if (!v.ok()) return v.error();
      if (!*v) return Val::Bool(false);
      return Val::Bool(Matches(*rx, (*v)->View()));
    });
  });
}

template <class K>
FactoryPtr<K> NewExtractPatternsFactory() {
  return NewFactory<K>(
      "ExtractPatterns", ExtractPatternsParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, ExtractPatternsParams(), "ExtractPatternsFactory", "ExtractPatternsArguments"))
          return e;
        auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
        Result<DynamicRegex<K>> re = DynamicRegex<K>::New("ExtractPatterns",
                                                          a->Get<std::shared_ptr<const StringGetter<K>>>(1));
        if (!re.ok()) return re.error();
        return ExprFunc<K>([target, re = std::move(*re)](const Context& c, K* t) -> Result<Val> {
          const re2::RE2* rx = nullptr;
          RegexPtr hold;
          if (Error e = re.Resolve(c, t, rx, hold)) return e;
          if (!HasNamedGroups(*rx)) return NoNamedGroupsError();
          Result<Text> v = target->Get(c, t);
          if (!v.ok()) return v.error();
          return ExtractNamedGroups(*rx, v->View());
        });
      });
}

template <class K>
FactoryPtr<K> NewExtractGrokPatternsFactory() {
  return NewFactory<K>(
      "ExtractGrokPatterns", ExtractGrokPatternsParams(),
      [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, ExtractGrokPatternsParams(), "ExtractGrokPatternsFactory",
                                     "ExtractGrokPatternsArguments"))
          return e;
        auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
        auto pattern = a->Get<std::shared_ptr<const StringGetter<K>>>(1);
        const bool named_only = a->GetOptional<bool>(2).value_or(false);
        Result<GrokDefinitionsPtr> defs = NewGrokDefinitions(
            a->GetOptional<std::vector<std::string>>(3).value_or(std::vector<std::string>{}));
        if (!defs.ok()) return defs.error();
        GrokExpressionPtr fixed;
        std::shared_ptr<PatternCache<GrokExpressionPtr>> cache;
        if (std::optional<Text> lit = GetLiteralValue(*pattern)) {
          Result<GrokExpressionPtr> e = CompileGrok(*defs, lit->View(), named_only, false);
          if (!e.ok()) return InvalidPatternError("ExtractGrokPatterns", lit->View(), e.error());
          if (named_only && !GrokHasNamedGroups(**e)) return NoNamedGroupsError();
          fixed = std::move(*e);
        } else {
          cache = std::make_shared<PatternCache<GrokExpressionPtr>>(
              [defs = *defs, named_only](std::string_view expr) { return CompileGrok(defs, expr, named_only, true); });
        }
        return ExprFunc<K>([target, pattern, named_only, fixed, cache](const Context& c, K* t) -> Result<Val> {
          GrokExpressionPtr expr = fixed;
          if (!expr) {
            Result<Text> p = pattern->Get(c, t);
            if (!p.ok()) return p.error();
            Result<GrokExpressionPtr> e = cache->Get(p->View());
            if (!e.ok()) return InvalidPatternError("ExtractGrokPatterns", p->View(), e.error());
            expr = std::move(*e);
          }
          if (named_only && !GrokHasNamedGroups(*expr)) return NoNamedGroupsError();
          Result<Text> v = target->Get(c, t);
          if (!v.ok()) return v.error();
          return ExtractGrok(*expr, v->View());
        });
      });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kPatternConvertersDocs[] = {
    {"IsMatch", "Whether a regular expression matches part of a text.", R"(IsMatch(body, "action=log"))", "true"},
    {"ExtractPatterns", "A map of the named groups of a regular expression's first match.",
     R"~(ExtractPatterns(body, "user=(?P<name>[a-z]+)"))~", R"({"name":"ann"})"},
    {"ExtractGrokPatterns",
     "A map of the named fields of a grok pattern's match (%{WORD:method}), typed by their hints.",
     R"(ExtractGrokPatterns("GET 200", "%{WORD:method} %{NUMBER:status:int}", true))",
     R"({"method":"GET","status":200})"},
};

}  // namespace quarnel::tsl::tslfuncs
