/*
 * Packs messages into length-prefixed frames and reads them back from a byte stream. EncodeMessage
 * leaves room for the prefix, appends the plain or compressed bytes, and fills the prefix in last,
 * once the length is known. MessageReader::Next reads one prefix, checks its flag and announced
 * length, then pulls the payload through ReadFull and decompresses it if flagged. Any failure in
 * Next sets failed_, and later calls then return an error without touching the body.
 */
#include "internal/grpc/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/grpc/status.h"

namespace quarnel::grpc {

std::array<uint8_t, kMessagePrefixSize> MessagePrefix(bool compressed, size_t size) {
  // The casts keep the low 8 bits of each shift: size 300 gives 0, 0, 1, 44. Bits above 32 would
  // be lost, so EncodeMessage checks the size first.
  return {static_cast<uint8_t>(compressed ? 1 : 0), static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
          static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

Result<std::vector<uint8_t>> EncodeMessage(std::span<const uint8_t> msg, configgrpc::Compressor* compressor) {
  std::vector<uint8_t> out(kMessagePrefixSize);
  if (compressor != nullptr) {
    VectorWriter sink(&out);
    Result<std::unique_ptr<WriteCloser>> w = compressor->Compress(sink);
    if (!w.ok()) return Errorf("failed to compress the message: {}", w.error());
    Error err = (*w)->Write(msg);
    // Close runs even after a failed Write, and its error counts too, since a compressor may emit
    // its last bytes only there. If both fail, the Write error is reported.
    Error close_err = (*w)->Close();
    if (err || close_err) return Errorf("failed to compress the message: {}", err ? err : close_err);
    out[0] = 1;
  } else {
    out.insert(out.end(), msg.begin(), msg.end());
  }
  // The length after compression, which is what the 4-byte field must hold.
  size_t n = out.size() - kMessagePrefixSize;
  if (n > UINT32_MAX) return StatusErrorOf(Code::ResourceExhausted, "message too large to send");
  std::array<uint8_t, kMessagePrefixSize> prefix = MessagePrefix(out[0] == 1, n);
  std::copy(prefix.begin(), prefix.end(), out.begin());
  return out;
}

MessageReader::MessageReader(Reader& body, MessageReaderOptions opts) : body_(body), opts_(std::move(opts)) {}

// Loops because a Read may return less than asked. An end after 3 of 5 bytes is an error, an end
// at 0 gives false.
Result<bool> MessageReader::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = body_.Read(buf.subspan(got));
    if (!n.ok()) return StatusErrorOf(Code::Internal, "failed to read the request: " + n.error().Message());
    if (*n == 0) {
      if (got == 0) return false;
      return StatusErrorOf(Code::Internal, "request ended inside a message");
    }
    got += *n;
  }
  return true;
}

Result<std::optional<std::vector<uint8_t>>> MessageReader::Next() {
  if (failed_) return StatusErrorOf(Code::Internal, "message stream already failed");
  auto fail = [this](Error err) -> Result<std::optional<std::vector<uint8_t>>> {
    failed_ = true;
    return err;
  };
  std::array<uint8_t, kMessagePrefixSize> prefix{};
  Result<bool> have = ReadFull(prefix);
  if (!have.ok()) return fail(have.error());
  if (!*have) return std::optional<std::vector<uint8_t>>();
  uint8_t flag = prefix[0];
  uint64_t length = (uint64_t{prefix[1]} << 24) | (uint64_t{prefix[2]} << 16) | (uint64_t{prefix[3]} << 8) |
                    uint64_t{prefix[4]};
  if (flag > 1) return fail(StatusErrorOf(Code::Internal, fmt::format("invalid message flag {}", flag)));
  if (flag == 1 && opts_.decompressor == nullptr) {
    return fail(StatusErrorOf(Code::Internal, "compressed message without a message encoding"));
  }
  // A negative limit acts as 0, so only empty messages pass.
  uint64_t max = opts_.max_size < 0 ? 0 : static_cast<uint64_t>(opts_.max_size);
  if (length > max) {
    return fail(StatusErrorOf(Code::ResourceExhausted,
                              fmt::format("received message larger than max ({} vs. {})", length, max)));
  }
  // Grown in steps, so that an announced length costs nothing until sent.
  std::vector<uint8_t> payload;
  constexpr size_t kStep = 64 * 1024;
  while (payload.size() < length) {
    size_t old = payload.size();
    // A length of 150000 grows the buffer to 65536, 131072, then 150000; length 0 skips the loop.
    payload.resize(old + std::min<uint64_t>(kStep, length - old));
    Result<bool> ok = ReadFull(std::span<uint8_t>(payload).subspan(old));
    if (!ok.ok()) return fail(ok.error());
    // A clean end for ReadFull still falls inside this message, as the prefix promised more bytes.
    if (!*ok) return fail(StatusErrorOf(Code::Internal, "request ended inside a message"));
  }
  if (flag == 0) return std::optional<std::vector<uint8_t>>(std::move(payload));

  SpanReader src(payload);
  Result<std::unique_ptr<Reader>> dec = opts_.decompressor->Decompress(src);
  if (!dec.ok()) {
    return fail(StatusErrorOf(Code::Internal, "failed to decompress the message: " + dec.error().Message()));
  }
  std::vector<uint8_t> plain;
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    Result<size_t> n = (*dec)->Read(buf);
    if (!n.ok()) {
      return fail(StatusErrorOf(Code::Internal, "failed to decompress the message: " + n.error().Message()));
    }
    if (*n == 0) break;
    // Checked before the insert, so plain never exceeds max.
    if (plain.size() + *n > max) {
      return fail(StatusErrorOf(Code::ResourceExhausted,
                                fmt::format("received message after decompression larger than max ({})", max)));
    }
    plain.insert(plain.end(), buf.data(), buf.data() + *n);
  }
  return std::optional<std::vector<uint8_t>>(std::move(plain));
}

}  // namespace quarnel::grpc
