// Units in which requests are measured: the capacity of every sending queue
// and the size of every batch is counted in one of them.
//
//   SizerType::UnmarshalText("items")   exact, case-sensitive: "requests",
//                                       "items" or "bytes"; anything else is
//                                       "invalid sizer: %q" followed by the
//                                       values accepted ("(did you mean
//                                       `items`? accepted: items, bytes,
//                                       requests)") and leaves the
//                                       value unchanged.
//   NewSizer(type)                      "bytes" and "items" measure the request;
//                                       every other type (the empty one too)
//                                       counts each request as 1.
//   SizeCache::SizeOf / Update          the per-request cache of one item
//                                       count and one byte size (-1: unset).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::exporterhelper {

class Request;

class SizerType {
 public:
  SizerType() = default;  // empty text: treated as "requests" by NewSizer

  static SizerType Requests() { return SizerType("requests"); }
  static SizerType Items() { return SizerType("items"); }
  static SizerType Bytes() { return SizerType("bytes"); }

  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return val_; }
  const std::string& String() const { return val_; }

  bool IsItems() const { return val_ == "items"; }
  bool IsBytes() const { return val_ == "bytes"; }

  friend bool operator==(const SizerType&, const SizerType&) = default;

 private:
  explicit SizerType(std::string val) : val_(std::move(val)) {}
  std::string val_;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t Sizeof(const Request& req) const = 0;
};

// Counts every request as 1.
class RequestsSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request& req) const override;
};

// The sizer of a type; the returned sizer holds no state and lives forever.
const Sizer& NewSizer(const SizerType& type);

// One cached item count and one cached byte size of a request.
class SizeCache {
 public:
  static constexpr int64_t kUnset = -1;

  // "items" / "bytes": the cached size, computed by fn when unset; any other
  // type: fn's result, nothing stored.
  template <typename Fn>
  int64_t SizeOf(const SizerType& type, Fn&& fn) {
    if (type.IsItems()) {
      if (items_size_ == kUnset) items_size_ = fn();
      return items_size_;
    }
    if (type.IsBytes()) {
      if (bytes_size_ == kUnset) bytes_size_ = fn();
      return bytes_size_;
    }
    return fn();
  }

  // Forgets both sizes, then stores size in the unit of type (if it is one).
  void Update(const SizerType& type, int64_t size);

  int64_t ItemsSize() const { return items_size_; }
  int64_t BytesSize() const { return bytes_size_; }

 private:
  int64_t items_size_ = kUnset;
  int64_t bytes_size_ = kUnset;
};

// Bytes that an element of encoded size n adds to its parent: one tag byte,
// the varint length prefix and n itself. A negative n counts as a ten-byte
// varint.
int64_t BytesDeltaSize(int64_t n);
// In items, nesting adds nothing.
inline int64_t CountDeltaSize(int64_t n) { return n; }

}  // namespace quarnel::exporterhelper
