// Length-prefixed gRPC messages: a flag byte (1: compressed with the call's
// message encoding), a 4-byte big-endian length, then the message.
//
//   grpc::MessageReader r(stream.RequestBody(), {.decompressor = zstd, .max_size = 4 << 20});
//   for (;;) {
//     Result<std::optional<std::vector<uint8_t>>> m = r.Next();
//     if (!m.ok()) return m.error();        // a StatusError (ResourceExhausted, Internal ...)
//     if (!*m) break;                        // clean end of the stream
//   }
//   Result<std::vector<uint8_t>> frame = grpc::EncodeMessage(bytes, compressor.get());
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config/configgrpc/compressor.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarnel::grpc {

inline constexpr size_t kMessagePrefixSize = 5;
// The largest message received when the settings leave it open (4 MiB).
inline constexpr int64_t kDefaultMaxRecvMsgSize = 4 * 1024 * 1024;

// The frame prefix of a message of size bytes.
std::array<uint8_t, kMessagePrefixSize> MessagePrefix(bool compressed, size_t size);
// One frame for msg; compressed (flag 1) when compressor is set.
Result<std::vector<uint8_t>> EncodeMessage(std::span<const uint8_t> msg, configgrpc::Compressor* compressor);

struct MessageReaderOptions {
  // Decodes frames flagged compressed; null: such a frame is an error.
  std::shared_ptr<configgrpc::Compressor> decompressor{};
  // The largest message, before and after decompression.
  int64_t max_size = kDefaultMaxRecvMsgSize;
};

// Reads frames from a request body. Errors are StatusErrors:
// ResourceExhausted for a message above the limit (checked on the announced
// length before anything is read, and again while decompressing), Internal
// for a malformed or truncated frame or a failed decompression. Memory grows
// with the bytes actually received, not with the announced length.
class MessageReader {
 public:
  MessageReader(Reader& body, MessageReaderOptions opts);
  // The next message; nullopt at the end of the body between frames.
  Result<std::optional<std::vector<uint8_t>>> Next();

 private:
  // Fills buf completely; false at a clean end before the first byte.
  Result<bool> ReadFull(std::span<uint8_t> buf);

  Reader& body_;
  MessageReaderOptions opts_;
  bool failed_ = false;
};

}  // namespace quarnel::grpc
