/*
 * Compares two values of possibly different kinds under one of six operators. The kind of the left
 * value picks a function, which then looks at the right value both in plain form and wrapped in a
 * PValue. Scalars get a real ordering, while maps, lists and identifiers are only tested for
 * equality. Pairs that cannot be compared do not raise an error: they yield true for "!=" and
 * false for the rest. Recursion into containers carries a depth and stops at kMaxValueDepth.
 */
#include "tsl/compare.h"

#include <algorithm>
#include <cstring>

namespace quarnel::tsl {

namespace {

using tcommon::ValueType;

// The answer for kinds that cannot be compared: they differ, and neither is smaller, so every
// operator but "!=" is false.
bool Mismatch(CompareOp op) { return op == CompareOp::Ne; }

// Equality only: "==" is `eq`, "!=" its negation, the orderings false.
bool EqualityOnly(bool eq, CompareOp op) {
  if (op == CompareOp::Eq) return eq;
  if (op == CompareOp::Ne) return !eq;
  return false;
}

// c: the sign of a - b.
bool Ordered(int c, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::Ne: return c != 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::Lte: return c <= 0;
    case CompareOp::Gte: return c >= 0;
    case CompareOp::Gt: return c > 0;
  }
  return false;
}

// Applies the operator directly instead of going through a sign, because doubles may be NaN. With
// a NaN on either side only "!=" is true, which a sign of -1, 0 or 1 could not express.
template <class T>
bool CompareNumbers(T a, T b, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
    case CompareOp::Gte: return a >= b;
    case CompareOp::Gt: return a > b;
  }
  return false;
}

// Lexicographic order of unsigned bytes, reduced to -1, 0 or 1. When one side is a prefix of the
// other the shorter one comes first: "ab" against "abc" gives -1.
int ByteOrder(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  // An empty span may have a null data pointer, which memcmp must not be given even for zero
  // bytes.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::span<const uint8_t> BytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Two absent values are equal, so "<=" and ">=" hold along with "==", while "<", ">" and "!=" do
// not.
bool NilVsNil(CompareOp op) { return op == CompareOp::Eq || op == CompareOp::Lte || op == CompareOp::Gte; }

// Values that count as no value when they stand on the left.
bool CountsAsNil(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: return true;
    case ValKind::Bytes: return !v.BytesPresent();
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      // A wrapped bytes value of length zero counts as nil. Plain bytes are judged by presence
      // instead, so present bytes of length zero are a value.
      return pv.Type() == ValueType::Empty || (pv.Type() == ValueType::Bytes && pv.Bytes().Len() == 0);
    }
    default: return false;
  }
}

// No value on the left against b.
bool CompareNil(const Val& b, CompareOp op) { return CountsAsNil(b) ? NilVsNil(op) : Mismatch(op); }

bool ValueEqual(tcommon::Value a, tcommon::Value b, int depth);

// Equal of the data model's maps and slices, bounded.
bool MapEqual(tcommon::Map a, tcommon::Map b, int depth) {
  // Containers nested beyond the limit are reported as unequal without being looked at, even if
  // their contents match. This bounds the recursion for deeply nested data.
  if (depth > kMaxValueDepth) return false;
  if (a.Len() != b.Len()) return false;
  // Entries are looked up by key, so the order in which the two maps hold them does not matter.
  for (auto [k, v] : a.All()) {
    auto [ov, found] = b.Get(k);
    if (!found || !ValueEqual(v, ov, depth)) return false;
  }
  return true;
}

bool SliceEqual(tcommon::Slice a, tcommon::Slice b, int depth) {
  if (depth > kMaxValueDepth) return false;
  if (a.Len() != b.Len()) return false;
  for (int i = 0; i < a.Len(); ++i) {
    if (!ValueEqual(a.At(i), b.At(i), depth)) return false;
  }
  return true;
}

// depth: of the container the values sit in.
bool ValueEqual(tcommon::Value a, tcommon::Value b, int depth) {
  ValueType t = a.Type();
  // Types must match exactly inside containers. An Int 1 and a Double 1.0 compare as equal on
  // their own, but make the maps or slices holding them unequal.
  if (t != b.Type()) return false;
  switch (t) {
    case ValueType::Empty: return true;
    case ValueType::Str: return a.Str() == b.Str();
    case ValueType::Int: return a.Int() == b.Int();
    case ValueType::Double: return a.Double() == b.Double();
    case ValueType::Bool: return a.Bool() == b.Bool();
    case ValueType::Bytes: return ByteOrder(a.Bytes().View(), b.Bytes().View()) == 0;
    // The container about to be entered is one level deeper than the one holding this value, and
    // MapEqual and SliceEqual check the depth they are given.
    case ValueType::Map: return MapEqual(a.Map(), b.Map(), depth + 1);
    case ValueType::Slice: return SliceEqual(a.Slice(), b.Slice(), depth + 1);
  }
  return false;
}

// Equality of values of one kind that have no ordering rule of their own.
bool SameKindEqual(const Val& a, const Val& b, int depth);

// Deep equality of plain values: same kind at every level.
bool DeepEqual(const Val& a, const Val& b, int depth) {
  if (depth > kMaxValueDepth) return false;
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValKind::Map: {
      const ValMap* am = a.AsMap();
      const ValMap* bm = b.AsMap();
      // A null map equals only another null map, not an empty one. The lists below follow the same
      // rule.
      if (am == nullptr || bm == nullptr) return am == bm;
      if (am->size() != bm->size()) return false;
      for (const auto& [k, v] : *am) {
        auto it = bm->find(k);
        if (it == bm->end() || !DeepEqual(v, it->second, depth + 1)) return false;
      }
      return true;
    }
    case ValKind::List: {
      const ValList* al = a.AsList();
      const ValList* bl = b.AsList();
      if (al == nullptr || bl == nullptr) return al == bl;
      if (al->size() != bl->size()) return false;
      for (size_t i = 0; i < al->size(); ++i) {
        if (!DeepEqual((*al)[i], (*bl)[i], depth + 1)) return false;
      }
      return true;
    }
    // Leaf kinds go to SameKindEqual, which sends Map and List back here. The two do not loop,
    // since both of those kinds are handled above.
    default: return SameKindEqual(a, b, depth);
  }
}

bool SameKindEqual(const Val& a, const Val& b, int depth) {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValKind::Nil: return true;
    case ValKind::Str: return a.AsStr() == b.AsStr();
    case ValKind::Int: return a.AsInt() == b.AsInt();
    case ValKind::Float: return a.AsFloat() == b.AsFloat();
    case ValKind::Bool: return a.AsBool() == b.AsBool();
    case ValKind::Bytes:
      // Absent bytes equal only absent bytes; present bytes of length zero are different from
      // them.
      if (!a.BytesPresent() || !b.BytesPresent()) return a.BytesPresent() == b.BytesPresent();
      return ByteOrder(a.AsBytes(), b.AsBytes()) == 0;
    case ValKind::Time: {
      Time x = a.AsTime(), y = b.AsTime();
      return x.sec == y.sec && x.nsec == y.nsec;
    }
    case ValKind::Duration: return a.AsDuration() == b.AsDuration();
    case ValKind::PValue: return ValueEqual(a.AsPValue(), b.AsPValue(), depth);
    case ValKind::PMap: return MapEqual(a.AsPMap(), b.AsPMap(), depth + 1);
    case ValKind::PSlice: return SliceEqual(a.AsPSlice(), b.AsPSlice(), depth + 1);
    case ValKind::Map:
    case ValKind::List: return DeepEqual(a, b, depth);
    case ValKind::TypedList: return a.NumKind() == b.NumKind() && a.AsTypedList() == b.AsTypedList();
    case ValKind::Narrow:
      if (a.NumKind() != b.NumKind()) return false;
      // Float32 is compared as a number, so 0.0 equals -0.0 and NaN differs from itself. The other
      // narrow kinds are compared through AsUint, after the check that both have the same NumKind.
      if (a.NumKind() == Num::Float32) return a.AsFloat() == b.AsFloat();
      return a.AsUint() == b.AsUint();
    case ValKind::TraceID: return a.AsTraceID() == b.AsTraceID();
    case ValKind::SpanID: return a.AsSpanID() == b.AsSpanID();
    // Records are matched by origin and type name, and their fields are not compared. strcmp is
    // needed because comparing the name pointers would test addresses, not text.
    case ValKind::Record: return a.RecordOrig() == b.RecordOrig() && std::strcmp(a.RecordType(), b.RecordType()) == 0;
    // Type names are compared first, so Equal is called only for two values whose type names
    // match.
    case ValKind::Other: return a.AsOther().TypeName() == b.AsOther().TypeName() && a.AsOther().Equal(b.AsOther());
  }
  return false;
}

bool CompareAt(const Val& a, const Val& b, CompareOp op);

// Strings are ordered by bytes, without regard to locale, so "Z" sorts before "a". Text is not
// converted to a number: "1" against 1 is a mismatch.
bool CompareString(std::string_view a, const Val& b, CompareOp op) {
  if (b.Kind() == ValKind::Str) return Ordered(ByteOrder(BytesOf(a), BytesOf(b.AsStr())), op);
  if (b.Kind() == ValKind::PValue && b.AsPValue().Type() == ValueType::Str) {
    return Ordered(ByteOrder(BytesOf(a), BytesOf(b.AsPValue().Str())), op);
  }
  return Mismatch(op);
}

bool CompareInt64(int64_t a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    case ValKind::Int: return CompareNumbers(a, b.AsInt(), op);
    // A mixed pair is compared as doubles, so 2 is less than 2.5. Two integers stay in int64_t and
    // compare exactly, also beyond 2^53, where a double can no longer hold every integer.
    case ValKind::Float: return CompareNumbers(static_cast<double>(a), b.AsFloat(), op);
    case ValKind::PValue: {
      tcommon::Value pv = b.AsPValue();
      if (pv.Type() == ValueType::Int) return CompareNumbers(a, pv.Int(), op);
      if (pv.Type() == ValueType::Double) return CompareNumbers(static_cast<double>(a), pv.Double(), op);
      return Mismatch(op);
    }
    default: return Mismatch(op);
  }
}

bool CompareFloat64(double a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    case ValKind::Float: return CompareNumbers(a, b.AsFloat(), op);
    case ValKind::Int: return CompareNumbers(a, static_cast<double>(b.AsInt()), op);
    case ValKind::PValue: {
      tcommon::Value pv = b.AsPValue();
      if (pv.Type() == ValueType::Double) return CompareNumbers(a, pv.Double(), op);
      if (pv.Type() == ValueType::Int) return CompareNumbers(a, static_cast<double>(pv.Int()), op);
      return Mismatch(op);
    }
    default: return Mismatch(op);
  }
}

// False orders before true. For "<=" the only failing pair is true against false, which is what !a
// || b says; ">=" mirrors it.
bool CompareBools(bool a, bool b, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return !a && b;
    case CompareOp::Lte: return !a || b;
    case CompareOp::Gte: return a || !b;
    case CompareOp::Gt: return a && !b;
  }
  return false;
}

bool CompareBool(bool a, const Val& b, CompareOp op) {
  if (b.Kind() == ValKind::Bool) return CompareBools(a, b.AsBool(), op);
  if (b.Kind() == ValKind::PValue && b.AsPValue().Type() == ValueType::Bool) {
    return CompareBools(a, b.AsPValue().Bool(), op);
  }
  return Mismatch(op);
}

// Present bytes on the left.
bool CompareBytes(std::span<const uint8_t> a, const Val& b, CompareOp op) {
  // The presence check keeps absent bytes on the right from being read as an empty string of
  // bytes; they end up as a mismatch.
  if (b.Kind() == ValKind::Bytes && b.BytesPresent()) return Ordered(ByteOrder(a, b.AsBytes()), op);
  if (b.Kind() == ValKind::PValue && b.AsPValue().Type() == ValueType::Bytes) {
    return Ordered(ByteOrder(a, b.AsPValue().Bytes().View()), op);
  }
  return Mismatch(op);
}

bool ComparePlainMap(const Val& a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    case ValKind::Map: return EqualityOnly(DeepEqual(a, b, 0), op);
    case ValKind::PMap: {
      // The wrapped map is converted to plain values so that DeepEqual can compare both sides in
      // one form. If the conversion fails, the pair counts as a mismatch.
      Result<Val> raw = AsRaw(b.AsPMap());
      return raw.ok() ? EqualityOnly(DeepEqual(a, *raw, 0), op) : Mismatch(op);
    }
    case ValKind::PValue:
      if (b.AsPValue().Type() == ValueType::Map) {
        Result<Val> raw = AsRaw(b.AsPValue().Map());
        return raw.ok() ? EqualityOnly(DeepEqual(a, *raw, 0), op) : Mismatch(op);
      }
      return Mismatch(op);
    default: return Mismatch(op);
  }
}

bool ComparePMap(tcommon::Map a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    // The depth starts at 1 because it counts this map as the first container. DeepEqual starts at
    // 0 and adds one for each level of children.
    case ValKind::PMap: return EqualityOnly(MapEqual(a, b.AsPMap(), 1), op);
    case ValKind::PValue:
      if (b.AsPValue().Type() == ValueType::Map) return EqualityOnly(MapEqual(a, b.AsPValue().Map(), 1), op);
      return Mismatch(op);
    case ValKind::Map: {
      Result<Val> raw = AsRaw(a);
      return raw.ok() ? EqualityOnly(DeepEqual(*raw, b, 0), op) : Mismatch(op);
    }
    default: return Mismatch(op);
  }
}

// Lists are equal when their lengths match and elements agree position by position. "<=" and ">="
// are false even for equal lists, since EqualityOnly answers only "==" and "!=".
bool ComparePlainList(const Val& a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    case ValKind::List: return EqualityOnly(DeepEqual(a, b, 0), op);
    case ValKind::PSlice: {
      Result<Val> raw = AsRaw(b.AsPSlice());
      return raw.ok() ? EqualityOnly(DeepEqual(a, *raw, 0), op) : Mismatch(op);
    }
    case ValKind::PValue:
      if (b.AsPValue().Type() == ValueType::Slice) {
        Result<Val> raw = AsRaw(b.AsPValue().Slice());
        return raw.ok() ? EqualityOnly(DeepEqual(a, *raw, 0), op) : Mismatch(op);
      }
      return Mismatch(op);
    default: return Mismatch(op);
  }
}

bool ComparePSlice(tcommon::Slice a, const Val& b, CompareOp op) {
  switch (b.Kind()) {
    case ValKind::PSlice: return EqualityOnly(SliceEqual(a, b.AsPSlice(), 1), op);
    case ValKind::PValue:
      if (b.AsPValue().Type() == ValueType::Slice) return EqualityOnly(SliceEqual(a, b.AsPValue().Slice(), 1), op);
      return Mismatch(op);
    // Here the left side is the one converted, while the order of the operands stays the same.
    case ValKind::List: {
      Result<Val> raw = AsRaw(a);
      return raw.ok() ? EqualityOnly(DeepEqual(*raw, b, 0), op) : Mismatch(op);
    }
    default: return Mismatch(op);
  }
}

// Unwraps the left value and hands it to the same functions as the plain kinds, so a wrapped Int 5
// against a plain 5.0 is equal just as an unwrapped 5 would be.
bool ComparePValue(tcommon::Value a, const Val& b, CompareOp op) {
  switch (a.Type()) {
    case ValueType::Empty: return CompareNil(b, op);
    case ValueType::Str: return CompareString(a.Str(), b, op);
    case ValueType::Int: return CompareInt64(a.Int(), b, op);
    case ValueType::Double: return CompareFloat64(a.Double(), b, op);
    case ValueType::Bool: return CompareBool(a.Bool(), b, op);
    case ValueType::Map: return ComparePMap(a.Map(), b, op);
    case ValueType::Slice: return ComparePSlice(a.Slice(), b, op);
    case ValueType::Bytes: {
      auto bytes = a.Bytes();
      // Matches the rule in CountsAsNil: wrapped bytes of length zero are compared as no value, so
      // "==" against nil is true.
      if (bytes.Len() == 0) return CompareNil(b, op);
      return CompareBytes(bytes.View(), b, op);
    }
  }
  return Mismatch(op);
}

bool CompareAt(const Val& a, const Val& b, CompareOp op) {
  switch (a.Kind()) {
    case ValKind::Nil: return CompareNil(b, op);
    case ValKind::Str: return CompareString(a.AsStr(), b, op);
    case ValKind::Int: return CompareInt64(a.AsInt(), b, op);
    case ValKind::Float: return CompareFloat64(a.AsFloat(), b, op);
    case ValKind::Bool: return CompareBool(a.AsBool(), b, op);
    case ValKind::Bytes:
      if (!a.BytesPresent()) return CompareNil(b, op);
      return CompareBytes(a.AsBytes(), b, op);
    case ValKind::Duration:
      if (b.Kind() == ValKind::Duration) return CompareNumbers(a.AsDuration().nanos, b.AsDuration().nanos, op);
      return Mismatch(op);
    case ValKind::Time:
      if (b.Kind() == ValKind::Time) {
        Time x = a.AsTime(), y = b.AsTime();
        // Seconds decide first and nsec only breaks a tie: 5 s and 900 ns against 6 s and 100 ns
        // gives -1, although 900 is greater than 100.
        int c = x.sec != y.sec ? (x.sec < y.sec ? -1 : 1) : (x.nsec != y.nsec ? (x.nsec < y.nsec ? -1 : 1) : 0);
        return Ordered(c, op);
      }
      return Mismatch(op);
    case ValKind::Map: return ComparePlainMap(a, b, op);
    case ValKind::PMap: return ComparePMap(a.AsPMap(), b, op);
    case ValKind::List: return ComparePlainList(a, b, op);
    case ValKind::PSlice: return ComparePSlice(a.AsPSlice(), b, op);
    case ValKind::PValue: return ComparePValue(a.AsPValue(), b, op);
    // These kinds have no order. Two equal trace IDs give true for "==" but false for "<=" and
    // ">=".
    case ValKind::TypedList:
    case ValKind::Narrow:
    case ValKind::TraceID:
    case ValKind::SpanID:
    case ValKind::Record:
    case ValKind::Other: return EqualityOnly(SameKindEqual(a, b, 0), op);
  }
  return Mismatch(op);
}

// Holds no state and forwards each operation to CompareAt with its operator fixed, so the named
// methods and Compare give the same answers.
class TslValueComparator final : public ValueComparator {
 public:
  bool Equal(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Eq); }
  bool Greater(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Gt); }
  bool GreaterEqual(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Gte); }
  bool Less(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Lt); }
  bool LessEqual(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Lte); }
  bool NotEqual(const Val& a, const Val& b) const override { return CompareAt(a, b, CompareOp::Ne); }
  bool Compare(const Val& a, const Val& b, CompareOp op) const override { return CompareAt(a, b, op); }
};

}  // namespace

const ValueComparator& DefaultValueComparator() {
  // Built on the first call, which the language makes thread-safe. Callers share this one object
  // and must not delete it.
  static const TslValueComparator kComparator;
  return kComparator;
}

// Calls CompareAt directly, without the virtual call through the shared comparator, and gives the
// same result.
bool Compare(const Val& a, const Val& b, CompareOp op) { return CompareAt(a, b, op); }

}  // namespace quarnel::tsl
