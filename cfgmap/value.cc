/*
 * Builds, compares, prints and measures configuration trees. Plain data is converted on the way
 * in, so nested lists and maps become Values of their own kind and only leaf data stays in
 * scalar_; printing, sizing and ToPlain then recurse over the kinds. kind_ says which storage
 * member is in use, and the accessors check it and call Misuse on a mismatch. Lists and maps sit
 * behind shared pointers, so a change must go through the non-const accessors, which detach the
 * storage first.
 */
#include "cfgmap/value.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/misuse.h"

namespace quarnel::cfgmap {

namespace {
// Static because scalar() hands out a reference, which must outlive the call.
const Plain& NullPlain() {
  static const Plain p;
  return p;
}
}  // namespace

Value::Value(Plain p) {
  switch (p.kind()) {
    case Plain::Kind::Null: return;
    case Plain::Kind::List: {
      List l;
      l.reserve(p.AsList().size());
      // emplace_back(e) runs this constructor again, so nested lists and maps are converted all
      // the way down.
      for (const Plain& e : p.AsList()) l.emplace_back(e);
      kind_ = Kind::List;
      list_ = std::make_shared<List>(std::move(l));
      return;
    }
    case Plain::Kind::Map: {
      Map m;
      for (const auto& [k, v] : p.AsMap()) m.emplace(k, Value(v));
      kind_ = Kind::Map;
      map_ = std::make_shared<Map>(std::move(m));
      return;
    }
    // Bytes and Other also land here as leaves, which KindName and DefaultString rely on.
    default: kind_ = Kind::Scalar; scalar_ = std::move(p);
  }
}

Value::Value(List l) : kind_(Kind::List), list_(std::make_shared<List>(std::move(l))) {}
Value::Value(Map m) : kind_(Kind::Map), map_(std::make_shared<Map>(std::move(m))) {}
Value::Value(ExpandedValue e) : kind_(Kind::Expanded), exp_(std::make_shared<const ExpandedValue>(std::move(e))) {}

const Plain& Value::scalar() const {
  if (kind_ == Kind::Null) return NullPlain();
  if (kind_ != Kind::Scalar) Misuse("cfgmap: value is not a scalar");
  return scalar_;
}
const Value::List& Value::list() const {
  if (kind_ != Kind::List) Misuse("cfgmap: value is not a list");
  return *list_;
}
Value::List& Value::list() {
  if (kind_ != Kind::List) Misuse("cfgmap: value is not a list");
  // Copies one level only: the elements still share their own storage and detach when they are
  // changed in turn. Take the reference afresh after copying a Value, as writes through one taken
  // earlier would show in both.
  if (list_.use_count() > 1) list_ = std::make_shared<List>(*list_);
  return *list_;
}
const Value::Map& Value::map() const {
  if (kind_ != Kind::Map) Misuse("cfgmap: value is not a map");
  return *map_;
}
Value::Map& Value::map() {
  if (kind_ != Kind::Map) Misuse("cfgmap: value is not a map");
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  return *map_;
}
const ExpandedValue& Value::expanded() const {
  if (kind_ != Kind::Expanded) Misuse("cfgmap: value is not an expanded value");
  return *exp_;
}

const Value* Value::Find(std::string_view key) const {
  // An ExpandedValue is not looked into, even when its value is a map.
  if (kind_ != Kind::Map) return nullptr;
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

Plain Value::ToPlain(bool use_original) const {
  switch (kind_) {
    case Kind::Null: return Plain();
    case Kind::Scalar: return scalar_;
    case Kind::List: {
      Plain::List l;
      l.reserve(list_->size());
      for (const Value& e : *list_) l.push_back(e.ToPlain(use_original));
      return Plain(std::move(l));
    }
    case Kind::Map: {
      Plain::Map m;
      for (const auto& [k, v] : *map_) m.emplace(k, v.ToPlain(use_original));
      return Plain(std::move(m));
    }
    case Kind::Expanded:
      if (use_original) return Plain(exp_->original);
      // The typed value may itself hold ExpandedValues further down, so it is converted as well.
      return exp_->value.ToPlain(false);
  }
  return Plain();
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Scalar: return scalar_.TypeName();
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Expanded: return "cfgmap.ExpandedValue";
  }
  return "<nil>";
}

std::string Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "invalid";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Expanded: return "struct";
    case Kind::Scalar: break;
  }
  switch (scalar_.kind()) {
    case Plain::Kind::Bytes: return "slice";
    case Plain::Kind::Other: return "struct";
    default: return scalar_.TypeName();
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Scalar: return a.scalar_ == b.scalar_;
    // Copies that still share storage are equal without a walk; others are compared element by
    // element.
    case Value::Kind::List: return a.list_ == b.list_ || *a.list_ == *b.list_;
    case Value::Kind::Map: return a.map_ == b.map_ || *a.map_ == *b.map_;
    case Value::Kind::Expanded: return *a.exp_ == *b.exp_;
  }
  return false;
}

namespace {
std::string FloatString(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", f);
}
}  // namespace

std::string DefaultString(const Plain& v) {
  if (v.IsNull()) return "<nil>";
  if (v.IsString()) return v.AsString();
  if (v.IsSigned()) return std::to_string(v.AsInt());
  if (v.IsUnsigned()) return std::to_string(v.AsUint());
  if (v.IsFloat()) return FloatString(v.AsFloat());
  if (v.kind() == Plain::Kind::Bool) return v.AsBool() ? "true" : "false";
  // Lists, maps, bytes and other kinds go through the Value overload. The two overloads call each
  // other but come to an end: the constructor gives lists and maps their own kind, and the Value
  // overload answers bytes and other kinds itself before it calls back here.
  return DefaultString(Value(v));
}

std::string DefaultString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::Scalar:
      if (v.scalar().IsList() || v.scalar().IsMap()) break;
      if (v.scalar().kind() == Plain::Kind::Bytes) return "[bytes]";
      if (v.scalar().kind() == Plain::Kind::Other) return "{" + v.scalar().TypeName() + "}";
      return DefaultString(v.scalar());
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        out += DefaultString(e);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      // Keys come out in std::map order, so {b: 1, a: [x, y]} prints as map[a:[x y] b:1] whatever
      // order they were written in.
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultString(e);
      }
      return out + "]";
    }
    // The value 16 parsed from 0x10 prints as {16 0x10}.
    case Value::Kind::Expanded: return "{" + DefaultString(v.expanded().value) + " " + v.expanded().original + "}";
  }
  return "<nil>";
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << DefaultString(v); }

// {port: "abc"} gives 1 for the map, 4 for the key and 1 + 3 for the text, 9 in all. Storage
// shared by several places counts at each of them, so the result follows the written-out size, not
// the memory in use.
size_t ApproxSize(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Scalar: return 1 + (v.scalar().IsString() ? v.scalar().AsString().size() : 0);
    case Value::Kind::List: {
      size_t n = 1;
      for (const Value& e : v.list()) n += ApproxSize(e);
      return n;
    }
    case Value::Kind::Map: {
      size_t n = 1;
      for (const auto& [k, e] : v.map()) n += k.size() + ApproxSize(e);
      return n;
    }
    case Value::Kind::Expanded: return 1 + v.expanded().original.size() + ApproxSize(v.expanded().value);
  }
  return 1;
}

}  // namespace quarnel::cfgmap
