// Streaming codecs for the content and message encodings the agent speaks:
// gzip (RFC 1952), zlib (RFC 1950), Zstandard frames (RFC 8878), the snappy
// block and framing formats, and LZ4 frames.
//
// Decoders are readers over a source reader; they never hold more than a
// bounded amount of the stream in memory (an input buffer, the codec's own
// window, one snappy chunk), so a caller that limits how many decoded bytes
// it reads limits the memory a hostile stream can cost. The Zstandard window
// is capped (kZstdWindowLogMax); a frame that needs a larger one fails.
//
//   compress::GzipReader r;
//   if (Error err = r.Reset(&body)) ...   // reads and checks the header at once
//   Result<size_t> n = r.Read(buf);       // decoded bytes, 0 at the end
//
// Encoders are resettable writers: Reset points them at a destination and
// clears their state, Write feeds them, Close completes the stream on the
// destination. A writer is used by one task at a time; pools hand them out.
//
// Error texts (the codecs' own, prefixed with the format):
//   "unexpected EOF"                         the source ended inside a stream
//   "gzip: invalid header", "gzip: invalid checksum", "zlib: invalid header" ...
//   "zstd: <library text>", "lz4: <library text>"
//   "snappy: corrupt input", "snappy: unsupported input"
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

typedef struct z_stream_s z_stream;    // NOLINT: the C library's own name
typedef struct ZSTD_DCtx_s ZSTD_DCtx;  // NOLINT: the C library's own name
typedef struct ZSTD_CCtx_s ZSTD_CCtx;  // NOLINT: the C library's own name
typedef struct LZ4F_dctx_s LZ4F_dctx;  // NOLINT: the C library's own name
typedef struct LZ4F_cctx_s LZ4F_cctx;  // NOLINT: the C library's own name

namespace quarnel::compress {

// The largest Zstandard window a decoder accepts: 2^23 bytes (8 MiB), enough
// for every standard compression level up to 19.
inline constexpr int kZstdWindowLogMax = 23;

// The snappy framing format's stream identifier chunk.
inline constexpr uint8_t kSnappyStreamID[10] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
// Most bytes of input one snappy framing chunk holds.
inline constexpr size_t kSnappyMaxChunk = 65536;

const Error& ErrUnexpectedEOF();      // "unexpected EOF"
const Error& ErrSnappyCorrupt();      // "snappy: corrupt input"
const Error& ErrSnappyUnsupported();  // "snappy: unsupported input"

// The masked CRC-32C of the snappy framing format.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t SnappyMaskedCrc(std::span<const uint8_t> data);

// Snappy block helpers. The decoded length announced by a block's leading
// varint; fails with ErrSnappyCorrupt when the varint is malformed.
Result<uint64_t> SnappyDecodedLength(std::span<const uint8_t> block);
size_t SnappyMaxEncodedLength(size_t n);
Result<std::vector<uint8_t>> SnappyDecodeBlock(std::span<const uint8_t> block);
std::vector<uint8_t> SnappyEncodeBlock(std::span<const uint8_t> data);

// A decoder over a source it does not own. Reset points it at a new source
// and clears its state; it may read from the source at once (gzip and zlib
// check their header; the others read their first input).
class DecodingReader : public Reader {
 public:
  virtual Error Reset(Reader* src) = 0;
  Result<size_t> Read(std::span<uint8_t> buf) final;

 protected:
  DecodingReader();
  // One decoding step from the buffered input into out: bytes written, or
  // an error. Sets done_ when the stream ended cleanly at a boundary.
  virtual Result<size_t> Step(std::span<uint8_t> out) = 0;
  // True when the codec is between streams (the source may end here).
  virtual bool AtBoundary() const = 0;
  // Reads more input; false at the source's end (err_ set on failure).
  bool Fill();
  void Prime(Reader* src);

  Reader* src_ = nullptr;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool src_end_ = false;
  bool finished_ = false;  // the stream ended; reads return 0
  Error err_;
};

enum class Deflate { kGzip, kZlib };

// gzip (concatenated members are read as one stream) or zlib.
class InflateReader final : public DecodingReader {
 public:
  explicit InflateReader(Deflate format);
  ~InflateReader() override;
  Error Reset(Reader* src) override;

 private:
  Result<size_t> Step(std::span<uint8_t> out) override;
  bool AtBoundary() const override { return ended_; }
  Error CodecError(int rc) const;

  Deflate format_;
  std::unique_ptr<z_stream> z_;
  bool ended_ = false;
  std::vector<uint8_t> pending_;  // output decoded while checking the header
  size_t pending_pos_ = 0;
};

class ZstdReader final : public DecodingReader {
 public:
  ZstdReader();
  ~ZstdReader() override;
  Error Reset(Reader* src) override;

 private:
  Result<size_t> Step(std::span<uint8_t> out) override;
  bool AtBoundary() const override { return frame_done_; }
  ZSTD_DCtx* d_;
  bool frame_done_ = true;
};

class Lz4Reader final : public DecodingReader {
 public:
  Lz4Reader();
  ~Lz4Reader() override;
  Error Reset(Reader* src) override;

 private:
  Result<size_t> Step(std::span<uint8_t> out) override;
  bool AtBoundary() const override { return frame_done_; }
  LZ4F_dctx* d_ = nullptr;
  bool frame_done_ = true;
};

// The snappy framing format: a stream identifier, then compressed or
// uncompressed chunks with the masked CRC-32C of their data. Checksums are
// verified; reserved unskippable chunks fail with ErrSnappyUnsupported.
class SnappyFramedReader final : public DecodingReader {
 public:
  SnappyFramedReader();
  Error Reset(Reader* src) override;

 private:
  Result<size_t> Step(std::span<uint8_t> out) override;
  bool AtBoundary() const override { return true; }
  size_t Take(uint8_t* dst, size_t n);
  bool seen_id_ = false;
  std::vector<uint8_t> raw_;    // the chunk as received
  std::vector<uint8_t> chunk_;  // its decoded data
  size_t chunk_pos_ = 0;
};

// A writer that can be pointed at a new destination and used again.
class ResettableWriter : public WriteCloser {
 public:
  virtual void Reset(Writer* dst) = 0;
};

class DeflateWriter final : public ResettableWriter {
 public:
  // level: -2 (Huffman coding only), -1 (default) or 0 to 9.
  static Result<std::unique_ptr<DeflateWriter>> New(Deflate format, int level);
  ~DeflateWriter() override;
  Error Write(std::span<const uint8_t> data) override;
  Error Close() override;
  void Reset(Writer* dst) override;

 private:
  DeflateWriter() = default;
  Error Pump(int flush);
  std::unique_ptr<z_stream> z_;
  Writer* dst_ = nullptr;
  std::vector<uint8_t> out_;
  bool closed_ = false;
};

class ZstdWriter final : public ResettableWriter {
 public:
  // window_log 0 leaves the level's own window.
  static Result<std::unique_ptr<ZstdWriter>> New(int level, int window_log = 0);
  ~ZstdWriter() override;
  Error Write(std::span<const uint8_t> data) override;
  Error Close() override;
  void Reset(Writer* dst) override;

 private:
  ZstdWriter() = default;
  Error Pump(std::span<const uint8_t> data, bool end);
  ZSTD_CCtx* c_ = nullptr;
  Writer* dst_ = nullptr;
  std::vector<uint8_t> out_;
  bool closed_ = false;
};

class Lz4Writer final : public ResettableWriter {
 public:
  static Result<std::unique_ptr<Lz4Writer>> New();
  ~Lz4Writer() override;
  Error Write(std::span<const uint8_t> data) override;
  Error Close() override;
  void Reset(Writer* dst) override;

 private:
  Lz4Writer() = default;
  Error Begin();
  LZ4F_cctx* c_ = nullptr;
  Writer* dst_ = nullptr;
  std::vector<uint8_t> out_;
  bool begun_ = false, closed_ = false;
};

// The snappy framing format, buffered: input is collected up to
// kSnappyMaxChunk bytes per chunk; a chunk is emitted when full, on Flush
// and on Close. After Close every use fails until the next Reset.
class SnappyFramedWriter final : public ResettableWriter {
 public:
  SnappyFramedWriter();
  Error Write(std::span<const uint8_t> data) override;
  Error Flush();
  Error Close() override;
  void Reset(Writer* dst) override;

 private:
  Error EmitChunk();
  Writer* dst_ = nullptr;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> out_;
  bool wrote_id_ = false, closed_ = false;
  Error err_;
};

// One snappy block holding everything written: the first Close encodes it
// and writes it to the destination in one write; later Close calls do
// nothing and succeed.
class RawSnappyWriter final : public ResettableWriter {
 public:
  Error Write(std::span<const uint8_t> data) override;
  Error Close() override;
  void Reset(Writer* dst) override;

 private:
  std::vector<uint8_t> buffer_;
  Writer* dst_ = nullptr;
  bool closed_ = false;
};

// Free objects of one kind, shared by every task. Get returns a free one or
// none; Put keeps at most `max_free` and drops the rest.
template <typename T>
class Pool {
 public:
  explicit Pool(size_t max_free = 64) : max_free_(max_free) {}
  std::unique_ptr<T> Get() {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.empty()) return nullptr;
    std::unique_ptr<T> t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  void Put(std::unique_ptr<T> t) {
    if (!t) return;
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < max_free_) free_.push_back(std::move(t));
  }
  size_t FreeCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  size_t max_free_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace quarnel::compress
