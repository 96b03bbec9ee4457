/*
 * Turns the forms a list can take in a Val into one stream of plain Val elements, and counts them
 * without walking. Both functions switch on the value's kind and share no state. RangeListValue
 * builds each element just before handing it to visit, so stopping early spares the rest.
 */
#include "tsl/slice_getter.h"

namespace quarnel::tsl::internal {

Result<bool> RangeListValue(const Val& v, const std::function<Result<bool>(Val)>& visit) {
  // Serves both attribute forms below. A false from visit ends the walk, yet the result stays
  // true, since it says that a list was there.
  auto walk_slice = [&](tcommon::Slice s) -> Result<bool> {
    for (int i = 0; i < s.Len(); ++i) {
      Result<bool> more = visit(Val::OfValue(s.At(i)));
      if (!more.ok()) return more;
      if (!*more) break;
    }
    return true;
  };
  switch (v.Kind()) {
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      if (pv.Type() != tcommon::ValueType::Slice) {
        return Errorf("expected a slice, got {}", Quote(tcommon::String(pv.Type())));
      }
      return walk_slice(pv.Slice());
    }
    case ValKind::PSlice: return walk_slice(v.AsPSlice());
    case ValKind::List: {
      // A null list pointer counts as absent, while an empty list gives true with no visit.
      if (v.AsList() == nullptr) return false;
      for (const Val& e : *v.AsList()) {
        Result<bool> more = visit(e);
        if (!more.ok()) return more;
        if (!*more) break;
      }
      return true;
    }
    case ValKind::TypedList: {
      const TypedList& tl = v.AsTypedList();
      for (size_t i = 0; i < tl.size(); ++i) {
        Val e;
        if (tl.elem == Num::String) {
          e = Val::Str(tl.strings[i]);
        } else if (tl.elem == Num::Float64 || tl.elem == Num::Float32) {
          e = tl.elem == Num::Float64 ? Val::Float(tl.floats[i]) : Val::Float32(static_cast<float>(tl.floats[i]));
        } else if (tl.elem == Num::Bool) {
          e = Val::Bool(tl.ints[i] != 0);
        } else if (tl.elem == Num::Int64) {
          e = Val::Int(tl.ints[i]);
        } else if (IsUnsignedNum(tl.elem)) {
          // All integer widths share ints; the cast gives the unsigned kinds the uint64_t that
          // NarrowUnsigned is handed.
          e = Val::NarrowUnsigned(tl.elem, static_cast<uint64_t>(tl.ints[i]));
        } else {
          e = Val::Narrow(tl.elem, tl.ints[i]);
        }
        Result<bool> more = visit(std::move(e));
        if (!more.ok()) return more;
        if (!*more) break;
      }
      return true;
    }
    default: return Errorf("expected a slice, got {}", v.TypeName());
  }
}

std::optional<size_t> ListValueLen(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PValue:
      // An attribute value holding something else is no error here, unlike in RangeListValue.
      if (v.AsPValue().Type() != tcommon::ValueType::Slice) return std::nullopt;
      return static_cast<size_t>(v.AsPValue().Slice().Len());
    case ValKind::PSlice: return static_cast<size_t>(v.AsPSlice().Len());
    case ValKind::List: return v.AsList() ? v.AsList()->size() : 0;
    case ValKind::TypedList: return v.AsTypedList().size();
    default: return std::nullopt;
  }
}

}  // namespace quarnel::tsl::internal
