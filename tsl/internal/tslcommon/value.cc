/*
 * Converts in both directions between attribute values and the values the language computes with.
 * GetValue reads an attribute value, and NormalizeValue calls it for attribute-backed input while
 * widening narrow numbers and unpacking typed lists itself. CopyValueTo writes the other way,
 * leaving four kinds of typed list to CopyValuesTo and what it has no case for to FromRaw. Since
 * maps, slices and texts are read as views, much of the care here goes into lifetime and overlap.
 */
#include "tsl/internal/tslcommon/value.h"

namespace quarnel::tslcommon {

using tsl::Num;
using tsl::Val;
using tsl::ValKind;
using tsl::ValList;

Val GetValue(tcommon::Value v) {
  switch (v.Type()) {
    case tcommon::ValueType::Empty: return Val();
    case tcommon::ValueType::Str: return Val::View(v.Str());
    case tcommon::ValueType::Int: return Val::Int(v.Int());
    case tcommon::ValueType::Double: return Val::Float(v.Double());
    case tcommon::ValueType::Bool: return Val::Bool(v.Bool());
    case tcommon::ValueType::Map: return Val::OfPMap(v.Map());
    case tcommon::ValueType::Slice: return Val::OfPSlice(v.Slice());
    case tcommon::ValueType::Bytes: {
      auto b = v.Bytes();
      // Zero-length bytes turn into absent bytes: the kind is still Bytes, but the value renders
      // as null in JSON.
      if (b.Len() == 0) return Val::AbsentBytes();
      return Val::BytesCopy(b.View());
    }
  }
  return Val();
}

Val NormalizeValue(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Narrow:
      // Widening keeps the exact float32 value, so 0.1f becomes 0.10000000149011612.
      if (v.NumKind() == Num::Float32) return Val::Float(v.AsFloat());
      return Val::Int(v.AsInt());  // signed kinds sign-extended, unsigned ones their 64 bits
    case ValKind::TypedList: {
      const tsl::TypedList& l = v.AsTypedList();
      ValList out;
      out.reserve(l.size());
      switch (l.elem) {
        case Num::Bool:
          // Bools share the ints array with the integer kinds, hence the comparison with 0.
          for (int64_t b : l.ints) out.push_back(Val::Bool(b != 0));
          break;
        case Num::Int64:
          for (int64_t i : l.ints) out.push_back(Val::Int(i));
          break;
        case Num::Float64:
          for (double f : l.floats) out.push_back(Val::Float(f));
          break;
        case Num::String:
          for (const std::string& s : l.strings) out.push_back(Val::Str(std::string_view(s)));
          break;
        // Other element kinds, such as Int32, keep the original typed list, and the list begun
        // above is dropped.
        default: return v;
      }
      return Val::OfList(std::move(out));
    }
    // GetValue may return a view on the attribute storage, so the owner of v is handed on to the
    // result.
    case ValKind::PValue: return GetValue(v.AsPValue()).KeepAlive(v.Owner());
    default: return v;
  }
}

Error CopyValuesTo(const tsl::TypedList& list, tcommon::Slice dest) {
  dest.EnsureCapacity(static_cast<int>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    tcommon::Value e = dest.AppendEmpty();
    switch (list.elem) {
      case Num::String: e.SetStr(list.strings[i]); break;
      case Num::Bool: e.SetBool(list.ints[i] != 0); break;
      case Num::Float64: e.SetDouble(list.floats[i]); break;
      // Reads ints for each remaining kind; CopyValueTo lets only Int64 get this far.
      default: e.SetInt(list.ints[i]);
    }
  }
  return {};
}

namespace {

// Equal states say that both values belong to one tree, not that one contains the other; siblings
// also take the route through a temporary.
bool SameTree(tdata::State* a, tdata::State* b) { return a == b; }

}  // namespace

Error CopyValueTo(const Val& src, tcommon::Value dest) {
  // Has to come before the switch, whose branches empty dest before filling it: a refusal after
  // that would have lost the old content.
  if (tsl::NestingDepth(src) > tsl::kMaxValueDepth) return tsl::DepthError();
  switch (src.Kind()) {
    case ValKind::PSlice: {
      tcommon::Slice s = src.AsPSlice();
      if (SameTree(s.GetState(), dest.GetState())) {
        // The source may lie inside the destination: copy it out first.
        auto tmp = tcommon::NewSlice();
        s.CopyTo(*tmp);
        tmp->MoveAndAppendTo(dest.SetEmptySlice());
        return {};
      }
      s.CopyTo(dest.SetEmptySlice());
      return {};
    }
    case ValKind::PMap: {
      tcommon::Map m = src.AsPMap();
      // As with slices, SetEmptyMap would discard a source lying within dest. For dest {"inner":
      // {"x": 1}} and the inner map as source, the temporary holds {"x": 1} before dest is
      // emptied.
      if (SameTree(m.GetState(), dest.GetState())) {
        auto tmp = tcommon::NewMap();
        m.CopyTo(*tmp);
        tmp->MoveTo(dest.SetEmptyMap());
        return {};
      }
      m.CopyTo(dest.SetEmptyMap());
      return {};
    }
    case ValKind::PValue: src.AsPValue().CopyTo(dest); return {};
    case ValKind::TypedList: {
      const tsl::TypedList& l = src.AsTypedList();
      // The kind is tested before SetEmptySlice, so a list of another kind, such as Int32, reaches
      // FromRaw with dest still intact.
      if (l.elem == Num::Int64 || l.elem == Num::Float64 || l.elem == Num::String || l.elem == Num::Bool) {
        return CopyValuesTo(l, dest.SetEmptySlice());
      }
      break;
    }
    default: break;
  }
  return tsl::FromRaw(dest, src);
}

}  // namespace quarnel::tslcommon
