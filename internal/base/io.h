// Byte streams: the reader and writer contracts that request bodies,
// decoders, encoders and message framings pass around.
//
//   Result<size_t> n = body.Read(buf);   // 0 only at the end of the stream
//   if (!n.ok()) ...                     // a failure; reading again fails again or ends
//
// A Read with a non-empty buffer blocks until it returns at least one byte,
// the end (0) or an error. Write consumes all of its input or fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarnel {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

// A reader over bytes it does not own.
class SpanReader final : public ReadCloser {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A reader over bytes it owns.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::vector<uint8_t> data) : data_(std::move(data)), span_(data_) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return span_.Read(buf); }
  Error Close() override { return {}; }

 private:
  std::vector<uint8_t> data_;
  SpanReader span_;
};

// A writer appending to a byte vector it does not own.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<uint8_t>* out) : out_(out) {}
  Error Write(std::span<const uint8_t> data) override {
    out_->insert(out_->end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
};

// Reads src to its end into out, stopping with an error once out would hold
// more than max bytes. Returns the read error, if any.
inline Error ReadAll(Reader& src, std::vector<uint8_t>& out, size_t max = SIZE_MAX) {
  uint8_t buf[16384];
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (out.size() + *n > max) return Error::New("read limit exceeded");
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace quarnel
