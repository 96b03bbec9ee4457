/*
 * Measures requests by items, bytes or plain count, and computes the encoded growth from nesting
 * an element. The sizers are stateless shared statics, so callers hold references and own nothing.
 */
#include "exporter/exporterhelper/sizer.h"

#include <bit>

#include "exporter/exporterhelper/request.h"
#include "internal/base/hint.h"

namespace quarnel::exporterhelper {

namespace {

class ItemsSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request& req) const override { return req.ItemsCount(); }
};

class BytesSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request& req) const override { return req.BytesSize(); }
};

}  // namespace

Error SizerType::UnmarshalText(std::string_view text) {
  if (text == "bytes" || text == "items" || text == "requests") {
    val_ = std::string(text);
    return {};
  }
  return Errorf("invalid sizer: {} {}", Quote(text), AcceptedValues(text, {"items", "bytes", "requests"}));
}

int64_t RequestsSizer::Sizeof(const Request& /*req*/) const { return 1; }

const Sizer& NewSizer(const SizerType& type) {
  static const ItemsSizer kItems;
  static const BytesSizer kBytes;
  static const RequestsSizer kRequests;
  if (type.IsBytes()) return kBytes;
  if (type.IsItems()) return kItems;
  return kRequests;
}

void SizeCache::Update(const SizerType& type, int64_t size) {
  // A new size in one unit makes the other stale, so both are dropped first.
  items_size_ = kUnset;
  bytes_size_ = kUnset;
  if (type.IsItems()) {
    items_size_ = size;
  } else if (type.IsBytes()) {
    bytes_size_ = size;
  }
}

int64_t BytesDeltaSize(int64_t n) {
  // Setting the low bit gives zero a one-byte prefix and changes no other length. For n = 300 the
  // highest bit is 8, the prefix (8 + 7) / 7 = 2 bytes, the result 303.
  const uint64_t u = static_cast<uint64_t>(n) | 1U;
  const int highest = 63 - std::countl_zero(u);
  const int64_t varint_len = (highest + 7) / 7;
  return n + 1 + varint_len;
}

}  // namespace quarnel::exporterhelper
