/*
 * Moves values between statements and telemetry: setters check the kind of a Val and store it in a
 * target, getters turn telemetry into Vals, and the Expect functions unwrap a Val of exactly one
 * kind. A source can be a view into the very storage being written, so several paths build the new
 * content in a temporary or copy before they replace the target. The list setters also gain from
 * this that a bad element is found while the target still has its old content. Nil is treated
 * differently by each group: it empties maps and primitive lists, but the Expect functions refuse
 * it.
 */
#include "tsl/contexts/internal/ctxutil/ctxutil.h"

#include <cstring>

#include "tsl/internal/tslcommon/value.h"

namespace quarnel::tsl::ctxutil {

namespace internal {

Error IndexOutOfBounds(int64_t index) { return Errorf("index {} out of bounds", index); }

Error NotIndexable(tcommon::ValueType t) {
  return Errorf("type {} does not support string indexing", tcommon::String(t));
}

Error CreatedListTooLong(int64_t index) {
  return Errorf("index {} is too large to create a list: at most {} elements", index, kMaxCreatedListLength);
}

namespace {

// A deep copy of the view into storage the result keeps alive.
template <class View>
Val Copied(View view, tdata::Owned<View> owned, Val (*wrap)(View)) {
  // The handle must be taken before the owner is moved into the shared pointer below. The result
  // then holds that pointer, so the copied storage lives as long as the Val.
  view.CopyTo(*owned);
  View copy = *owned;
  return wrap(copy).KeepAlive(std::make_shared<const tdata::Owned<View>>(std::move(owned)));
}

}  // namespace

// Copies a view only when it belongs to the given state; a view of another state comes back as it
// is. The other kinds, including Map and List, are returned without a look at their elements.
Val Detach(const Val& v, const tdata::State* state) {
  switch (v.Kind()) {
    case ValKind::PMap:
      if (v.AsPMap().GetState() != state) return v;
      return Copied(v.AsPMap(), tcommon::NewMap(), Val::OfPMap);
    case ValKind::PSlice:
      if (v.AsPSlice().GetState() != state) return v;
      return Copied(v.AsPSlice(), tcommon::NewSlice(), Val::OfPSlice);
    case ValKind::PValue:
      if (v.AsPValue().GetState() != state) return v;
      return Copied(v.AsPValue(), tcommon::NewValueEmpty(), Val::OfValue);
    default: return v;
  }
}

// Whatever v held before is replaced by a map with this one empty entry, and the entry is returned
// for the caller to fill.
Result<tcommon::Value> CreateMapEntry(tcommon::Value v, std::string_view key) { return v.SetEmptyMap().PutEmpty(key); }

Result<tcommon::Value> CreateListElement(tcommon::Value v, int64_t n) {
  // Checked before v is touched, so a refused index leaves it as it was. The check also keeps n +
  // 1 from overflowing: the largest index accepted is one below the limit.
  if (n >= kMaxCreatedListLength) return CreatedListTooLong(n);
  int64_t count = n > 0 ? n + 1 : 1;
  tcommon::Slice s = v.SetEmptySlice();
  s.EnsureCapacity(static_cast<int>(count));
  // Appends all but the last element, which the return adds and hands out. For n = 3, count is 4:
  // three empty elements, then the one at index 3. For n = 0 the loop does not run.
  for (int64_t i = 1; i < count; ++i) s.AppendEmpty();
  return s.AppendEmpty();
}

}  // namespace internal

namespace {

Error Unsupported(const Val& v, tcommon::Value target) {
  return Errorf("unsupported type {} for set operation; current value type is {}", v.TypeName(),
                tcommon::String(target.Type()));
}

// Elements stored into a list of its own first, so that a failure leaves the
// target as it was.
Error SetList(tcommon::Value target, const ValList& list) {
  auto tmp = tcommon::NewSlice();
  tmp->EnsureCapacity(static_cast<int>(list.size()));
  for (const Val& e : list) {
    // Goes back through SetValue, so nested lists come here again, one call deeper per level.
    if (Error err = SetValue(tmp->AppendEmpty(), e)) return err;
  }
  // The target is emptied only now, after each element was stored, so elements that are views into
  // the target could still be read.
  tmp->MoveAndAppendTo(target.SetEmptySlice());
  return {};
}

}  // namespace

// Stores v in target, replacing its value and type. The kinds without a case, null maps and null
// lists are refused before target changes, and the error names the type it still has.
Error SetValue(tcommon::Value target, const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: return tsl::FromRaw(target, v);
    case ValKind::Str: target.SetStr(v.AsStr()); return {};
    case ValKind::Int: target.SetInt(v.AsInt()); return {};
    case ValKind::Float: target.SetDouble(v.AsFloat()); return {};
    case ValKind::Bool: target.SetBool(v.AsBool()); return {};
    case ValKind::Bytes: {
      // The bytes may lie in the target itself: copied out first.
      std::vector<uint8_t> copy(v.AsBytes().begin(), v.AsBytes().end());
      target.SetEmptyBytes().FromRaw(copy);
      return {};
    }
    case ValKind::PValue:
    case ValKind::PMap:
    case ValKind::PSlice: return tslcommon::CopyValueTo(v, target);
    case ValKind::Map:
      if (v.AsMap() == nullptr) return Unsupported(v, target);
      return tslcommon::CopyValueTo(v, target);
    case ValKind::TypedList: {
      Num e = v.AsTypedList().elem;
      // Typed lists of other element types, such as Int32 or Uint64, are refused, not widened.
      if (e == Num::String || e == Num::Bool || e == Num::Int64 || e == Num::Float64) {
        return tslcommon::CopyValueTo(v, target);
      }
      return Unsupported(v, target);
    }
    case ValKind::List:
      if (v.AsList() == nullptr) return Unsupported(v, target);
      // Limits the recursion between SetList and SetValue, and does so before anything is built.
      if (NestingDepth(v) > kMaxValueDepth) return DepthError();
      return SetList(target, *v.AsList());
    default: return Unsupported(v, target);
  }
}

// Nil gives a new empty map. A PMap is handed back as the same view, not a copy, while a Map is
// converted into a new one that the result owns. A null Map falls through to the error, like the
// kinds that are no map.
Result<Val> GetMap(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: return Val::OwnedPMap(tcommon::NewMap());
    case ValKind::PMap: return v;
    case ValKind::Map:
      if (v.AsMap() != nullptr) {
        auto owned = tcommon::NewMap();
        if (Error e = tsl::FromRaw(*owned, *v.AsMap())) return e;
        return Val::OwnedPMap(std::move(owned));
      }
      break;
    default: break;
  }
  return Errorf("failed to convert type {} into tcommon.Map", v.TypeName());
}

Error SetMap(tcommon::Map target, const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: target.Clear(); return {};
    case ValKind::PMap: {
      tcommon::Map src = v.AsPMap();
      // Setting a map to itself changes nothing, so there is nothing to copy.
      if (src.GetOrig() == target.GetOrig()) return {};
      if (src.GetState() == target.GetState()) {
        // The source may lie inside the target: copied out first.
        auto tmp = tcommon::NewMap();
        src.CopyTo(*tmp);
        tmp->MoveTo(target);
        return {};
      }
      src.CopyTo(target);
      return {};
    }
    case ValKind::Map:
      if (v.AsMap() == nullptr) break;
      // Must come before Clear, so that a map nested too deeply leaves the target's entries in
      // place.
      if (NestingDepth(v) > kMaxValueDepth) return DepthError();
      target.Clear();
      return tsl::FromRaw(target, *v.AsMap());
    default: break;
  }
  return Errorf("unsupported type provided for setting a tcommon.Map: {}", v.TypeName());
}

// Nil is tested first to get its own message. type_name is used for the error text alone; the kind
// decides the outcome.
Error ExpectKind(const Val& v, ValKind kind, std::string_view type_name) {
  if (v.IsNil()) return Error::New("setting a value to nil is not supported");
  if (v.Kind() != kind) return Errorf("expects {} but got {}", type_name, v.TypeName());
  return {};
}

Error ExpectRecord(const Val& v, std::string_view record_type) {
  if (v.IsNil()) return Error::New("setting a value to nil is not supported");
  // The kind is compared first, so RecordType is asked of records only.
  if (v.Kind() != ValKind::Record || record_type != v.RecordType()) {
    return Errorf("expects {} but got {}", record_type, v.TypeName());
  }
  return {};
}

// The kind must match exactly, with no conversion between numbers: a Float of 1.0 fails here, just
// as an Int of 1 fails ExpectFloat.
Result<int64_t> ExpectInt(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
  return v.AsInt();
}
Result<double> ExpectFloat(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Float, "float64")) return e;
  return v.AsFloat();
}
Result<bool> ExpectBool(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Bool, "bool")) return e;
  return v.AsBool();
}
// Gives a view, not a copy, so the caller must not use it after the text behind v is gone.
// ExpectBytes has the same rule.
Result<std::string_view> ExpectString(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Str, "string")) return e;
  return v.AsStr();
}
Result<std::span<const uint8_t>> ExpectBytes(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Bytes, "[]uint8")) return e;
  return v.AsBytes();
}
Result<Time> ExpectTime(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::Time, "time")) return e;
  return v.AsTime();
}
Result<tcommon::TraceID> ExpectTraceID(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::TraceID, "tcommon.TraceID")) return e;
  return v.AsTraceID();
}
Result<tcommon::SpanID> ExpectSpanID(const Val& v) {
  if (Error e = ExpectKind(v, ValKind::SpanID, "tcommon.SpanID")) return e;
  return v.AsSpanID();
}

namespace {

// The element name for error texts. Any type but the first two gets "float64", so a further
// element type needs a branch of its own.
template <class T>
constexpr std::string_view ElemName() {
  if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else {
    return "float64";
  }
}

// Integer lists: each element an int64 converted to T.
template <class T>
Error SetIntList(tcommon::PrimitiveSlice<T> target, const Val& v) {
  std::vector<T> out;
  // No range check: values wrap to the width of T. 4294967297 becomes 1 as int32_t, and -1 becomes
  // 18446744073709551615 as uint64_t.
  auto from_int = [](int64_t i) { return static_cast<T>(i); };
  switch (v.Kind()) {
    case ValKind::Nil: target.FromRaw({}); return {};
    case ValKind::TypedList: {
      const TypedList& l = v.AsTypedList();
      // A typed list must have the target's own element type or Int64. An Int32 list is therefore
      // refused for a uint64 target, and a Uint64 list for an int32 one.
      bool same = (std::is_same_v<T, int32_t> && l.elem == Num::Int32) ||
                  (std::is_same_v<T, uint64_t> && l.elem == Num::Uint64) || l.elem == Num::Int64;
      if (!same) break;
      out.reserve(l.ints.size());
      for (int64_t i : l.ints) out.push_back(from_int(i));
      target.FromRaw(out);
      return {};
    }
    case ValKind::List: {
      // A null list empties the target like nil does, whereas SetValue refuses it.
      if (v.AsList() == nullptr) {
        target.FromRaw({});
        return {};
      }
      out.reserve(v.AsList()->size());
      // Elements are gathered in out first, so {1, "x"} fails at the second one with the target
      // unchanged.
      for (const Val& e : *v.AsList()) {
        if (e.Kind() != ValKind::Int) {
          return Errorf("invalid value type provided for a slice of {}: {}, expected int64", ElemName<T>(),
                        e.TypeName());
        }
        out.push_back(from_int(e.AsInt()));
      }
      target.FromRaw(out);
      return {};
    }
    case ValKind::PSlice: {
      tcommon::Slice s = v.AsPSlice();
      out.reserve(static_cast<size_t>(s.Len()));
      for (auto [idx, e] : s.All()) {
        if (e.Type() != tcommon::ValueType::Int) {
          return Errorf("invalid value type provided for slice of {}: {}, expected int64", ElemName<T>(),
                        tslcommon::GetValue(e).TypeName());
        }
        out.push_back(from_int(e.Int()));
      }
      target.FromRaw(out);
      return {};
    }
    default: break;
  }
  return Errorf("cannot set a slice of {} from a value type: {}", ElemName<T>(), v.TypeName());
}

}  // namespace

Error SetCommonIntSliceValues(tcommon::Int32Slice target, const Val& v) { return SetIntList<int32_t>(target, v); }
Error SetCommonIntSliceValues(tcommon::UInt64Slice target, const Val& v) { return SetIntList<uint64_t>(target, v); }

// The float64 counterpart of SetIntList, with the same handling of nil, null lists and bad
// elements. Integers are not widened: a list holding an Int, or a typed list of Int64, is an
// error.
Error SetCommonTypedSliceValues(tcommon::Float64Slice target, const Val& v) {
  std::vector<double> out;
  switch (v.Kind()) {
    case ValKind::Nil: target.FromRaw({}); return {};
    case ValKind::TypedList:
      if (v.AsTypedList().elem != Num::Float64) break;
      target.FromRaw(v.AsTypedList().floats);
      return {};
    case ValKind::List:
      if (v.AsList() == nullptr) {
        target.FromRaw({});
        return {};
      }
      out.reserve(v.AsList()->size());
      for (const Val& e : *v.AsList()) {
        if (e.Kind() != ValKind::Float) {
          return Errorf("invalid value type provided for a slice of float64: {}", e.TypeName());
        }
        out.push_back(e.AsFloat());
      }
      target.FromRaw(out);
      return {};
    case ValKind::PSlice: {
      tcommon::Slice s = v.AsPSlice();
      out.reserve(static_cast<size_t>(s.Len()));
      for (auto [idx, e] : s.All()) {
        if (e.Type() != tcommon::ValueType::Double) {
          return Errorf("invalid value type provided for a slice of []float64: {}", tslcommon::GetValue(e).TypeName());
        }
        out.push_back(e.Double());
      }
      target.FromRaw(out);
      return {};
    }
    default: break;
  }
  return Errorf("invalid type provided for setting a slice of float64: {}", v.TypeName());
}

Val GetCommonIntSliceValues(tcommon::Int32Slice s) {
  TypedList out;
  // Elements are widened to Int64, the type that the setters for both integer slices accept and
  // that SetValue can store; it refuses an Int32 list. A value read here can thus be written to
  // either.
  out.elem = Num::Int64;
  out.ints.reserve(static_cast<size_t>(s.Len()));
  for (int i = 0; i < s.Len(); ++i) out.ints.push_back(s.At(i));
  return Val::OfTypedList(std::move(out));
}

}  // namespace quarnel::tsl::ctxutil
