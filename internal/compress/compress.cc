/*
 * Decodes and encodes gzip, zlib, Zstandard, LZ4 and snappy data, and computes the CRC-32C that
 * snappy frames carry. For reading, a shared Read loop drives the codec's Step, refills the input
 * buffer through Fill and decides whether a source that ran out ended cleanly; an error stays in
 * err_ until Reset. For writing, Write feeds the encoder and Close completes the stream. Reset has
 * to come before the first Write, since a writer without a destination drops its output.
 */
#include "internal/compress/compress.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

namespace quarnel::compress {

namespace {
constexpr size_t kInputBuffer = 16384;
constexpr size_t kOutputBuffer = 32768;
}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}
const Error& ErrSnappyCorrupt() {
  static const Error e = Error::Sentinel("snappy: corrupt input");
  return e;
}
const Error& ErrSnappyUnsupported() {
  static const Error e = Error::Sentinel("snappy: unsupported input");
  return e;
}

// ---- CRC-32C -----------------------------------------------------------------

namespace {

// Lookup tables for taking eight bytes at a time. t[0][i] is the CRC step for the single byte i,
// with the polynomial in reflected form; t[s][i] is the same byte followed by s zero bytes,
// derived from the row before.
struct Crc32cTable {
  uint32_t t[8][256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

uint32_t Crc32cSoftware(const uint8_t* p, size_t n, uint32_t crc) {
  static const Crc32cTable table;
  const auto& t = table.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // The running CRC folds into the low four bytes of the word. The low byte has seven more bytes
    // to pass through, so it uses t[7]; the top byte is the last and uses t[0].
    v ^= crc;
    crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
// The target attribute lets this one function use SSE4.2 in a build that does not assume it, so it
// may be called only after the CPU check in Crc32c.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t n, uint32_t crc) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
#endif

}  // namespace

// Inverting on entry and exit lets calls be chained: the result for one piece, passed as crc for
// the next, gives the checksum of both together. Empty data returns crc unchanged.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc) {
  crc = ~crc;
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("sse4.2");
  crc = hw ? Crc32cHardware(data.data(), data.size(), crc) : Crc32cSoftware(data.data(), data.size(), crc);
#else
  crc = Crc32cSoftware(data.data(), data.size(), crc);
#endif
  return ~crc;
}

// Rotates right by 15 bits and adds the constant: empty data, whose CRC is 0, gives 0xa282ead8.
uint32_t SnappyMaskedCrc(std::span<const uint8_t> data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// ---- snappy blocks -------------------------------------------------------------

Result<uint64_t> SnappyDecodedLength(std::span<const uint8_t> block) {
  uint64_t v = 0;
  // Each byte carries seven bits, lowest first: 0x80 0x02 gives 2 << 7 = 256. The fifth byte lands
  // at bit 28, where only four bits are left, so 0x10 and above is refused. An empty block, or one
  // cut inside the varint, leaves the loop and counts as corrupt.
  for (size_t i = 0; i < block.size() && i < 5; ++i) {
    uint8_t b = block[i];
    if (i == 4 && b >= 0x10) return ErrSnappyCorrupt();  // beyond 32 bits
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  return ErrSnappyCorrupt();
}

size_t SnappyMaxEncodedLength(size_t n) { return snappy::MaxCompressedLength(n); }

Result<std::vector<uint8_t>> SnappyDecodeBlock(std::span<const uint8_t> block) {
  size_t n = 0;
  const char* p = reinterpret_cast<const char*>(block.data());
  if (!snappy::GetUncompressedLength(p, block.size(), &n)) return ErrSnappyCorrupt();
  // No element of the format expands more than 64 bytes from 3 (a copy with
  // a 2-byte offset): a longer announced length is refused before anything
  // is allocated for it.
  if (n > block.size() * 22 + 64) return ErrSnappyCorrupt();
  std::vector<uint8_t> out(n);
  if (!snappy::RawUncompress(p, block.size(), reinterpret_cast<char*>(out.data()))) return ErrSnappyCorrupt();
  return out;
}

std::vector<uint8_t> SnappyEncodeBlock(std::span<const uint8_t> data) {
  // Starts at the worst-case size, because RawCompress is not told how much room it has, and is
  // cut to the real length afterwards.
  std::vector<uint8_t> out(snappy::MaxCompressedLength(data.size()));
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(), reinterpret_cast<char*>(out.data()), &n);
  out.resize(n);
  return out;
}

// ---- decoding reader base ------------------------------------------------------

DecodingReader::DecodingReader() : in_(kInputBuffer) {}

// Drops input still buffered from the previous source, and any stored error. src is not owned and
// must outlive the reads; with null, Fill reports the end at once.
void DecodingReader::Prime(Reader* src) {
  src_ = src;
  in_pos_ = in_len_ = 0;
  src_end_ = false;
  finished_ = false;
  err_ = Error();
}

bool DecodingReader::Fill() {
  if (err_ || src_end_ || src_ == nullptr) {
    src_end_ = true;
    return false;
  }
  // Unread bytes move to the front so that the free room is one piece: with in_pos_ 16000 and
  // in_len_ 16384, 384 bytes move and 16000 can be read.
  if (in_pos_ > 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_len_ == in_.size()) {
    err_ = Error::New("decoder made no progress on a full input buffer");
    return false;
  }
  Result<size_t> n = src_->Read(std::span<uint8_t>(in_.data() + in_len_, in_.size() - in_len_));
  if (!n.ok()) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    src_end_ = true;
    return false;
  }
  in_len_ += *n;
  return true;
}

// Returns as soon as a step yields output, so a short result is normal and 0 for a non-empty buf
// means the end. A step without output is repeated while it consumes input, and once more if it
// leaves buffered input untouched; only then is more read.
Result<size_t> DecodingReader::Read(std::span<uint8_t> buf) {
  if (err_) return err_;
  if (finished_ || buf.empty()) return size_t{0};
  bool retried = false;
  for (;;) {
    size_t before = in_pos_;
    Result<size_t> n = Step(buf);
    if (!n.ok()) {
      err_ = n.error();
      return err_;
    }
    if (*n > 0) return n;
    if (err_) return err_;
    if (finished_) return size_t{0};
    if (in_pos_ != before) {
      retried = false;
      continue;
    }
    if (in_pos_ < in_len_ && !retried) {
      retried = true;
      continue;
    }
    retried = false;
    if (!Fill()) {
      if (err_) return err_;
      // The source has run out, so the codec decides: between streams this is a clean end,
      // anywhere else the data was cut short.
      if (AtBoundary()) {
        finished_ = true;
        return size_t{0};
      }
      err_ = ErrUnexpectedEOF();
      return err_;
    }
  }
}

// ---- gzip and zlib ---------------------------------------------------------------

InflateReader::InflateReader(Deflate format) : format_(format), z_(std::make_unique<z_stream>()) {
  std::memset(z_.get(), 0, sizeof(z_stream));
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of its own.
  if (inflateInit2(z_.get(), format == Deflate::kGzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

InflateReader::~InflateReader() { inflateEnd(z_.get()); }

// zlib reports bad headers and bad checksums alike as Z_DATA_ERROR, so its message text tells them
// apart. Those checks must precede the fallback, which passes zlib's text on.
Error InflateReader::CodecError(int rc) const {
  std::string_view prefix = format_ == Deflate::kGzip ? "gzip: " : "zlib: ";
  std::string msg = z_->msg ? z_->msg : "";
  if (rc == Z_DATA_ERROR && msg == "incorrect header check") return Error::New(std::string(prefix) + "invalid header");
  if (rc == Z_DATA_ERROR && msg == "incorrect data check") return Error::New(std::string(prefix) + "invalid checksum");
  if (rc == Z_NEED_DICT) return Error::New(std::string(prefix) + "preset dictionary not supported");
  if (rc == Z_MEM_ERROR) return Error::New(std::string(prefix) + "out of memory");
  return Error::New(std::string(prefix) + (msg.empty() ? "invalid data" : msg));
}

Error InflateReader::Reset(Reader* src) {
  Prime(src);
  inflateReset(z_.get());
  ended_ = false;
  pending_.clear();
  pending_pos_ = 0;
  // Read and check the header now: inflate with Z_BLOCK stops right after it.
  uint8_t scratch[1];
  for (;;) {
    // With no output room and Z_BLOCK, inflate takes in the header but yields no data. The first
    // pass has no input either and gets Z_BUF_ERROR, which only means no progress, so Fill runs
    // and the loop tries again.
    z_->next_in = in_.data() + in_pos_;
    z_->avail_in = static_cast<uInt>(in_len_ - in_pos_);
    z_->next_out = scratch;
    z_->avail_out = 0;
    size_t before = in_pos_;
    int rc = inflate(z_.get(), Z_BLOCK);
    in_pos_ = in_len_ - z_->avail_in;
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      err_ = CodecError(rc);
      return err_;
    }
    // Bit 128 of data_type is set once the header is complete; input behind it stays buffered for
    // the first Step.
    if (rc == Z_STREAM_END || (z_->data_type & 128) != 0) return {};
    if (in_pos_ == before || in_pos_ == in_len_) {
      if (!Fill()) {
        if (!err_) err_ = ErrUnexpectedEOF();
        return err_;
      }
    }
  }
}

Result<size_t> InflateReader::Step(std::span<uint8_t> out) {
  // The last stream or member is complete. zlib stops and leaves trailing bytes undecoded; gzip
  // goes on if bytes are buffered, and those must then start a valid member.
  if (ended_) {
    if (format_ == Deflate::kZlib) {
      finished_ = true;
      return size_t{0};
    }
    if (in_pos_ == in_len_) return size_t{0};  // the caller fills, or ends cleanly here
    inflateReset(z_.get());                    // another gzip member follows
    ended_ = false;
  }
  z_->next_in = in_.data() + in_pos_;
  z_->avail_in = static_cast<uInt>(in_len_ - in_pos_);
  z_->next_out = out.data();
  z_->avail_out = static_cast<uInt>(out.size());
  int rc = inflate(z_.get(), Z_NO_FLUSH);
  in_pos_ = in_len_ - z_->avail_in;
  size_t produced = out.size() - z_->avail_out;
  if (rc == Z_STREAM_END) {
    // Only noted here, because the call may also have produced the last output; the next Step acts
    // on it.
    ended_ = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return CodecError(rc);
  }
  return produced;
}

// ---- Zstandard ---------------------------------------------------------------------

ZstdReader::ZstdReader() : d_(ZSTD_createDCtx()) {
  if (d_ == nullptr) throw std::bad_alloc();
  // Reset clears only the session, so this limit holds for later streams too.
  ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(d_); }

Error ZstdReader::Reset(Reader* src) {
  Prime(src);
  ZSTD_DCtx_reset(d_, ZSTD_reset_session_only);
  // No frame has begun, so a source without any bytes ends cleanly.
  frame_done_ = true;
  if (src != nullptr && !Fill() && err_) return err_;
  return {};
}

Result<size_t> ZstdReader::Step(std::span<uint8_t> out) {
  ZSTD_inBuffer in{in_.data() + in_pos_, in_len_ - in_pos_, 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t rc = ZSTD_decompressStream(d_, &o, &in);
  in_pos_ += in.pos;
  if (ZSTD_isError(rc)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
  // rc is 0 when a frame is complete and flushed. A call that moved nothing keeps the earlier
  // answer: its rc is a hint about the next frame and would make a clean end look cut short.
  if (in.pos > 0 || o.pos > 0) frame_done_ = rc == 0;
  return o.pos;
}

// ---- LZ4 frames ----------------------------------------------------------------------

Lz4Reader::Lz4Reader() {
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d_, LZ4F_VERSION))) throw std::bad_alloc();
}

Lz4Reader::~Lz4Reader() { LZ4F_freeDecompressionContext(d_); }

Error Lz4Reader::Reset(Reader* src) {
  Prime(src);
  LZ4F_resetDecompressionContext(d_);
  frame_done_ = true;
  return {};
}

Result<size_t> Lz4Reader::Step(std::span<uint8_t> out) {
  // Both sizes go in as the room and input available and come back as the bytes written and
  // consumed.
  size_t dst_size = out.size();
  size_t src_size = in_len_ - in_pos_;
  size_t rc = LZ4F_decompress(d_, out.data(), &dst_size, in_.data() + in_pos_, &src_size, nullptr);
  in_pos_ += src_size;
  if (LZ4F_isError(rc)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(rc));
  if (src_size > 0 || dst_size > 0) frame_done_ = rc == 0;
  return dst_size;
}

// ---- snappy framing format ---------------------------------------------------------

SnappyFramedReader::SnappyFramedReader() = default;

Error SnappyFramedReader::Reset(Reader* src) {
  Prime(src);
  seen_id_ = false;
  chunk_.clear();
  chunk_pos_ = 0;
  return {};
}

// Copies n bytes of the stream into dst (null: skip them). Returns the count
// copied; fewer than n only at the source's end or on a failure (err_).
size_t SnappyFramedReader::Take(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A chunk can be larger than the whole input buffer, so it is gathered over several fills.
    if (in_pos_ == in_len_ && !Fill()) return got;
    size_t k = std::min(n - got, in_len_ - in_pos_);
    if (dst != nullptr) std::memcpy(dst + got, in_.data() + in_pos_, k);
    in_pos_ += k;
    got += k;
  }
  return got;
}

Result<size_t> SnappyFramedReader::Step(std::span<uint8_t> out) {
  for (;;) {
    if (chunk_pos_ < chunk_.size()) {
      size_t k = std::min(out.size(), chunk_.size() - chunk_pos_);
      std::memcpy(out.data(), chunk_.data() + chunk_pos_, k);
      chunk_pos_ += k;
      return k;
    }
    uint8_t hdr[4];
    size_t got = Take(hdr, 4);
    // Checked before got, because Take also returns 0 when the source fails, which must not pass
    // for a clean end.
    if (err_) return err_;
    if (got == 0) {
      finished_ = true;
      return size_t{0};
    }
    if (got < 4) return ErrUnexpectedEOF();
    uint8_t type = hdr[0];
    // The length is stored lowest byte first and counts the 4 checksum bytes: 0x01 0x05 0x00 0x00
    // is an uncompressed chunk with one byte of data.
    size_t len = hdr[1] | (size_t{hdr[2]} << 8) | (size_t{hdr[3]} << 16);
    if (type == 0xff) {
      uint8_t id[6];
      if (len != 6) return ErrSnappyCorrupt();
      if (Take(id, 6) < 6) return err_ ? err_ : ErrUnexpectedEOF();
      if (std::memcmp(id, kSnappyStreamID + 4, 6) != 0) return ErrSnappyCorrupt();
      seen_id_ = true;
      continue;
    }
    if (!seen_id_) return ErrSnappyCorrupt();
    if (type == 0x00 || type == 0x01) {
      // Checked before raw_ grows, since a 24-bit length can ask for almost 16 MiB. A compressed
      // body may exceed 65536 bytes because incompressible data expands.
      size_t max = type == 0x00 ? snappy::MaxCompressedLength(kSnappyMaxChunk) : kSnappyMaxChunk;
      if (len < 4 || len - 4 > max) return ErrSnappyCorrupt();
      raw_.resize(len);
      if (Take(raw_.data(), len) < len) return err_ ? err_ : ErrUnexpectedEOF();
      uint32_t want = raw_[0] | (uint32_t{raw_[1]} << 8) | (uint32_t{raw_[2]} << 16) | (uint32_t{raw_[3]} << 24);
      const char* data = reinterpret_cast<const char*>(raw_.data() + 4);
      if (type == 0x00) {
        size_t n = 0;
        if (!snappy::GetUncompressedLength(data, len - 4, &n) || n > kSnappyMaxChunk) return ErrSnappyCorrupt();
        chunk_.resize(n);
        if (!snappy::RawUncompress(data, len - 4, reinterpret_cast<char*>(chunk_.data()))) return ErrSnappyCorrupt();
      } else {
        chunk_.assign(raw_.begin() + 4, raw_.end());
      }
      chunk_pos_ = 0;
      // The checksum covers the decoded data, so it can be compared only now; on a mismatch chunk_
      // is emptied so that none of it is handed out.
      if (SnappyMaskedCrc(chunk_) != want) {
        chunk_.clear();
        return ErrSnappyCorrupt();
      }
      // The next round hands out the data; an empty chunk leads on to the next header instead of
      // returning 0.
      continue;
    }
    if (type < 0x80) return ErrSnappyUnsupported();                         // reserved, unskippable
    if (Take(nullptr, len) < len) return err_ ? err_ : ErrUnexpectedEOF();  // padding or reserved, skippable
  }
}

// ---- writers -----------------------------------------------------------------------------

Result<std::unique_ptr<DeflateWriter>> DeflateWriter::New(Deflate format, int level) {
  if (level < -2 || level > 9) {
    return Errorf("{}: invalid compression level: {}", format == Deflate::kGzip ? "gzip" : "zlib", level);
  }
  std::unique_ptr<DeflateWriter> w(new DeflateWriter());
  w->z_ = std::make_unique<z_stream>();
  std::memset(w->z_.get(), 0, sizeof(z_stream));
  // Level -2 is not passed to zlib as a level: it becomes the Huffman-only strategy at the default
  // level.
  int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  if (deflateInit2(w->z_.get(), zlevel, Z_DEFLATED, format == Deflate::kGzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                   strategy) != Z_OK) {
    // Keeps the destructor from calling deflateEnd on a stream that was not set up.
    w->z_.reset();
    return Error::New("deflate: cannot initialise the encoder");
  }
  w->out_.resize(kOutputBuffer);
  return w;
}

DeflateWriter::~DeflateWriter() {
  if (z_) deflateEnd(z_.get());
}

// Runs deflate and passes each piece of output to dst_. When finishing, only Z_STREAM_END
// completes the loop. Otherwise it stops once the input is used up with room left in out_: an
// exactly full buffer may hide more output, so it goes round again, and a Z_BUF_ERROR from that
// extra call is not treated as a failure.
Error DeflateWriter::Pump(int flush) {
  for (;;) {
    z_->next_out = out_.data();
    z_->avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(z_.get(), flush);
    if (rc == Z_STREAM_ERROR) return Error::New("deflate: stream error");
    size_t produced = out_.size() - z_->avail_out;
    if (produced > 0 && dst_ != nullptr) {
      if (Error err = dst_->Write(std::span<const uint8_t>(out_.data(), produced))) return err;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (z_->avail_in == 0 && z_->avail_out != 0) {
      return {};
    }
  }
}

Error DeflateWriter::Write(std::span<const uint8_t> data) {
  if (closed_) return Error::New("deflate: write after close");
  z_->next_in = const_cast<uint8_t*>(data.data());
  z_->avail_in = static_cast<uInt>(data.size());
  return Pump(Z_NO_FLUSH);
}

Error DeflateWriter::Close() {
  if (closed_) return {};
  // Set before the last pump, so the trailer is attempted only once.
  closed_ = true;
  z_->next_in = nullptr;
  z_->avail_in = 0;
  return Pump(Z_FINISH);
}

void DeflateWriter::Reset(Writer* dst) {
  deflateReset(z_.get());
  dst_ = dst;
  closed_ = false;
}

Result<std::unique_ptr<ZstdWriter>> ZstdWriter::New(int level, int window_log) {
  std::unique_ptr<ZstdWriter> w(new ZstdWriter());
  w->c_ = ZSTD_createCCtx();
  if (w->c_ == nullptr) return Error::New("zstd: cannot create the encoder");
  size_t rc = ZSTD_CCtx_setParameter(w->c_, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(rc) && window_log > 0) rc = ZSTD_CCtx_setParameter(w->c_, ZSTD_c_windowLog, window_log);
  if (ZSTD_isError(rc)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
  w->out_.resize(ZSTD_CStreamOutSize());
  return w;
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(c_); }

Error ZstdWriter::Pump(std::span<const uint8_t> data, bool end) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(c_, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
    if (o.pos > 0 && dst_ != nullptr) {
      if (Error err = dst_->Write(std::span<const uint8_t>(out_.data(), o.pos))) return err;
    }
    // When ending, rc is the amount still to flush, so 0 means a complete frame. Otherwise
    // consumed input is enough; zstd may hold output back for a later call.
    if (end ? rc == 0 : in.pos == in.size) return {};
  }
}

Error ZstdWriter::Write(std::span<const uint8_t> data) {
  if (closed_) return Error::New("zstd: write after close");
  return Pump(data, false);
}

Error ZstdWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  return Pump({}, true);
}

void ZstdWriter::Reset(Writer* dst) {
  // Only the session is reset: the level and window from New stay in force.
  ZSTD_CCtx_reset(c_, ZSTD_reset_session_only);
  dst_ = dst;
  closed_ = false;
}

Result<std::unique_ptr<Lz4Writer>> Lz4Writer::New() {
  std::unique_ptr<Lz4Writer> w(new Lz4Writer());
  if (LZ4F_isError(LZ4F_createCompressionContext(&w->c_, LZ4F_VERSION))) {
    return Error::New("lz4: cannot create the encoder");
  }
  // Room for the worst case of one 65536-byte update plus the frame header, so Write must not pass
  // larger pieces.
  w->out_.resize(LZ4F_compressBound(kSnappyMaxChunk, nullptr) + LZ4F_HEADER_SIZE_MAX);
  return w;
}

Lz4Writer::~Lz4Writer() { LZ4F_freeCompressionContext(c_); }

// Runs on the first Write or, if there was none, in Close, so even an empty stream becomes a whole
// frame.
Error Lz4Writer::Begin() {
  size_t n = LZ4F_compressBegin(c_, out_.data(), out_.size(), nullptr);
  if (LZ4F_isError(n)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(n));
  begun_ = true;
  return dst_ ? dst_->Write(std::span<const uint8_t>(out_.data(), n)) : Error();
}

Error Lz4Writer::Write(std::span<const uint8_t> data) {
  if (closed_) return Error::New("lz4: write after close");
  if (!begun_) {
    if (Error err = Begin()) return err;
  }
  while (!data.empty()) {
    // 150000 bytes go in as 65536, 65536 and 18928. An update may return 0 when LZ4 only buffers
    // the piece.
    size_t k = std::min(data.size(), kSnappyMaxChunk);
    size_t n = LZ4F_compressUpdate(c_, out_.data(), out_.size(), data.data(), k, nullptr);
    if (LZ4F_isError(n)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(n));
    if (n > 0 && dst_ != nullptr) {
      if (Error err = dst_->Write(std::span<const uint8_t>(out_.data(), n))) return err;
    }
    data = data.subspan(k);
  }
  return {};
}

Error Lz4Writer::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!begun_) {
    if (Error err = Begin()) return err;
  }
  size_t n = LZ4F_compressEnd(c_, out_.data(), out_.size(), nullptr);
  if (LZ4F_isError(n)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(n));
  return dst_ ? dst_->Write(std::span<const uint8_t>(out_.data(), n)) : Error();
}

void Lz4Writer::Reset(Writer* dst) {
  dst_ = dst;
  begun_ = false;  // compressBegin starts a fresh frame and clears the context
  closed_ = false;
}

SnappyFramedWriter::SnappyFramedWriter() { buf_.reserve(kSnappyMaxChunk); }

// Sends buf_ as one chunk in a single write, with the stream identifier in front of the first. The
// checksum covers the uncompressed data, whichever form is stored.
Error SnappyFramedWriter::EmitChunk() {
  out_.clear();
  if (!wrote_id_) out_.insert(out_.end(), kSnappyStreamID, kSnappyStreamID + sizeof(kSnappyStreamID));
  uint32_t crc = SnappyMaskedCrc(buf_);
  std::vector<uint8_t> enc = SnappyEncodeBlock(buf_);
  // Compression has to save more than an eighth: a full 65536-byte chunk is stored compressed only
  // below 57344 bytes.
  bool compressed = enc.size() < buf_.size() - buf_.size() / 8;
  const std::vector<uint8_t>& body = compressed ? enc : buf_;
  size_t len = body.size() + 4;
  uint8_t hdr[8] = {static_cast<uint8_t>(compressed ? 0x00 : 0x01),
                    static_cast<uint8_t>(len),
                    static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len >> 16),
                    static_cast<uint8_t>(crc),
                    static_cast<uint8_t>(crc >> 8),
                    static_cast<uint8_t>(crc >> 16),
                    static_cast<uint8_t>(crc >> 24)};
  out_.insert(out_.end(), hdr, hdr + 8);
  out_.insert(out_.end(), body.begin(), body.end());
  // body may refer to buf_, so clearing has to wait until the bytes are in out_.
  buf_.clear();
  if (dst_ != nullptr) {
    if (Error err = dst_->Write(out_)) return err;
  }
  wrote_id_ = true;
  return {};
}

Error SnappyFramedWriter::Write(std::span<const uint8_t> data) {
  if (closed_) return Error::New("snappy: writer is closed");
  if (err_) return err_;
  while (!data.empty()) {
    size_t k = std::min(data.size(), kSnappyMaxChunk - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + k);
    data = data.subspan(k);
    if (buf_.size() == kSnappyMaxChunk) {
      // The error is kept and returned by later writes until Reset, as this chunk has already left
      // buf_.
      if ((err_ = EmitChunk())) return err_;
    }
  }
  return {};
}

Error SnappyFramedWriter::Flush() {
  if (closed_) return Error::New("snappy: writer is closed");
  if (err_) return err_;
  // With nothing buffered no chunk is written, so a stream closed without data is zero bytes long,
  // lacking even the identifier.
  if (!buf_.empty()) err_ = EmitChunk();
  return err_;
}

Error SnappyFramedWriter::Close() {
  if (closed_) return Error::New("snappy: writer is closed");
  // Flush refuses a closed writer, so it runs before the flag is set.
  Error err = Flush();
  closed_ = true;
  return err;
}

void SnappyFramedWriter::Reset(Writer* dst) {
  dst_ = dst;
  buf_.clear();
  wrote_id_ = false;
  closed_ = false;
  err_ = Error();
}

Error RawSnappyWriter::Write(std::span<const uint8_t> data) {
  // A block begins with its total decoded length, so encoding waits for Close and memory use grows
  // with the input.
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

Error RawSnappyWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  std::vector<uint8_t> block = SnappyEncodeBlock(buffer_);
  return dst_ ? dst_->Write(block) : Error();
}

void RawSnappyWriter::Reset(Writer* dst) {
  buffer_.clear();
  dst_ = dst;
  closed_ = false;
}

}  // namespace quarnel::compress
