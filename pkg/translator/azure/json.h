// JSON values of Azure documents as telemetry values, shared by the
// translators: objects become maps, arrays lists, numbers doubles, texts
// strings, booleans booleans and null an empty value. Nesting deeper than
// kMaxValueDepth is kept as the JSON text of the inner value.
#pragma once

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
