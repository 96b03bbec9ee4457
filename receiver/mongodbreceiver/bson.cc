#include "receiver/mongodbreceiver/bson.h"

#include <fmt/format.h>
#include <cstring>

namespace quarnel::mongodbreceiver {

const Value* Document::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Document* Value::AsDocument() const {
  const auto* d = std::get_if<std::shared_ptr<Document>>(&v);
  return d != nullptr ? d->get() : nullptr;
}

const Array* Value::AsArray() const {
  const auto* a = std::get_if<std::shared_ptr<Array>>(&v);
  return a != nullptr ? a->get() : nullptr;
}

std::string_view Value::TypeName() const {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "int32";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "string";
    case 5: return "bool";
    case 6: return "primitive.DateTime";
    case 7: return "primitive.Timestamp";
    case 8: return AsDocument()->ordered ? "primitive.D" : "primitive.M";
    case 9: return "primitive.A";
    default: return "primitive.Other";
  }
}

Document Doc(std::vector<std::pair<std::string, Value>> fields) { return Document{true, std::move(fields)}; }

namespace {

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Error Fail(std::string_view why) const { return Errorf("invalid BSON document: {} at byte {}", why, pos_); }

  bool Need(size_t n) const { return in_.size() - pos_ >= n; }

  template <typename T>
  bool Fixed(T& out) {
    if (!Need(sizeof(T))) return false;
    std::memcpy(&out, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool CStringView(std::string_view& out) {
    const size_t end = in_.find('\0', pos_);
    if (end == std::string_view::npos) return false;
    out = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  bool CString(std::string& out) {
    std::string_view v;
    if (!CStringView(v)) return false;
    out.assign(v);
    return true;
  }

  // A length-prefixed string (its length counts the terminator).
  bool StringView(std::string_view& out) {
    int32_t len = 0;
    if (!Fixed(len) || len < 1 || !Need(static_cast<size_t>(len))) return false;
    if (in_[pos_ + static_cast<size_t>(len) - 1] != '\0') return false;
    out = in_.substr(pos_, static_cast<size_t>(len) - 1);
    pos_ += static_cast<size_t>(len);
    return true;
  }

  bool String(std::string& out) {
    std::string_view v;
    if (!StringView(v)) return false;
    out.assign(v);
    return true;
  }

  // A document walked where it stands, with the checks of ReadDocument:
  // f(type, key, taken) either reads the value and sets taken, or leaves it
  // to be skipped (checked, nothing kept).
  template <class F>
  Error Walk(int depth, F&& f) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    const size_t start = pos_;
    int32_t len = 0;
    if (!Fixed(len) || len < 5 || static_cast<size_t>(len) > in_.size() - start) return Fail("bad document length");
    const size_t end = start + static_cast<size_t>(len);
    while (true) {
      if (pos_ >= end) return Fail("missing terminator");
      const auto type = static_cast<uint8_t>(in_[pos_++]);
      if (type == 0) break;
      std::string_view key;
      if (!CStringView(key) || pos_ > end) return Fail("bad key");
      bool taken = false;
      if (Error err = f(type, key, taken)) return err;
      if (!taken) {
        if (Error err = Skip(type, depth)) return err;
      }
      if (pos_ > end) return Fail("element past the document's end");
    }
    if (pos_ != end) return Fail("length does not match the content");
    return {};
  }

  // A value passed over with the checks of ReadValue.
  Error Skip(uint8_t type, int depth) {
    auto fixed = [&](size_t n, std::string_view what) -> Error {
      if (!Need(n)) return Fail(what);
      pos_ += n;
      return {};
    };
    switch (type) {
      case 0x01: return fixed(8, "truncated double");
      case 0x02: {
        std::string_view s;
        if (!StringView(s)) return Fail("bad string");
        return {};
      }
      case 0x03:
      case 0x04: return Walk(depth + 1, [](uint8_t, std::string_view, bool&) { return Error(); });
      case 0x08: return fixed(1, "truncated boolean");
      case 0x09: return fixed(8, "truncated date");
      case 0x0A: return {};
      case 0x10: return fixed(4, "truncated int32");
      case 0x11: return fixed(8, "truncated timestamp");
      case 0x12: return fixed(8, "truncated int64");
      default: {
        Value unused;
        return ReadOther(type, unused, depth);
      }
    }
  }

  Error ReadDocument(Document& doc, std::vector<Value>* as_array, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    const size_t start = pos_;
    int32_t len = 0;
    if (!Fixed(len) || len < 5 || static_cast<size_t>(len) > in_.size() - start) return Fail("bad document length");
    const size_t end = start + static_cast<size_t>(len);
    while (true) {
      if (pos_ >= end) return Fail("missing terminator");
      const auto type = static_cast<uint8_t>(in_[pos_++]);
      if (type == 0) break;
      std::string key;
      if (!CString(key) || pos_ > end) return Fail("bad key");
      Value value;
      if (Error err = ReadValue(type, value, depth)) return err;
      if (pos_ > end) return Fail("element past the document's end");
      if (as_array != nullptr) {
        as_array->push_back(std::move(value));
      } else {
        doc.fields.emplace_back(std::move(key), std::move(value));
      }
    }
    if (pos_ != end) return Fail("length does not match the content");
    return {};
  }

  Error ReadValue(uint8_t type, Value& out, int depth) {
    switch (type) {
      case 0x01: {
        double d = 0;
        if (!Fixed(d)) return Fail("truncated double");
        out.v = d;
        return {};
      }
      case 0x02: {
        std::string s;
        if (!String(s)) return Fail("bad string");
        out.v = std::move(s);
        return {};
      }
      case 0x03: {
        auto d = std::make_shared<Document>();
        if (Error err = ReadDocument(*d, nullptr, depth + 1)) return err;
        out.v = std::move(d);
        return {};
      }
      case 0x04: {
        auto a = std::make_shared<Array>();
        Document unused;
        if (Error err = ReadDocument(unused, &a->items, depth + 1)) return err;
        out.v = std::move(a);
        return {};
      }
      case 0x08: {
        uint8_t b = 0;
        if (!Fixed(b)) return Fail("truncated boolean");
        out.v = b != 0;
        return {};
      }
      case 0x09: {
        int64_t ms = 0;
        if (!Fixed(ms)) return Fail("truncated date");
        out.v = DateTime{ms};
        return {};
      }
      case 0x0A: out.v = Null{}; return {};
      case 0x10: {
        int32_t i = 0;
        if (!Fixed(i)) return Fail("truncated int32");
        out.v = i;
        return {};
      }
      case 0x11: {
        BsonTimestamp ts;
        if (!Fixed(ts.i) || !Fixed(ts.t)) return Fail("truncated timestamp");
        out.v = ts;
        return {};
      }
      case 0x12: {
        int64_t i = 0;
        if (!Fixed(i)) return Fail("truncated int64");
        out.v = i;
        return {};
      }
      default: return ReadOther(type, out, depth);
    }
  }

  // Types kept opaque: their extent is still checked.
  Error ReadOther(uint8_t type, Value& out, int depth) {
    const size_t start = pos_;
    auto skip = [&](size_t n) {
      if (!Need(n)) return false;
      pos_ += n;
      return true;
    };
    bool ok = false;
    switch (type) {
      case 0x05: {  // binary: length, subtype, bytes
        int32_t len = 0;
        ok = Fixed(len) && len >= 0 && skip(static_cast<size_t>(len) + 1);
        break;
      }
      case 0x06:  // undefined
      case 0x7F:  // max key
      case 0xFF: ok = true; break;
      case 0x07: ok = skip(12); break;  // object id
      case 0x0B: {                      // regular expression: two C strings
        std::string a, b;
        ok = CString(a) && CString(b);
        break;
      }
      case 0x0C: {  // db pointer
        std::string s;
        ok = String(s) && skip(12);
        break;
      }
      case 0x0D:  // JavaScript code
      case 0x0E: {
        std::string s;
        ok = String(s);
        break;
      }
      case 0x0F: {  // code with scope: total length, string, document
        int32_t total = 0;
        std::string s;
        Document scope;
        ok = Fixed(total) && String(s) && !ReadDocument(scope, nullptr, depth + 1);
        ok = ok && total >= 0 && pos_ - start == static_cast<size_t>(total);
        break;
      }
      case 0x13: ok = skip(16); break;  // decimal128
      default: return Fail(fmt::format("unknown type 0x{:02x}", type));
    }
    if (!ok) return Fail(fmt::format("bad value of type 0x{:02x}", type));
    out.v = OtherValue{type, std::string(in_.substr(start, pos_ - start))};
    return {};
  }

  size_t Pos() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

template <typename T>
void Put(std::string& out, T x) {
  char b[sizeof(T)];
  std::memcpy(b, &x, sizeof(T));
  out.append(b, sizeof(T));
}

void EncodeInto(std::string& out, const std::vector<std::pair<std::string, Value>>* fields,
                const std::vector<Value>* items);

void EncodeValue(std::string& out, std::string_view key, const Value& v) {
  const size_t type_at = out.size();
  out.push_back('\0');
  out.append(key);
  out.push_back('\0');
  uint8_t type = 0x0A;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          type = 0x0A;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          type = 0x10;
          Put(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          type = 0x12;
          Put(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          type = 0x01;
          Put(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          type = 0x02;
          Put(out, static_cast<int32_t>(x.size() + 1));
          out.append(x);
          out.push_back('\0');
        } else if constexpr (std::is_same_v<T, bool>) {
          type = 0x08;
          out.push_back(x ? '\1' : '\0');
        } else if constexpr (std::is_same_v<T, DateTime>) {
          type = 0x09;
          Put(out, x.millis);
        } else if constexpr (std::is_same_v<T, BsonTimestamp>) {
          type = 0x11;
          Put(out, x.i);
          Put(out, x.t);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Document>>) {
          type = 0x03;
          EncodeInto(out, &x->fields, nullptr);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Array>>) {
          type = 0x04;
          EncodeInto(out, nullptr, &x->items);
        } else {
          type = x.type;
          out.append(x.raw);
        }
      },
      v.v);
  out[type_at] = static_cast<char>(type);
}

void EncodeInto(std::string& out, const std::vector<std::pair<std::string, Value>>* fields,
                const std::vector<Value>* items) {
  const size_t start = out.size();
  Put(out, int32_t{0});
  if (fields != nullptr) {
    for (const auto& [k, v] : *fields) EncodeValue(out, k, v);
  } else {
    for (size_t i = 0; i < items->size(); ++i) EncodeValue(out, std::to_string(i), (*items)[i]);
  }
  out.push_back('\0');
  const auto len = static_cast<int32_t>(out.size() - start);
  std::memcpy(out.data() + start, &len, sizeof(len));
}

}  // namespace

Result<Document> DecodeDocument(std::string_view bytes) {
  Reader r(bytes);
  Document doc;
  if (Error err = r.ReadDocument(doc, nullptr, 0)) return err;
  if (r.Pos() != bytes.size()) return r.Fail("trailing bytes");
  doc.ordered = false;
  return doc;
}

TextList::TextList(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) Add(t);
}

TextList::TextList(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) Add(t);
}

void TextList::Reserve(size_t count, size_t bytes) {
  ends_.reserve(ends_.size() + count);
  bytes_.reserve(bytes_.size() + bytes);
}

void TextList::Add(std::string_view text) {
  bytes_.append(text);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

std::vector<std::string> TextList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view t : *this) out.emplace_back(t);
  return out;
}

namespace {

// Calls each(text) for the texts ReadArrayTexts takes.
template <typename Each>
Error EachArrayText(std::string_view bytes, std::string_view array, std::string_view field, Each&& each) {
  Reader r(bytes);
  bool seen_array = false;
  Error err = r.Walk(0, [&](uint8_t type, std::string_view key, bool& taken) -> Error {
    if (key != array || seen_array) return {};
    seen_array = true;
    if (type != 0x04) return {};
    taken = true;
    return r.Walk(1, [&](uint8_t item_type, std::string_view, bool& item_taken) -> Error {
      if (item_type != 0x03) return {};
      item_taken = true;
      bool seen_field = false;
      return r.Walk(2, [&](uint8_t t, std::string_view k, bool& field_taken) -> Error {
        if (k != field || seen_field) return {};
        seen_field = true;
        if (t != 0x02) return {};
        field_taken = true;
        std::string_view text;
        if (!r.StringView(text)) return r.Fail("bad string");
        each(text);
        return {};
      });
    });
  });
  if (err) return err;
  if (r.Pos() != bytes.size()) return r.Fail("trailing bytes");
  return {};
}

}  // namespace

Result<TextList> ReadArrayTexts(std::string_view bytes, std::string_view array, std::string_view field) {
  size_t count = 0;
  size_t total = 0;
  if (Error err = EachArrayText(bytes, array, field, [&](std::string_view text) {
        ++count;
        total += text.size();
      })) {
    return err;
  }
  TextList out;
  out.Reserve(count, total);
  if (Error err = EachArrayText(bytes, array, field, [&](std::string_view text) { out.Add(text); })) return err;
  return out;
}

std::string EncodeDocument(const Document& doc) {
  std::string out;
  EncodeInto(out, &doc.fields, nullptr);
  return out;
}

}  // namespace quarnel::mongodbreceiver
