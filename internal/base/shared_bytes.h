// Bytes that are written once and then only read, by several holders at a
// time: copies of a SharedBytes share the bytes and whatever keeps them (a
// vector moved in, or the buffer an encoder wrote them into), which lives
// until the last copy goes. An encoded request kept for its retries and
// each HTTP attempt sending it hold the same bytes so.
//
//   SharedBytes a(std::move(vec));                      // takes the vector, no copy
//   SharedBytes b(std::shared_ptr<const void>(buf), span);  // bytes inside buf
//   std::span<const uint8_t> s = a.Span();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quarnel {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    span_ = std::span<const uint8_t>(*held);
    owner_ = std::move(held);
  }
  // bytes lie inside what owner keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), span_(bytes) {}
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // A moved-from value is empty.
  SharedBytes(SharedBytes&& o) noexcept : owner_(std::move(o.owner_)), span_(std::exchange(o.span_, {})) {}
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    owner_ = std::move(o.owner_);
    span_ = std::exchange(o.span_, {});
    return *this;
  }

  std::span<const uint8_t> Span() const { return span_; }
  const uint8_t* data() const { return span_.data(); }
  size_t size() const { return span_.size(); }
  bool empty() const { return span_.empty(); }
  const uint8_t* begin() const { return span_.data(); }
  const uint8_t* end() const { return span_.data() + span_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> span_;
};

}  // namespace quarnel
