// JSON values of Azure documents as telemetry values, shared by the
// translators: objects become maps, arrays lists, numbers doubles, texts
// strings, booleans booleans and null an empty value. Nesting deeper than
// kMaxValueDepth is kept as the JSON text of the inner value.
#pragma once

#include <emmintrin.h>
#include <simdjson.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "tdata/internal/state.h"
#include "tdata/tcommon/value.h"

namespace quarnel::azure {

inline constexpr int kMaxValueDepth = 32;

// "json: <reader's message>".
Error JsonError(simdjson::error_code code);

// The JSON text of the value at v (consumed), without surrounding space.
simdjson::simdjson_result<std::string_view> RawJson(simdjson::ondemand::value v);

// Writes the value at v (consumed) into out; depth is the nesting level of v.
Error JsonToValue(simdjson::ondemand::value& v, const tcommon::Value& out, int depth = 0);

// While one lives, JSON texts cut from its document are read in place (the
// document's padding lies behind them) instead of being copied first. A
// document held by the tree that the values written meanwhile belong to
// (HoldDocument) also lends them its texts: a string without escapes is
// pointed at, not copied.
class DocumentScope {
 public:
  explicit DocumentScope(const simdjson::padded_string& doc);
  // doc from HoldDocument for the tree of every value written in the scope.
  DocumentScope(simdjson::padded_string_view doc, bool held);
  ~DocumentScope();
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  friend simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder);
  friend bool HeldText(std::string_view s);
  const char* begin_;
  const char* end_;  // the padding's end
  bool held_ = false;
  const DocumentScope* outer_;
};

// body with the reader's padding, copied onto the tree's memory for as long
// as the tree lives.
simdjson::padded_string_view HoldDocument(tdata::State* state, std::string_view body);

// s lies in the held document of the current scope.
bool HeldText(std::string_view s);

// The content of a string whose unescaped text is s and whose JSON text
// starts at quote (its opening quote, in the document): in place in the
// document when it holds no escape, else s.
std::string_view InPlace(const char* quote, std::string_view s);

// The content of a JSON string of a padded document, starting at content
// (just past its opening quote): true and out pointing at it in place when
// it holds no escape, false (out untouched) at its first backslash. The
// string must be closed, as every string of a document the reader took is;
// the look reads up to 15 bytes past its closing quote, in the padding at
// worst.
inline bool PlainString(const char* content, std::string_view& out) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (size_t i = 0;; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(content + i));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, quote)));
    const unsigned e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, backslash)));
    if (q != 0) {
      if ((e & ((q & -q) - 1)) != 0) return false;  // a backslash before the quote
      out = std::string_view(content, i + static_cast<size_t>(__builtin_ctz(q)));
      return true;
    }
    if (e != 0) return false;
  }
}

// The text of v when it is a string without escapes: true and out pointing
// at it in its token, v left unread for the walk to skip. False for any
// other value (out untouched), for the reader to read.
inline bool PlainText(simdjson::ondemand::value& v, std::string_view& out) {
  const char* token = v.raw_json_token().data();
  return *token == '"' && PlainString(token + 1, out);
}

// The key of field (its error checked): in place in the document when it
// holds no escape, else unescaped into the reader's buffer.
inline simdjson::error_code FieldKey(simdjson::ondemand::field& field, std::string_view& key) {
  if (PlainString(field.key().raw(), key)) return simdjson::SUCCESS;
  return field.unescaped_key().get(key);
}

// out set to s: pointing at it when it lies in the held document, else a copy.
void SetText(const tcommon::Value& out, std::string_view s);

// raw, readable with padding: in place within the current document, else
// copied into holder.
simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder);

// Writes the whole JSON text raw into out.
Error RawJsonToValue(std::string_view raw, const tcommon::Value& out);

// ASCII letters compared regardless of case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace quarnel::azure
