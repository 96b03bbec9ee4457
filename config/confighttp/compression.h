// Content encodings of HTTP request bodies.
//
// Servers: a Decompressor undoes the request's "Content-Encoding" before the
// handler reads the body. Decoding is streamed: the handler reads decoded
// bytes as they come, the body limit applies to the decoded size, and no
// decoder holds more than a bounded window of the stream, so a compression
// bomb fails at the limit instead of being inflated in memory.
//
//   Decompressor d(max_body, cfg.compression_algorithms);     // once per server
//   Result<bool> r = d.DecodeBody(first_content_encoding, body);
//   if (!r.ok()) -> answer 400 with r.error().Message(); the handler is not called
//   if (*r)      -> drop "Content-Encoding" and "Content-Length"; body now
//                   yields decoded bytes and fails with ErrBodyTooLarge() past
//                   the limit; the server closes it when the handler returns
//
// Encodings by name (looked up exactly, case included; "gzip, zstd" is one
// unknown name): "" (none), "gzip", "zlib", "deflate" (zlib on the wire),
// "zstd", "snappy" (one snappy block, or the framing format when the body
// starts with its stream identifier), "x-snappy-framed", "lz4" (LZ4 frames).
//
// Clients: NewCompressor(name, level) gives the shared, pooled compressor of
// that name and level; Compress encodes one request body.
//
// Error texts:
//   "unsupported Content-Encoding: <name>"               unknown or not enabled
//   "snappy: decoded size exceeds max request body size"  a snappy block announcing more than the limit
//   "decompression panic: <what>", "decompression close panic: <what>"
//   "decoder used after Close"
//   "request body too large"                              ErrBodyTooLarge()
//   "unsupported compression type"                        NewCompressor with another name
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/compress/compress.h"

namespace quarnel::confighttp {

// Returned by a decoded body's Read once more than the server's limit was read.
const Error& ErrBodyTooLarge();

// The encodings a server accepts when its settings name none: no encoding,
// then every encoding above.
const std::vector<std::string>& DefaultCompressionAlgorithms();

// A decoder: from the received body to the decoded stream, to none (the body
// stays as it is), or to an error (answered 400 with its text). A decoder
// that returns a stream has taken the body into it; one that fails may have
// taken and closed it.
using Decoder = std::function<Result<std::unique_ptr<ReadCloser>>(std::unique_ptr<ReadCloser>& body)>;

// The process-wide decoders: "", "gzip", "zstd", "zlib", "snappy" (without a
// size check), "lz4", "x-snappy-framed". No "deflate": servers add it.
const std::map<std::string, Decoder, std::less<>>& DecoderTable();

// The snappy decoder of a server whose body limit is max_body_size: a block
// announcing more than that is refused before it is read (above 0 only).
Decoder SnappyDecoder(int64_t max_body_size);

struct DecompressorOptions {
  // Extra decoders by name, replacing the table's of the same name.
  std::map<std::string, Decoder> decoders;
};

class Decompressor {
 public:
  // enabled: the accepted encoding names in order; names without a decoder
  // are ignored (requests using them are unsupported). A negative limit
  // counts as 0.
  Decompressor(int64_t max_request_body_size, const std::vector<std::string>& enabled,
               const DecompressorOptions& opts = {});

  // No encoding enabled: bodies are never looked at, whatever the header says.
  bool Empty() const { return decoders_.empty(); }
  bool Has(std::string_view name) const { return decoders_.find(name) != decoders_.end(); }

  // The decoder's stream for the first "Content-Encoding" value (empty when
  // the header is absent), or none when the body stays as it is.
  Result<std::unique_ptr<ReadCloser>> NewBodyReader(std::string_view content_encoding,
                                                    std::unique_ptr<ReadCloser>& body) const;

  // The server step: on true, body was replaced by the decoded stream,
  // guarded against decoder exceptions and limited to the body limit.
  Result<bool> DecodeBody(std::string_view content_encoding, std::unique_ptr<ReadCloser>& body) const;

 private:
  std::map<std::string, Decoder, std::less<>> decoders_;
  int64_t max_request_body_size_;
};

// A stream that turns exceptions thrown while reading or closing the inner
// stream into errors ("decompression panic: <what>").
std::unique_ptr<ReadCloser> RecoverPanics(std::unique_ptr<ReadCloser> inner);

// A stream that fails with ErrBodyTooLarge() once more than max bytes are
// read (the bytes up to the limit are delivered first).
std::unique_ptr<ReadCloser> LimitBody(std::unique_ptr<ReadCloser> inner, int64_t max);

// Free Zstandard decoders shared by every server (for tests).
size_t FreeZstdDecoders();

// ---- clients ----

using WriterFactory = std::function<Result<std::unique_ptr<compress::ResettableWriter>>()>;

// The writer factory of an encoding at a level: "gzip" (-2 to 9), "zlib" and
// "deflate" (zlib, -2 to 9), "zstd" (below 3 fastest, 3 to 5 default, 6 to 9
// better, 10 and above best compression), "snappy" (one block),
// "x-snappy-framed", "lz4" (the last three ignore the level). Anything else
// fails with "unsupported compression type".
Result<WriterFactory> NewWriterFactory(std::string_view name, int level);

// A one-pass encoder of a whole body held in memory: the same format at the
// same level as its encoding's writer, without reading the body in pieces.
class WholeEncoder {
 public:
  virtual ~WholeEncoder() = default;
  // Appends the encoding of `in` to dst.
  virtual Error Encode(std::span<const uint8_t> in, std::vector<uint8_t>& dst) = 0;
};
using WholeEncoderFactory = std::function<std::unique_ptr<WholeEncoder>()>;

// The one-pass encoder of "gzip", "zlib" and "deflate" at levels -1 to 9;
// an empty factory for every other encoding and level.
WholeEncoderFactory NewWholeEncoderFactory(std::string_view name, int level);

class Compressor {
 public:
  explicit Compressor(WriterFactory factory, WholeEncoderFactory whole = {})
      : factory_(std::move(factory)), whole_(std::move(whole)) {}
  // Appends the encoding of all of src (none: an empty body) to dst, then
  // closes src. A read failure is returned first, then src's close failure,
  // then the writer's. A MemoryBody (client_transport.h) is encoded in one
  // pass when the encoding has a one-pass encoder.
  Error Compress(std::vector<uint8_t>& dst, ReadCloser* src);

 private:
  WriterFactory factory_;
  WholeEncoderFactory whole_;
  compress::Pool<compress::ResettableWriter> pool_;
  compress::Pool<WholeEncoder> whole_pool_;
};

// The process-wide compressor of (name, level), made on first use and shared
// by every client asking for the same pair.
Result<std::shared_ptr<Compressor>> NewCompressor(std::string_view name, int level);

}  // namespace quarnel::confighttp
