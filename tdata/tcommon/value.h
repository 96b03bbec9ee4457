// Value, Map, Slice and the primitive lists: views over the attribute values
// and repeated fields of the records. Each is a record/list pointer and the
// batch's State; writers check the State first and change nothing on a
// read-only batch.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"
#include "tdata/internal/lists.h"
#include "tdata/internal/owner.h"
#include "tdata/internal/record_list.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"

namespace quarnel::tcommon {

class Map;
class Slice;
template <class T>
class PrimitiveSlice;
using ByteSlice = PrimitiveSlice<uint8_t>;
using Int32Slice = PrimitiveSlice<int32_t>;
using Int64Slice = PrimitiveSlice<int64_t>;
using UInt64Slice = PrimitiveSlice<uint64_t>;
using Float64Slice = PrimitiveSlice<double>;
using StringSlice = PrimitiveSlice<std::string>;

enum class ValueType : int32_t { Empty = 0, Str = 1, Int = 2, Double = 3, Bool = 4, Map = 5, Slice = 6, Bytes = 7 };

// "Empty", "Str", "Int", "Double", "Bool", "Map", "Slice", "Bytes"; "" otherwise.
std::string_view String(ValueType t);

// Shortest text that reads back as the same double, in plain form for
// magnitudes in [1e-6, 1e21) and zero, else d[.ddd]e±XX; "NaN", "Infinity",
// "-Infinity" for the non-finite values.
std::string Float64AsString(double v);

class Value {
 public:
  using Record = tdata::AnyValue;

  Value() = default;  // no record: readers give zero results
  Value(tdata::AnyValue* orig, tdata::State* state, tdata::ListGuard guard = {})
      : orig_(orig), state_(state), guard_(guard) {}

  ValueType Type() const;
  std::string_view Str() const;
  int64_t Int() const;
  double Double() const;
  bool Bool() const;
  tcommon::Map Map() const;
  tcommon::Slice Slice() const;
  ByteSlice Bytes() const;

  void SetStr(std::string_view v) const;
  void SetInt(int64_t v) const;
  void SetDouble(double v) const;
  void SetBool(bool v) const;
  ByteSlice SetEmptyBytes() const;
  tcommon::Map SetEmptyMap() const;
  tcommon::Slice SetEmptySlice() const;

  // Sets the value from a plain value; unsupported kinds leave it unchanged
  // and give "<Invalid value type T>".
  Error FromRaw(const Plain& raw) const;
  void CopyTo(Value dest) const;
  void MoveTo(Value dest) const;

  Plain AsRaw() const;
  std::string AsString() const;
  bool Equal(const Value& other) const;

  tdata::AnyValue* GetOrig() const {
    guard_.Check();
    return orig_;
  }
  tdata::State* GetState() const { return state_; }

 private:
  void Release() const;

  tdata::AnyValue* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::ListGuard guard_;
};

// Builds a Value view over a record of another package (no check, no allocation).
inline Value NewValueWrapper(tdata::AnyValue* orig, tdata::State* state) { return Value(orig, state); }

tdata::Owned<Value> NewValueEmpty();
tdata::Owned<Value> NewValueStr(std::string_view v);
tdata::Owned<Value> NewValueInt(int64_t v);
tdata::Owned<Value> NewValueSlice();

// An ordered list of key/value pairs searched from the front.
class Map {
 public:
  using List = tdata::InlineList<tdata::KeyValue>;

  Map() = default;  // invalid
  Map(List* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }
  // The value of the first pair with the key; found is false when none.
  std::pair<Value, bool> Get(std::string_view key) const {
    for (auto& kv : *orig_) {
      // An empty key may have no storage at all: memcmp is not given it.
      if (kv.Key.size() == key.size() && (key.empty() || std::memcmp(kv.Key.data(), key.data(), key.size()) == 0)) {
        return {ValueOf(kv), true};
      }
    }
    return {Value(), false};
  }
  // Calls f(key, value) in list order until it returns false; pairs
  // appended meanwhile are not visited.
  template <class F>
  void Range(F&& f) const {
    const size_t n = orig_->size();
    for (size_t i = 0; i < n; ++i) {
      auto& kv = (*orig_)[i];
      if (!f(std::string_view(kv.Key), ValueOf(kv))) return;
    }
  }
  // (key, value) pairs in list order; the count is read once when the walk
  // starts. Breaking out of the loop stops it.
  class Walk {
   public:
    struct End {};
    class Iterator {
     public:
      Iterator(List* l, tdata::State* st, size_t n) : l_(l), st_(st), n_(n) {}
      std::pair<std::string_view, Value> operator*() const {
        auto& kv = (*l_)[i_];
        return {std::string_view(kv.Key), Value(&kv.Value, st_, tdata::ListGuard(l_))};
      }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(End) const { return i_ < n_; }

     private:
      List* l_;
      tdata::State* st_;
      size_t n_, i_ = 0;
    };
    Walk(List* l, tdata::State* st) : l_(l), st_(st) {}
    Iterator begin() const { return Iterator(l_, st_, l_->size()); }
    End end() const { return {}; }

   private:
    List* l_;
    tdata::State* st_;
  };
  Walk All() const { return Walk(orig_, state_); }

  void PutStr(std::string_view key, std::string_view v) const;
  void PutInt(std::string_view key, int64_t v) const;
  void PutDouble(std::string_view key, double v) const;
  void PutBool(std::string_view key, bool v) const;
  ByteSlice PutEmptyBytes(std::string_view key) const;
  Map PutEmptyMap(std::string_view key) const;
  tcommon::Slice PutEmptySlice(std::string_view key) const;
  Value PutEmpty(std::string_view key) const;
  // The value under key, appending an Empty pair when absent; the flag is
  // true when the key was there.
  std::pair<Value, bool> GetOrPutEmpty(std::string_view key) const;

  // Removes the first pair with the key: the last pair takes its place.
  bool Remove(std::string_view key) const;
  // Drops the pairs f selects; the kept pairs keep their order.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      auto& kv = (*orig_)[r];
      if (f(std::string_view(kv.Key), Value(&kv.Value, state_))) {
        tdata::ReleaseBlocksKeyValue(&kv, &state_->GetArena());
        kv.Reset();
        continue;
      }
      if (r != w) {
        (*orig_)[w] = std::move(kv);
        kv.Reset();
      }
      ++w;
    }
    orig_->resize(w);
    orig_->Touch();
  }
  void EnsureCapacity(int n) const;
  void Clear() const;
  Error FromRaw(const Plain::Map& raw) const;
  void CopyTo(Map dest) const;
  void MoveTo(Map dest) const;
  Plain::Map AsRaw() const;
  bool Equal(const Map& other) const;

  List* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  Value ValueOf(tdata::KeyValue& kv) const { return Value(&kv.Value, state_, tdata::ListGuard(orig_)); }
  tdata::KeyValue& Append(std::string_view key) const;
  // Gives the pairs' memory back to the tree and leaves the map empty.
  void ReleaseAll() const;
  tdata::KeyValue* Find(std::string_view key) const;

  friend class MapIndex;

  List* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

tdata::Owned<Map> NewMap();

// Writes or looks up many keys of one map at the cost of one hash search
// each instead of a scan of the pairs: a table of key -> position of the
// key's first pair, built once the map holds more than kIndexedMapLen pairs
// (a scan is cheaper below). Get, PutEmpty and GetOrPutEmpty give what the
// map's own would, with the same order and the first of repeated keys
// winning; pairs they append are indexed as they come. The table lives as
// long as this object: change the map only through it meanwhile (a change of
// its length by other means drops the table, which is built again).
class MapIndex {
 public:
  static constexpr size_t kIndexedMapLen = 16;

  explicit MapIndex(Map m) : m_(m) {}

  std::pair<Value, bool> Get(std::string_view key);
  Value PutEmpty(std::string_view key);
  std::pair<Value, bool> GetOrPutEmpty(std::string_view key);
  void PutStr(std::string_view key, std::string_view v) { GetOrPutEmpty(key).first.SetStr(v); }

 private:
  // The pair with the key, nullptr when none.
  tdata::KeyValue* Find(std::string_view key);
  tdata::KeyValue& Append(std::string_view key);
  void Build();
  // Records position i (whose key is absent from the table) in the table.
  void Insert(uint32_t i, size_t hash);

  tcommon::Map m_;
  // Open addressing, linear probing: position + 1 per slot, 0 for a free
  // slot; at most half full.
  std::vector<uint32_t> slots_;
  size_t indexed_ = 0;  // the pairs the table covers (the map's length when it is valid)
};

// A list of values held inline.
class Slice {
 public:
  using List = tdata::InlineList<tdata::AnyValue>;

  Slice() = default;  // invalid
  Slice(List* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }
  Value At(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) tdata::ThrowIndexOutOfRange(i, orig_->size());
    return Value(&(*orig_)[i], state_, tdata::ListGuard(orig_));
  }
  auto All() const {
    tdata::State* st = state_;
    auto make = [st](List& l, int i) { return Value(&l[i], st, tdata::ListGuard(&l)); };
    return tdata::IndexedWalk<List, decltype(make)>(orig_, make);
  }
  void EnsureCapacity(int n) const;
  Value AppendEmpty() const;
  void MoveAndAppendTo(Slice dest) const;
  // Releases the content of the values f selects; the kept ones keep their order.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      auto& e = (*orig_)[r];
      if (f(Value(&e, state_))) {
        tdata::ReleaseBlocksAnyValue(&e, &state_->GetArena());
        tdata::DeleteAnyValue(&e, false);
        continue;
      }
      if (r != w) {
        (*orig_)[w] = std::move(e);
        e.Reset();
      }
      ++w;
    }
    orig_->resize(w);
    orig_->Touch();
  }
  void CopyTo(Slice dest) const;
  Error FromRaw(const Plain::List& raw) const;
  Plain::List AsRaw() const;
  bool Equal(const Slice& other) const;

  List* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  List* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

tdata::Owned<Slice> NewSlice();

namespace internal {

// The elements of from moved to the end of to, the two lists of mutable
// trees: to takes from's storage when it has none of its own; otherwise
// from's storage is released once its elements are moved.
template <class List>
void MoveAndAppendElements(List* from, tdata::State* from_state, List* to, tdata::State* to_state) {
  from_state->AssertMutable();
  to_state->AssertMutable();
  if (from == to) return;
  tdata::AdoptMemory(to_state, from_state);
  if (to->capacity() == 0) {
    *to = std::move(*from);
    return;
  }
  tdata::Arena* arena = &to_state->GetArena();
  to->reserve(to->size() + from->size(), arena);
  for (auto& e : *from) to->push_back(std::move(e), arena);
  from->Release(&from_state->GetArena());
}

}  // namespace internal

// A list of plain elements: numbers (this template), texts and bytes (the
// two specialisations below, over the tree's memory).
template <class T>
class PrimitiveSlice {
 public:
  using List = tdata::ArenaVector<T>;

  PrimitiveSlice() = default;  // invalid
  PrimitiveSlice(List* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }
  const T& At(int i) const {
    Check(i);
    return (*orig_)[i];
  }
  void SetAt(int i, T v) const {
    state_->AssertMutable();
    Check(i);
    (*orig_)[i] = v;
  }
  auto All() const {
    auto make = [](List& l, int i) -> const T& { return l[i]; };
    return tdata::IndexedWalk<List, decltype(make)>(orig_, make);
  }
  void EnsureCapacity(int n) const {
    state_->AssertMutable();
    if (n > 0 && static_cast<size_t>(n) > orig_->capacity()) orig_->reserve(static_cast<size_t>(n), Arena());
  }
  template <class... Ts>
  void Append(Ts&&... vs) const {
    state_->AssertMutable();
    (orig_->push_back(T(std::forward<Ts>(vs)), Arena()), ...);
  }
  void MoveTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    tdata::AdoptMemory(dest.state_, state_);
    dest.orig_->Release(dest.Arena());
    *dest.orig_ = std::move(*orig_);
  }
  void MoveAndAppendTo(PrimitiveSlice dest) const {
    internal::MoveAndAppendElements(orig_, state_, dest.orig_, dest.state_);
  }
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      if (f((*orig_)[r])) continue;
      (*orig_)[w++] = (*orig_)[r];
    }
    orig_->resize(w);
  }
  void CopyTo(PrimitiveSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    // Reuses dest's storage when it is large enough.
    dest.orig_->Assign(orig_->data(), orig_->size(), dest.Arena());
  }
  // A fresh copy of the elements; empty stands for the absent list.
  std::vector<T> AsRaw() const { return std::vector<T>(orig_->begin(), orig_->end()); }
  void FromRaw(const std::vector<T>& raw) const {
    state_->AssertMutable();
    orig_->Assign(raw.data(), raw.size(), Arena());
  }
  bool Equal(const PrimitiveSlice& other) const { return *orig_ == *other.orig_; }

  List* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  void Check(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) tdata::ThrowIndexOutOfRange(i, orig_->size());
  }
  tdata::Arena* Arena() const { return &state_->GetArena(); }
  List* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

// A list of texts: elements are read as views (valid until that element is
// set again or the list changes) and written as copies into the tree.
template <>
class PrimitiveSlice<std::string> {
 public:
  using List = tdata::ArenaVector<tdata::Text>;

  PrimitiveSlice() = default;  // invalid
  PrimitiveSlice(List* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }
  std::string_view At(int i) const {
    Check(i);
    return (*orig_)[i];
  }
  void SetAt(int i, std::string_view v) const {
    state_->AssertMutable();
    Check(i);
    (*orig_)[i].Assign(v, Arena());
  }
  auto All() const {
    auto make = [](List& l, int i) -> std::string_view { return l[i]; };
    return tdata::IndexedWalk<List, decltype(make)>(orig_, make);
  }
  void EnsureCapacity(int n) const {
    state_->AssertMutable();
    if (n > 0 && static_cast<size_t>(n) > orig_->capacity()) orig_->reserve(static_cast<size_t>(n), Arena());
  }
  template <class... Ts>
  void Append(Ts&&... vs) const {
    state_->AssertMutable();
    (orig_->emplace_back(Arena()).Assign(std::string_view(vs), Arena()), ...);
  }
  void MoveTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    tdata::AdoptMemory(dest.state_, state_);
    tdata::ReleaseTexts(*dest.orig_, dest.Arena());
    dest.orig_->Release(dest.Arena());
    *dest.orig_ = std::move(*orig_);
  }
  void MoveAndAppendTo(PrimitiveSlice dest) const {
    internal::MoveAndAppendElements(orig_, state_, dest.orig_, dest.state_);
  }
  // f is called with each element as a std::string_view.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      if (f((*orig_)[r].View())) {
        (*orig_)[r].Release(Arena());
        continue;
      }
      if (r != w) (*orig_)[w] = std::move((*orig_)[r]);
      ++w;
    }
    orig_->resize(w);
  }
  void CopyTo(PrimitiveSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    tdata::CopyTexts(*dest.orig_, *orig_, dest.Arena());
  }
  // A fresh copy of the elements; empty stands for the absent list.
  std::vector<std::string> AsRaw() const {
    std::vector<std::string> out;
    out.reserve(orig_->size());
    for (const tdata::Text& t : *orig_) out.emplace_back(t.View());
    return out;
  }
  void FromRaw(const std::vector<std::string>& raw) const {
    state_->AssertMutable();
    for (size_t i = raw.size(); i < orig_->size(); ++i) (*orig_)[i].Release(Arena());
    orig_->resize(raw.size(), Arena());
    for (size_t i = 0; i < raw.size(); ++i) (*orig_)[i].Assign(raw[i], Arena());
  }
  bool Equal(const PrimitiveSlice& other) const { return *orig_ == *other.orig_; }

  List* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  tdata::Arena* Arena() const { return &state_->GetArena(); }
  void Check(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) tdata::ThrowIndexOutOfRange(i, orig_->size());
  }
  List* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

// The bytes of a byte field, one block on the tree's memory: read by value
// or as a span (valid until the bytes change), written as copies.
template <>
class PrimitiveSlice<uint8_t> {
 public:
  using List = tdata::Bytes;

  PrimitiveSlice() = default;  // invalid
  PrimitiveSlice(List* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }
  uint8_t At(int i) const {
    Check(i);
    return (*orig_)[static_cast<size_t>(i)];
  }
  std::span<const uint8_t> View() const { return orig_->View(); }
  void SetAt(int i, uint8_t v) const {
    state_->AssertMutable();
    Check(i);
    orig_->Resize(orig_->size(), Arena())[i] = v;  // a borrowed block is copied first
  }
  auto All() const {
    auto make = [](List& l, int i) -> uint8_t { return l[static_cast<size_t>(i)]; };
    return tdata::IndexedWalk<List, decltype(make)>(orig_, make);
  }
  void EnsureCapacity(int n) const {
    state_->AssertMutable();
    const size_t size = orig_->size();
    if (n <= 0 || static_cast<size_t>(n) <= size) return;
    orig_->Resize(static_cast<size_t>(n), Arena());
    orig_->Resize(size, Arena());  // the block stays
  }
  template <class... Ts>
  void Append(Ts&&... vs) const {
    state_->AssertMutable();
    if constexpr (sizeof...(Ts) != 0) {
      const uint8_t add[] = {static_cast<uint8_t>(vs)...};
      const size_t n = orig_->size();
      std::memcpy(orig_->Resize(n + sizeof(add), Arena()) + n, add, sizeof(add));
    }
  }
  void MoveTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    tdata::AdoptMemory(dest.state_, state_);
    dest.orig_->Release(dest.Arena());
    *dest.orig_ = std::move(*orig_);
  }
  void MoveAndAppendTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    if (dest.orig_->empty()) {
      MoveTo(dest);
      return;
    }
    const size_t n = dest.orig_->size();
    const size_t m = orig_->size();
    if (m != 0) std::memcpy(dest.orig_->Resize(n + m, dest.Arena()) + n, orig_->data(), m);
    orig_->Release(Arena());
  }
  // f is called with each byte.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    const size_t n = orig_->size();
    if (n == 0) return;
    uint8_t* p = orig_->Resize(n, Arena());
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
      if (!f(p[r])) p[w++] = p[r];
    }
    orig_->Resize(w, Arena());
  }
  void CopyTo(PrimitiveSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    dest.orig_->Assign(orig_->View(), dest.Arena());
  }
  // A fresh copy of the bytes; empty stands for the absent list.
  std::vector<uint8_t> AsRaw() const { return std::vector<uint8_t>(orig_->begin(), orig_->end()); }
  void FromRaw(std::span<const uint8_t> raw) const {
    state_->AssertMutable();
    orig_->Assign(raw, Arena());
  }
  bool Equal(const PrimitiveSlice& other) const { return *orig_ == *other.orig_; }

  List* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  tdata::Arena* Arena() const { return &state_->GetArena(); }
  void Check(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) tdata::ThrowIndexOutOfRange(i, orig_->size());
  }
  List* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

template <class T>
tdata::Owned<PrimitiveSlice<T>> NewPrimitiveSlice() {
  return tdata::NewOwnedList<PrimitiveSlice<T>>();
}
inline tdata::Owned<UInt64Slice> NewUInt64Slice() { return NewPrimitiveSlice<uint64_t>(); }
inline tdata::Owned<Float64Slice> NewFloat64Slice() { return NewPrimitiveSlice<double>(); }

}  // namespace quarnel::tcommon
