/*
 * Implements the views over dynamic values, maps and slices, and a hash index that speeds up
 * lookups in long maps. A view holds a pointer into a tree of records and a pointer to the state
 * they share, which supplies the arena and the read-only mark. Setters test that mark before
 * changing anything, then give the blocks of the old content back to the arena. Changes that may
 * move list elements call Touch, so that guards in older views can notice. Copies and moves take
 * special care when the source lies inside the destination. Conversion to JSON text goes through
 * Plain.
 */
#include "tdata/tcommon/value.h"

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace quarnel::tcommon {

namespace {

using tdata::AnyValue;

// Kind of each one-of case of the record; the string-table index case reads
// as Empty.
constexpr ValueType kTypeOfCase[] = {ValueType::Empty, ValueType::Str,    ValueType::Bool,
                                     ValueType::Int,   ValueType::Double, ValueType::Slice,
                                     ValueType::Map,   ValueType::Bytes,  ValueType::Empty};

// Whether `target` (a value record or a pair/element list) lies inside the
// content of `v`. Copies and moves onto a value that holds their own source
// must keep the source alive until they are done.
bool Holds(const AnyValue& v, const void* target);

// Compares addresses, not contents: first the list itself, then each element, then what the
// element holds. A target that is not inside costs a walk over the whole subtree.
bool ListHolds(const tdata::InlineList<AnyValue>& l, const void* target) {
  if (static_cast<const void*>(&l) == target) return true;
  for (const auto& e : l) {
    if (static_cast<const void*>(&e) == target || Holds(e, target)) return true;
  }
  return false;
}

bool ListHolds(const tdata::InlineList<tdata::KeyValue>& l, const void* target) {
  if (static_cast<const void*>(&l) == target) return true;
  for (const auto& kv : l) {
    // Keys are not compared, because a target is a value record or a list.
    if (static_cast<const void*>(&kv.Value) == target || Holds(kv.Value, target)) return true;
  }
  return false;
}

// Arrays and maps are the kinds that can contain other records, so the search ends at anything
// else. The address of v itself is not tested; callers deal with source equal to destination
// beforehand.
bool Holds(const AnyValue& v, const void* target) {
  if (auto* a = v.GetArrayValue()) return ListHolds(a->Values, target);
  if (auto* m = v.GetKvlistValue()) return ListHolds(m->Values, target);
  return false;
}

void AppendFloatJson(std::string& out, double v) { out += Float64AsString(v); }

void AppendJsonText(std::string& out, std::string_view s) {
  // Remembers where this text begins, so that output written earlier is not scanned again.
  size_t start = out.size();
  AppendJsonString(out, s);
  // U+2028 and U+2029 are escaped as well.
  for (size_t i = start; i + 2 < out.size(); ++i) {
    if (out[i] == '\xE2' && out[i + 1] == '\x80' && (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')) {
      const char* rep = out[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      out.replace(i, 3, rep);
      // Three bytes became six. Adding 5 here and 1 in the loop header steps over the whole
      // escape.
      i += 5;
    }
  }
}

// JSON of a plain value as AsString writes it; false for NaN or infinities.
bool WriteJson(std::string& out, const Plain& v) {
  using K = Plain::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; return true;
    case K::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case K::Float32:
    case K::Float64: {
      double d = v.AsFloat();
      // JSON has no notation for NaN or infinity. The text written so far stays in out, so the
      // caller has to discard it on false.
      if (!std::isfinite(d)) return false;
      AppendFloatJson(out, d);
      return true;
    }
    case K::String: AppendJsonText(out, v.AsString()); return true;
    case K::Other: AppendJsonText(out, v.TypeName()); return true;
    case K::Bytes: {
      const auto& b = v.AsBytes();
      out.push_back('"');
      // Base64 characters need no JSON escaping, so the text goes between the quotes directly.
      out += Base64Encode(b.data(), b.size());
      out.push_back('"');
      return true;
    }
    case K::List: {
      out.push_back('[');
      bool first = true;
      for (const Plain& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (!WriteJson(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case K::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {  // ascending byte order
        if (!first) out.push_back(',');
        first = false;
        AppendJsonText(out, k);
        out.push_back(':');
        if (!WriteJson(out, e)) return false;
      }
      out.push_back('}');
      return true;
    }
    // The integer kinds end up here. Signedness picks the accessor, so an unsigned number from
    // 2^63 up prints as itself and not as a negative one.
    default:
      if (v.IsSigned()) {
        fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.AsUint());
      }
      return true;
  }
}

}  // namespace

std::string_view String(ValueType t) {
  // Indexed by the numeric value of ValueType, so the names must stay in the order of that enum;
  // this order differs from the one-of cases in kTypeOfCase. Numbers outside 0 to 7 give an empty
  // name.
  static constexpr std::string_view kNames[] = {"Empty", "Str", "Int", "Double", "Bool", "Map", "Slice", "Bytes"};
  auto i = static_cast<int32_t>(t);
  return (i >= 0 && i < 8) ? kNames[i] : std::string_view();
}

// Takes the shortest digits that read back as the same number, then places the decimal point
// itself. Sizes from 1e-6 up to, but not including, 1e21 are written in plain decimals, the rest
// with an exponent. For 0.00025 the digits become "25" with the point at -3, which gives "0.",
// three zeros and "25".
std::string Float64AsString(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // signbit also sees the sign of negative zero, which a test for v < 0 would miss, so -0.0
  // becomes "-0".
  std::string out = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0) return out + "0";
  // Shortest round-trip digits and the position of the decimal point.
  std::string s = fmt::format("{}", a);
  int exp10 = 0;
  if (size_t e = s.find('e'); e != std::string::npos) {
    exp10 = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  size_t dot = s.find('.');
  std::string digits = dot == std::string::npos ? s : s.substr(0, dot) + s.substr(dot + 1);
  // point counts the digits before the decimal point: "1.5e+21" gives the digits "15" and point 1
  // + 21 = 22.
  int point = static_cast<int>(dot == std::string::npos ? s.size() : dot) + exp10;
  // Each leading zero dropped moves the point one place left. Trailing zeros can go without
  // changing it, since it is counted from the front.
  while (digits.size() > 1 && digits[0] == '0') {
    digits.erase(0, 1);
    --point;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // One digit stands before the point in this form, so the exponent is one less than point: 22
    // gives "e+21", and for 1e-7 a point of -6 gives "e-7".
    int x = point - 1;
    // Negative exponents lose a leading zero ("1e-7"); positive keep two digits.
    out += x < 0 ? fmt::format("e-{}", -x) : fmt::format("e+{:02}", x);
    return out;
  }
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// ------------------------------------------------------------------ Value

ValueType Value::Type() const {
  guard_.Check();
  return kTypeOfCase[orig_->Value.index()];
}

// A view without a record and a value of another kind both read as empty text. The result points
// into the tree and is good only while this value keeps its text.
std::string_view Value::Str() const {
  if (orig_ == nullptr) return {};
  guard_.Check();
  auto* p = std::get_if<AnyValue::kStringValue>(&orig_->Value);
  return p ? std::string_view(*p) : std::string_view();
}

int64_t Value::Int() const {
  if (orig_ == nullptr) return 0;
  guard_.Check();
  return orig_->GetIntValue();
}

double Value::Double() const {
  if (orig_ == nullptr) return 0;
  guard_.Check();
  return orig_->GetDoubleValue();
}

bool Value::Bool() const {
  if (orig_ == nullptr) return false;
  guard_.Check();
  return orig_->GetBoolValue();
}

// Gives a default Map when the value is of another kind; otherwise the view refers to the stored
// list, so writes through it change this value.
Map Value::Map() const {
  if (orig_ == nullptr) return {};
  guard_.Check();
  auto* kvl = orig_->GetKvlistValue();
  return kvl ? tcommon::Map(&kvl->Values, state_) : tcommon::Map();
}

Slice Value::Slice() const {
  if (orig_ == nullptr) return {};
  guard_.Check();
  auto* arr = orig_->GetArrayValue();
  return arr ? tcommon::Slice(&arr->Values, state_) : tcommon::Slice();
}

ByteSlice Value::Bytes() const {
  if (orig_ == nullptr) return {};
  guard_.Check();
  auto* b = std::get_if<AnyValue::kBytesValue>(&orig_->Value);
  return b ? ByteSlice(b, state_) : ByteSlice();
}

// Returns the blocks of the old content to the tree's arena and clears the record. Setters call it
// after their checks, so a refused write leaves the old value whole.
void Value::Release() const {
  tdata::ReleaseBlocksAnyValue(orig_, &state_->GetArena());
  tdata::DeleteAnyValue(orig_, false);
}

void Value::SetStr(std::string_view v) const {
  state_->AssertMutable();
  guard_.Check();
  // A value that is already text is assigned in place, without a release.
  if (auto* s = std::get_if<AnyValue::kStringValue>(&orig_->Value)) {
    s->Assign(v, &state_->GetArena());
    return;
  }
  tdata::Arena* a = &state_->GetArena();
  // An Empty value has nothing to release, so the detour through a temporary text is not needed.
  if (orig_->Value.index() == 0) {
    orig_->Value.emplace<AnyValue::kStringValue>().Assign(v, a);
    return;
  }
  // The text may live inside the content being released: copy it onto the
  // tree before that content goes.
  tdata::Text text;
  text.Assign(v, a);
  Release();
  orig_->Value.emplace<AnyValue::kStringValue>(std::move(text));
}

void Value::SetInt(int64_t v) const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  orig_->Value.emplace<AnyValue::kIntValue>(v);
}

void Value::SetDouble(double v) const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  orig_->Value.emplace<AnyValue::kDoubleValue>(v);
}

void Value::SetBool(bool v) const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  orig_->Value.emplace<AnyValue::kBoolValue>(v);
}

ByteSlice Value::SetEmptyBytes() const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  return ByteSlice(&orig_->Value.emplace<AnyValue::kBytesValue>(), state_);
}

Map Value::SetEmptyMap() const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  auto& p = orig_->Value.emplace<AnyValue::kKvlistValue>(tdata::Box<tdata::KeyValueList>::Make(&state_->GetArena()));
  return tcommon::Map(&p->Values, state_);
}

Slice Value::SetEmptySlice() const {
  state_->AssertMutable();
  guard_.Check();
  Release();
  auto& p = orig_->Value.emplace<AnyValue::kArrayValue>(tdata::Box<tdata::ArrayValue>::Make(&state_->GetArena()));
  return tcommon::Slice(&p->Values, state_);
}

// Stores a plain value under the matching kind, replacing what was there. An unsupported kind
// returns an error before anything is written, so the value stays as it was. For maps and lists,
// errors from nested entries come back joined while the entries that could be converted are kept.
Error Value::FromRaw(const Plain& raw) const {
  using K = Plain::Kind;
  switch (raw.kind()) {
    case K::Null:
      state_->AssertMutable();
      guard_.Check();
      orig_->Value.emplace<0>();
      return {};
    case K::String: SetStr(raw.AsString()); return {};
    case K::Bool: SetBool(raw.AsBool()); return {};
    case K::Int:
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: SetInt(raw.AsInt()); return {};
    case K::Uint:
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64:
      // The 64 bits read as signed: values from 2^63 up become negative.
      SetInt(static_cast<int64_t>(raw.AsUint()));
      return {};
    case K::Float32:
    case K::Float64: SetDouble(raw.AsFloat()); return {};
    case K::Bytes: {
      SetEmptyBytes().FromRaw(raw.AsBytes());
      return {};
    }
    case K::Map: return SetEmptyMap().FromRaw(raw.AsMap());
    case K::List: return SetEmptySlice().FromRaw(raw.AsList());
    case K::Other: break;
  }
  return Errorf("<Invalid value type {}>", raw.TypeName());
}

// Only the destination has to be mutable, since the source is just read.
void Value::CopyTo(Value dest) const {
  dest.state_->AssertMutable();
  guard_.Check();
  dest.guard_.Check();
  if (dest.orig_ == orig_) return;
  // For example, copying the inner map of {in: {x: 1}} onto the outer value: the copy is completed
  // in tmp and swapped in, and only then is the old outer content released, and the source with
  // it.
  if (Holds(*dest.orig_, orig_)) {
    // The source lives inside the destination's content: copy it out first.
    tdata::Arena* a = &dest.state_->GetArena();
    AnyValue tmp;
    tdata::CopyAnyValue(&tmp, orig_, a);
    std::swap(dest.orig_->Value, tmp.Value);
    tdata::ReleaseBlocksAnyValue(&tmp, a);
    return;
  }
  tdata::CopyAnyValue(dest.orig_, orig_, &dest.state_->GetArena());
}

// Both trees must be mutable, because a move leaves the source Empty.
void Value::MoveTo(Value dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  guard_.Check();
  dest.guard_.Check();
  if (dest.orig_ == orig_) return;
  // The content changes trees without being copied, so its blocks stay in the memory of the
  // source's tree. The destination's state has to take on that memory before it receives the
  // content.
  tdata::AdoptMemory(dest.state_, state_);
  // Taken out before the destination's content goes, which may hold the source.
  auto taken = std::move(orig_->Value);
  // A moved-from variant still reports its old case, so the source is set to Empty explicitly.
  orig_->Value.emplace<0>();
  tdata::ReleaseBlocksAnyValue(dest.orig_, &dest.state_->GetArena());
  dest.orig_->Value = std::move(taken);
}

Plain Value::AsRaw() const {
  switch (Type()) {
    case ValueType::Empty: return Plain();
    case ValueType::Str: return Plain(Str());
    case ValueType::Int: return Plain(static_cast<long long>(Int()));
    case ValueType::Double: return Plain(Double());
    case ValueType::Bool: return Plain(Bool());
    case ValueType::Map: return Plain(Map().AsRaw());
    case ValueType::Slice: return Plain(Slice().AsRaw());
    case ValueType::Bytes: {
      ByteSlice b = Bytes();
      // Bytes of length zero convert to the same default Plain as an Empty value, so their kind
      // does not survive a round trip.
      if (b.Len() == 0) return Plain();
      return Plain::OfBytes(b.AsRaw());
    }
  }
  return Plain();
}

// Scalars use their own text form; maps and slices are written as JSON.
std::string Value::AsString() const {
  switch (Type()) {
    case ValueType::Empty: return {};
    case ValueType::Str: return std::string(Str());
    case ValueType::Int: return fmt::format("{}", Int());
    case ValueType::Bool: return Bool() ? "true" : "false";
    case ValueType::Double: return Float64AsString(Double());
    case ValueType::Bytes: {
      const auto& b = *Bytes().GetOrig();
      return Base64Encode(b.data(), b.size());
    }
    case ValueType::Map:
    case ValueType::Slice: {
      std::string out;
      // One NaN or infinity at any depth empties the whole result: a map holding NaN gives "",
      // while a double NaN on its own gives "NaN".
      if (!WriteJson(out, AsRaw())) return {};
      return out;
    }
  }
  return {};
}

// Kinds are compared first, so the integer 1 and the double 1.0 differ. Doubles follow
// floating-point rules, so a value holding NaN does not even equal itself.
bool Value::Equal(const Value& other) const {
  ValueType t = Type();
  if (t != other.Type()) return false;
  switch (t) {
    case ValueType::Empty: return true;
    case ValueType::Str: return Str() == other.Str();
    case ValueType::Int: return Int() == other.Int();
    case ValueType::Double: return Double() == other.Double();
    case ValueType::Bool: return Bool() == other.Bool();
    case ValueType::Bytes: return Bytes().Equal(other.Bytes());
    case ValueType::Map: return Map().Equal(other.Map());
    case ValueType::Slice: return Slice().Equal(other.Slice());
  }
  return false;
}

namespace {
tdata::Owned<Value> NewOwnedValue() { return tdata::NewOwnedRecord<Value>(); }
}  // namespace

tdata::Owned<Value> NewValueEmpty() { return NewOwnedValue(); }

tdata::Owned<Value> NewValueStr(std::string_view v) {
  auto out = NewOwnedValue();
  // Written straight into the record: a new value has no old content to release and no earlier
  // view to check.
  out->GetOrig()->Value.emplace<AnyValue::kStringValue>().Assign(v, &out->GetState()->GetArena());
  return out;
}

tdata::Owned<Value> NewValueInt(int64_t v) {
  auto out = NewOwnedValue();
  out->GetOrig()->Value.emplace<AnyValue::kIntValue>(v);
  return out;
}

tdata::Owned<Value> NewValueSlice() {
  auto out = NewOwnedValue();
  out->GetOrig()->Value.emplace<AnyValue::kArrayValue>(
      tdata::Box<tdata::ArrayValue>::Make(&out->GetState()->GetArena()));
  return out;
}

// -------------------------------------------------------------------- Map

tdata::KeyValue* Map::Find(std::string_view key) const {
  for (auto& kv : *orig_) {
    if (kv.Key == key) return &kv;
  }
  return nullptr;
}

// Does not look for the key, so callers run Find first; otherwise the map would hold the key
// twice. The reference is good until the list next moves its pairs.
tdata::KeyValue& Map::Append(std::string_view key) const {
  // Growing moves the pairs but not the texts they point at, so a key read
  // from one of them stays valid.
  auto& kv = orig_->emplace_back(&state_->GetArena());
  // Growth may have moved the pairs, so guards of earlier value views must see the list as
  // changed.
  orig_->Touch();
  kv.Key.Assign(key, &state_->GetArena());
  return kv;
}

void Map::PutStr(std::string_view key, std::string_view v) const {
  state_->AssertMutable();
  // An existing key keeps its place and just its value is rewritten. No pair moves, so Touch is
  // not called and views of other values stay usable. The other Put methods follow the same
  // pattern.
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetStr(v);
  Append(key).Value.Value.emplace<tdata::AnyValue::kStringValue>().Assign(v, &state_->GetArena());
}

void Map::PutInt(std::string_view key, int64_t v) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetInt(v);
  Append(key).Value.Value.emplace<tdata::AnyValue::kIntValue>(v);
}

void Map::PutDouble(std::string_view key, double v) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetDouble(v);
  Append(key).Value.Value.emplace<tdata::AnyValue::kDoubleValue>(v);
}

void Map::PutBool(std::string_view key, bool v) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetBool(v);
  Append(key).Value.Value.emplace<tdata::AnyValue::kBoolValue>(v);
}

ByteSlice Map::PutEmptyBytes(std::string_view key) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetEmptyBytes();
  return ByteSlice(&Append(key).Value.Value.emplace<tdata::AnyValue::kBytesValue>(), state_);
}

Map Map::PutEmptyMap(std::string_view key) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetEmptyMap();
  auto& p = Append(key).Value.Value.emplace<tdata::AnyValue::kKvlistValue>(
      tdata::Box<tdata::KeyValueList>::Make(&state_->GetArena()));
  return Map(&p->Values, state_);
}

Slice Map::PutEmptySlice(std::string_view key) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) return Value(&kv->Value, state_).SetEmptySlice();
  auto& p = Append(key).Value.Value.emplace<tdata::AnyValue::kArrayValue>(
      tdata::Box<tdata::ArrayValue>::Make(&state_->GetArena()));
  return Slice(&p->Values, state_);
}

Value Map::PutEmpty(std::string_view key) const {
  state_->AssertMutable();
  if (auto* kv = Find(key)) {
    // Releasing also leaves the value Empty, so the old kind does not show through the returned
    // view.
    tdata::ReleaseBlocksAnyValue(&kv->Value, &state_->GetArena());
    return ValueOf(*kv);
  }
  return ValueOf(Append(key));
}

std::pair<Value, bool> Map::GetOrPutEmpty(std::string_view key) const {
  state_->AssertMutable();
  // The value found is returned as it stands, whatever its kind; the flag tells the caller whether
  // it was there before.
  if (auto* kv = Find(key)) return {ValueOf(*kv), true};
  return {ValueOf(Append(key)), false};
}

// Takes out the first pair with this key without shifting the rest, so the order may change:
// removing a from a, b, c leaves c, b.
bool Map::Remove(std::string_view key) const {
  state_->AssertMutable();
  auto* kv = Find(key);
  if (kv == nullptr) return false;
  // The blocks must go back before the slot is overwritten or popped, while the pair still refers
  // to them.
  tdata::ReleaseBlocksKeyValue(kv, &state_->GetArena());
  // The last pair takes the removed pair's place.
  if (kv != &orig_->back()) *kv = std::move(orig_->back());
  orig_->pop_back();
  orig_->Touch();
  return true;
}

void Map::EnsureCapacity(int n) const {
  state_->AssertMutable();
  // Zero, negative and already satisfied requests do nothing, so the storage is not shrunk and
  // existing views stay valid.
  if (n <= 0 || static_cast<size_t>(n) <= orig_->capacity()) return;
  orig_->reserve(static_cast<size_t>(n), &state_->GetArena());
  orig_->Touch();
}

void Map::Clear() const {
  state_->AssertMutable();
  ReleaseAll();
}

// Empties the list and gives up its storage. It does not test the read-only mark; Clear, FromRaw
// and MoveTo do that before calling it.
void Map::ReleaseAll() const {
  tdata::Arena* a = &state_->GetArena();
  for (auto& kv : *orig_) tdata::ReleaseBlocksKeyValue(&kv, a);
  orig_->Release(a);
  orig_->Touch();
}

Error Map::FromRaw(const Plain::Map& raw) const {
  state_->AssertMutable();
  ReleaseAll();
  if (raw.empty()) return {};
  List fresh;
  // Sized once up front, so no pair moves while nested values are being filled in.
  fresh.resize(raw.size(), &state_->GetArena());
  std::vector<Error> errs;
  size_t i = 0;
  for (const auto& [k, v] : raw) {
    auto& kv = fresh[i++];
    kv.Key.Assign(k, &state_->GetArena());
    // An error does not stop the loop: the pair keeps its key, the remaining entries are still
    // converted, and the messages are joined at the end.
    if (Error err = Value(&kv.Value, state_).FromRaw(v)) errs.push_back(std::move(err));
  }
  *orig_ = std::move(fresh);
  return Join(errs, "; ");
}

void Map::CopyTo(Map dest) const {
  dest.state_->AssertMutable();
  if (dest.orig_ == orig_) return;
  // A direct copy would overwrite the pair that holds the source. After the swap, tmp owns the old
  // pairs, and releasing them ends the source's life too.
  if (ListHolds(*dest.orig_, orig_)) {
    // The source lives inside one of the destination's values.
    tdata::Arena* a = &dest.state_->GetArena();
    List tmp;
    tdata::CopyKeyValueSlice(tmp, *orig_, a);
    std::swap(*dest.orig_, tmp);
    for (auto& kv : tmp) tdata::ReleaseBlocksKeyValue(&kv, a);
    tmp.Release(a);
    return;
  }
  tdata::CopyKeyValueSlice(*dest.orig_, *orig_, &dest.state_->GetArena());
}

void Map::MoveTo(Map dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  if (dest.orig_ == orig_) return;
  tdata::AdoptMemory(dest.state_, state_);
  // Taken out before the destination's content goes, which may hold the source.
  List taken = std::move(*orig_);
  dest.ReleaseAll();
  *dest.orig_ = std::move(taken);
}

// Plain maps hold each key once, so the last of several repeated keys wins: a=1, a=2 gives 2,
// although a lookup in this map finds 1.
Plain::Map Map::AsRaw() const {
  Plain::Map out;
  for (auto& kv : *orig_) out.insert_or_assign(std::string(kv.Key.View()), Value(&kv.Value, state_).AsRaw());
  return out;
}

// Ignores order by looking up each key in the other map, which takes time proportional to the
// product of the lengths. With unique keys, equal lengths make this one-way test enough; with
// repeated keys the answer can depend on which map is asked.
bool Map::Equal(const Map& other) const {
  if (orig_->size() != other.orig_->size()) return false;
  for (auto& kv : *orig_) {
    auto [ov, found] = other.Get(kv.Key);
    if (!found || !Value(&kv.Value, state_).Equal(ov)) return false;
  }
  return true;
}

tdata::Owned<Map> NewMap() { return tdata::NewOwnedList<Map>(); }

// --------------------------------------------------------------- MapIndex

namespace {

size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Fills an open-addressing table with list positions, stored plus one so that 0 can mean a free
// slot. The size is the smallest power of two from 64 that is at least 2n + 2: 31 pairs fit in 64
// slots, 32 need 128. The table is thus less than half full, so a probe reaches a free slot, and
// the power of two lets a mask replace the modulo.
void MapIndex::Build() {
  const size_t n = m_.orig_->size();
  size_t cap = 64;
  while (cap < 2 * n + 2) cap *= 2;
  slots_.assign(cap, 0);
  indexed_ = 0;
  const size_t mask = cap - 1;
  for (size_t i = 0; i < n; ++i) {
    std::string_view key = (*m_.orig_)[i].Key;
    const size_t hash = HashKey(key);
    bool seen = false;
    for (size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
      if ((*m_.orig_)[slots_[s] - 1].Key == key) {
        seen = true;  // a repeated key: its first pair keeps the slot
        break;
      }
    }
    if (!seen) Insert(static_cast<uint32_t>(i), hash);
  }
  // Counts the list's pairs, repeats included, so that it can be compared with the list's length
  // later.
  indexed_ = n;
}

// Takes the first free slot from the hash onward, wrapping at the end. The caller guarantees that
// the key is not in the table yet and that a slot is free; without one the loop would not end.
void MapIndex::Insert(uint32_t i, size_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t s = hash & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = i + 1;
}

tdata::KeyValue* MapIndex::Find(std::string_view key) {
  Map::List& list = *m_.orig_;
  // Short maps are searched directly. Dropping the table here keeps an old one from being used
  // again when the map grows back past the limit.
  if (list.size() <= kIndexedMapLen) {
    slots_.clear();
    return m_.Find(key);
  }
  // Changes made around the index are noticed by the list's length, which must equal the number of
  // pairs the table was built for.
  if (slots_.empty() || indexed_ != list.size()) Build();
  const size_t mask = slots_.size() - 1;
  for (size_t s = HashKey(key) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    tdata::KeyValue& kv = list[slots_[s] - 1];
    // Different keys can share a probe path, so the key itself decides the match; a free slot ends
    // the search.
    if (kv.Key == key) return &kv;
  }
  return nullptr;
}

tdata::KeyValue& MapIndex::Append(std::string_view key) {
  tdata::KeyValue& kv = m_.Append(key);
  const size_t n = m_.orig_->size();
  // The table may be extended only if it covered exactly the pairs that were there before this
  // append.
  if (slots_.empty() || indexed_ + 1 != n) return kv;  // no valid table: built again when needed
  // The same bound as in Build: with 64 slots, the 32nd pair needs 66, so the table is rebuilt at
  // 128 before it gets crowded.
  if (2 * n + 2 > slots_.size()) {
    Build();
  } else {
    Insert(static_cast<uint32_t>(n - 1), HashKey(key));
    indexed_ = n;
  }
  return kv;
}

// Not const, since a lookup may build the table. The map itself is not written, so no mutability
// is required.
std::pair<Value, bool> MapIndex::Get(std::string_view key) {
  if (auto* kv = Find(key)) return {m_.ValueOf(*kv), true};
  return {Value(), false};
}

Value MapIndex::PutEmpty(std::string_view key) {
  // Tested before the search, so a read-only map refuses the call whether or not the key exists.
  m_.state_->AssertMutable();
  if (auto* kv = Find(key)) {
    tdata::ReleaseBlocksAnyValue(&kv->Value, &m_.state_->GetArena());
    return m_.ValueOf(*kv);
  }
  return m_.ValueOf(Append(key));
}

std::pair<Value, bool> MapIndex::GetOrPutEmpty(std::string_view key) {
  m_.state_->AssertMutable();
  if (auto* kv = Find(key)) return {m_.ValueOf(*kv), true};
  return {m_.ValueOf(Append(key)), false};
}

// ------------------------------------------------------------------ Slice

void Slice::EnsureCapacity(int n) const {
  state_->AssertMutable();
  if (n <= 0 || static_cast<size_t>(n) <= orig_->capacity()) return;
  orig_->reserve(static_cast<size_t>(n), &state_->GetArena());
  orig_->Touch();
}

Value Slice::AppendEmpty() const {
  state_->AssertMutable();
  auto& e = orig_->emplace_back(&state_->GetArena());
  orig_->Touch();
  // The guard is made after Touch, so it records the current state of the list; taken earlier, it
  // would be out of date at once.
  return Value(&e, state_, tdata::ListGuard(orig_));
}

void Slice::MoveAndAppendTo(Slice dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  if (orig_ == dest.orig_) return;
  tdata::AdoptMemory(dest.state_, state_);
  List taken = std::move(*orig_);
  // A destination without storage takes over the source's storage whole, so no element has to be
  // moved.
  if (dest.orig_->capacity() == 0) {
    *dest.orig_ = std::move(taken);
    return;
  }
  tdata::Arena* a = &dest.state_->GetArena();
  // Reserving for both lists at once avoids repeated growth in the loop below.
  dest.orig_->reserve(dest.orig_->size() + taken.size(), a);
  for (auto& e : taken) dest.orig_->push_back(std::move(e), a);
  // The elements have moved out by now, so only the emptied storage is given back.
  taken.Release(a);
  dest.orig_->Touch();
}

void Slice::CopyTo(Slice dest) const {
  dest.state_->AssertMutable();
  if (dest.orig_ == orig_) return;
  // As for maps: the old elements, one of which contains the source, are released only after the
  // copy is complete.
  if (ListHolds(*dest.orig_, orig_)) {
    tdata::Arena* a = &dest.state_->GetArena();
    List tmp;
    tdata::CopyAnyValueSlice(tmp, *orig_, a);
    std::swap(*dest.orig_, tmp);
    for (auto& e : tmp) tdata::ReleaseBlocksAnyValue(&e, a);
    tmp.Release(a);
    return;
  }
  tdata::CopyAnyValueSlice(*dest.orig_, *orig_, &dest.state_->GetArena());
}

Error Slice::FromRaw(const Plain::List& raw) const {
  state_->AssertMutable();
  tdata::Arena* a = &state_->GetArena();
  for (auto& e : *orig_) tdata::ReleaseBlocksAnyValue(&e, a);
  orig_->Release(a);
  orig_->Touch();
  if (raw.empty()) return {};
  List fresh;
  fresh.resize(raw.size(), a);
  std::vector<Error> errs;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A failed element stays Empty at its own index, so a list of 1, an unsupported value and "x"
    // still yields three elements.
    if (Error err = Value(&fresh[i], state_).FromRaw(raw[i])) errs.push_back(std::move(err));
  }
  *orig_ = std::move(fresh);
  return Join(errs, "; ");
}

Plain::List Slice::AsRaw() const {
  Plain::List out;
  out.reserve(orig_->size());
  for (auto& e : *orig_) out.push_back(Value(&e, state_).AsRaw());
  return out;
}

// Order counts here, unlike for maps: elements are compared index by index, each read through the
// state of its own tree.
bool Slice::Equal(const Slice& other) const {
  if (orig_->size() != other.orig_->size()) return false;
  for (size_t i = 0; i < orig_->size(); ++i) {
    if (!Value(&(*orig_)[i], state_).Equal(Value(&(*other.orig_)[i], other.state_))) return false;
  }
  return true;
}

tdata::Owned<Slice> NewSlice() { return tdata::NewOwnedList<Slice>(); }

}  // namespace quarnel::tcommon
