// Plain: the dynamically typed plain value exchanged by AsRaw/FromRaw of the
// data model and by configuration decoding. It keeps the width of numbers
// (int8..int64, uint8..uint64, float32/float64, and the platform `int`/`uint`)
// and keeps absent (Null) apart from empty lists and maps.
//
//   Plain v = Plain::Map{{"a", 1}, {"b", Plain::List{"x", true}}};
//   v.Kind() == Plain::Kind::Map; v.AsMap().at("a").AsInt() == 1;
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/base64.h"

namespace quarnel {

class Plain {
 public:
  enum class Kind : uint8_t {
    Null,
    Bool,
    Int,  // the platform integer (64-bit)
    Int8,
    Int16,
    Int32,
    Int64,
    Uint,  // the platform unsigned integer (64-bit)
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float32,
    Float64,
    String,
    Bytes,
    List,
    Map,
    Other,  // a value of a type no plain kind covers, known by its type name
  };
  using List = std::vector<Plain>;
  using Map = std::map<std::string, Plain, std::less<>>;
  using Bytes = std::vector<uint8_t>;

  Plain() = default;
  Plain(std::nullptr_t) {}                                                           // NOLINT
  Plain(bool b) : kind_(Kind::Bool) { num_.b = b; }                                  // NOLINT
  Plain(int v) : kind_(Kind::Int) { num_.i = v; }                                    // NOLINT
  Plain(long v) : kind_(Kind::Int64) { num_.i = v; }                                 // NOLINT
  Plain(long long v) : kind_(Kind::Int64) { num_.i = v; }                            // NOLINT
  Plain(unsigned v) : kind_(Kind::Uint) { num_.u = v; }                              // NOLINT
  Plain(unsigned long v) : kind_(Kind::Uint64) { num_.u = v; }                       // NOLINT
  Plain(unsigned long long v) : kind_(Kind::Uint64) { num_.u = v; }                  // NOLINT
  Plain(float v) : kind_(Kind::Float32) { num_.f = v; }                              // NOLINT
  Plain(double v) : kind_(Kind::Float64) { num_.f = v; }                             // NOLINT
  Plain(const char* s) : kind_(Kind::String), str_(s) {}                             // NOLINT
  Plain(std::string s) : kind_(Kind::String), str_(std::move(s)) {}                  // NOLINT
  Plain(std::string_view s) : kind_(Kind::String), str_(s) {}                        // NOLINT
  Plain(List l) : kind_(Kind::List), list_(std::make_shared<List>(std::move(l))) {}  // NOLINT
  Plain(Map m) : kind_(Kind::Map), map_(std::make_shared<Map>(std::move(m))) {}      // NOLINT

  // Explicit widths.
  static Plain Signed(Kind k, int64_t v);     // Int, Int8..Int64
  static Plain Unsigned(Kind k, uint64_t v);  // Uint, Uint8..Uint64
  static Plain OfBytes(Bytes b);
  static Plain Other(std::string type_name);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsNumber() const { return IsSigned() || IsUnsigned() || IsFloat(); }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }

  // Accessors; calling one on the wrong kind is a misuse.
  bool AsBool() const;
  int64_t AsInt() const;    // signed kinds
  uint64_t AsUint() const;  // unsigned kinds
  double AsFloat() const;   // float kinds (a Float32 widened)
  const std::string& AsString() const;
  const Bytes& AsBytes() const;
  const List& AsList() const;
  List& AsList();  // copy-on-write: detaches shared storage
  const Map& AsMap() const;
  Map& AsMap();

  // Map lookup; nullptr when not a map or the key is absent.
  const Plain* Find(std::string_view key) const;

  // The name of the value's type as the system's messages print it:
  // "<nil>", "bool", "int", "int64", "float64", "string", "[]uint8",
  // "[]interface {}", "map[string]interface {}", or the Other name.
  std::string TypeName() const;

  friend bool operator==(const Plain& a, const Plain& b);

 private:
  Kind kind_ = Kind::Null;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } num_{};
  std::string str_;  // String, and the type name of Other
  std::shared_ptr<Bytes> bytes_;
  std::shared_ptr<List> list_;
  std::shared_ptr<Map> map_;
};

}  // namespace quarnel

namespace quarnel {
// How AppendJsonString escapes beyond \" \\ \n \r \t and \u00XX for
// control characters.
struct JsonStringStyle {
  bool short_bf = true;                 // backspace and form feed as \b \f (else \u0008 \u000c)
  bool escape_html = false;             // < > & as \u003c \u003e \u0026
  bool escape_line_separators = false;  // U+2028 and U+2029 as \u2028 \u2029
  bool escape_invalid_utf8 = false;     // each invalid UTF-8 byte as \ufffd (else the character U+FFFD)
};
// The web style: what a reader embedding the text in a page needs.
inline constexpr JsonStringStyle kJsonWebStyle{.short_bf = false, .escape_html = true, .escape_line_separators = true};

// Appends the JSON text of s, quoted; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view s, const JsonStringStyle& style = {});
// Appends v as JSON: Null as null, numbers in shortest form (non-finite
// floats as the strings "NaN", "+Inf", "-Inf"), bytes as base64 text, maps
// with keys in ascending order.
void AppendJson(std::string& out, const Plain& v);
std::string ToJson(const Plain& v);
}  // namespace quarnel
