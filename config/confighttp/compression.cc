/*
 * Turns encoded request bodies into decoded streams for servers and encodes whole bodies for
 * clients. On the server side DecodeBody finds a decoder by name, wraps its stream in the
 * exception guard and then in the limit, so a handler's read passes limit, guard and decoder
 * before it reaches the received bytes. On the client side NewCompressor returns a cached
 * Compressor, which encodes in one pass or through a streaming writer. Zstandard decoders share
 * one process-wide pool, while writers and one-pass encoders sit in pools of their Compressor.
 * Decoders and writers are detached with Reset(nullptr) before they go back to a pool.
 */
#include "config/confighttp/compression.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/confighttp/client_transport.h"

namespace quarnel::confighttp {

using compress::ResettableWriter;

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("request body too large");
  return e;
}

const std::vector<std::string>& DefaultCompressionAlgorithms() {
  static const std::vector<std::string> names = {"",       "gzip",    "zstd", "zlib",
                                                 "snappy", "deflate", "lz4",  "x-snappy-framed"};
  return names;
}

namespace {

// Most compressed bytes a snappy block is read up to when the server sets
// no body limit.
constexpr size_t kUnlimitedSnappyBlock = 64 << 20;

// A decoding reader together with the body it reads. Close closes the body
// only when close_body is set (the gzip and zlib readers leave it to the
// server, which releases it when the request ends).
class DecodedBody final : public ReadCloser {
 public:
  DecodedBody(std::unique_ptr<compress::DecodingReader> reader, std::unique_ptr<ReadCloser> body, bool close_body)
      : reader_(std::move(reader)), body_(std::move(body)), close_body_(close_body) {}
  // Must succeed before the first Read, since it gives the reader its source. A reader that checks
  // its header here fails the decoding step itself and not a later read.
  Error Start() { return reader_->Reset(body_.get()); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return reader_->Read(buf); }
  Error Close() override { return close_body_ ? body_->Close() : Error(); }

 private:
  std::unique_ptr<compress::DecodingReader> reader_;
  std::unique_ptr<ReadCloser> body_;
  bool close_body_;
};

compress::Pool<compress::ZstdReader>& ZstdDecoderPool() {
  static compress::Pool<compress::ZstdReader> pool;
  return pool;
}

// A pooled Zstandard decoder: back to the pool on Close.
class PooledZstdBody final : public ReadCloser {
 public:
  PooledZstdBody(std::unique_ptr<compress::ZstdReader> d, std::unique_ptr<ReadCloser> body)
      : inner_(std::move(d)), body_(std::move(body)) {}
  // Runs before the members are destroyed, so the decoder lets go of body_ while body_ still
  // exists. After an explicit Close it does nothing.
  ~PooledZstdBody() override { (void)Close(); }  // a destructor has no one to tell
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!inner_) return Error::New("decoder used after Close");
    return inner_->Read(buf);
  }
  Error Close() override {
    if (!inner_) return {};
    // The decoder is detached first, because the pool outlives this body and must not hold a
    // pointer to it. A decoder that fails to detach is destroyed, not pooled. The body itself is
    // not closed here, only freed with this object.
    if (Error err = inner_->Reset(nullptr)) {
      inner_.reset();
      return err;
    }
    ZstdDecoderPool().Put(std::move(inner_));
    return {};
  }

 private:
  std::unique_ptr<compress::ZstdReader> inner_;
  std::unique_ptr<ReadCloser> body_;
};

// A body whose first bytes were already read: those come first.
class PrefixedBody final : public ReadCloser {
 public:
  PrefixedBody(std::vector<uint8_t> prefix, std::unique_ptr<ReadCloser> body)
      : prefix_(std::move(prefix)), body_(std::move(body)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // One read never mixes the two sources. With a 10-byte prefix and a 4-byte buffer, the reads
    // give 4, 4 and 2 bytes, and the next one goes to the body. Callers must accept short reads.
    if (pos_ < prefix_.size()) {
      size_t k = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return body_->Read(buf);
  }
  Error Close() override { return body_->Close(); }

 private:
  std::vector<uint8_t> prefix_;
  size_t pos_ = 0;
  std::unique_ptr<ReadCloser> body_;
};

// Builds a Decoder that calls make for each body, so concurrent requests never share a reader.
Decoder StreamDecoder(std::function<std::unique_ptr<compress::DecodingReader>()> make, bool close_body) {
  return
      [make = std::move(make), close_body](std::unique_ptr<ReadCloser>& body) -> Result<std::unique_ptr<ReadCloser>> {
        // The body is moved in before Start, so when Start fails it is destroyed along with the
        // stream and the caller's pointer is left null.
        auto decoded = std::make_unique<DecodedBody>(make(), std::move(body), close_body);
        if (Error err = decoded->Start()) return err;
        return std::unique_ptr<ReadCloser>(std::move(decoded));
      };
}

// Takes a decoder from the pool, or makes one when the pool is empty. The body is moved only after
// Reset has succeeded, so on failure the caller still owns it. The raw pointer given to Reset
// stays valid across the move, which changes the owner and not the address.
Result<std::unique_ptr<ReadCloser>> DecodeZstd(std::unique_ptr<ReadCloser>& body) {
  std::unique_ptr<compress::ZstdReader> d = ZstdDecoderPool().Get();
  if (!d) d = std::make_unique<compress::ZstdReader>();
  if (Error err = d->Reset(body.get())) {
    (void)d->Reset(nullptr);  // detaching from the source cannot fail
    ZstdDecoderPool().Put(std::move(d));
    return err;
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<PooledZstdBody>(std::move(d), std::move(body)));
}

// Keeps exceptions from a decoder out of the handler. The std::exception handler comes first to
// keep the message, and the catch-all covers thrown values of other types.
class PanicRecoverBody final : public ReadCloser {
 public:
  explicit PanicRecoverBody(std::unique_ptr<ReadCloser> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    try {
      return inner_->Read(buf);
    } catch (const std::exception& e) {
      return Errorf("decompression panic: {}", e.what());
    } catch (...) {
      return Error::New("decompression panic: unknown exception");
    }
  }
  Error Close() override {
    try {
      return inner_->Close();
    } catch (const std::exception& e) {
      return Errorf("decompression close panic: {}", e.what());
    } catch (...) {
      return Error::New("decompression close panic: unknown exception");
    }
  }

 private:
  std::unique_ptr<ReadCloser> inner_;
};

// Counts decoded bytes down from max. With 5 bytes left and a 10-byte buffer it asks for 6: if 6
// arrive, it returns 5 and sets over_, and the next read fails. If 5 arrive, nothing is left, and
// the next read finds out whether the stream really ends.
class LimitedBody final : public ReadCloser {
 public:
  LimitedBody(std::unique_ptr<ReadCloser> inner, int64_t max)
      : inner_(std::move(inner)), remaining_(std::max<int64_t>(max, 0)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (over_) return ErrBodyTooLarge();
    if (buf.empty()) return size_t{0};
    // Ask for one byte more than allowed, to tell "exactly at the limit"
    // from "over it".
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining_ + 1));
    uint8_t extra;
    std::span<uint8_t> dst = want <= buf.size() ? buf.first(want) : buf;
    // With nothing left to deliver, the probe byte goes into a local variable, so the caller's
    // buffer is never written past the limit. A result of 0 here means that the body ended exactly
    // at the limit.
    if (remaining_ == 0) dst = std::span<uint8_t>(&extra, 1);
    Result<size_t> n = inner_->Read(dst);
    if (!n.ok() || *n == 0) return n;
    if (static_cast<int64_t>(*n) > remaining_) {
      over_ = true;
      size_t ok = static_cast<size_t>(remaining_);
      remaining_ = 0;
      // Returning 0 would look like a normal end of stream, so the error has to come at once when
      // no allowed byte is left to deliver.
      if (ok == 0) return ErrBodyTooLarge();
      return ok;
    }
    remaining_ -= static_cast<int64_t>(*n);
    return n;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  int64_t remaining_;
  bool over_ = false;
};

}  // namespace

std::unique_ptr<ReadCloser> RecoverPanics(std::unique_ptr<ReadCloser> inner) {
  return std::make_unique<PanicRecoverBody>(std::move(inner));
}

std::unique_ptr<ReadCloser> LimitBody(std::unique_ptr<ReadCloser> inner, int64_t max) {
  return std::make_unique<LimitedBody>(std::move(inner), max);
}

size_t FreeZstdDecoders() { return ZstdDecoderPool().FreeCount(); }

Decoder SnappyDecoder(int64_t max_body_size) {
  return [max_body_size](std::unique_ptr<ReadCloser>& body) -> Result<std::unique_ptr<ReadCloser>> {
    // Look at the first 10 bytes: the framing format's stream identifier?
    std::vector<uint8_t> head(sizeof(compress::kSnappyStreamID));
    size_t got = 0;
    // Read may return fewer bytes than asked for, so it is repeated until the head is full or the
    // body ends. A body shorter than the identifier is handled as a block.
    while (got < head.size()) {
      Result<size_t> n = body->Read(std::span<uint8_t>(head.data() + got, head.size() - got));
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    if (got == sizeof(compress::kSnappyStreamID) && std::equal(head.begin(), head.end(), compress::kSnappyStreamID)) {
      // The identifier belongs to the framed stream and was already consumed, so it is put back in
      // front for the framed reader.
      auto prefixed = std::make_unique<PrefixedBody>(std::move(head), std::move(body));
      auto decoded = std::make_unique<DecodedBody>(std::make_unique<compress::SnappyFramedReader>(),
                                                   std::move(prefixed), true);
      if (Error err = decoded->Start()) return err;
      return std::unique_ptr<ReadCloser>(std::move(decoded));
    }
    // One snappy block: the body is closed before returning, whatever happens.
    std::unique_ptr<ReadCloser> owned = std::move(body);
    // Run at once as a lambda so that each early return inside it still reaches the Close below.
    Result<std::unique_ptr<ReadCloser>> result = [&]() -> Result<std::unique_ptr<ReadCloser>> {
      Result<uint64_t> announced = compress::SnappyDecodedLength(head);
      // With a limit of 4095, a block announcing 4096 is refused with only the head read. At 0 or
      // below this check is off, and the decoded stream's own limit is what stops the handler.
      if (max_body_size > 0) {
        if (!announced.ok()) return announced.error();
        if (*announced > static_cast<uint64_t>(max_body_size)) {
          return Error::New("snappy: decoded size exceeds max request body size");
        }
      }
      // A valid block is never longer than the encoding bound of what it
      // announces: reading stops there.
      size_t bound = announced.ok() ? compress::SnappyMaxEncodedLength(*announced) : 0;
      // The cap of 64 << 20 = 67108864 bytes holds with a body limit too. An unreadable length
      // gives a bound of 0, so the first further byte is reported as corrupt input.
      bound = std::min(bound, kUnlimitedSnappyBlock);
      std::vector<uint8_t> block = std::move(head);
      uint8_t buf[16384];
      for (;;) {
        Result<size_t> n = owned->Read(buf);
        if (!n.ok()) return n.error();
        if (*n == 0) break;
        if (block.size() + *n > bound) return compress::ErrSnappyCorrupt();
        block.insert(block.end(), buf, buf + *n);
      }
      Result<std::vector<uint8_t>> decoded = compress::SnappyDecodeBlock(block);
      if (!decoded.ok()) return decoded.error();
      return std::unique_ptr<ReadCloser>(std::make_unique<BytesReader>(std::move(*decoded)));
    }();
    // The whole block is read: closing the compressed body can only tell what
    // the decode already reported.
    (void)owned->Close();
    return result;
  };
}

const std::map<std::string, Decoder, std::less<>>& DecoderTable() {
  static const std::map<std::string, Decoder, std::less<>> table = {
      {"",
       [](std::unique_ptr<ReadCloser>&) -> Result<std::unique_ptr<ReadCloser>> {
         // A null stream tells DecodeBody to leave the body alone; the body has not been moved.
         return std::unique_ptr<ReadCloser>();
       }},
      {"gzip",
       StreamDecoder([] { return std::make_unique<compress::InflateReader>(compress::Deflate::kGzip); }, false)},
      {"zlib",
       StreamDecoder([] { return std::make_unique<compress::InflateReader>(compress::Deflate::kZlib); }, false)},
      {"zstd", DecodeZstd},
      {"snappy", SnappyDecoder(0)},
      {"lz4", StreamDecoder([] { return std::make_unique<compress::Lz4Reader>(); }, true)},
      {"x-snappy-framed", StreamDecoder([] { return std::make_unique<compress::SnappyFramedReader>(); }, true)},
  };
  return table;
}

Decompressor::Decompressor(int64_t max_request_body_size, const std::vector<std::string>& enabled,
                           const DecompressorOptions& opts)
    : max_request_body_size_(max_request_body_size) {
  const auto& table = DecoderTable();
  for (const std::string& name : enabled) {
    if (auto it = table.find(name); it != table.end()) decoders_[name] = it->second;
    // The table has no "deflate" entry, so it borrows the zlib decoder. Enabling "zlib" alone does
    // not enable "deflate".
    if (name == "deflate") decoders_["deflate"] = table.find("zlib")->second;
    // Replaces the table's unchecked snappy decoder, copied two lines above, with one that knows
    // this server's limit.
    if (name == "snappy") decoders_["snappy"] = SnappyDecoder(max_request_body_size);
  }
  // Comes last so that these decoders win over the built-in ones. They are added even when their
  // name is not in enabled.
  for (const auto& [name, d] : opts.decoders) decoders_[name] = d;
}

Result<std::unique_ptr<ReadCloser>> Decompressor::NewBodyReader(std::string_view content_encoding,
                                                                std::unique_ptr<ReadCloser>& body) const {
  if (decoders_.empty()) return std::unique_ptr<ReadCloser>();
  auto it = decoders_.find(content_encoding);
  // An absent header is looked up as "" like any other name, so a server that enables only "gzip"
  // refuses unencoded bodies.
  if (it == decoders_.end()) return Errorf("unsupported {}: {}", "Content-Encoding", content_encoding);
  return it->second(body);
}

Result<bool> Decompressor::DecodeBody(std::string_view content_encoding, std::unique_ptr<ReadCloser>& body) const {
  Result<std::unique_ptr<ReadCloser>> r = NewBodyReader(content_encoding, body);
  if (!r.ok()) return r.error();
  if (!*r) return false;
  // The limit is outermost, so it counts decoded bytes. The guard sits directly around the decoder
  // and covers its Read and Close.
  body = LimitBody(RecoverPanics(std::move(*r)), max_request_body_size_);
  return true;
}

// ---- clients ----

Result<WriterFactory> NewWriterFactory(std::string_view name, int level) {
  using R = Result<std::unique_ptr<ResettableWriter>>;
  // Turns a Result holding a concrete writer into one holding the base type, passing errors
  // through.
  auto wrap = [](auto r) -> R {
    if (!r.ok()) return r.error();
    return std::unique_ptr<ResettableWriter>(std::move(*r));
  };
  if (name == "gzip" || name == "zlib" || name == "deflate") {
    compress::Deflate format = name == "gzip" ? compress::Deflate::kGzip : compress::Deflate::kZlib;
    // Checked here and not inside the factory, so a bad level fails NewCompressor instead of the
    // first Compress.
    if (level < -2 || level > 9) return Errorf("{}: invalid compression level: {}", name, level);
    return WriterFactory([format, level, wrap] { return wrap(compress::DeflateWriter::New(format, level)); });
  }
  if (name == "zstd") {
    // Maps the level range onto four encoder levels: -1 gives 1, 5 gives 3, 6 gives 7 and 10 gives
    // 11. No level is refused.
    int zlevel = level < 3 ? 1 : level <= 5 ? 3 : level <= 9 ? 7 : 11;
    return WriterFactory([zlevel, wrap] { return wrap(compress::ZstdWriter::New(zlevel)); });
  }
  if (name == "snappy")
    return WriterFactory(
        []() -> R { return std::unique_ptr<ResettableWriter>(std::make_unique<compress::RawSnappyWriter>()); });
  if (name == "x-snappy-framed") {
    return WriterFactory(
        []() -> R { return std::unique_ptr<ResettableWriter>(std::make_unique<compress::SnappyFramedWriter>()); });
  }
  if (name == "lz4") return WriterFactory([wrap] { return wrap(compress::Lz4Writer::New()); });
  return Error::New("unsupported compression type");
}

namespace {

// gzip or zlib in one pass with libdeflate, at the zlib level's meaning
// (-1: the default, 6; 0: stored blocks).
class WholeDeflate final : public WholeEncoder {
 public:
  WholeDeflate(compress::Deflate format, int level)
      : format_(format), c_(libdeflate_alloc_compressor(level < 0 ? 6 : level)) {}
  ~WholeDeflate() override {
    if (c_ != nullptr) libdeflate_free_compressor(c_);
  }
  // The object owns a raw libdeflate handle, and a copy would free it twice.
  WholeDeflate(const WholeDeflate&) = delete;
  WholeDeflate& operator=(const WholeDeflate&) = delete;

  Error Encode(std::span<const uint8_t> in, std::vector<uint8_t>& dst) override {
    // Allocation can fail in the constructor, which has no way to return an error, so it is
    // reported here.
    if (c_ == nullptr) return Error::New("deflate: cannot initialise the encoder");
    const bool gzip = format_ == compress::Deflate::kGzip;
    const size_t bound = gzip ? libdeflate_gzip_compress_bound(c_, in.size())
                              : libdeflate_zlib_compress_bound(c_, in.size());
    // Encoded into scratch memory of the worst-case size, which is given back
    // at once: dst keeps only what the encoding needs.
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[bound]);
    const size_t n = gzip ? libdeflate_gzip_compress(c_, in.data(), in.size(), scratch.get(), bound)
                          : libdeflate_zlib_compress(c_, in.data(), in.size(), scratch.get(), bound);
    // libdeflate returns 0 when the output does not fit. dst is still untouched at this point, so
    // a failure appends nothing.
    if (n == 0) return Error::New("deflate: the encoding does not fit its bound");
    dst.insert(dst.end(), scratch.get(), scratch.get() + n);
    return {};
  }

 private:
  compress::Deflate format_;
  libdeflate_compressor* c_;
};

}  // namespace

WholeEncoderFactory NewWholeEncoderFactory(std::string_view name, int level) {
  // Level -2 is valid for the streaming writer but gets no one-pass encoder, because WholeDeflate
  // would turn it into 6. Compress then uses the streaming path.
  if (level < -1 || level > 9) return {};
  if (name != "gzip" && name != "zlib" && name != "deflate") return {};
  const compress::Deflate format = name == "gzip" ? compress::Deflate::kGzip : compress::Deflate::kZlib;
  return [format, level] { return std::unique_ptr<WholeEncoder>(std::make_unique<WholeDeflate>(format, level)); };
}

Error Compressor::Compress(std::vector<uint8_t>& dst, ReadCloser* src) {
  // The cast gives null for a null src or another kind of body, and both go on to the streaming
  // path.
  if (auto* memory = dynamic_cast<MemoryBody*>(src); memory != nullptr && whole_) {
    std::unique_ptr<WholeEncoder> e = whole_pool_.Get();
    if (!e) e = whole_();
    Error err = e->Encode(memory->Unread(), dst);
    whole_pool_.Put(std::move(e));
    // Done only after Encode, which reads the unread bytes in place. The body is consumed and
    // closed even when encoding failed, and the encoding error is returned first.
    memory->Consume();
    Error close_err = src->Close();
    return err ? err : close_err;
  }
  std::unique_ptr<ResettableWriter> w = pool_.Get();
  if (!w) {
    Result<std::unique_ptr<ResettableWriter>> made = factory_();
    if (!made.ok()) return made.error();
    w = std::move(*made);
  }
  VectorWriter out(&dst);
  w->Reset(&out);
  Error result;
  if (src != nullptr) {
    uint8_t buf[32768];
    Error copy_err;
    for (;;) {
      Result<size_t> n = src->Read(buf);
      if (!n.ok()) {
        copy_err = n.error();
        break;
      }
      if (*n == 0) break;
      if ((copy_err = w->Write(std::span<const uint8_t>(buf, *n)))) break;
    }
    Error close_err = src->Close();
    // The source is closed even after a failed copy, and the earlier read or write error hides the
    // close error.
    result = copy_err ? copy_err : close_err;
  }
  // Finishes the stream, which also gives a null src its complete empty encoding. After an error
  // it is skipped, so dst may hold a partial encoding that the caller must discard.
  if (!result) result = w->Close();
  // The writer points at out, a local that dies on return, so it must be detached before another
  // call can take it from the pool.
  w->Reset(nullptr);
  pool_.Put(std::move(w));
  return result;
}

Result<std::shared_ptr<Compressor>> NewCompressor(std::string_view name, int level) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, std::shared_ptr<Compressor>> cache;
  // Held from lookup to insertion, so two callers asking for the same pair at once get the same
  // compressor.
  std::lock_guard<std::mutex> l(mu);
  // The level is used as given: "zstd" at 3 and at 5 encode alike but get separate compressors and
  // pools.
  auto key = std::make_pair(std::string(name), level);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Result<WriterFactory> f = NewWriterFactory(name, level);
  // Failures are not cached. Successful entries stay in the cache, so their pools outlive the
  // clients that use them.
  if (!f.ok()) return f.error();
  auto c = std::make_shared<Compressor>(std::move(*f), NewWholeEncoderFactory(name, level));
  cache.emplace(key, c);
  return c;
}

}  // namespace quarnel::confighttp
