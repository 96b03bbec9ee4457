// JSON values of Azure documents as telemetry values, shared by the
// translators: objects become maps, arrays lists, numbers doubles, texts
// strings, booleans booleans and null an empty value. Nesting deeper than
// kMaxValueDepth is kept as the JSON text of the inner value.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "tdata/tcommon/value.h"

namespace quarnel::azure {

inline constexpr int kMaxValueDepth = 32;

// "json: <reader's message>".
Error JsonError(simdjson::error_code code);

// The JSON text of the value at v (consumed), without surrounding space.
simdjson::simdjson_result<std::string_view> RawJson(simdjson::ondemand::value v);

// Writes the value at v into out; depth is the nesting level of v.
Error JsonToValue(simdjson::ondemand::value v, const tcommon::Value& out, int depth = 0);

// While one lives, JSON texts cut from its document are read in place (the
// document's padding lies behind them) instead of being copied first.
class DocumentScope {
 public:
  explicit DocumentScope(const simdjson::padded_string& doc);
  ~DocumentScope();
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  friend simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder);
  const char* begin_;
  const char* end_;  // the padding's end
  const DocumentScope* outer_;
};

// raw, readable with padding: in place within the current document, else
// copied into holder.
simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder);

// Writes the whole JSON text raw into out.
Error RawJsonToValue(std::string_view raw, const tcommon::Value& out);

// ASCII letters compared regardless of case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace quarnel::azure
