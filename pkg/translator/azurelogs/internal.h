// Parts of the translator shared by its files: the typed handling of the
// known categories and the property names of the body fallback.
#pragma once

#include <simdjson.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// As the PutLiteral writes for a key that m does not hold: appended without
// the search (a new record's attributes, each written once).
inline tcommon::Value AppendLiteralEmpty(const tcommon::Map& m, std::string_view key) {
  return tcommon::AppendEmptyHeldKey(m, key);
}
inline void AppendLiteralStr(const tcommon::Map& m, std::string_view key, std::string_view v) {
  azure::SetText(AppendLiteralEmpty(m, key), v);
}
inline void AppendLiteralInt(const tcommon::Map& m, std::string_view key, int64_t v) {
  AppendLiteralEmpty(m, key).SetInt(v);
}
inline tcommon::Slice AppendLiteralEmptySlice(const tcommon::Map& m, std::string_view key) {
  return AppendLiteralEmpty(m, key).SetEmptySlice();
}
inline void AppendLiteralBool(const tcommon::Map& m, std::string_view key, bool v) {
  AppendLiteralEmpty(m, key).SetBool(v);
}

// A category the typed handling does not know, and one it leaves to the body.
const Error& ErrCategoryNotSupported();
const Error& ErrStillToImplement();

// Equal texts, the first bytes compared before the rest (most keys differ there).
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.back() == b.back() && a == b));
}

// The decoded properties: texts and booleans by key; absent keys are empty,
// the first of repeated keys wins. The texts are found through a small hash
// table of their positions.
class Props {
 public:
  void Clear() {
    texts_.clear();
    bools_.clear();
    slots_.fill(0);
  }
  void AddText(std::string_view key, std::string_view v) {
    if (texts_.size() >= kMaxIndexed) {
      texts_.emplace_back(key, v);  // found by the scan below
      return;
    }
    for (size_t i = Hash(key);; i = (i + 1) % kSlots) {
      if (slots_[i] == 0) {
        texts_.emplace_back(key, v);
        slots_[i] = static_cast<uint8_t>(texts_.size());
        return;
      }
      if (SameKey(texts_[slots_[i] - 1].first, key)) return;  // a repeated key: the first stays
    }
  }
  void AddBool(std::string_view key, bool v) { bools_.emplace_back(key, v); }

  std::string_view Text(std::string_view key) const {
    for (size_t i = Hash(key); slots_[i] != 0; i = (i + 1) % kSlots) {
      const auto& [k, v] = texts_[slots_[i] - 1];
      if (SameKey(k, key)) return v;
    }
    for (size_t i = kMaxIndexed; i < texts_.size(); ++i) {
      if (SameKey(texts_[i].first, key)) return texts_[i].second;
    }
    return {};
  }
  std::optional<bool> Bool(std::string_view key) const {
    for (const auto& [k, v] : bools_) {
      if (SameKey(k, key)) return v;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kSlots = 128;
  static constexpr size_t kMaxIndexed = kSlots / 2;  // at most half full
  static size_t Hash(std::string_view key) {
    if (key.empty()) return 0;
    const size_t mid = static_cast<unsigned char>(key[key.size() / 2]);
    return (key.size() * 31 + static_cast<unsigned char>(key[0]) * 7 + mid * 3 +
            static_cast<unsigned char>(key.back())) %
           kSlots;
  }

  std::vector<std::pair<std::string_view, std::string_view>> texts_;
  std::vector<std::pair<std::string_view, bool>> bools_;
  std::array<uint8_t, kSlots> slots_{};  // position in texts_ + 1, 0 for a free slot
};

enum class Kind { Text, Bool, TextList };
struct Key {
  std::string_view name;
  Kind kind = Kind::Text;
};

// A category whose properties are typed (categories.cc).
struct TypedCategory;

// The category's properties read from the object in place into out, as
// AddRecordAttributes reads them from their text (errors unwrapped).
Error DecodeProperties(const TypedCategory& category, simdjson::ondemand::object obj, Props& out);

// Writes the typed attributes of the category's properties (a JSON text,
// possibly empty) to attrs, the empty attributes of a new record (each key
// is appended once, without a search); with decoded, from those properties read before
// (DecodeProperties) instead. Errors are wrapped as
// "failed to parse logs from category %q: ...", the two above included.
Error AddRecordAttributes(std::string_view category, std::string_view properties, const tcommon::Map& attrs,
                          const Props* decoded = nullptr);

// Writes one property of a body-fallback record: into body under its
// semantic-convention key(s), into leftover unchanged, or nowhere.
using KeyMapper = void (*)(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                           const tcommon::Map& leftover);

// A category name resolved once: its typed handling, or (none) the body
// fallback with the mapper of its properties.
struct Category {
  const TypedCategory* typed = nullptr;
  KeyMapper mapper = nullptr;  // with typed null
  bool named = false;          // with typed null: a known category left to the body
};
// Any name, the empty one and unknown ones included (the copying mapper).
const Category& CategoryOf(std::string_view category);

// As AddRecordAttributes for a typed category resolved before (CategoryOf),
// named category in the errors.
Error AddTypedAttributes(const TypedCategory& typed, std::string_view category, std::string_view properties,
                         const tcommon::Map& attrs, const Props* decoded);
// The category's mapper; the copying one for a category without names.
KeyMapper MapperFor(std::string_view category);
// The mapper that writes every property into leftover unchanged.
KeyMapper CopyingMapper();

// "host:port" split as a network address: a missing port leaves the whole
// text as host; other faults are errors.
Error SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

}  // namespace quarnel::azurelogs
