#include "pkg/translator/azure/json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/kept.h"
#include "tdata/tcommon/held_text.h"

namespace quarnel::azure {

namespace od = simdjson::ondemand;

Error JsonError(simdjson::error_code code) { return Errorf("json: {}", simdjson::error_message(code)); }

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

template <class V>
Error Scalar(V& v, od::json_type type, const tcommon::Value& out) {
  switch (type) {
    case od::json_type::string: {
      std::string_view s;
      // A text without escapes is taken from its token, left for the walk to
      // skip; a whole document that is one text is copied.
      if constexpr (std::is_same_v<V, od::value>) {
        if (PlainText(v, s)) {
          SetText(out, s);
          return {};
        }
      }
      if (auto err = v.get_string().get(s)) return JsonError(err);
      SetText(out, s);
      return {};
    }
    case od::json_type::number: {
      double d = 0;
      if (auto err = v.get_double().get(d)) return JsonError(err);
      out.SetDouble(d);
      return {};
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return JsonError(err);
      out.SetBool(b);
      return {};
    }
    default: {
      bool null = false;
      if (auto err = v.is_null().get(null)) return JsonError(err);
      if (!null) return JsonError(simdjson::INCORRECT_TYPE);
      return {};
    }
  }
}

// A 32-bit print of a key: its length and first and last 8 bytes (all of a
// key of up to 16), mixed. Equal keys have equal prints; keys whose prints
// are equal are compared in full.
uint32_t KeyPrint(std::string_view k) {
  const size_t n = k.size();
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, k.data(), 8);
    std::memcpy(&tail, k.data() + n - 8, 8);
  } else if (n >= 4) {
    uint32_t h = 0, t = 0;
    std::memcpy(&h, k.data(), 4);
    std::memcpy(&t, k.data() + n - 4, 4);
    head = h;
    tail = t;
  } else if (n > 0) {
    head = static_cast<unsigned char>(k[0]) | static_cast<unsigned char>(k[n / 2]) << 8 |
           static_cast<unsigned char>(k[n - 1]) << 16;
  }
  const uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Full);
  return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

// The value under key in m (of fewer than kIndexedMapLen pairs), a new
// pair when m has none: its key pointing at a key of the held document.
tcommon::Value FieldSlot(const tcommon::Map& m, std::string_view key) {
  for (const tdata::KeyValue& kv : *m.GetOrig()) {
    const std::string_view k = kv.Key;
    // The first byte tells most keys apart before the rest is compared.
    if (k.size() == key.size() && (key.empty() || (k[0] == key[0] && k == key))) return m.Get(key).first;
  }
  if (HeldText(key)) return tcommon::AppendEmptyHeldKey(m, key);
  return m.PutEmpty(key);
}

// Per thread, the prints of the keys of the objects of kIndexedMapLen pairs
// or more being read, in the order of their pairs: a run per open object,
// the innermost last.
thread_local std::vector<uint32_t> key_prints;

// The pairs of an object: below kIndexedMapLen pairs a scan finds a
// repeated key; from there on the prints of its keys are searched (a run
// of key_prints, dropped as the object's walk ends or fails).
class ObjectKeys {
 public:
  ObjectKeys() = default;
  ~ObjectKeys() {
    if (base_ != kNone) key_prints.resize(base_);
  }
  ObjectKeys(const ObjectKeys&) = delete;
  ObjectKeys& operator=(const ObjectKeys&) = delete;

  // The value under key (in the held document when it can be: a key
  // without escapes is) in m, a new pair when m has none.
  tcommon::Value Slot(const tcommon::Map& m, std::string_view key) {
    if (base_ == kNone) {
      if (static_cast<size_t>(m.Len()) < tcommon::MapIndex::kIndexedMapLen) return FieldSlot(m, key);
      base_ = key_prints.size();
      for (const tdata::KeyValue& kv : *m.GetOrig()) key_prints.push_back(KeyPrint(kv.Key));
    }
    const uint32_t print = KeyPrint(key);
    const uint32_t* prints = key_prints.data() + base_;
    const size_t n = key_prints.size() - base_;
    for (size_t i = 0; i < n; ++i) {
      if (prints[i] == print && (*m.GetOrig())[i].Key == key) return m.Get(key).first;
    }
    key_prints.push_back(print);
    if (HeldText(key)) return tcommon::AppendEmptyHeldKey(m, key);
    return m.PutEmpty(key);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t base_ = kNone;  // where the run starts, kNone before it does
};

// Per thread, the pairs of the last object read whose first key (and
// depth) fell on the slot: the room that a new object starting so is given,
// so the objects of one shape (a category's properties, the identities'
// claims) take no regrowth of their pairs. At most kMaxHintedFields, so an
// object's room stays near what it holds.
constexpr size_t kHintSlots = 64;
constexpr size_t kMaxHintedFields = 32;
thread_local std::array<uint8_t, kHintSlots> field_counts{};

size_t HintSlot(std::string_view first_key, int depth) {
  size_t h = first_key.size() * 31 + static_cast<size_t>(depth) * 13;
  if (!first_key.empty()) {
    h += static_cast<unsigned char>(first_key[0]) * 7 + static_cast<unsigned char>(first_key.back());
  }
  return h % kHintSlots;
}

Error Fields(od::object obj, const tcommon::Value& out, int depth) {
  const tcommon::Map m = out.SetEmptyMap();
  ObjectKeys keys;
  size_t hint = kHintSlots;  // none before the first key
  for (auto item : obj) {
    if (auto err = item.error()) return JsonError(err);
    // The field is read where the walk's result holds it (value_unsafe is
    // sound once the error is checked): a copy of its iterator, just
    // written in parts, would be loaded back in one 16-byte load before
    // those stores have landed.
    od::field& field = item.value_unsafe();
    std::string_view key;
    if (auto err = FieldKey(field, key)) return JsonError(err);
    if (hint == kHintSlots) {
      hint = HintSlot(key, depth);
      m.EnsureCapacity(field_counts[hint]);
    }
    od::value& v = field.value();
    const tcommon::Value slot = keys.Slot(m, key);
    if (Error err = JsonToValue(v, slot, depth + 1)) return err;
  }
  if (hint != kHintSlots) field_counts[hint] = static_cast<uint8_t>(std::min<size_t>(m.Len(), kMaxHintedFields));
  return {};
}

Error Items(od::array arr, const tcommon::Value& out, int depth) {
  tcommon::Slice s = out.SetEmptySlice();
  for (auto item : arr) {
    if (auto err = item.error()) return JsonError(err);
    od::value& v = item.value_unsafe();  // in place, as a field's
    if (Error err = JsonToValue(v, s.AppendEmpty(), depth + 1)) return err;
  }
  return {};
}

}  // namespace

simdjson::simdjson_result<std::string_view> RawJson(od::value v) {
  od::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (type == od::json_type::object) {
    od::object o;
    if (auto err = v.get_object().get(o)) return err;
    return o.raw_json();
  }
  if (type == od::json_type::array) {
    od::array a;
    if (auto err = v.get_array().get(a)) return err;
    return a.raw_json();
  }
  return TrimSpace(v.raw_json_token());
}

Error JsonToValue(od::value& v, const tcommon::Value& out, int depth) {
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  if ((type == od::json_type::object || type == od::json_type::array) && depth >= kMaxValueDepth) {
    std::string_view raw;
    if (auto err = RawJson(v).get(raw)) return JsonError(err);
    out.SetStr(raw);
    return {};
  }
  if (type == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return JsonError(err);
    return Fields(obj, out, depth);
  }
  if (type == od::json_type::array) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return JsonError(err);
    return Items(arr, out, depth);
  }
  return Scalar(v, type, out);
}

namespace {
thread_local const DocumentScope* current_document = nullptr;
}  // namespace

DocumentScope::DocumentScope(const simdjson::padded_string& doc)
    : begin_(doc.data()), end_(doc.data() + doc.size() + simdjson::SIMDJSON_PADDING), outer_(current_document) {
  current_document = this;
}

DocumentScope::DocumentScope(simdjson::padded_string_view doc, bool held)
    : begin_(doc.data()), end_(doc.data() + doc.capacity()), held_(held), outer_(current_document) {
  current_document = this;
}

DocumentScope::~DocumentScope() { current_document = outer_; }

simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder) {
  const DocumentScope* d = current_document;
  if (d != nullptr && raw.data() >= d->begin_ && raw.data() + raw.size() + simdjson::SIMDJSON_PADDING <= d->end_) {
    return simdjson::padded_string_view(raw.data(), raw.size(), static_cast<size_t>(d->end_ - raw.data()));
  }
  holder = simdjson::padded_string(raw);
  return simdjson::padded_string_view(holder.data(), holder.size(), holder.size() + simdjson::SIMDJSON_PADDING);
}

simdjson::padded_string_view HoldDocument(tdata::State* state, std::string_view body) {
  const size_t room = body.size() + simdjson::SIMDJSON_PADDING;
  char* p = tcommon::HoldRoom(state, room);
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  std::memset(p + body.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(p, body.size(), room);
}

bool HeldText(std::string_view s) {
  const DocumentScope* d = current_document;
  return d != nullptr && d->held_ && !s.empty() && s.data() >= d->begin_ && s.data() + s.size() <= d->end_;
}

std::string_view InPlace(const char* quote, std::string_view s) {
  if (quote == nullptr || *quote != '"') return s;
  const char* content = quote + 1;
  if (content[s.size()] != '"' || std::memchr(content, '\\', s.size()) != nullptr) return s;
  return {content, s.size()};
}

void SetText(const tcommon::Value& out, std::string_view s) {
  if (HeldText(s)) return tcommon::SetHeldStr(out, s);
  out.SetStr(s);
}

Error RawJsonToValue(std::string_view raw, const tcommon::Value& out) {
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  simdjson::padded_string holder;
  od::document doc;
  if (auto err = parser->iterate(PaddedView(raw, holder)).get(doc)) return JsonError(err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return JsonError(err);
  Error result;  // raw is one value cut from a document already read: nothing follows it
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value v;
    if (auto err = doc.get_value().get(v)) return JsonError(err);
    result = JsonToValue(v, out, 0);
  } else {
    result = Scalar(doc, type, out);
  }
  return result;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quarnel::azure
