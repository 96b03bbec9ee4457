/*
 * Applies one resolved key to a value, and turns the result of a key expression into such a key. A
 * key from an expression passes through CoerceToIndexKey first and then reaches ApplyIndex, which
 * sends strings to the map lookup and integers to the element lookup. Missing keys, bad bounds and
 * unsupported types come back as errors, so a caller walking a chain of keys can stop at the first
 * one.
 */
#include "tsl/indexing.h"

#include "tsl/internal/tslcommon/value.h"

namespace quarnel::tsl::internal {

namespace {

Error OutOfBounds(int64_t i) { return Errorf("index {} out of bounds", i); }

bool InBounds(int64_t i, size_t n) { return i >= 0 && static_cast<uint64_t>(i) < n; }

Result<Val> IntIndex(const Val& v, int64_t i) {
  switch (v.Kind()) {
    case ValKind::PSlice: {
      tcommon::Slice s = v.AsPSlice();
      // The check runs on the full 64-bit index, before the cast to int: an index of 4294967296
      // would otherwise narrow to 0 and pick the first element.
      if (!InBounds(i, static_cast<size_t>(s.Len()))) return OutOfBounds(i);
      return tslcommon::GetValue(s.At(static_cast<int>(i)));
    }
    case ValKind::List: {
      const ValList* l = v.AsList();
      // A null list counts as empty, so every index is out of bounds and l is not dereferenced.
      size_t n = l ? l->size() : 0;
      if (!InBounds(i, n)) return OutOfBounds(i);
      return (*l)[static_cast<size_t>(i)];
    }
    case ValKind::Bytes: {
      auto b = v.AsBytes();
      if (!InBounds(i, b.size())) return OutOfBounds(i);
      return Val::NarrowUnsigned(Num::Uint8, b[static_cast<size_t>(i)]);
    }
    case ValKind::TypedList: {
      const TypedList& tl = v.AsTypedList();
      // A negative i wraps to a huge value here, so at is used only after the InBounds check of
      // the chosen case.
      size_t at = static_cast<size_t>(i);
      switch (tl.elem) {
        case Num::String:
          if (!InBounds(i, tl.strings.size())) return OutOfBounds(i);
          return Val::Str(tl.strings[at]);
        case Num::Bool:
          if (!InBounds(i, tl.ints.size())) return OutOfBounds(i);
          return Val::Bool(tl.ints[at] != 0);
        case Num::Int64:
          if (!InBounds(i, tl.ints.size())) return OutOfBounds(i);
          return Val::Int(tl.ints[at]);
        case Num::Float64:
          if (!InBounds(i, tl.floats.size())) return OutOfBounds(i);
          return Val::Float(tl.floats[at]);
        default: break;
      }
      break;
    }
    default: break;
  }
  return Errorf("type {} does not support int indexing", v.TypeName());
}

Result<Val> StringIndex(const Val& v, const std::string& key) {
  if (v.Kind() == ValKind::PMap) {
    auto [e, found] = v.AsPMap().Get(key);
    if (!found) return Error::New("key not found in map");
    return tslcommon::GetValue(e);
  }
  // A null map skips the lookup and ends in the unsupported type error, not in the missing key
  // one.
  if (v.Kind() == ValKind::Map && v.AsMap() != nullptr) {
    auto it = v.AsMap()->find(key);
    if (it == v.AsMap()->end()) return Error::New("key not found in map");
    return it->second;
  }
  return Errorf("type {} does not support string indexing", v.TypeName());
}

}  // namespace

const Error& NilIndexKeyError() {
  static const Error e = Error::Sentinel("key expression returned nil, expected an int or string");
  return e;
}

Result<Val> ApplyIndex(const Val& v, const Index& idx) {
  if (const auto* s = std::get_if<std::string>(&idx)) return StringIndex(v, *s);
  return IntIndex(v, std::get<int64_t>(idx));
}

Result<Index> CoerceToIndexKey(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Str: return Index(std::string(v.AsStr()));
    case ValKind::Int: return Index(v.AsInt());
    // Of the narrow numbers only Num::Int is accepted as a key; the others fall to the final
    // error.
    case ValKind::Narrow:
      if (v.NumKind() == Num::Int) return Index(v.AsInt());
      break;
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      if (pv.Type() == tcommon::ValueType::Str) return Index(std::string(pv.Str()));
      if (pv.Type() == tcommon::ValueType::Int) return Index(pv.Int());
      return Errorf("key expression must evaluate to string or int, got {}", tcommon::String(pv.Type()));
    }
    default: break;
  }
  return Errorf("key expression must evaluate to string or int, got {}", v.TypeName());
}

}  // namespace quarnel::tsl::internal
