// Values for tests: attribute values, maps and slices that keep their own
// storage alive, nested containers, and a transform context.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "tsl/val.h"

namespace quarnel::tsl::testing {

// A transform context for tests: one attribute map.
struct TestContext {
  static constexpr std::string_view kTypeName = "testing.TestContext";
  tcommon::Map attributes;
};

template <class V>
Val Keep(Val v, tdata::Owned<V> owned) {
  return std::move(v).KeepAlive(std::make_shared<const tdata::Owned<V>>(std::move(owned)));
}

// An attribute value set from a plain value (FromRaw).
inline Val PValueOf(const Val& raw) {
  auto owned = tcommon::NewValueEmpty();
  if (FromRaw(*owned, raw)) return Val();
  tcommon::Value v = *owned;
  return Keep(Val::OfValue(v), std::move(owned));
}
inline Val PStr(std::string_view s) { return PValueOf(Val::Str(s)); }
inline Val PInt(int64_t i) { return PValueOf(Val::Int(i)); }
inline Val PDouble(double f) { return PValueOf(Val::Float(f)); }
inline Val PBool(bool b) { return PValueOf(Val::Bool(b)); }
inline Val PEmpty() { return PValueOf(Val()); }
inline Val PBytes(std::vector<uint8_t> b) {
  auto owned = tcommon::NewValueEmpty();
  owned->SetEmptyBytes().FromRaw(b);
  tcommon::Value v = *owned;
  return Keep(Val::OfValue(v), std::move(owned));
}
inline Val PMapValue(ValMap m) { return PValueOf(Val::OfMap(std::move(m))); }
inline Val PSliceValue(ValList l) { return PValueOf(Val::OfList(std::move(l))); }

// An attribute map or slice (a view kind) set from plain entries.
inline Val AMap(const ValMap& m) {
  auto owned = tcommon::NewMap();
  if (FromRaw(*owned, m)) return Val();
  return Val::OwnedPMap(std::move(owned));
}
inline Val ASlice(const ValList& l) {
  auto owned = tcommon::NewSlice();
  if (FromRaw(*owned, l)) return Val();
  return Val::OwnedPSlice(std::move(owned));
}

inline Val List(ValList l) { return Val::OfList(std::move(l)); }
inline Val Map(ValMap m) { return Val::OfMap(std::move(m)); }

// A plain list nested `depth` deep around the int64 1: [[...[1]...]].
inline Val NestedList(int depth) {
  Val v = Val::Int(1);
  for (int i = 0; i < depth; ++i) v = Val::OfList({v});
  return v;
}
// A plain map nested `depth` deep: {"a": {"a": ... 1}}.
inline Val NestedMap(int depth) {
  Val v = Val::Int(1);
  for (int i = 0; i < depth; ++i) v = Val::OfMap({{"a", v}});
  return v;
}
// An attribute map nested `depth` deep: {"a": {"a": ... 1}}.
inline Val NestedAMap(int depth) {
  auto owned = tcommon::NewMap();
  tcommon::Map m = *owned;
  for (int i = 1; i < depth; ++i) m = m.PutEmptyMap("a");
  m.PutInt("a", 1);
  return Val::OwnedPMap(std::move(owned));
}

inline Time At(int64_t sec, int32_t nsec = 0, int32_t offset = 0) { return Time{sec, nsec, offset}; }

}  // namespace quarnel::tsl::testing
