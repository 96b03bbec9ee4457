// A minimal protobuf wire writer and reader for the few messages the gRPC
// layer speaks itself (google.rpc.Status, the health service's messages).
//
//   std::string out;
//   pbwire::AppendVarintField(out, 1, code);
//   pbwire::AppendBytesField(out, 2, message);
//   pbwire::FieldReader r(out);
//   while (auto f = r.Next()) { if (f->number == 1) ... }
//   if (!r.ok()) ...  // malformed input
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::grpc::pbwire {

inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Wire type 0. Negative int32 values take ten bytes, as protobuf writes them.
inline void AppendVarintField(std::string& out, uint32_t number, uint64_t v) {
  AppendVarint(out, (uint64_t{number} << 3) | 0);
  AppendVarint(out, v);
}

// Wire type 2.
inline void AppendBytesField(std::string& out, uint32_t number, std::string_view bytes) {
  AppendVarint(out, (uint64_t{number} << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;     // wire type 0
  std::string_view bytes;  // wire type 2
};

// Reads the fields of one message in order. Fixed-width fields (wire types 1
// and 5) are skipped; groups and truncated or overlong input stop the reader
// with ok() false.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  std::optional<Field> Next() {
    while (pos_ < data_.size()) {
      uint64_t key = 0;
      if (!ReadVarint(key)) return Fail();
      Field f;
      if ((key >> 3) == 0 || (key >> 3) > 0x1fffffff) return Fail();
      f.number = static_cast<uint32_t>(key >> 3);
      f.wire_type = static_cast<uint32_t>(key & 7);
      switch (f.wire_type) {
        case 0:
          if (!ReadVarint(f.varint)) return Fail();
          return f;
        case 2: {
          uint64_t n = 0;
          if (!ReadVarint(n) || n > data_.size() - pos_) return Fail();
          f.bytes = data_.substr(pos_, n);
          pos_ += n;
          return f;
        }
        case 1:
          if (data_.size() - pos_ < 8) return Fail();
          pos_ += 8;
          continue;
        case 5:
          if (data_.size() - pos_ < 4) return Fail();
          pos_ += 4;
          continue;
        default: return Fail();
      }
    }
    return std::nullopt;
  }

  bool ok() const { return ok_; }

 private:
  std::optional<Field> Fail() {
    ok_ = false;
    pos_ = data_.size();
    return std::nullopt;
  }
  bool ReadVarint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      auto b = static_cast<uint8_t>(data_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quarnel::grpc::pbwire
