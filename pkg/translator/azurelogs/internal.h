// Parts of the translator shared by its files: the typed handling of the
// known categories and the property names of the body fallback.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "pkg/translator/azure/json.h"
#include "tdata/tcommon/held_text.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace quarnel::azurelogs {

// As m.PutEmpty (PutStr, PutInt, PutDouble, PutBool) for a key of static
// storage (a literal): a new pair's key points at it instead of a copy.
inline tcommon::Value PutLiteralEmpty(const tcommon::Map& m, std::string_view key) {
  for (const tdata::KeyValue& kv : *m.GetOrig()) {
    const std::string_view k = kv.Key;
    // Most keys differ in length or in their last byte (their first is
    // often the same: "azure.", "http."...).
    if (k.size() == key.size() && (key.empty() || k.back() == key.back()) && k == key) return m.PutEmpty(key);
  }
  return tcommon::AppendEmptyHeldKey(m, key);
}
// A text of the held document is pointed at (azure::SetText).
inline void PutLiteralStr(const tcommon::Map& m, std::string_view key, std::string_view v) {
  azure::SetText(PutLiteralEmpty(m, key), v);
}
inline void PutLiteralInt(const tcommon::Map& m, std::string_view key, int64_t v) { PutLiteralEmpty(m, key).SetInt(v); }
inline void PutLiteralDouble(const tcommon::Map& m, std::string_view key, double v) {
  PutLiteralEmpty(m, key).SetDouble(v);
}
inline tcommon::Slice PutLiteralEmptySlice(const tcommon::Map& m, std::string_view key) {
  return PutLiteralEmpty(m, key).SetEmptySlice();
}
inline void PutLiteralBool(const tcommon::Map& m, std::string_view key, bool v) { PutLiteralEmpty(m, key).SetBool(v); }

// A category the typed handling does not know, and one it leaves to the body.
const Error& ErrCategoryNotSupported();
const Error& ErrStillToImplement();

// Writes the typed attributes of the category's properties (a JSON text,
// possibly empty) to attrs. Errors are wrapped as
// "failed to parse logs from category %q: ...", the two above included.
Error AddRecordAttributes(std::string_view category, std::string_view properties, const tcommon::Map& attrs);

// Writes one property of a body-fallback record: into body under its
// semantic-convention key(s), into leftover unchanged, or nowhere.
using KeyMapper = void (*)(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                           const tcommon::Map& leftover);
// The category's mapper; the copying one for a category without names.
KeyMapper MapperFor(std::string_view category);
// The mapper that writes every property into leftover unchanged.
KeyMapper CopyingMapper();

// "host:port" split as a network address: a missing port leaves the whole
// text as host; other faults are errors.
Error SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

}  // namespace quarnel::azurelogs
