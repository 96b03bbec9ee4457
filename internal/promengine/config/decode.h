// Reading and writing configuration records through one table of fields
// per record: the key, how the value is read into the member and how it is
// written back. Private to the loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/value.h"
#include "internal/base/error.h"
#include "internal/base/hint.h"
#include "internal/base/plain.h"
#include "internal/promengine/config/config.h"

namespace quarnel::promengine::config {

// The YAML tag of a value's kind, for messages ("!!map", "!!seq", "!!str",
// "!!int", "!!float", "!!bool", "!!null").
std::string YAMLTag(const cfgmap::Value& v);

// "cannot unmarshal !!seq into string".
Error Mismatch(const cfgmap::Value& v, std::string_view into);

template <typename R>
struct FieldOf {
  std::string_view key;
  Error (*decode)(R&, const cfgmap::Value&);
  void (*encode)(const R&, std::string_view key, Plain::Map&, const EncodeOptions&);
};

template <typename R>
struct RecordMeta {
  std::string_view type;  // as messages name it: "config.ScrapeConfig"
  std::vector<FieldOf<R>> fields;
};

// Reads the map v into r; a null v leaves r as it is. A key no field
// takes: "field %s not found in type %s"; an error of a field's value is
// prefixed with its key.
template <typename R>
Error DecodeRecord(R& r, const cfgmap::Value& v, const RecordMeta<R>& meta) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return Mismatch(v, meta.type);
  for (const auto& [key, value] : v.map()) {
    const FieldOf<R>* field = nullptr;
    for (const FieldOf<R>& f : meta.fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) {
      std::vector<std::string> keys;
      for (const FieldOf<R>& f : meta.fields) keys.emplace_back(f.key);
      return WithHint(Errorf("field {} not found in type {}", key, meta.type), key,
                      "unknown key; " + SuggestOrList(key, std::move(keys), "accepted keys"));
    }
    if (value.IsNull()) continue;
    if (Error err = field->decode(r, value)) return Error::Make<KeyPrefixError>(key + ": " + err.Message(), key, err);
  }
  return {};
}

template <typename R>
Plain EncodeRecord(const R& r, const RecordMeta<R>& meta, const EncodeOptions& opts) {
  Plain::Map m;
  for (const FieldOf<R>& f : meta.fields) f.encode(r, f.key, m, opts);
  return Plain(std::move(m));
}

}  // namespace quarnel::promengine::config
