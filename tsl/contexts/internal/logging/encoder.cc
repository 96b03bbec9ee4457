/*
 * Renders marshalers as JSON text by handing them an encoder whose Add and Append calls write
 * straight to one output string. A nested object or array gets an encoder of its own on the same
 * string, so the text grows in call order and no parts are merged later. ToJson returns the text
 * together with the marshaler's error, and ObjectFields turns both into log fields.
 */
#include "tsl/contexts/internal/logging/encoder.h"

#include "internal/base/plain.h"
#include "tdata/tcommon/value.h"

namespace quarnel::tsl::logging {

namespace {

// Writes one JSON object or array; `first` tells whether a separator is due.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // The first call writes nothing and later ones a comma, so it must run once per element. The
  // flag belongs to one container, which is why nesting needs a new writer.
  void Sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  // Writes the separator itself, so object methods must not call Sep again before the value.
  void Key(std::string_view k) {
    Sep();
    AppendJsonString(out_, k);
    out_.push_back(':');
  }
  void Str(std::string_view v) { AppendJsonString(out_, v); }
  void Num(const Plain& p) { AppendJson(out_, p); }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

class JsonArray;

class JsonObject final : public ObjectEncoder {
 public:
  explicit JsonObject(std::string& out) : w_(out) {}
  void AddString(std::string_view key, std::string_view v) override {
    w_.Key(key);
    w_.Str(v);
  }
  void AddInt64(std::string_view key, int64_t v) override {
    w_.Key(key);
    w_.Num(Plain(static_cast<long long>(v)));
  }
  void AddInt32(std::string_view key, int32_t v) override { AddInt64(key, v); }
  void AddUint64(std::string_view key, uint64_t v) override {
    w_.Key(key);
    w_.Num(Plain(static_cast<unsigned long long>(v)));
  }
  void AddUint32(std::string_view key, uint32_t v) override { AddUint64(key, v); }
  void AddFloat64(std::string_view key, double v) override {
    w_.Key(key);
    w_.Num(Plain(v));
  }
  void AddBool(std::string_view key, bool v) override {
    w_.Key(key);
    w_.Out() += v ? "true" : "false";
  }
  // The bytes are written as text, not base64: 0x68 0x69 gives "hi".
  void AddByteString(std::string_view key, std::span<const uint8_t> v) override {
    w_.Key(key);
    w_.Str(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  Error AddObject(std::string_view key, const ObjectMarshaler& m) override;
  Error AddArray(std::string_view key, const ArrayMarshaler& m) override;

 private:
  JsonWriter w_;
};

class JsonArray final : public ArrayEncoder {
 public:
  explicit JsonArray(std::string& out) : w_(out) {}
  void AppendString(std::string_view v) override {
    w_.Sep();
    w_.Str(v);
  }
  void AppendInt64(int64_t v) override {
    w_.Sep();
    w_.Num(Plain(static_cast<long long>(v)));
  }
  void AppendUint64(uint64_t v) override {
    w_.Sep();
    w_.Num(Plain(static_cast<unsigned long long>(v)));
  }
  void AppendFloat64(double v) override {
    w_.Sep();
    w_.Num(Plain(v));
  }
  void AppendBool(bool v) override {
    w_.Sep();
    w_.Out() += v ? "true" : "false";
  }
  void AppendByteString(std::span<const uint8_t> v) override {
    w_.Sep();
    w_.Str(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  Error AppendObject(const ObjectMarshaler& m) override {
    w_.Sep();
    return Nested(w_.Out(), m);
  }
  Error AppendArray(const ArrayMarshaler& m) override {
    w_.Sep();
    return Nested(w_.Out(), m);
  }

  // The closing brace is added even when the marshaler fails, so what was written before the error
  // stays in a closed object.
  static Error Nested(std::string& out, const ObjectMarshaler& m) {
    out.push_back('{');
    JsonObject o(out);
    Error e = m.MarshalLogObject(o);
    out.push_back('}');
    return e;
  }
  static Error Nested(std::string& out, const ArrayMarshaler& m) {
    out.push_back('[');
    JsonArray a(out);
    Error e = m.MarshalLogArray(a);
    out.push_back(']');
    return e;
  }

 private:
  JsonWriter w_;
};

Error JsonObject::AddObject(std::string_view key, const ObjectMarshaler& m) {
  w_.Key(key);
  return JsonArray::Nested(w_.Out(), m);
}

Error JsonObject::AddArray(std::string_view key, const ArrayMarshaler& m) {
  w_.Key(key);
  return JsonArray::Nested(w_.Out(), m);
}

}  // namespace

Rendered ToJson(const ObjectMarshaler& m) {
  Rendered r;
  r.error = JsonArray::Nested(r.json, m);
  return r;
}

Rendered ToJson(const ArrayMarshaler& m) {
  Rendered r;
  r.error = JsonArray::Nested(r.json, m);
  return r;
}

Fields ObjectFields(std::string_view key, const ObjectMarshaler& m) {
  Rendered r = ToJson(m);
  Fields out;
  // Moving the text out leaves r.error usable. A failure under the key "span" yields "span" with
  // the partial JSON, then "spanError" with the message.
  out.push_back({std::string(key), std::move(r.json)});
  if (r.error) out.push_back({std::string(key) + "Error", r.error.Message()});
  return out;
}

// Successes are dropped first. A single failure is returned as it is, without passing through
// Join; two or more are joined in their given order.
Error JoinErrors(const std::vector<Error>& errs) {
  std::vector<Error> failed;
  for (const Error& e : errs) {
    if (e) failed.push_back(e);
  }
  if (failed.empty()) return {};
  if (failed.size() == 1) return failed.front();
  return Join(failed);
}

}  // namespace quarnel::tsl::logging
