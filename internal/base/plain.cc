/*
 * Builds, reads and compares dynamically typed values and writes them as JSON. The kind decides
 * which storage member holds the value, so the checked accessors test it before they touch that
 * member. Copies of a list or map share storage until a mutable accessor detaches it. AppendJson
 * walks a value recursively through the const accessors and sends strings and map keys through
 * AppendJsonString, which does the escaping and the UTF-8 check.
 */
#include "internal/base/plain.h"

#include "internal/base/misuse.h"

namespace quarnel {

Plain Plain::Signed(Kind k, int64_t v) {
  // The range test relies on Int to Int64 standing together in the enum, as IsSigned does; a kind
  // inserted between them would count as signed. The value is stored as given and not narrowed to
  // the width of k.
  if (k < Kind::Int || k > Kind::Int64) Misuse("Plain::Signed: not a signed kind");
  Plain p;
  p.kind_ = k;
  p.num_.i = v;
  return p;
}

Plain Plain::Unsigned(Kind k, uint64_t v) {
  if (k < Kind::Uint || k > Kind::Uint64) Misuse("Plain::Unsigned: not an unsigned kind");
  Plain p;
  p.kind_ = k;
  p.num_.u = v;
  return p;
}

Plain Plain::OfBytes(Bytes b) {
  Plain p;
  p.kind_ = Kind::Bytes;
  // Storage is allocated even for empty b, because AsBytes dereferences the pointer without a
  // test.
  p.bytes_ = std::make_shared<Bytes>(std::move(b));
  return p;
}

Plain Plain::Other(std::string type_name) {
  Plain p;
  p.kind_ = Kind::Other;
  p.str_ = std::move(type_name);
  return p;
}

bool Plain::AsBool() const {
  if (kind_ != Kind::Bool) Misuse("Plain: not a bool");
  return num_.b;
}
int64_t Plain::AsInt() const {
  if (!IsSigned()) Misuse("Plain: not a signed integer");
  return num_.i;
}
uint64_t Plain::AsUint() const {
  if (!IsUnsigned()) Misuse("Plain: not an unsigned integer");
  return num_.u;
}
double Plain::AsFloat() const {
  if (!IsFloat()) Misuse("Plain: not a float");
  return num_.f;
}
const std::string& Plain::AsString() const {
  if (kind_ != Kind::String) Misuse("Plain: not a string");
  return str_;
}
const Plain::Bytes& Plain::AsBytes() const {
  if (kind_ != Kind::Bytes) Misuse("Plain: not bytes");
  return *bytes_;
}
const Plain::List& Plain::AsList() const {
  if (kind_ != Kind::List) Misuse("Plain: not a list");
  return *list_;
}
Plain::List& Plain::AsList() {
  if (kind_ != Kind::List) Misuse("Plain: not a list");
  // Detaches before handing out a writable reference, else a write would show in every copy. Only
  // this level is copied: nested lists and maps stay shared until their own mutable accessor is
  // called. A copy of the value made later shares this storage again, so take a new reference
  // after copying.
  if (list_.use_count() > 1) list_ = std::make_shared<List>(*list_);
  return *list_;
}
const Plain::Map& Plain::AsMap() const {
  if (kind_ != Kind::Map) Misuse("Plain: not a map");
  return *map_;
}
Plain::Map& Plain::AsMap() {
  if (kind_ != Kind::Map) Misuse("Plain: not a map");
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  return *map_;
}

const Plain* Plain::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string. The pointer returned below points into the map and lasts only as long as that
  // entry.
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

std::string Plain::TypeName() const {
  // Names every Kind and has no default, so a compiler that checks enum switches can report a kind
  // added without a name.
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Other: return str_;
  }
  return "";
}

// Kinds must match before values are compared, so Int 1 and Int64 1 differ. Floats follow ==, so a
// value holding NaN is not equal to itself. Lists, maps and bytes are compared by content, not by
// pointer.
bool operator==(const Plain& a, const Plain& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Plain::Kind::Null: return true;
    case Plain::Kind::Bool: return a.num_.b == b.num_.b;
    case Plain::Kind::Float32:
    case Plain::Kind::Float64: return a.num_.f == b.num_.f;
    case Plain::Kind::String:
    case Plain::Kind::Other: return a.str_ == b.str_;
    case Plain::Kind::Bytes: return *a.bytes_ == *b.bytes_;
    case Plain::Kind::List: return *a.list_ == *b.list_;
    case Plain::Kind::Map: return *a.map_ == *b.map_;
    // Only the ten integer kinds get here; signedness picks the union member that was written.
    default: return a.IsSigned() ? a.num_.i == b.num_.i : a.num_.u == b.num_.u;
  }
}

}  // namespace quarnel

#include <fmt/format.h>

#include <cmath>

namespace quarnel {

// Each pass handles one character: continue goes on to the next byte, while break falls through to
// the tests below the switch.
void AppendJsonString(std::string& out, std::string_view s, const JsonStringStyle& style) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b':
        if (style.short_bf) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (style.short_bf) {
          out += "\\f";
          continue;
        }
        break;
      default: break;
    }
    if (c < 0x20 || (style.escape_html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Valid UTF-8 is copied; any other byte becomes U+FFFD.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // Length 0 marks a byte that cannot start a sequence: a continuation byte, or 0xc0 and 0xc1,
    // which could only start overlong forms. The size test keeps the loop below from reading past
    // the end of s.
    bool ok = len != 0 && c <= 0xf4 && i + len <= s.size();
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      // Each continuation byte adds six bits: e2 80 a8 gives 0x2, then 0x80, then 0x2028.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. Two-byte sequences need no
    // test, since a lead of 0xc2 already starts at U+0080.
    ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) &&
         !(len == 4 && (cp < 0x10000 || cp > 0x10ffff));
    if (!ok) {
      // Only the lead byte is consumed, so the scan resumes at the very next byte: in c3 28 the c3
      // is replaced and the "(" is kept.
      out += style.escape_invalid_utf8 ? "\\ufffd" : "\xEF\xBF\xBD";
      continue;
    }
    if (style.escape_line_separators && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    // The loop's own ++i adds the last step.
    i += len - 1;
  }
  out.push_back('"');
}

void AppendJson(std::string& out, const Plain& v) {
  using K = Plain::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; return;
    case K::Bool: out += v.AsBool() ? "true" : "false"; return;
    case K::Float32:
    case K::Float64: {
      // A Float32 is held widened to double and must be narrowed again before printing: 0.1f then
      // prints as 0.1, not as 0.10000000149011612.
      double f = v.AsFloat();
      if (std::isnan(f)) out += "\"NaN\"";
      else if (std::isinf(f)) out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
      else if (v.kind() == K::Float32) fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(f));
      else fmt::format_to(std::back_inserter(out), "{}", f);
      return;
    }
    case K::String: AppendJsonString(out, v.AsString()); return;
    case K::Other: AppendJsonString(out, v.TypeName()); return;
    case K::Bytes: {
      const auto& b = v.AsBytes();
      out.push_back('"');
      // The base64 text goes out without AppendJsonString, as its alphabet has nothing to escape.
      out += Base64Encode(b.data(), b.size());
      out.push_back('"');
      return;
    }
    case K::List: {
      out.push_back('[');
      bool first = true;
      for (const Plain& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e);
      }
      out.push_back(']');
      return;
    }
    case K::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        AppendJson(out, e);
      }
      out.push_back('}');
      return;
    }
    default:
      if (v.IsSigned()) fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
      else fmt::format_to(std::back_inserter(out), "{}", v.AsUint());
      return;
  }
}

std::string ToJson(const Plain& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace quarnel
