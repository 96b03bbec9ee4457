#include "internal/base/log_encoder.h"

#include <fmt/format.h>

namespace quarnel {

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class JsonArray;

class JsonObject final : public ObjectEncoder {
 public:
  explicit JsonObject(std::string& out) : out_(out) {}
  void AddString(std::string_view key, std::string_view v) override { AppendQuoted(Key(key), v); }
  void AddInt64(std::string_view key, int64_t v) override { Key(key) += fmt::format("{}", v); }
  void AddInt32(std::string_view key, int32_t v) override { Key(key) += fmt::format("{}", v); }
  void AddUint64(std::string_view key, uint64_t v) override { Key(key) += fmt::format("{}", v); }
  void AddUint32(std::string_view key, uint32_t v) override { Key(key) += fmt::format("{}", v); }
  void AddFloat64(std::string_view key, double v) override { Key(key) += fmt::format("{}", v); }
  void AddBool(std::string_view key, bool v) override { Key(key) += v ? "true" : "false"; }
  void AddByteString(std::string_view key, std::span<const uint8_t> v) override { AppendQuoted(Key(key), AsText(v)); }
  Error AddObject(std::string_view key, const ObjectRenderer& r) override;
  Error AddArray(std::string_view key, const ArrayRenderer& r) override;

 private:
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendQuoted(out_, key);
    out_ += ':';
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

class JsonArray final : public ArrayEncoder {
 public:
  explicit JsonArray(std::string& out) : out_(out) {}
  void AppendString(std::string_view v) override { AppendQuoted(Next(), v); }
  void AppendInt64(int64_t v) override { Next() += fmt::format("{}", v); }
  void AppendUint64(uint64_t v) override { Next() += fmt::format("{}", v); }
  void AppendFloat64(double v) override { Next() += fmt::format("{}", v); }
  void AppendBool(bool v) override { Next() += v ? "true" : "false"; }
  void AppendByteString(std::span<const uint8_t> v) override { AppendQuoted(Next(), AsText(v)); }
  Error AppendObject(const ObjectRenderer& r) override {
    Next() += '{';
    JsonObject o(out_);
    Error e = r.RenderObject(o);
    out_ += '}';
    return e;
  }
  Error AppendArray(const ArrayRenderer& r) override {
    Next() += '[';
    JsonArray a(out_);
    Error e = r.RenderArray(a);
    out_ += ']';
    return e;
  }

 private:
  std::string& Next() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

Error JsonObject::AddObject(std::string_view key, const ObjectRenderer& r) {
  Key(key) += '{';
  JsonObject o(out_);
  Error e = r.RenderObject(o);
  out_ += '}';
  return e;
}

Error JsonObject::AddArray(std::string_view key, const ArrayRenderer& r) {
  Key(key) += '[';
  JsonArray a(out_);
  Error e = r.RenderArray(a);
  out_ += ']';
  return e;
}

}  // namespace

std::string RenderJson(const ObjectRenderer& r, Error* err) {
  std::string out = "{";
  JsonObject o(out);
  Error e = r.RenderObject(o);
  out += '}';
  if (err != nullptr) *err = std::move(e);
  return out;
}

Fields RenderedFields(std::string key, const ObjectRenderer& r) {
  Error err;
  Fields out;
  out.push_back({key, RenderJson(r, &err)});
  if (err) out.push_back({key + "Error", err.Message()});
  return out;
}

}  // namespace quarnel
