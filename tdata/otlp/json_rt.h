// OTLP/JSON primitives used by the generated codec: the writer, and the
// readers of one JSON value of each field kind (from a simdjson DOM).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "tdata/internal/text.h"

namespace quarnel::tdata::otlp::json {

// ------------------------------------------------------------------ writer

// Appends to a string. Commas are placed by looking at the last byte: after
// '{' or '[' comes a first member or element, after anything else a comma.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::string& Out() { return out_; }
  void Key(std::string_view key) {
    Sep();
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  }
  void Elem() { Sep(); }
  void Open(char c) { out_.push_back(c); }
  void Close(char c) { out_.push_back(c); }

  // Text as a JSON string. Invalid UTF-8 bytes cannot be carried by JSON and
  // are written as U+FFFD; no HTML escaping.
  void String(std::string_view s);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // 64-bit integers go out as decimal strings.
  void Int64String(int64_t v);
  void Uint64String(uint64_t v);
  // Shortest text that reads back to the same double; "NaN", "Infinity" and
  // "-Infinity" as strings.
  void Double(double v);
  // Standard base64 with padding.
  void Base64(const uint8_t* p, size_t n);
  // Lower-case hex.
  void Hex(const uint8_t* p, size_t n);

 private:
  void Sep() {
    if (!out_.empty()) {
      char c = out_.back();
      if (c != '{' && c != '[' && c != ':') out_.push_back(',');
    }
  }
  std::string& out_;
};

// ------------------------------------------------------------------ reader

using simdjson::dom::element;

// Each reader takes the value of one key and reports a problem in `what`
// (false return). JSON null never reaches them: the generated code skips
// null as "field absent".
bool ReadBool(element el, bool& out, std::string& what);
bool ReadInt32(element el, int32_t& out, std::string& what);
bool ReadUint32(element el, uint32_t& out, std::string& what);
bool ReadInt64(element el, int64_t& out, std::string& what);
bool ReadUint64(element el, uint64_t& out, std::string& what);
bool ReadDouble(element el, double& out, std::string& what);
bool ReadString(element el, std::string& out, std::string& what);
bool ReadString(element el, Text& out, Arena* a, std::string& what);  // into `a` (none: the heap)
// Standard or URL-safe base64, padded or not.
bool ReadBytes(element el, std::vector<uint8_t>& out, std::string& what);
// A number in the int32 range, or one of the names that `parse` knows.
bool ReadEnum(element el, bool (*parse)(std::string_view, int32_t*), int32_t& out, std::string& what);
// The raw content of a JSON string (for identifiers).
bool ReadStringView(element el, std::string_view& out, std::string& what);

// What bytes fields take: the standard or URL-safe alphabet, padded or not.
inline constexpr Base64Rules kJsonBytesBase64{.url_alphabet_too = true, .padding_optional = true};

}  // namespace quarnel::tdata::otlp::json
