/*
 * Supplies the parts of the pattern editors that do not depend on the context type: parameter
 * tables, passes over a map, and error results. The factory templates check their arguments
 * against a table, resolve the pattern and replacement, run one pass and then write the map back.
 * The passes take Map by value but edit it in place, so a Map acts as a handle and the caller's
 * copy sees the changes.
 */
#include "tsl/tslfuncs/pattern_editors.h"

#include <re2/re2.h>

#include "internal/glob/glob.h"

namespace quarnel::tsl::tslfuncs {

// The table must be a static returned by reference, because the factory lambdas capture it by
// reference and read it whenever a statement is built.
const std::vector<ParamSpec>& DeleteMatchingKeysParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"}, {"Pattern", "StringGetter"}};
  return kParams;
}

const std::vector<ParamSpec>& KeepMatchingKeysParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"}, {"Pattern", "StringGetter"}};
  return kParams;
}

const std::vector<ParamSpec>& ReplacePatternParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "GetSetter"},
                                                 {"RegexPattern", "StringGetter"},
                                                 {"Replacement", "StringGetter"},
                                                 {"Function", "FunctionGetter", true},
                                                 {"ReplacementFormat", "StringGetter", true}};
  return kParams;
}

const std::vector<ParamSpec>& ReplaceAllPatternsParams() {
  // Mode takes slot 1, so the replacement arguments start at slot 3 here, not 2;
  // ReplacementArgs::From reads text, function and format from consecutive slots.
  static const std::vector<ParamSpec> kParams = {
      {"Target", "PMapGetSetter"},          {"Mode", "string"},
      {"RegexPattern", "StringGetter"},     {"Replacement", "StringGetter"},
      {"Function", "FunctionGetter", true}, {"ReplacementFormat", "StringGetter", true}};
  return kParams;
}

const std::vector<ParamSpec>& ReplaceMatchParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "GetSetter"},
                                                 {"Pattern", "StringGetter"},
                                                 {"Replacement", "StringGetter"},
                                                 {"Function", "FunctionGetter", true},
                                                 {"ReplacementFormat", "StringGetter", true}};
  return kParams;
}

const std::vector<ParamSpec>& ReplaceAllMatchesParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"},
                                                 {"Pattern", "StringGetter"},
                                                 {"Replacement", "StringGetter"},
                                                 {"Function", "FunctionGetter", true},
                                                 {"ReplacementFormat", "StringGetter", true}};
  return kParams;
}

void RemoveKeysByPattern(tcommon::Map m, const re2::RE2& re, bool keep) {
  // With keep true and "^u", "user" gives true != true and stays, while "tags" gives false != true
  // and is removed.
  m.RemoveIf([&](std::string_view key, tcommon::Value) { return Matches(re, key) != keep; });
}

void RewriteValues(tcommon::Map m, const Rewrite& rewrite) {
  for (auto entry : m.All()) {
    const tcommon::Value& v = entry.second;
    if (v.Type() != tcommon::ValueType::Str) continue;
    if (std::optional<std::string> out = rewrite(v.Str())) v.SetStr(*out);
  }
}

void RewriteKeys(tcommon::Map m, const Rewrite& rewrite) {
  tdata::Owned<tcommon::Map> rebuilt = tcommon::NewMap();
  rebuilt->EnsureCapacity(m.Len());
  for (auto [key, v] : m.All()) {
    std::optional<std::string> renamed = rewrite(key);
    // For old_a=1, new_a=2 and old_ rewritten to new_, both entries land on new_a and the second
    // value, 2, remains.
    v.MoveTo(rebuilt->PutEmpty(renamed ? std::string_view(*renamed) : key));
  }
  // This must follow the loop, which still reads keys and values from m.
  rebuilt->MoveTo(m);
}

void ReplaceMatchingValues(tcommon::Map m, const glob::Glob& g, std::string_view replacement) {
  for (auto entry : m.All()) {
    const tcommon::Value& v = entry.second;
    if (v.Type() == tcommon::ValueType::Str && g.Match(v.Str())) v.SetStr(replacement);
  }
}

Error CheckReplaceMode(std::string_view mode) {
  if (mode == "value" || mode == "key") return {};
  return Errorf("invalid mode {}, must be either 'key' or 'value'", mode);
}

// Both functions are passed to CallReplacement by pointer, so their signatures must stay alike.
Error ReplacementNotString() { return Error::New("the replacement value must be a string"); }
Error GlobReplacementNotString() { return Error::New("replacement value is not a string"); }

}  // namespace quarnel::tsl::tslfuncs
