// Value: one node of a configuration tree.
//
// A configuration tree holds nested maps with text keys, lists, plain
// scalars (null, bool, numbers of every width, text) and ExpandedValue, the
// typed result of a whole-value reference kept beside the text it was parsed
// from. Lists and maps are shared copy-on-write, so copying a tree is cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/plain.h"

namespace quarnel::cfgmap {

struct ExpandedValue;

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  enum class Kind : uint8_t { Null, Scalar, List, Map, Expanded };

  Value() = default;
  Value(std::nullptr_t) {}                                         // NOLINT
  Value(Plain p);                                                  // NOLINT: lists and maps are converted
  Value(bool b) : Value(Plain(b)) {}                               // NOLINT
  Value(int v) : Value(Plain(v)) {}                                // NOLINT
  Value(int64_t v) : Value(Plain::Signed(Plain::Kind::Int, v)) {}  // NOLINT
  Value(double v) : Value(Plain(v)) {}                             // NOLINT
  Value(const char* s) : Value(Plain(s)) {}                        // NOLINT
  Value(std::string s) : Value(Plain(std::move(s))) {}             // NOLINT
  Value(std::string_view s) : Value(Plain(s)) {}                   // NOLINT
  Value(List l);                                                   // NOLINT
  Value(Map m);                                                    // NOLINT
  Value(ExpandedValue e);                                          // NOLINT

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsScalar() const { return kind_ == Kind::Scalar; }
  bool IsString() const { return kind_ == Kind::Scalar && scalar_.IsString(); }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsExpanded() const { return kind_ == Kind::Expanded; }

  // A null value is returned as a null Plain by scalar().
  const Plain& scalar() const;
  const std::string& str() const { return scalar().AsString(); }
  const List& list() const;
  List& list();  // detaches shared storage
  const Map& map() const;
  Map& map();  // detaches shared storage
  const ExpandedValue& expanded() const;

  // Map lookup; nullptr when not a map or the key is absent.
  const Value* Find(std::string_view key) const;

  // The plain form: every ExpandedValue replaced by its Value, or by its
  // original text when use_original is set.
  Plain ToPlain(bool use_original = false) const;

  // The type name messages print: "<nil>", "string", "int", "float64",
  // "[]interface {}", "map[string]interface {}", "cfgmap.ExpandedValue".
  std::string TypeName() const;
  // The kind name messages print: "invalid" for null, "string", "int",
  // "float64", "bool", "slice", "map", "struct".
  std::string KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  Plain scalar_;
  std::shared_ptr<List> list_;
  std::shared_ptr<Map> map_;
  std::shared_ptr<const ExpandedValue> exp_;
};

struct ExpandedValue {
  Value value;           // the typed value a reference produced
  std::string original;  // the text it was parsed from
  // The reference that fetched it ("env:PORT"), while expansion runs; it
  // lets expansion find a value that refers to itself. Not compared.
  std::string reference = {};
  friend bool operator==(const ExpandedValue& a, const ExpandedValue& b) {
    return a.value == b.value && a.original == b.original;
  }
};

// The value printed in its default form ("%v"): text as is, numbers in
// shortest form, "<nil>" for null, lists as [a b], maps as map[k:v].
std::string DefaultString(const Value& v);
std::string DefaultString(const Plain& v);

// Prints DefaultString(v).
std::ostream& operator<<(std::ostream& os, const Value& v);

// A rough count of nodes plus text bytes, used to bound expansion.
size_t ApproxSize(const Value& v);

}  // namespace quarnel::cfgmap
