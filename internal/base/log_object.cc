#include "internal/base/log_object.h"

#include <utility>

namespace quarnel {
namespace {

Plain BytesOf(std::span<const uint8_t> v) { return Plain::OfBytes(Plain::Bytes(v.begin(), v.end())); }

// Writes into a list of fields; nested values become plain maps and lists.
class FieldsEncoder final : public ObjectEncoder {
 public:
  explicit FieldsEncoder(Fields& out) : out_(out) {}
  void AddString(std::string_view key, std::string_view v) override { Put(key, Plain(v)); }
  void AddBool(std::string_view key, bool v) override { Put(key, Plain(v)); }
  void AddInt64(std::string_view key, int64_t v) override { Put(key, Plain::Signed(Plain::Kind::Int64, v)); }
  void AddUint64(std::string_view key, uint64_t v) override { Put(key, Plain::Unsigned(Plain::Kind::Uint64, v)); }
  void AddFloat64(std::string_view key, double v) override { Put(key, Plain(v)); }
  void AddBinary(std::string_view key, std::span<const uint8_t> v) override { Put(key, BytesOf(v)); }
  void AddReflected(std::string_view key, const Plain& v) override { Put(key, v); }
  Error AddObject(std::string_view key, const ObjectMarshaler& m) override;
  Error AddArray(std::string_view key, const ArrayMarshaler& m) override;

 private:
  void Put(std::string_view key, Plain v) { out_.push_back(Field{std::string(key), std::move(v)}); }
  Fields& out_;
};

class ListEncoder final : public ArrayEncoder {
 public:
  explicit ListEncoder(Plain::List& out) : out_(out) {}
  void AppendString(std::string_view v) override { out_.emplace_back(v); }
  void AppendBool(bool v) override { out_.emplace_back(v); }
  void AppendInt64(int64_t v) override { out_.push_back(Plain::Signed(Plain::Kind::Int64, v)); }
  void AppendUint64(uint64_t v) override { out_.push_back(Plain::Unsigned(Plain::Kind::Uint64, v)); }
  void AppendFloat64(double v) override { out_.emplace_back(v); }
  void AppendReflected(const Plain& v) override { out_.push_back(v); }
  Error AppendObject(const ObjectMarshaler& m) override;
  Error AppendArray(const ArrayMarshaler& m) override;

 private:
  Plain::List& out_;
};

// A map from fields: a key written twice keeps its last value.
Plain MapOf(Fields fields) {
  Plain::Map m;
  for (Field& f : fields) m.insert_or_assign(std::move(f.key), std::move(f.value));
  return Plain(std::move(m));
}

Result<Plain> RenderObject(const ObjectMarshaler& m) {
  Fields fields;
  FieldsEncoder enc(fields);
  if (Error e = m.MarshalLogObject(enc)) return e;
  return MapOf(std::move(fields));
}

Result<Plain> RenderArray(const ArrayMarshaler& m) {
  Plain::List list;
  ListEncoder enc(list);
  if (Error e = m.MarshalLogArray(enc)) return e;
  return Plain(std::move(list));
}

Field Rendered(std::string key, Result<Plain> r) {
  if (!r.ok()) return Field{std::move(key) + "Error", Plain(r.error().Message())};
  return Field{std::move(key), std::move(*r)};
}

Error FieldsEncoder::AddObject(std::string_view key, const ObjectMarshaler& m) {
  Result<Plain> r = RenderObject(m);
  Error err = r.ok() ? Error() : r.error();
  out_.push_back(Rendered(std::string(key), std::move(r)));
  return err;
}

Error FieldsEncoder::AddArray(std::string_view key, const ArrayMarshaler& m) {
  Result<Plain> r = RenderArray(m);
  Error err = r.ok() ? Error() : r.error();
  out_.push_back(Rendered(std::string(key), std::move(r)));
  return err;
}

// A failed element is left out of the list; the error goes to the caller
// (and so to the enclosing field).
Error ListEncoder::AppendObject(const ObjectMarshaler& m) {
  Result<Plain> r = RenderObject(m);
  if (!r.ok()) return r.error();
  out_.push_back(std::move(*r));
  return {};
}

Error ListEncoder::AppendArray(const ArrayMarshaler& m) {
  Result<Plain> r = RenderArray(m);
  if (!r.ok()) return r.error();
  out_.push_back(std::move(*r));
  return {};
}

}  // namespace

Field ObjectField(std::string key, const ObjectMarshaler& m) { return Rendered(std::move(key), RenderObject(m)); }
Field ArrayField(std::string key, const ArrayMarshaler& m) { return Rendered(std::move(key), RenderArray(m)); }

void AddInlineFields(Fields& fields, const ObjectMarshaler& m) {
  FieldsEncoder enc(fields);
  (void)m.MarshalLogObject(enc);
}

}  // namespace quarnel
