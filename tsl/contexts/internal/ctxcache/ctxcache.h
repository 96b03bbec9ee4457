// The `cache` path: the scratch map of the record a statement runs on.
//
//   cache            the live map; set replaces its content (SetMap)
//   cache["a"][0]    nested reads and writes (GetMapValue, SetMapValue)
//
// The map is fetched through the context's cache getter on every call, so a
// caller's shared cache (WithCache) stands for the record's own everywhere.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxcache {

template <class K>
using CacheGetter = tcommon::Map (*)(K*);

namespace internal {

template <class K>
class CacheMap final : public GetSetter<K> {
 public:
  explicit CacheMap(CacheGetter<K> cache) : cache_(cache) {}
  Result<Val> Get(const Context&, K* t) const override { return Val::OfPMap(cache_(t)); }
  Error Set(const Context&, K* t, const Val& v) const override { return ctxutil::SetMap(cache_(t), v); }

 private:
  CacheGetter<K> cache_;
};

template <class K>
class CacheEntry final : public GetSetter<K> {
 public:
  CacheEntry(CacheGetter<K> cache, std::vector<KeyPtr<K>> keys) : cache_(cache), keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override { return ctxutil::GetMapValue<K>(c, t, cache_(t), keys_); }
  Error Set(const Context& c, K* t, const Val& v) const override {
    return ctxutil::SetMapValue<K>(c, t, cache_(t), keys_, v);
  }

 private:
  CacheGetter<K> cache_;
  std::vector<KeyPtr<K>> keys_;
};

}  // namespace internal

// The get-setter of a path whose segment is `cache`; binding never fails.
template <class K>
Result<GetSetterPtr<K>> PathExpressionParser(CacheGetter<K> cache, Path<K>& path) {
  const std::vector<KeyPtr<K>>& keys = path.Keys();
  if (keys.empty()) return GetSetterPtr<K>(std::make_shared<const internal::CacheMap<K>>(cache));
  return GetSetterPtr<K>(std::make_shared<const internal::CacheEntry<K>>(cache, keys));
}

// "access to cache must be performed using the same context, please replace
// %q with %q": the path, and the path with its first "<path context>."
// replaced by "<context>.".
Error NewError(std::string_view context, std::string_view path_context, std::string_view path);

}  // namespace quarnel::tsl::ctxcache
