// Keys written after a converter call, applied at run time to the value the
// call yielded: string keys into maps, integer keys into lists, slices and
// bytes. (Path keys are applied by the transform context itself.)
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "tsl/getter.h"

namespace quarnel::tsl {

// A resolved key: a string or an integer.
using Index = std::variant<std::string, int64_t>;

namespace internal {
// One index applied to v.
Result<Val> ApplyIndex(const Val& v, const Index& idx);
// The index an expression key yielded.
Result<Index> CoerceToIndexKey(const Val& v);
// "key expression returned nil, expected an int or string", one value.
const Error& NilIndexKeyError();
}  // namespace internal

template <class K>
class Key;

template <class K>
Result<Index> ResolveIndexKey(const Context& ctx, K* tctx, const Key<K>& key) {
  Result<std::optional<std::string>> s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  if (*s) return Index(std::move(**s));
  Result<std::optional<int64_t>> i = key.Int(ctx, tctx);
  if (!i.ok()) return i.error();
  if (*i) return Index(**i);
  Result<GetterPtr<K>> g = key.ExpressionGetter(ctx, tctx);
  if (!g.ok()) return g.error();
  if (!*g) return Error::New("malformed or empty indexing key");
  Result<Val> v = (*g)->Get(ctx, tctx);
  if (!v.ok()) return v.error();
  if (v->IsNil()) return internal::NilIndexKeyError();
  return internal::CoerceToIndexKey(*v);
}

template <class K, class KeyList>
Result<Val> GetIndexedValue(const Context& ctx, K* tctx, Val v, const KeyList& keys) {
  for (const auto& key : keys) {
    Result<Index> idx = ResolveIndexKey<K>(ctx, tctx, *key);
    if (!idx.ok()) return idx.error();
    Result<Val> next = internal::ApplyIndex(v, *idx);
    if (!next.ok()) return next;
    // An element is a view into v's container: when v owns that container
    // (a converter's new map or list), the element keeps it alive.
    std::shared_ptr<const void> owner = v.Owner();
    v = std::move(*next);
    if (owner && !v.Owner()) v = std::move(v).KeepAlive(std::move(owner));
  }
  return v;
}

}  // namespace quarnel::tsl
