// The collection and value converters.
//
//   NewKeysFactory<K>()           Keys(target)                 a new Slice of the map's keys
//   NewValuesFactory<K>()         Values(target)               a new Slice of copies of its values
//   NewContainsValueFactory<K>()  ContainsValue(target, item)
//   NewCoalesceFactory<K>()       Coalesce(values)             the first value that is not null
//   NewIsInCIDRFactory<K>()       IsInCIDR(target, networks)
//   NewIsValidLuhnFactory<K>()    IsValidLuhn(target)
//
// IsRootSpan, for span contexts only, is in tsl/tslfuncs/root_span.h.
//
// Own errors: "Coalesce requires at least one argument" (when the statement
// is built), "invalid CIDR address: <text>" (when built for literal
// networks, per call for others), "invalid input: <nil>" and the integer
// parser's error for a character of IsValidLuhn's target that is no digit.
// IsInCIDR answers false for a target that is no IP address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/internal/cidr/cidr.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/tslfuncs/types.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& ContainsValueParams();
const std::vector<ParamSpec>& CoalesceParams();
const std::vector<ParamSpec>& IsInCIDRParams();

Val KeysOf(tcommon::Map m);
// Copies nested at most kMaxValueDepth levels, the bound of every walk over
// values (deeper ones fail with its error).
Result<Val> ValuesOf(tcommon::Map m);
bool SliceContains(tcommon::Slice s, const Val& item);
Error CoalesceArgsError();
Result<cidr::Network> ParseCIDR(std::string_view text);
// Whether `target`, an IP address, lies in one of `networks`; false for a
// target that is no address.
bool AddressInAny(std::string_view target, const std::vector<cidr::Network>& networks);
Result<Val> LuhnValid(const std::optional<Text>& target);

template <class K>
FactoryPtr<K> NewKeysFactory() {
  return internal::NewOneArgFactory<K, PMapGetter<K>>("Keys", "PMapGetter",
                                                      [](const PMapRef& m) { return KeysOf(m.Map()); });
}

template <class K>
FactoryPtr<K> NewValuesFactory() {
  return internal::NewOneArgFactory<K, PMapGetter<K>>("Values", "PMapGetter",
                                                      [](const PMapRef& m) { return ValuesOf(m.Map()); });
}

template <class K>
FactoryPtr<K> NewContainsValueFactory() {
  return NewFactory<K>("ContainsValue", ContainsValueParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, ContainsValueParams(), "ContainsValue")) return e;
                         auto target = a->Get<std::shared_ptr<const PSliceGetter<K>>>(0);
                         auto item = a->Get<GetterPtr<K>>(1);
                         return ExprFunc<K>([target, item](const Context& c, K* t) -> Result<Val> {
                           Result<PSliceRef> s = target->Get(c, t);
                           if (!s.ok()) return s.error();
                           Result<Val> v = item->Get(c, t);
                           if (!v.ok()) return v.error();
                           return Val::Bool(SliceContains(s->Slice(), *v));
                         });
                       });
}

template <class K>
FactoryPtr<K> NewCoalesceFactory() {
  return NewFactory<K>("Coalesce", CoalesceParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, CoalesceParams(), "Coalesce")) return e;
    auto values = a->Get<std::vector<GetterPtr<K>>>(0);
    if (values.empty()) return CoalesceArgsError();
    return ExprFunc<K>([values](const Context& c, K* t) -> Result<Val> {
      for (const GetterPtr<K>& g : values) {
        Result<Val> v = g->Get(c, t);
        if (!v.ok() || !v->IsNil()) return v;
      }
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewIsInCIDRFactory() {
  return NewFactory<K>("IsInCIDR", IsInCIDRParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, IsInCIDRParams(), "IsInCIDR")) return e;
    auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    auto networks = a->Get<std::vector<std::shared_ptr<const StringGetter<K>>>>(1);
    // Literal networks are parsed once, here, as long as every one is literal.
    std::vector<cidr::Network> fixed;
    bool all_literal = true;
    for (const auto& g : networks) {
      std::optional<Text> text = GetLiteralValue(*g);
      if (!text) {
        all_literal = false;
        fixed.clear();
        break;
      }
      Result<cidr::Network> n = ParseCIDR(text->View());
      if (!n.ok()) return n.error();
      fixed.push_back(*n);
    }
    if (all_literal) {
      return ExprFunc<K>([target, fixed](const Context& c, K* t) -> Result<Val> {
        Result<Text> s = target->Get(c, t);
        if (!s.ok()) return s.error();
        return Val::Bool(AddressInAny(s->View(), fixed));
      });
    }
    return ExprFunc<K>([target, networks](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = target->Get(c, t);
      if (!s.ok()) return s.error();
      std::optional<cidr::Address> addr = cidr::ParseAddress(s->View());
      if (!addr) return Val::Bool(false);
      for (const auto& g : networks) {
        Result<Text> text = g->Get(c, t);
        if (!text.ok()) return text.error();
        Result<cidr::Network> n = ParseCIDR(text->View());
        if (!n.ok()) return n.error();
        if (cidr::Contains(*n, *addr)) return Val::Bool(true);
      }
      return Val::Bool(false);
    });
  });
}

template <class K>
FactoryPtr<K> NewIsValidLuhnFactory() {
  return internal::NewOneArgFactory<K, StringLikeGetter<K>>("IsValidLuhn", "StringLikeGetter", LuhnValid);
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kCollectionsDocs[] = {
    {"Keys", "A list of a map's keys.", R"(Keys(attributes["http"]))", R"(["method","status"])"},
    {"Values", "A list of a map's values.", R"(Values(attributes["http"]))", R"(["GET",200])"},
    {"ContainsValue", "Whether a list holds a value equal to the item.", R"(ContainsValue(attributes["tags"], "b"))",
     "true"},
    {"Coalesce", "The first of the values that is not null.",
     R"(Coalesce([attributes["missing"], attributes["user"]]))", R"("ann")"},
    {"IsInCIDR", "Whether an IP address lies in one of the networks; false for a text that is no address.",
     R"(IsInCIDR("10.1.2.3", ["10.0.0.0/8", "192.168.0.0/16"]))", "true"},
    {"IsValidLuhn", "Whether a number or a text of digits passes the Luhn check (card numbers).",
     R"(IsValidLuhn("4111111111111111"))", "true"},
};

}  // namespace quarnel::tsl::tslfuncs
