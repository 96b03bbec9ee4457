// Texts that many records of one tree carry alike (the file name on every
// line read from a file, the attribute keys): copied once onto the tree's
// memory, then every record's text points at that copy instead of holding
// its own (a borrowed text, as those of a decoded request). The copy stays
// until the tree goes and nothing writes it: setting such a text again
// copies it into a block of its own first.
//
//   std::string_view key = HoldText(ld_state, "log.file.name");
//   std::string_view name = HoldText(ld_state, path);
//   for (auto rec : records) PutHeldStr(rec.Attributes(), key, name);
#pragma once

#include <cstring>
#include <string_view>

#include "tdata/tcommon/value.h"

namespace quarnel::tcommon {

// v copied onto the tree's memory for as long as the tree lives.
inline std::string_view HoldText(tdata::State* state, std::string_view v) {
  if (v.empty()) return {};
  auto* p = static_cast<char*>(state->GetArena().Allocate(v.size()));
  std::memcpy(p, v.data(), v.size());
  return {p, v.size()};
}

// Room for n bytes on the tree's memory for as long as the tree lives: many
// texts written there at once (the bodies of a batch) and then held, each
// as HoldText would give it, with one allocation.
inline char* HoldRoom(tdata::State* state, size_t n) {
  return n == 0 ? nullptr : static_cast<char*>(state->GetArena().Allocate(n));
}

namespace internal {

// A new pair at the end of m whose key points at held_key.
inline tdata::KeyValue& AppendHeldKey(Map m, std::string_view held_key) {
  m.GetState()->AssertMutable();
  Map::List* list = m.GetOrig();
  tdata::KeyValue& kv = list->emplace_back(&m.GetState()->GetArena());
  list->Touch();
  kv.Key.Borrow(held_key.data(), held_key.size());
  return kv;
}

}  // namespace internal

// As m.PutEmpty(held_key); a new pair's key points at held_key, which
// HoldText gave for m's tree.
inline Value PutEmptyHeldKey(Map m, std::string_view held_key) {
  if (m.Get(held_key).second) return m.PutEmpty(held_key);
  tdata::KeyValue& kv = internal::AppendHeldKey(m, held_key);  // before the guard reads the list's generation
  return Value(&kv.Value, m.GetState(), tdata::ListGuard(m.GetOrig()));
}

// As m.PutStr(held_key, held_value); a new pair's key and text point at
// copies that HoldText gave for m's tree.
inline void PutHeldStr(Map m, std::string_view held_key, std::string_view held_value) {
  if (m.Get(held_key).second) return m.PutStr(held_key, held_value);
  internal::AppendHeldKey(m, held_key)
      .Value.Value.emplace<tdata::AnyValue::kStringValue>()
      .Borrow(held_value.data(), held_value.size());
}

// As v.SetStr(held_value); when v is empty (a record being filled) its text
// points at a copy that HoldText or HoldRoom gave for v's tree.
inline void SetHeldStr(Value v, std::string_view held_value) {
  tdata::AnyValue* orig = v.GetOrig();
  if (orig->Value.index() != 0) return v.SetStr(held_value);
  v.GetState()->AssertMutable();
  orig->Value.emplace<tdata::AnyValue::kStringValue>().Borrow(held_value.data(), held_value.size());
}

// As PutEmptyHeldKey for a key that m does not hold (a record being
// filled with distinct keys): no lookup first.
inline Value AppendEmptyHeldKey(Map m, std::string_view held_key) {
  tdata::KeyValue& kv = internal::AppendHeldKey(m, held_key);
  return Value(&kv.Value, m.GetState(), tdata::ListGuard(m.GetOrig()));
}

// As PutHeldStr for a key that m does not hold: no lookup first.
inline void AppendHeldStr(Map m, std::string_view held_key, std::string_view held_value) {
  internal::AppendHeldKey(m, held_key)
      .Value.Value.emplace<tdata::AnyValue::kStringValue>()
      .Borrow(held_value.data(), held_value.size());
}

// As AppendHeldStr for n pairs at once, into a map that holds none of
// their keys (a record being filled): pair_at(i) gives the i-th key and text
// (copies that HoldText or HoldRoom gave for m's tree, or static texts),
// called once for each i in order. The map grows once, and is checked and
// marked changed once, for all of them.
template <class PairAt>
void AppendHeldStrs(Map m, size_t n, PairAt&& pair_at) {
  if (n == 0) return;
  m.GetState()->AssertMutable();
  Map::List* list = m.GetOrig();
  tdata::Arena* arena = &m.GetState()->GetArena();
  list->reserve(list->size() + n, arena);
  for (size_t i = 0; i < n; ++i) {
    const auto [key, value] = pair_at(i);
    tdata::KeyValue& kv = list->emplace_back(arena);
    kv.Key.Borrow(key.data(), key.size());
    kv.Value.Value.template emplace<tdata::AnyValue::kStringValue>().Borrow(value.data(), value.size());
  }
  list->Touch();
}

}  // namespace quarnel::tcommon
