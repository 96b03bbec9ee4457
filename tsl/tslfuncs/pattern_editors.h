// Editors that select or rewrite telemetry by pattern:
//
//   NewDeleteMatchingKeysFactory<K>()  delete_matching_keys(Target, Pattern)
//   NewKeepMatchingKeysFactory<K>()    keep_matching_keys(Target, Pattern)
//   NewReplacePatternFactory<K>()      replace_pattern(Target, RegexPattern, Replacement, Function?,
//   ReplacementFormat?) NewReplaceAllPatternsFactory<K>()  replace_all_patterns(Target, Mode, RegexPattern,
//   Replacement, Function?,
//                                                          ReplacementFormat?)
//   NewReplaceMatchFactory<K>()        replace_match(Target, Pattern, Replacement, Function?, ReplacementFormat?)
//   NewReplaceAllMatchesFactory<K>()   replace_all_matches(Target, Pattern, Replacement, Function?, ReplacementFormat?)
//
// Regular expressions and globs are dynamic patterns (dynamic_pattern.h).
// A replacement function (a converter of one StringGetter parameter, named
// in the statement) computes each replacement; a ReplacementFormat given
// with it ("hash:%s") wraps the function's result, and has no effect
// without it. Map targets are always written back through their Set.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/dynamic_pattern.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& DeleteMatchingKeysParams();
const std::vector<ParamSpec>& KeepMatchingKeysParams();
const std::vector<ParamSpec>& ReplacePatternParams();
const std::vector<ParamSpec>& ReplaceAllPatternsParams();
const std::vector<ParamSpec>& ReplaceMatchParams();
const std::vector<ParamSpec>& ReplaceAllMatchesParams();

// Removes the entries whose keys re matches (keep false) or does not match
// (keep true); the survivors keep their order.
void RemoveKeysByPattern(tcommon::Map m, const re2::RE2& re, bool keep);
// A text's rewrite: the new text, or nullopt to leave it as it is.
using Rewrite = std::function<std::optional<std::string>(std::string_view)>;
// Mode "value": every string value rewritten in map order.
void RewriteValues(tcommon::Map m, const Rewrite& rewrite);
// Mode "key": the entries moved into a new map under their rewritten keys
// (a later entry replaces an earlier one of the same key, which keeps its
// first place), then the map's contents replaced by it.
void RewriteKeys(tcommon::Map m, const Rewrite& rewrite);
// Every string value the glob matches as a whole set to replacement.
void ReplaceMatchingValues(tcommon::Map m, const glob::Glob& g, std::string_view replacement);
// Mode must be "value" or "key": "invalid mode %v, must be either 'key' or 'value'".
Error CheckReplaceMode(std::string_view mode);
Error ReplacementNotString();      // "the replacement value must be a string"
Error GlobReplacementNotString();  // "replacement value is not a string"

namespace internal {

template <class K>
using StrGetter = std::shared_ptr<const StringGetter<K>>;
template <class K>
using MapGetSetter = std::shared_ptr<const PMapGetSetter<K>>;

// The Replacement, Function and ReplacementFormat arguments, from slot
// `first` on; a function of the wrong parameter kind is refused.
template <class K>
using FunctionArg = std::shared_ptr<const StandardFunctionGetter<K>>;

template <class K>
struct ReplacementArgs {
  StrGetter<K> text;
  FunctionArg<K> fn;    // null when not given
  StrGetter<K> format;  // null when not given

  static Result<ReplacementArgs> From(const Arguments& a, size_t first) {
    ReplacementArgs r{a.Get<StrGetter<K>>(first), nullptr, nullptr};
    if (a.Has(first + 1))
      r.fn = std::make_shared<const StandardFunctionGetter<K>>(a.Get<StandardFunctionGetter<K>>(first + 1));
    if (a.Has(first + 2)) r.format = a.Get<StrGetter<K>>(first + 2);
    if (r.fn && r.fn->Fact()) {
      if (Error e = CheckReplacementFunction(r.fn->Fact()->Name(), r.fn->Fact()->Params())) return e;
    }
    return r;
  }
};

// The replacement function applied to one text: the result must be a
// string, the format (when given) wraps it.
template <class K>
Result<std::string> CallReplacement(const Context& c, K* t, const StandardFunctionGetter<K>& fn,
                                    const StrGetter<K>& input, const StrGetter<K>& format, Error (*not_string)()) {
  Result<Expr<K>> f = fn.Get({std::any(input)});
  if (!f.ok()) return f.error();
  Result<Val> v = f->Eval(c, t);
  if (!v.ok()) return v.error();
  if (v->Kind() != ValKind::Str) return not_string();
  if (!format) return std::string(v->AsStr());
  Result<Text> fmt = format->Get(c, t);
  if (!fmt.ok()) return fmt.error();
  return ApplyReplaceFormat(fmt->View(), v->AsStr());
}

// Every match of re in input replaced by the function's result over the
// expanded template; nullopt when nothing matched.
template <class K>
Result<std::optional<std::string>> ReplaceWithFunction(const Context& c, K* t, const re2::RE2& re,
                                                       std::string_view input, std::string_view tmpl,
                                                       const StandardFunctionGetter<K>& fn,
                                                       const StrGetter<K>& format) {
  std::string out;
  size_t copied = 0;
  std::string expanded;
  Result<size_t> n = ForEachMatch(re, input, [&](MatchGroups m) -> Error {
    if (copied == 0 && out.empty()) out.reserve(input.size());
    expanded.clear();
    Expand(re, tmpl, m, expanded);
    StrGetter<K> arg = std::make_shared<const Literal<K, Text>>(Text{Val::Str(expanded)});
    Result<std::string> r = CallReplacement<K>(c, t, fn, arg, format, &ReplacementNotString);
    if (!r.ok()) return r.error();
    const auto start = static_cast<size_t>(m[0].data() - input.data());
    out.append(input.substr(copied, start - copied));
    out.append(*r);
    copied = start + m[0].size();
    return {};
  });
  if (!n.ok()) return n.error();
  if (*n == 0) return std::optional<std::string>();
  out.append(input.substr(copied));
  return std::optional<std::string>(std::move(out));
}

template <class K>
FactoryPtr<K> NewMatchingKeysFactory(const char* name, const std::vector<ParamSpec>& params, const char* factory,
                                     const char* record, bool keep) {
  return NewFactory<K>(name, params, [=, &params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, factory, record)) return e;
    auto target = a->Get<MapGetSetter<K>>(0);
    Result<DynamicRegex<K>> re = DynamicRegex<K>::New(name, a->Get<StrGetter<K>>(1));
    if (!re.ok()) return re.error();
    return ExprFunc<K>([target, re = std::move(*re), keep](const Context& c, K* t) -> Result<Val> {
      const re2::RE2* rx = nullptr;
      RegexPtr hold;
      if (Error e = re.Resolve(c, t, rx, hold)) return e;
      Result<PMapRef> m = target->Get(c, t);
      if (!m.ok()) return m.error();
      RemoveKeysByPattern(m->Map(), *rx, keep);
      if (Error e = target->Set(c, t, m->Map())) return e;
      return Val();
    });
  });
}

// The glob editors' replacement, computed once per call.
template <class K>
Result<std::string> GlobReplacement(const Context& c, K* t, const StrGetter<K>& replacement, const FunctionArg<K>& fn,
                                    const StrGetter<K>& format) {
  if (fn) return CallReplacement<K>(c, t, *fn, replacement, format, &GlobReplacementNotString);
  Result<Text> r = replacement->Get(c, t);
  if (!r.ok()) return r.error();
  return std::string(r->View());
}

}  // namespace internal

template <class K>
FactoryPtr<K> NewDeleteMatchingKeysFactory() {
  return internal::NewMatchingKeysFactory<K>("delete_matching_keys", DeleteMatchingKeysParams(),
                                             "DeleteMatchingKeysFactory", "DeleteMatchingKeysArguments", false);
}

template <class K>
FactoryPtr<K> NewKeepMatchingKeysFactory() {
  return internal::NewMatchingKeysFactory<K>("keep_matching_keys", KeepMatchingKeysParams(), "KeepMatchingKeysFactory",
                                             "KeepMatchingKeysArguments", true);
}

template <class K>
FactoryPtr<K> NewReplacePatternFactory() {
  using internal::StrGetter;
  return NewFactory<K>(
      "replace_pattern", ReplacePatternParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, ReplacePatternParams(), "ReplacePatternFactory", "ReplacePatternArguments"))
          return e;
        auto target = a->Get<GetSetterPtr<K>>(0);
        Result<DynamicRegex<K>> re = DynamicRegex<K>::New("replace_pattern", a->Get<StrGetter<K>>(1));
        if (!re.ok()) return re.error();
        Result<internal::ReplacementArgs<K>> repl = internal::ReplacementArgs<K>::From(*a, 2);
        if (!repl.ok()) return repl.error();
        auto replacement = repl->text;
        auto fn = repl->fn;
        auto format = repl->format;
        return ExprFunc<K>(
            [target, replacement, fn, format, re = std::move(*re)](const Context& c, K* t) -> Result<Val> {
              Result<Val> v = target->Get(c, t);
              if (!v.ok()) return v.error();
              if (v->IsNil()) return Val();
              Result<Text> tmpl = replacement->Get(c, t);
              if (!tmpl.ok()) return tmpl.error();
              if (v->Kind() != ValKind::Str) return Val();
              const re2::RE2* rx = nullptr;
              RegexPtr hold;
              if (Error e = re.Resolve(c, t, rx, hold)) return e;
              std::string out;
              if (fn) {
                Result<std::optional<std::string>> r = internal::ReplaceWithFunction<K>(c, t, *rx, v->AsStr(),
                                                                                        tmpl->View(), *fn, format);
                if (!r.ok()) return r.error();
                if (!*r) return Val();
                out = std::move(**r);
              } else if (!ReplaceAll(*rx, v->AsStr(), tmpl->View(), out)) {
                return Val();
              }
              if (Error e = target->Set(c, t, Val::Str(std::move(out)))) return e;
              return Val();
            });
      });
}

template <class K>
FactoryPtr<K> NewReplaceAllPatternsFactory() {
  using internal::StrGetter;
  return NewFactory<K>(
      "replace_all_patterns", ReplaceAllPatternsParams(),
      [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, ReplaceAllPatternsParams(), "ReplaceAllPatternsFactory",
                                     "ReplaceAllPatternsArguments"))
          return e;
        auto target = a->Get<internal::MapGetSetter<K>>(0);
        std::string mode = a->Get<std::string>(1);
        Result<DynamicRegex<K>> re = DynamicRegex<K>::New("replace_all_patterns", a->Get<StrGetter<K>>(2));
        if (!re.ok()) return re.error();
        if (Error e = CheckReplaceMode(mode)) return e;
        Result<internal::ReplacementArgs<K>> repl = internal::ReplacementArgs<K>::From(*a, 3);
        if (!repl.ok()) return repl.error();
        auto replacement = repl->text;
        auto fn = repl->fn;
        auto format = repl->format;
        const bool keys = mode == "key";
        return ExprFunc<K>([target, replacement, fn, format, keys, re = std::move(*re)](const Context& c,
                                                                                        K* t) -> Result<Val> {
          Result<PMapRef> m = target->Get(c, t);
          if (!m.ok()) return m.error();
          Result<Text> tmpl = replacement->Get(c, t);
          if (!tmpl.ok()) return tmpl.error();
          const re2::RE2* rx = nullptr;
          RegexPtr hold;
          if (Error e = re.Resolve(c, t, rx, hold)) return e;
          const std::string_view tv = tmpl->View();
          Rewrite rewrite = [&](std::string_view text) -> std::optional<std::string> {
            if (fn) {
              // A failing function leaves this text as it is.
              Result<std::optional<std::string>> r = internal::ReplaceWithFunction<K>(c, t, *rx, text, tv, *fn, format);
              if (!r.ok()) return std::nullopt;
              return std::move(*r);
            }
            std::string out;
            if (!ReplaceAll(*rx, text, tv, out)) return std::nullopt;
            return out;
          };
          if (keys) {
            RewriteKeys(m->Map(), rewrite);
          } else {
            RewriteValues(m->Map(), rewrite);
          }
          if (Error e = target->Set(c, t, m->Map())) return e;
          return Val();
        });
      });
}

namespace internal {

// The glob editors: (Target, Pattern, Replacement, Function?,
// ReplacementFormat?). Per call: the glob, the target's value, the
// replacement, then apply(ctx, tctx, target, value, glob, replacement).
template <class K, class Target, class Apply>
FactoryPtr<K> NewGlobEditorFactory(const char* name, const std::vector<ParamSpec>& params, const char* factory,
                                   const char* record, Apply apply) {
  return NewFactory<K>(name, params, [=, &params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, factory, record)) return e;
    auto target = a->Get<Target>(0);
    Result<DynamicGlob<K>> g = DynamicGlob<K>::New(name, a->Get<StrGetter<K>>(1));
    if (!g.ok()) return g.error();
    Result<ReplacementArgs<K>> repl = ReplacementArgs<K>::From(*a, 2);
    if (!repl.ok()) return repl.error();
    return ExprFunc<K>(
        [target, repl = std::move(*repl), g = std::move(*g), apply](const Context& c, K* t) -> Result<Val> {
          Result<GlobPtr> compiled = g.Compile(c, t);
          if (!compiled.ok()) return compiled.error();
          auto v = target->Get(c, t);
          if (!v.ok()) return v.error();
          Result<std::string> r = GlobReplacement<K>(c, t, repl.text, repl.fn, repl.format);
          if (!r.ok()) return r.error();
          if (Error e = apply(c, t, *target, *v, **compiled, *r)) return e;
          return Val();
        });
  });
}

}  // namespace internal

template <class K>
FactoryPtr<K> NewReplaceMatchFactory() {
  return internal::NewGlobEditorFactory<K, GetSetterPtr<K>>(
      "replace_match", ReplaceMatchParams(), "ReplaceMatchFactory", "ReplaceMatchArguments",
      [](const Context& c, K* t, const GetSetter<K>& target, const Val& v, const glob::Glob& g,
         std::string& replacement) -> Error {
        if (v.Kind() != ValKind::Str || !GlobMatches(g, v.AsStr())) return {};
        return target.Set(c, t, Val::Str(std::move(replacement)));
      });
}

template <class K>
FactoryPtr<K> NewReplaceAllMatchesFactory() {
  return internal::NewGlobEditorFactory<K, internal::MapGetSetter<K>>(
      "replace_all_matches", ReplaceAllMatchesParams(), "ReplaceAllMatchesFactory", "ReplaceAllMatchesArguments",
      [](const Context& c, K* t, const PMapGetSetter<K>& target, const PMapRef& m, const glob::Glob& g,
         std::string& replacement) -> Error {
        ReplaceMatchingValues(m.Map(), g, replacement);
        return target.Set(c, t, m.Map());
      });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kPatternEditorsDocs[] = {
    {"delete_matching_keys", "Removes the keys of a map that match a regular expression.",
     R"(delete_matching_keys(attributes, "^pass"))",
     R"({"http":{"method":"GET","status":200},"tags":["a","b","c"],"user":"ann"})", "attributes"},
    {"keep_matching_keys", "Keeps only the keys of a map that match a regular expression.",
     R"(keep_matching_keys(attributes, "^u"))", R"({"user":"ann"})", "attributes"},
    {"replace_pattern", "Replaces every match of a regular expression in a text ($1 names a group).",
     R"(replace_pattern(body, "user=[a-z]+", "user=***"))", R"("user=*** action=login")", "body"},
    {"replace_all_patterns",
     R"(Replaces regular expression matches in every text value (mode "value") or key (mode "key") of a map.)",
     R"(replace_all_patterns(attributes, "key", "^pass", "secret_"))",
     R"({"http":{"method":"GET","status":200},"secret_word":"secret","tags":["a","b","c"],"user":"ann"})",
     "attributes"},
    {"replace_match", "Replaces a whole text that matches a glob pattern.",
     R"(replace_match(attributes["password"], "*", "***"))", R"("***")", R"(attributes["password"])"},
    {"replace_all_matches", "Replaces every text value of a map that matches a glob pattern.",
     R"(replace_all_matches(attributes, "sec*", "***"))",
     R"({"http":{"method":"GET","status":200},"password":"***","tags":["a","b","c"],"user":"ann"})", "attributes"},
};

}  // namespace quarnel::tsl::tslfuncs
