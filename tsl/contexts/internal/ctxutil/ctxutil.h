// Reading and writing values inside telemetry items through the keys of a
// path (attributes["a"]["b"][0]), storing plain values into attribute
// values, strict type checks of the values offered to setters, and the
// setters of whole typed lists.
//
//   Result<Val> v = ctxutil::GetMapValue<K>(ctx, tctx, record.Attributes(), keys);
//   Error e = ctxutil::SetMapValue<K>(ctx, tctx, record.Attributes(), keys, value);
//
// Writes go straight into the item; a read-only batch aborts with the data
// model's error. A value that lies in the tree being written (a path that
// reads part of what it writes: set(attributes["a"], attributes)) is copied
// out before anything of the destination is created, so no view is read
// after its storage moved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tdata/tcommon/value.h"
#include "tsl/getter.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxutil {

// A write through an integer key on an empty value creates a list of key + 1
// elements; keys may be computed from item data, so the list is bounded:
// a key at or above this fails and creates nothing.
inline constexpr int64_t kMaxCreatedListLength = 1024;

namespace internal {
Error IndexOutOfBounds(int64_t index);
Error NotIndexable(tcommon::ValueType t);
Error CreatedListTooLong(int64_t index);
// The value with everything it borrows from the tree `state` copied into
// storage of its own.
Val Detach(const Val& v, const tdata::State* state);
// Descends from an empty value: a new map entry or a new list of n + 1
// elements; the last element or the entry is returned.
Result<tcommon::Value> CreateMapEntry(tcommon::Value v, std::string_view key);
Result<tcommon::Value> CreateListElement(tcommon::Value v, int64_t n);
}  // namespace internal

// ---- Keys ----

template <class K, class T>
Result<T> FetchValueFromExpression(const Context& ctx, K* tctx, const Key<K>& key) {
  Result<GetterPtr<K>> g = key.ExpressionGetter(ctx, tctx);
  if (!g.ok()) return g.error();
  if (!*g) return Error::New("invalid key type");
  Result<Val> v = (*g)->Get(ctx, tctx);
  if (!v.ok()) return v.error();
  if constexpr (std::is_same_v<T, std::string>) {
    if (v->Kind() == ValKind::Str) return std::string(v->AsStr());
    return Errorf("could not resolve key for map/slice, expecting 'string' but got '{}'", v->TypeName());
  } else {
    if (v->Kind() == ValKind::Int) return v->AsInt();
    return Errorf("could not resolve key for map/slice, expecting 'int64' but got '{}'", v->TypeName());
  }
}

template <class K>
Result<std::string> GetMapKeyName(const Context& ctx, K* tctx, const Key<K>& key) {
  Result<std::optional<std::string>> s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  if (*s) return std::move(**s);
  Result<std::string> r = FetchValueFromExpression<K, std::string>(ctx, tctx, key);
  if (!r.ok()) return Errorf("unable to resolve a string index in map: {}", r.error());
  return r;
}

template <class K>
Result<int64_t> GetSliceIndex(const Context& ctx, K* tctx, int64_t len, const Key<K>& key) {
  Result<std::optional<int64_t>> i = key.Int(ctx, tctx);
  if (!i.ok()) return i.error();
  int64_t idx;
  if (*i) {
    idx = **i;
  } else {
    Result<int64_t> r = FetchValueFromExpression<K, int64_t>(ctx, tctx, key);
    if (!r.ok()) return Errorf("unable to resolve an integer index in slice: {}", r.error());
    idx = *r;
  }
  if (idx < 0 || idx >= len) return internal::IndexOutOfBounds(idx);
  return idx;
}

// Only the first key is used; callers pass at least one.
template <class K>
Result<int64_t> GetSliceIndexFromKeys(const Context& ctx, K* tctx, int64_t len, const std::vector<KeyPtr<K>>& keys) {
  return GetSliceIndex<K>(ctx, tctx, len, *keys.front());
}

// ---- Nested reads ----

template <class K>
Result<Val> GetIndexableValue(const Context& ctx, K* tctx, tcommon::Value v, const KeyPtr<K>* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Key<K>& key = *keys[i];
    switch (v.Type()) {
      case tcommon::ValueType::Map: {
        Result<std::string> name = GetMapKeyName<K>(ctx, tctx, key);
        if (!name.ok()) return name.error();
        auto [e, found] = v.Map().Get(*name);
        if (!found) return Val();
        v = e;
        break;
      }
      case tcommon::ValueType::Slice: {
        tcommon::Slice s = v.Slice();
        Result<int64_t> idx = GetSliceIndex<K>(ctx, tctx, s.Len(), key);
        if (!idx.ok()) return idx.error();
        v = s.At(static_cast<int>(*idx));
        break;
      }
      default: return internal::NotIndexable(v.Type());
    }
  }
  return tslcommon::GetValue(v);
}

template <class K>
Result<Val> GetMapValue(const Context& ctx, K* tctx, tcommon::Map m, const std::vector<KeyPtr<K>>& keys) {
  if (keys.empty()) return Error::New("cannot get map value without keys");
  Result<std::string> name = GetMapKeyName<K>(ctx, tctx, *keys.front());
  if (!name.ok()) return Errorf("cannot get map value: {}", name.error());
  auto [v, found] = m.Get(*name);
  if (!found) return Val();
  return GetIndexableValue<K>(ctx, tctx, v, keys.data() + 1, keys.size() - 1);
}

template <class K>
Result<Val> GetSliceValue(const Context& ctx, K* tctx, tcommon::Slice s, const std::vector<KeyPtr<K>>& keys) {
  if (keys.empty()) return Error::New("cannot get slice value without key");
  Result<int64_t> idx = GetSliceIndexFromKeys<K>(ctx, tctx, s.Len(), keys);
  if (!idx.ok()) return idx.error();
  return GetIndexableValue<K>(ctx, tctx, s.At(static_cast<int>(*idx)), keys.data() + 1, keys.size() - 1);
}

// ---- Storing ----

namespace internal {
// What an empty value becomes under a key: a literal text makes a map entry,
// a literal integer a list element; a computed key is tried as an integer,
// then as a text.
template <class K>
Result<tcommon::Value> CreateFromKey(const Context& ctx, K* tctx, tcommon::Value cur, const Key<K>& key) {
  Result<std::optional<std::string>> s = key.String(ctx, tctx);
  if (!s.ok()) return s.error();
  if (*s) return CreateMapEntry(cur, **s);
  Result<std::optional<int64_t>> li = key.Int(ctx, tctx);
  if (!li.ok()) return li.error();
  if (*li) return CreateListElement(cur, **li);
  Result<std::string> as_text = FetchValueFromExpression<K, std::string>(ctx, tctx, key);
  Result<int64_t> as_int = FetchValueFromExpression<K, int64_t>(ctx, tctx, key);
  if (as_int.ok()) return CreateListElement(cur, *as_int);
  if (as_text.ok()) return CreateMapEntry(cur, *as_text);
  return Error::New("neither a string nor an int index was given, this is an error in the TSL");
}
}  // namespace internal

// Stores a plain value into an attribute value (the target takes the value's
// type). A list whose element cannot be stored fails with that element's
// error and leaves the target unchanged.
Error SetValue(tcommon::Value target, const Val& v);

// Walks or creates the structure along the keys, then stores v. `v` must
// not borrow from the tree of `target` (the Set*Value entries detach it).
template <class K>
Error SetIndexableValue(const Context& ctx, K* tctx, tcommon::Value cur, const Val& v, const KeyPtr<K>* keys,
                        size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Key<K>& key = *keys[i];
    switch (cur.Type()) {
      case tcommon::ValueType::Map: {
        Result<std::string> name = GetMapKeyName<K>(ctx, tctx, key);
        if (!name.ok()) return name.error();
        cur = cur.Map().GetOrPutEmpty(*name).first;
        break;
      }
      case tcommon::ValueType::Slice: {
        tcommon::Slice s = cur.Slice();
        Result<int64_t> idx = GetSliceIndex<K>(ctx, tctx, s.Len(), key);
        if (!idx.ok()) return idx.error();
        cur = s.At(static_cast<int>(*idx));
        break;
      }
      case tcommon::ValueType::Empty: {
        Result<tcommon::Value> next = internal::CreateFromKey<K>(ctx, tctx, cur, key);
        if (!next.ok()) return next.error();
        cur = *next;
        break;
      }
      default: return internal::NotIndexable(cur.Type());
    }
  }
  return SetValue(cur, v);
}

template <class K>
Error SetMapValue(const Context& ctx, K* tctx, tcommon::Map m, const std::vector<KeyPtr<K>>& keys, const Val& v) {
  if (keys.empty()) return Error::New("cannot set map value without keys");
  Result<std::string> name = GetMapKeyName<K>(ctx, tctx, *keys.front());
  if (!name.ok()) return Errorf("cannot set map value: {}", name.error());
  Val own = internal::Detach(v, m.GetState());
  tcommon::Value e = m.GetOrPutEmpty(*name).first;
  return SetIndexableValue<K>(ctx, tctx, e, own, keys.data() + 1, keys.size() - 1);
}

template <class K>
Error SetSliceValue(const Context& ctx, K* tctx, tcommon::Slice s, const std::vector<KeyPtr<K>>& keys, const Val& v) {
  if (keys.empty()) return Error::New("cannot set slice value without key");
  Result<int64_t> idx = GetSliceIndexFromKeys<K>(ctx, tctx, s.Len(), keys);
  if (!idx.ok()) return idx.error();
  Val own = internal::Detach(v, s.GetState());
  return SetIndexableValue<K>(ctx, tctx, s.At(static_cast<int>(*idx)), own, keys.data() + 1, keys.size() - 1);
}

// ---- Whole maps ----

// No value: a new empty map; a Map itself; a plain map converted into a new
// map; anything else "failed to convert type %T into tcommon.Map". The
// result keeps what it refers to alive.
Result<Val> GetMap(const Val& v);
// No value empties the target, a Map is deep-copied in, a plain map
// converted (failed entries stay empty, their errors joined); anything else
// "unsupported type provided for setting a tcommon.Map: %T".
Error SetMap(tcommon::Map target, const Val& v);

// ---- Strict types ----

// The value itself when it is of `kind` (and, for records, of the record
// type `record_type`); no value "setting a value to nil is not supported",
// another type "expects <type_name> but got <its type>".
Error ExpectKind(const Val& v, ValKind kind, std::string_view type_name);
Error ExpectRecord(const Val& v, std::string_view record_type);

Result<int64_t> ExpectInt(const Val& v);
Result<double> ExpectFloat(const Val& v);
Result<bool> ExpectBool(const Val& v);
Result<std::string_view> ExpectString(const Val& v);  // valid while v lives
Result<std::span<const uint8_t>> ExpectBytes(const Val& v);
Result<Time> ExpectTime(const Val& v);
Result<tcommon::TraceID> ExpectTraceID(const Val& v);
Result<tcommon::SpanID> ExpectSpanID(const Val& v);

// A record of the data model carried as a value: the record pointer under
// the name of its view type (the %T of messages).
template <class View>
Val RecordValue(View view, const char* type_name) {
  return Val::Record(view.GetOrig(), type_name);
}
template <class View>
Result<View> ExpectRecordView(const Val& v, const char* type_name) {
  if (Error e = ExpectRecord(v, type_name)) return e;
  using Orig = decltype(View().GetOrig());
  return View(static_cast<Orig>(const_cast<void*>(v.RecordOrig())), nullptr);
}

// A whole record list replaced by a deep copy of another (no value empties
// it, through `new_empty`, the constructor of an empty list). List is the
// list view type, `type_name` the name its values carry.
template <class List, class NewEmpty>
Error SetPSliceValue(List target, const Val& v, const char* type_name, NewEmpty new_empty) {
  if (v.IsNil()) {
    auto empty = new_empty();
    empty->CopyTo(target);
    return {};
  }
  Result<List> src = ExpectRecordView<List>(v, type_name);
  if (!src.ok()) return src.error();
  if (src->GetOrig() == target.GetOrig()) return {};
  src->CopyTo(target);
  return {};
}

// ---- Typed lists ----

// Integer lists (int32_t: the low 32 bits; uint64_t: the same 64 bits) and
// float lists set from a value; on failure the target is unchanged.
Error SetCommonIntSliceValues(tcommon::Int32Slice target, const Val& v);
Error SetCommonIntSliceValues(tcommon::UInt64Slice target, const Val& v);
Error SetCommonTypedSliceValues(tcommon::Float64Slice target, const Val& v);
// A typed list of int64 widened from the elements.
Val GetCommonIntSliceValues(tcommon::Int32Slice s);

}  // namespace quarnel::tsl::ctxutil
