// The values an expression works on.
//
// Scalars (nil, bool, 64-bit int, 64-bit float, text, time) are held in the
// value itself; text is a view into the data it came from (the host's value,
// a constant of the program, or the scratch space of the run), so reading a
// field of the host costs no copy. Maps and lists belong to the host: the
// value holds a pointer to them and the host's `HostType`, through which
// members are looked up one at a time, again without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::expr {

class Value;
class Scratch;

// How the evaluator reaches into a host's map or list.
struct HostType {
  enum class Shape : uint8_t { Map, List };
  Shape shape;
  // Map: the member under key; found false when absent.
  Value (*member)(const void* obj, std::string_view key, bool* found) = nullptr;
  // The number of members (map) or elements (list).
  size_t (*len)(const void* obj) = nullptr;
  // List: the element at i (i < len).
  Value (*index)(const void* obj, size_t i) = nullptr;
};

// A function the environment offers (the `env` lookup, for one).
using Function = std::function<Result<Value>(std::span<const Value> args, Scratch& scratch)>;

class Value {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Float, String, Time, Map, List, Func };

  Value() = default;
  static Value Nil() { return Value(); }
  static Value Bool(bool b) {
    Value v(Kind::Bool);
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v(Kind::Int);
    v.u_.i = i;
    return v;
  }
  static Value Float(double f) {
    Value v(Kind::Float);
    v.u_.f = f;
    return v;
  }
  // A view: the text must outlive the value.
  static Value String(std::string_view s) {
    Value v(Kind::String);
    v.u_.s = {s.data(), s.size()};
    return v;
  }
  // Nanoseconds since the Unix epoch.
  static Value Time(int64_t unix_nanos) {
    Value v(Kind::Time);
    v.u_.i = unix_nanos;
    return v;
  }
  static Value Host(const void* obj, const HostType* type) {
    Value v(type->shape == HostType::Shape::Map ? Kind::Map : Kind::List);
    v.u_.h = {obj, type};
    return v;
  }
  static Value Func(const Function* fn) {
    Value v(Kind::Func);
    v.u_.fn = fn;
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsFloat() const { return u_.f; }
  std::string_view AsString() const { return {u_.s.p, u_.s.n}; }
  int64_t AsTime() const { return u_.i; }
  const void* HostObject() const { return u_.h.obj; }
  const HostType* Type() const { return u_.h.type; }
  const Function* AsFunc() const { return u_.fn; }

  // Map: the member under key (nil when absent).
  Value Member(std::string_view key, bool* found = nullptr) const;
  size_t Len() const { return u_.h.type->len(u_.h.obj); }
  Value At(size_t i) const { return u_.h.type->index(u_.h.obj, i); }

  // The kind's name: "nil", "bool", "int", "float", "string", "time",
  // "map", "list", "func".
  std::string_view TypeName() const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Nil;
  // `s` first: `u_{}` initialises the first member, and `s` covers the
  // whole union, so a default-made value reads as empty text and null
  // pointers.
  union {
    struct {
      const char* p;
      size_t n;
    } s;
    bool b;
    int64_t i;
    double f;
    struct {
      const void* obj;
      const HostType* type;
    } h;
    const Function* fn;
  } u_{};
  static_assert(sizeof(u_) == sizeof(u_.s), "s must cover the whole union");
};

// The default text form of a value: numbers in decimal (floats in their
// shortest form), "true"/"false", "<nil>", text as it is, maps and lists as
// map[k:v ...] and [a b ...].
std::string Format(const Value& v);

// Room for the texts a run makes (concatenation, conversions). Texts stay
// valid until Reset, which keeps the buffers for the next run.
class Scratch {
 public:
  std::string& NewString() {
    if (used_ == strings_.size()) strings_.emplace_back();
    std::string& s = strings_[used_++];
    s.clear();
    return s;
  }
  void Reset() { used_ = 0; }
  // The bytes its texts hold (internal/base/kept.h).
  size_t KeptRoom() const {
    size_t n = 0;
    for (const std::string& s : strings_) n += s.capacity();
    return n;
  }

 private:
  std::deque<std::string> strings_;
  size_t used_ = 0;
};

}  // namespace quarnel::expr
