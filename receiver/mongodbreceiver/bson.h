// BSON documents as the receiver reads them: a decoded tree of values, with
// the reply's top level unordered and every nested document ordered (the
// fields in the order the server sent them), and the encoder of the
// commands it sends.
//
//   Result<Document> reply = DecodeDocument(bytes);     // depth-limited, bounds-checked
//   Result<TextList> names = ReadArrayTexts(bytes, "databases", "name");
//   std::string cmd = EncodeDocument(Doc({{"serverStatus", Value::Int32(1)}}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::mongodbreceiver {

struct Value;

// A document: key/value pairs in the order sent. `ordered` tells the two
// forms apart: the top level of a reply is unordered (a null value there
// counts as missing), nested documents are ordered.
struct Document {
  bool ordered = true;
  std::vector<std::pair<std::string, Value>> fields;

  // The first field with the key, or null.
  const Value* Find(std::string_view key) const;
};

struct Array {
  std::vector<Value> items;
};

struct BsonTimestamp {
  uint32_t t = 0;  // seconds since the Unix epoch
  uint32_t i = 0;  // increment
};

struct DateTime {
  int64_t millis = 0;
};

// A value of a type the receiver does not read (binary, object id, decimal ...),
// kept by its BSON type code.
struct OtherValue {
  uint8_t type = 0;
  std::string raw;
};

struct Null {};

struct Value {
  using Storage = std::variant<Null, int32_t, int64_t, double, std::string, bool, DateTime, BsonTimestamp,
                               std::shared_ptr<Document>, std::shared_ptr<Array>, OtherValue>;
  Storage v;

  static Value Int32(int32_t x) { return Value{x}; }
  static Value Int64(int64_t x) { return Value{x}; }
  static Value Double(double x) { return Value{x}; }
  static Value Text(std::string x) { return Value{std::move(x)}; }
  static Value Bool(bool x) { return Value{x}; }
  static Value Doc(Document d) { return Value{std::make_shared<Document>(std::move(d))}; }
  static Value Arr(std::vector<Value> items) { return Value{std::make_shared<Array>(Array{std::move(items)})}; }

  bool IsNull() const { return std::holds_alternative<Null>(v); }
  const Document* AsDocument() const;
  const Array* AsArray() const;
  const std::string* AsText() const { return std::get_if<std::string>(&v); }
  // The name of the value's type in messages ("int32", "string", "primitive.D" ...).
  std::string_view TypeName() const;
};

// An ordered document from pairs.
Document Doc(std::vector<std::pair<std::string, Value>> fields);

// Decodes one BSON document (its 4-byte length first, which must match the
// input). Nesting beyond kMaxDepth levels, a bad length, a missing
// terminator or an unknown type fails with "invalid BSON document: ...".
// The top level comes back unordered.
inline constexpr int kMaxDepth = 100;
Result<Document> DecodeDocument(std::string_view bytes);

// Texts kept end to end in one buffer and read as views: many short names
// (a server's 500,000 database names) cost their bytes and four more each,
// not a string object and a heap block each.
class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);
  explicit TextList(const std::vector<std::string>& texts);

  // Room for `count` more texts of `bytes` in all.
  void Reserve(size_t count, size_t bytes);
  void Add(std::string_view text);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::vector<std::string> ToVector() const;

  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator(const TextList* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const TextList* list_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ends_.size()}; }

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;  // where each text ends in bytes_
};

// The text `field` of every document in the top-level array `array` of a
// reply (its first field of that key, when it is a string), read where it
// stands: no tree is built, and the bytes get the checks of DecodeDocument.
// No array (or another type under the key): none. The texts are counted
// first, so the list takes exactly their room.
Result<TextList> ReadArrayTexts(std::string_view bytes, std::string_view array, std::string_view field);

// Encodes a document (both forms alike).
std::string EncodeDocument(const Document& doc);

// Relaxed Extended JSON of a value or document, depth-limited (deeper levels
// print as "...").
std::string ToJSON(const Value& v);
std::string ToJSON(const Document& d);

}  // namespace quarnel::mongodbreceiver
