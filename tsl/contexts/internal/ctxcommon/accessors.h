// Building blocks of the path switches: a get-setter over two stateless
// callables (no std::function on the per-item path), the attribute-map paths
// with and without keys, and the common field conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/hex.h"
#include "tdata/tcommon/ids.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxcommon {

// G: Result<Val>(K*), S: Error(K*, const Val&).
template <class K, class G, class S>
class Accessor final : public GetSetter<K> {
 public:
  Accessor(G g, S s) : g_(std::move(g)), s_(std::move(s)) {}
  Result<Val> Get(const Context&, K* t) const override { return g_(t); }
  Error Set(const Context&, K* t, const Val& v) const override { return s_(t, v); }

 private:
  G g_;
  S s_;
};

template <class K, class G, class S>
GetSetterPtr<K> MakeAccessor(G g, S s) {
  return std::make_shared<const Accessor<K, G, S>>(std::move(g), std::move(s));
}

// An attribute map reached by M: tcommon::Map(K*); without keys the live map
// (set by SetMap), with keys its nested entries.
template <class K, class M>
class MapWhole final : public GetSetter<K> {
 public:
  explicit MapWhole(M m) : m_(std::move(m)) {}
  Result<Val> Get(const Context&, K* t) const override { return Val::OfPMap(m_(t)); }
  Error Set(const Context&, K* t, const Val& v) const override { return ctxutil::SetMap(m_(t), v); }

 private:
  M m_;
};

template <class K, class M>
class MapKeyed final : public GetSetter<K> {
 public:
  MapKeyed(M m, std::vector<KeyPtr<K>> keys) : m_(std::move(m)), keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override { return ctxutil::GetMapValue<K>(c, t, m_(t), keys_); }
  Error Set(const Context& c, K* t, const Val& v) const override {
    return ctxutil::SetMapValue<K>(c, t, m_(t), keys_, v);
  }

 private:
  M m_;
  std::vector<KeyPtr<K>> keys_;
};

template <class K, class M>
GetSetterPtr<K> MapPath(M m, const std::vector<KeyPtr<K>>& keys) {
  if (keys.empty()) return std::make_shared<const MapWhole<K, M>>(std::move(m));
  return std::make_shared<const MapKeyed<K, M>>(std::move(m), keys);
}

// Conversions of the conventions: unsigned 32-bit counts read zero-extended
// and written as their low 32 bits; timestamps as signed nanoseconds or
// points in time in UTC.
inline Val U32Val(uint32_t v) { return Val::Int(static_cast<int64_t>(v)); }
inline Result<uint32_t> LowU32(const Val& v) {
  Result<int64_t> i = ctxutil::ExpectInt(v);
  if (!i.ok()) return i.error();
  return static_cast<uint32_t>(static_cast<uint64_t>(*i));
}
inline Result<int32_t> LowI32(const Val& v) {
  Result<int64_t> i = ctxutil::ExpectInt(v);
  if (!i.ok()) return i.error();
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*i)));
}
inline Val NanosVal(tcommon::Timestamp ts) { return Val::Int(static_cast<int64_t>(static_cast<uint64_t>(ts))); }
inline Val TimeVal(tcommon::Timestamp ts) {
  return Val::OfTime(Time::FromUnixNano(static_cast<int64_t>(static_cast<uint64_t>(ts))));
}
inline Result<tcommon::Timestamp> NanosOf(const Val& v) {
  Result<int64_t> i = ctxutil::ExpectInt(v);
  if (!i.ok()) return i.error();
  return tcommon::Timestamp(static_cast<uint64_t>(*i));
}
inline Result<tcommon::Timestamp> TimeOf(const Val& v) {
  Result<Time> t = ctxutil::ExpectTime(v);
  if (!t.ok()) return t.error();
  return tcommon::Timestamp(static_cast<uint64_t>(t->UnixNano()));
}

// Identifiers as lower-case hex, zeros for the empty identifier.
template <size_t N>
std::string HexOf(const tcommon::ByteID<N>& id) {
  return LowerHex(id.Bytes());
}

}  // namespace quarnel::tsl::ctxcommon
