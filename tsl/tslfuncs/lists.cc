#include "tsl/tslfuncs/lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "tsl/internal/tslcommon/value.h"

namespace quarnel::tsl::tslfuncs {

namespace {

using tcommon::ValueType;

std::string TypeText(ValueType t) { return std::string(tcommon::String(t)); }

Error NotAList(const Val& v) { return Errorf("sort with unsupported type: '{}'. Target is not a list", v.TypeName()); }

// Floats ascending with NaN below every number (and equal to NaN).
bool FloatLess(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

template <class T, class Less>
void SortBy(std::vector<T>& v, bool descending, Less less) {
  if (descending) {
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return less(b, a); });
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

enum class Common { None, Str, Int, Double };

Common FindCommonValueType(tcommon::Slice s) {
  bool text = false;
  bool any_double = false;
  for (int i = 0; i < s.Len(); ++i) {
    switch (s.At(i).Type()) {
      case ValueType::Map:
      case ValueType::Slice:
      case ValueType::Bytes: return Common::None;
      case ValueType::Empty:
      case ValueType::Str:
      case ValueType::Bool: text = true; break;
      case ValueType::Int: break;
      case ValueType::Double: any_double = true; break;
    }
  }
  if (text) return Common::Str;
  return any_double ? Common::Double : Common::Int;
}

// The elements' plain values in the order of the sorted keys.
template <class Key, class Less>
Result<Val> SortedPlain(tcommon::Slice s, bool descending, Less less, Key (*key)(tcommon::Value)) {
  struct Converted {
    Key value;
    int index;
  };
  std::vector<Converted> pairs;
  pairs.reserve(static_cast<size_t>(s.Len()));
  for (int i = 0; i < s.Len(); ++i) pairs.push_back({key(s.At(i)), i});
  SortBy(pairs, descending, [&](const Converted& a, const Converted& b) { return less(a.value, b.value); });
  ValList out;
  out.reserve(pairs.size());
  for (const Converted& p : pairs) {
    Result<Val> raw = AsRaw(s.At(p.index));
    if (!raw.ok()) return raw.error();
    out.push_back(std::move(*raw));
  }
  return Val::OfList(std::move(out));
}

std::string TextKey(tcommon::Value v) { return v.AsString(); }
int64_t IntKey(tcommon::Value v) { return v.Int(); }
double DoubleKey(tcommon::Value v) { return v.Type() == ValueType::Int ? static_cast<double>(v.Int()) : v.Double(); }

// A Slice (kept alive by `holder`) sorted, or returned as it is when it
// cannot be.
Result<Val> SortSlice(tcommon::Slice s, const Val& holder, bool descending) {
  if (s.Len() == 0) return holder;
  switch (FindCommonValueType(s)) {
    case Common::None: return holder;
    case Common::Str: return SortedPlain<std::string>(s, descending, std::less<std::string>(), TextKey);
    case Common::Int: return SortedPlain<int64_t>(s, descending, std::less<int64_t>(), IntKey);
    case Common::Double: return SortedPlain<double>(s, descending, FloatLess, DoubleKey);
  }
  return holder;
}

Result<Val> SortTypedList(const Val& v, bool descending) {
  TypedList l = v.AsTypedList();
  switch (l.elem) {
    case Num::String: SortBy(l.strings, descending, std::less<std::string>()); break;
    // Booleans sort by their texts: false before true, as 0 before 1.
    case Num::Bool:
    case Num::Int64: SortBy(l.ints, descending, std::less<int64_t>()); break;
    case Num::Float64: SortBy(l.floats, descending, FloatLess); break;
    default: return NotAList(v);
  }
  return Val::OfTypedList(std::move(l));
}

std::string PathText(const std::vector<std::string>& path, size_t from) {
  std::string out = "[";
  for (size_t i = from; i < path.size(); ++i) {
    if (i > from) out += ' ';
    out += path[i];
  }
  return out + "]";
}

Result<tcommon::Value> ExtractValue(tcommon::Map m, const std::vector<std::string>& path) {
  if (path.empty()) return Error::New("must provide at least one path item");
  for (size_t i = 0;; ++i) {
    auto [v, found] = m.Get(path[i]);
    if (!found) return Errorf("provided object does not contain the path {}", PathText(path, i));
    if (i + 1 == path.size()) return v;
    if (v.Type() != ValueType::Map) return Errorf("provided object does not contain the path {}", PathText(path, i));
    m = v.Map();
  }
}

}  // namespace

const std::vector<ParamSpec>& SortParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "Getter"}, {"Order", "string", true}};
  return kParams;
}
const std::vector<ParamSpec>& SliceToMapParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "PSliceGetter"}, {"KeyPath", "[]string", true}, {"ValuePath", "[]string", true}};
  return kParams;
}
const std::vector<ParamSpec>& AppendParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "GetSetter"}, {"Value", "Getter", true}, {"Values", "[]Getter", true}};
  return kParams;
}
const std::vector<ParamSpec>& DeleteIndexParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "PSliceGetSetter"}, {"StartIndex", "IntGetter"}, {"EndIndex", "IntGetter", true}};
  return kParams;
}

Result<bool> ParseSortOrder(const std::optional<std::string>& order) {
  if (!order || *order == "asc") return false;
  if (*order == "desc") return true;
  return Errorf("invalid arguments: {}. Order should be either \"asc\" or \"desc\"", *order);
}

Result<Val> SortValue(const Val& target, bool descending) {
  switch (target.Kind()) {
    case ValKind::TypedList: return SortTypedList(target, descending);
    case ValKind::PSlice: return SortSlice(target.AsPSlice(), target, descending);
    case ValKind::PValue: {
      tcommon::Value v = target.AsPValue();
      if (v.Type() != ValueType::Slice) {
        return Errorf("sort with unsupported type: '{}'. Target is not a list", TypeText(v.Type()));
      }
      Val slice = Val::OfPSlice(v.Slice()).KeepAlive(target.Owner());
      return SortSlice(v.Slice(), slice, descending);
    }
    case ValKind::List: {
      if (target.AsList() == nullptr) return NotAList(target);
      auto owned = tcommon::NewSlice();
      if (Error e = FromRaw(*owned, *target.AsList())) {
        return Errorf("sort with unsupported type: '{}'. Target is not a list of primitive types; {}",
                      target.TypeName(), e);
      }
      tcommon::Slice s = *owned;
      Val holder = Val::OwnedPSlice(std::move(owned));
      return SortSlice(s, holder, descending);
    }
    default: return NotAList(target);
  }
}

Result<Val> SliceToMap(tcommon::Slice s, const std::optional<std::vector<std::string>>& key_path,
                       const std::optional<std::vector<std::string>>& value_path) {
  auto owned = tcommon::NewMap();
  tcommon::Map out = *owned;
  out.EnsureCapacity(s.Len());
  tcommon::MapIndex index(out);
  for (int i = 0; i < s.Len(); ++i) {
    tcommon::Value e = s.At(i);
    if ((key_path || value_path) && e.Type() != ValueType::Map) {
      return Errorf(
          "slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type `{}` "
          "to a map",
          TypeText(e.Type()));
    }
    std::string key;
    if (key_path) {
      Result<tcommon::Value> k = ExtractValue(e.Map(), *key_path);
      if (!k.ok()) return Errorf("could not extract key from element {}: {}", i, k.error());
      if (k->Type() != ValueType::Str) {
        return Errorf("element {}: extracted key attribute is not of type string, got {}", i,
                      Quote(TypeText(k->Type())));
      }
      key = k->Str();
    } else {
      key = std::to_string(i);
    }
    tcommon::Value value = e;
    if (value_path) {
      Result<tcommon::Value> v = ExtractValue(e.Map(), *value_path);
      if (!v.ok()) return Errorf("could not extract value from element {}: {}", i, v.error());
      value = *v;
    }
    // Deep copies stop at the nesting bound every walk over values shares.
    if (Error err = tslcommon::CopyValueTo(Val::OfValue(value), index.PutEmpty(key))) return err;
  }
  return Val::OwnedPMap(std::move(owned));
}

Error AppendArgsError() {
  return Error::New("at least one of the optional arguments ('value' or 'values') must be provided");
}

Result<ValList> AppendStart(const Val& target) {
  ValList out;
  switch (target.Kind()) {
    case ValKind::Nil: break;
    case ValKind::Str:
    case ValKind::Int:
    case ValKind::Float:
    case ValKind::Bool: out.push_back(target); break;
    case ValKind::List:
      if (target.AsList() != nullptr) out = *target.AsList();
      break;
    case ValKind::TypedList: {
      const TypedList& l = target.AsTypedList();
      switch (l.elem) {
        case Num::String:
          for (const std::string& s : l.strings) out.push_back(Val::Str(s));
          break;
        case Num::Int64:
          for (int64_t i : l.ints) out.push_back(Val::Int(i));
          break;
        case Num::Bool:
          for (int64_t i : l.ints) out.push_back(Val::Bool(i != 0));
          break;
        case Num::Float64:
          for (double f : l.floats) out.push_back(Val::Float(f));
          break;
        default: out.push_back(target);
      }
      break;
    }
    case ValKind::PSlice: {
      tcommon::Slice s = target.AsPSlice();
      out.reserve(static_cast<size_t>(s.Len()) + 1);
      for (int i = 0; i < s.Len(); ++i) {
        Result<Val> raw = AsRaw(s.At(i));
        if (!raw.ok()) return raw.error();
        out.push_back(std::move(*raw));
      }
      break;
    }
    case ValKind::PValue: {
      tcommon::Value v = target.AsPValue();
      switch (v.Type()) {
        case ValueType::Empty: out.push_back(Val::Str("")); break;
        case ValueType::Map:
        case ValueType::Bytes: return Errorf("unsupported type of target field: {}", Quote(TypeText(v.Type())));
        case ValueType::Slice: return AppendStart(Val::OfPSlice(v.Slice()));
        default: {
          Result<Val> raw = AsRaw(v);
          if (!raw.ok()) return raw.error();
          out.push_back(std::move(*raw));
        }
      }
      break;
    }
    default: out.push_back(target);
  }
  return out;
}

Result<Val> NewSliceOf(const ValList& list) {
  auto owned = tcommon::NewSlice();
  if (Error e = FromRaw(*owned, list)) return e;
  return Val::OwnedPSlice(std::move(owned));
}

int64_t DeleteEnd(int64_t start, const std::optional<int64_t>& end_index) {
  if (end_index) return *end_index;
  // The largest start is out of bounds anyway; start + 1 would overflow.
  return start == std::numeric_limits<int64_t>::max() ? start : start + 1;
}

Error DeleteBoundsError(int64_t start, int64_t end, int64_t n) {
  if (start < 0 || start >= n) return Errorf("startIndex {} out of bounds for slice of length {}", start, n);
  if (end < start) return Errorf("endIndex {} cannot be less than startIndex {}", end, start);
  if (end > n) return Errorf("deletion range [{}:{}] out of bounds for slice of length {}", start, end, n);
  return {};
}

void RemoveRange(tcommon::Slice s, int64_t start, int64_t end) {
  if (start == end) return;
  int64_t i = 0;
  s.RemoveIf([&](tcommon::Value) {
    const bool drop = i >= start && i < end;
    ++i;
    return drop;
  });
}

}  // namespace quarnel::tsl::tslfuncs
