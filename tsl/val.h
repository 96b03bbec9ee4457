// Val: the dynamically typed value that every getter of the statement
// language yields and every setter takes.
//
// One tag and one payload: scalars (int64, float64, bool, the narrow numbers,
// durations, times, identifiers) and data-model views live inline; texts and
// bytes are a pointer and a length, either borrowed (a view into a telemetry
// item, owning nothing) or kept alive by the value's owner. Plain maps and
// lists, typed lists and other values are immutable, shared by every copy: a
// value handed to several evaluations cannot be changed by one of them.
// Copying a value copies the payload and, when there is one, a reference
// count; a scalar or a borrowed text never touches the heap.
//
//   Val v = Val::Int(5);            v.Kind() == ValKind::Int
//   Val s = Val::View(record_text); // borrows: valid while the record is
//   Val o = Val::Str("owned");      // owns its text
//   Val l = Val::OfList({Val::Int(1), Val::Str("a")});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tcommon/ids.h"
#include "tdata/tcommon/value.h"

namespace quarnel::tsl {

// The kinds of plain values.
enum class ValKind : uint8_t {
  Nil,        // no value
  Str,        // UTF-8 text
  Int,        // int64
  Float,      // float64
  Bool,       // bool
  Bytes,      // a byte sequence, absent or present
  Time,       // an instant with its zone offset
  Duration,   // signed nanoseconds
  PValue,     // tcommon::Value view
  PMap,       // tcommon::Map view
  PSlice,     // tcommon::Slice view
  Map,        // plain map: text keys to values
  List,       // plain list
  TypedList,  // a list whose elements share one scalar type (Num)
  Narrow,     // a narrow number (Num)
  TraceID,    // 16-byte identifier
  SpanID,     // 8-byte identifier
  Record,     // a record view of the data model, referenced opaquely
  Other,      // anything else a function produces (OtherValue)
};

// Element types of typed lists and kinds of narrow numbers. The narrow
// numbers are Int8 .. Float32; a typed list has any element type but Uint8
// (a list of unsigned bytes is the Bytes kind). `Int` and `Uint` are the
// word-size integers (64 bits here), distinct from Int64 and Uint64.
enum class Num : uint8_t {
  Int8,
  Int16,
  Int32,
  Int,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uint,
  Float32,
  String,
  Bool,
  Int64,
  Float64,
};
bool IsSignedNum(Num n);    // Int8, Int16, Int32, Int, Int64
bool IsUnsignedNum(Num n);  // Uint8 .. Uint
// "int8", ..., "int", "uint64", "uint", "float32", "string", "bool", "int64", "float64".
std::string_view NumName(Num n);

// An instant: seconds and nanoseconds since 1970-01-01 UTC, and the offset
// of its zone east of UTC in seconds (0: UTC). Instants compare by the
// moment alone; the zone only decides how the instant is written.
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999,999,999
  int32_t offset = 0;

  static Time FromUnixNano(int64_t ns, int32_t offset = 0);
  // Nanoseconds since the epoch, clamped to the int64 range.
  int64_t UnixNano() const;
};

struct Duration {
  int64_t nanos = 0;
  friend bool operator==(Duration, Duration) = default;
};

// A list whose elements all have one scalar type. Signed integer elements
// are held as int64_t, unsigned ones as their 64 bits, float32 widened
// exactly into double.
struct TypedList {
  Num elem = Num::String;
  std::vector<std::string> strings;  // String
  std::vector<int64_t> ints;         // Bool (0/1) and every integer type
  std::vector<double> floats;        // Float64, Float32

  size_t size() const;
  friend bool operator==(const TypedList&, const TypedList&) = default;
};

// A value of a kind no other covers; functions that produce such values
// derive from it.
class OtherValue {
 public:
  virtual ~OtherValue() = default;
  // The name messages print for the value's type (%T).
  virtual std::string TypeName() const = 0;
  // Equality with another value of the same TypeName.
  virtual bool Equal(const OtherValue& other) const = 0;
  // The value's text form (%v).
  virtual std::string String() const { return TypeName(); }
};

class Val;
using ValList = std::vector<Val>;
using ValMap = std::map<std::string, Val, std::less<>>;

class Val {
 public:
  Val() = default;  // no value

  static Val Nil() { return {}; }
  static Val Bool(bool b);
  static Val Int(int64_t i);
  static Val Float(double f);
  // Owns a copy of the text; short texts are held inline, without the heap.
  static Val Str(std::string_view s);
  static Val Str(std::string&& s);
  static Val Str(const char* s) { return Str(std::string_view(s)); }
  // Borrows the text: valid while its storage is.
  static Val View(std::string_view s) {  // inline: paths read texts per item
    Val v;
    v.kind_ = ValKind::Str;
    v.p_.s = {s.data(), s.size()};
    return v;
  }
  // Present bytes, owned (short ones inline).
  static Val Bytes(std::vector<uint8_t> b);
  static Val BytesCopy(std::span<const uint8_t> b);
  // Present bytes, borrowed.
  static Val BytesView(std::span<const uint8_t> b);
  // Bytes that share `owner`'s life (the not-a-copy forms of the getters).
  static Val BytesShared(std::span<const uint8_t> b, std::shared_ptr<const void> owner);
  static Val AbsentBytes();
  static Val OfTime(Time t);
  static Val OfDuration(Duration d);
  static Val OfValue(tcommon::Value v);
  static Val OfPMap(tcommon::Map m);
  static Val OfPSlice(tcommon::Slice s);
  // A new map or slice of the data model that the value keeps alive.
  static Val OwnedPMap(tdata::Owned<tcommon::Map> m);
  static Val OwnedPSlice(tdata::Owned<tcommon::Slice> s);
  static Val OfMap(ValMap m);
  static Val OfList(ValList l);
  static Val AbsentList();
  static Val AbsentMap();
  static Val OfTypedList(TypedList l);
  // A narrow number: signed kinds take v, unsigned ones its 64 bits.
  static Val Narrow(Num n, int64_t v);
  static Val NarrowUnsigned(Num n, uint64_t v);
  static Val Float32(float f);
  static Val OfTraceID(tcommon::TraceID id);
  static Val OfSpanID(tcommon::SpanID id);
  // A record view (a log record, a resource ...) by its underlying data;
  // `type_name` is a static text naming the view's type.
  static Val Record(const void* orig, const char* type_name);
  static Val OfOther(std::shared_ptr<const OtherValue> o);

  ValKind Kind() const { return kind_; }
  bool IsNil() const { return kind_ == ValKind::Nil; }
  // Narrow numbers and typed lists: their element type.
  Num NumKind() const { return num_; }

  // Accessors; each reads its own kind (callers test the kind first).
  bool AsBool() const { return p_.b; }
  int64_t AsInt() const { return p_.i; }    // Int, signed Narrow
  uint64_t AsUint() const { return p_.u; }  // unsigned Narrow
  double AsFloat() const { return p_.f; }   // Float, Narrow Float32 (widened)
  // Str: valid while this value (or the storage it borrows) lives.
  std::string_view AsStr() const {
    if (small_ != 0) return {p_.buf, static_cast<size_t>(small_ - 1)};
    return {p_.s.p, p_.s.n};
  }
  // Bytes: absent bytes give an empty span and BytesPresent() false.
  std::span<const uint8_t> AsBytes() const {
    if (small_ != 0) return {reinterpret_cast<const uint8_t*>(p_.buf), static_cast<size_t>(small_ - 1)};
    return {reinterpret_cast<const uint8_t*>(p_.s.p), p_.s.n};
  }
  bool BytesPresent() const { return small_ != 0 || p_.s.p != nullptr; }
  Time AsTime() const { return p_.t; }
  Duration AsDuration() const { return Duration{p_.i}; }
  tcommon::Value AsPValue() const { return p_.v; }
  tcommon::Map AsPMap() const { return p_.m; }
  tcommon::Slice AsPSlice() const { return p_.sl; }
  // Map, List: nullptr for the absent map or list.
  const ValMap* AsMap() const { return p_.map; }
  const ValList* AsList() const { return p_.list; }
  const TypedList& AsTypedList() const { return *p_.tl; }
  tcommon::TraceID AsTraceID() const;
  tcommon::SpanID AsSpanID() const;
  const void* RecordOrig() const { return p_.rec.orig; }
  const char* RecordType() const { return p_.rec.type; }
  const OtherValue& AsOther() const { return *p_.other; }

  // What keeps owned content alive (null for scalars and borrowed content).
  const std::shared_ptr<const void>& Owner() const { return owner_; }
  // This value, made to keep `owner` alive: a view into content that another
  // value owns (the map of an owned attribute value) shares its owner.
  Val&& KeepAlive(std::shared_ptr<const void> owner) && {
    owner_ = std::move(owner);
    return std::move(*this);
  }

  // %T: "<nil>", "string", "int64", "float64", "bool", "[]uint8", "time",
  // "duration", "tcommon.Value", "tcommon.Map", "tcommon.Slice",
  // "map[string]interface {}", "[]interface {}", "[]string" ..., the narrow
  // number's name, "tcommon.TraceID", "tcommon.SpanID", the record's or the
  // other value's name.
  std::string TypeName() const;
  // %v: "<nil>", texts unchanged, numbers in decimal (floats in their
  // shortest form), true/false, times in RFC 3339, durations as "<n>ns",
  // attribute values by their text form, containers as [a b] and map[k:v].
  std::string String() const;

 private:
  // Every byte is set at construction: a default-made value (no value) reads
  // as empty text, absent bytes and null pointers through every accessor.
  union Payload {
    Payload() : buf{} {}
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    struct {
      const char* p;
      size_t n;
    } s;
    Time t;
    tcommon::Value v;
    tcommon::Map m;
    tcommon::Slice sl;
    const ValMap* map;
    const ValList* list;
    const TypedList* tl;
    const OtherValue* other;
    uint8_t id[16];
    char buf[sizeof(tcommon::Value) > 24 ? sizeof(tcommon::Value) : 24];
    struct {
      const void* orig;
      const char* type;
    } rec;
  };
  static_assert(sizeof(Payload) == sizeof(Payload::buf), "buf must cover the whole payload");

  ValKind kind_ = ValKind::Nil;
  Num num_ = Num::Int64;
  uint8_t small_ = 0;  // a text or bytes held inline in p_.buf: its length + 1
  Payload p_;
  std::shared_ptr<const void> owner_;
};

// The nesting limit of the walks over values (comparison, conversion to
// plain form, JSON, copies): the data model's own, deeper values are not
// walked. A scalar is at depth 0, a container of scalars at depth 1.
inline constexpr int kMaxValueDepth = 100;

// How deep `v` nests, counting at most to `limit + 1`.
int NestingDepth(const Val& v, int limit = kMaxValueDepth);
int NestingDepth(tcommon::Value v, int limit = kMaxValueDepth);

// The error of a walk that met a value nested deeper than the limit:
// "value nested deeper than 100 levels".
Error DepthError();

// The attribute value as a plain value, maps and slices converted to plain
// maps and lists all the way down (AsRaw of the data model: bytes copied, no
// bytes absent). Fails with DepthError past the nesting limit.
Result<Val> AsRaw(tcommon::Value v);
Result<Val> AsRaw(tcommon::Map m);
Result<Val> AsRaw(tcommon::Slice s);

// Sets `dest` from a plain value (FromRaw of the data model): no value gives
// Empty, text Str, every integer width Int (unsigned 64-bit and word-size
// values reinterpreted), float64 and float32 Double, bool Bool, bytes a copy,
// plain maps and lists entry by entry (failing entries stay Empty, their
// errors joined); any other kind fails with "<Invalid value type %T>" and
// leaves `dest` unchanged.
Error FromRaw(tcommon::Value dest, const Val& raw);
Error FromRaw(tcommon::Map dest, const ValMap& raw);
Error FromRaw(tcommon::Slice dest, const ValList& raw);

// The JSON text of a value, compact: object keys in ascending byte order;
// texts escaped with \" \\ \t \n \r, \u00XX for other controls, \u003c
// \u003e \u0026 for < > &, \u2028 \u2029, \ufffd for each invalid UTF-8
// byte; integers in decimal; floats in their shortest form, exponent form
// (1e-07, 1e+21) below 1e-6 or from 1e21; bytes as base64, absent bytes as
// null; times in RFC 3339 with up to nine fraction digits; durations as
// their nanoseconds; lists as arrays; attribute values, maps and slices by
// their plain form. Fails for NaN and the infinities, years outside 0 to
// 9999, records, other values and nesting past the limit.
Result<std::string> ToJson(const Val& v);

// The RFC 3339 text of a time ("2006-01-02T15:04:05.5+01:00", "...Z").
std::string FormatTime(Time t);

}  // namespace quarnel::tsl
