/*
 * Compresses and decompresses gRPC messages as Zstandard frames, keeping encoders and decoders in
 * process-wide pools between messages. Compress and Decompress lend a coder to a wrapper that owns
 * it alone. A null coder pointer in a wrapper means the coder has been released, so it cannot go
 * back twice.
 */
#include "config/configgrpc/internal/grpccompression/zstd/zstd.h"

#include "internal/compress/compress.h"

namespace quarnel::configgrpc::zstd {

namespace {

compress::Pool<compress::ZstdWriter>& EncoderPool() {
  static compress::Pool<compress::ZstdWriter> pool;
  return pool;
}
compress::Pool<compress::ZstdReader>& DecoderPool() {
  static compress::Pool<compress::ZstdReader> pool;
  return pool;
}

// The writer handed out: the encoder goes back to its pool once, on Close
// or when the writer is dropped unclosed (pointed at nothing first).
class EncoderWrapper final : public WriteCloser {
 public:
  explicit EncoderWrapper(std::unique_ptr<compress::ZstdWriter> enc) : enc_(std::move(enc)) {}
  ~EncoderWrapper() override {
    if (enc_) {
      // Detached first, so that the pooled encoder keeps no pointer to a target that may be gone
      // by its next use.
      enc_->Reset(nullptr);
      EncoderPool().Put(std::move(enc_));
    }
  }
  Error Write(std::span<const uint8_t> data) override {
    if (!enc_) return Error::New("zstd: write after close");
    return enc_->Write(data);
  }
  Error Close() override {
    // A second Close succeeds and does nothing, whereas a Write after Close is an error.
    if (!enc_) return {};
    Error err = enc_->Close();
    EncoderPool().Put(std::move(enc_));
    return err;
  }

 private:
  std::unique_ptr<compress::ZstdWriter> enc_;
};

// The reader handed out: the decoder is released at the first read that
// ends or fails, or when the reader is dropped before that.
class DecoderWrapper final : public Reader {
 public:
  explicit DecoderWrapper(std::unique_ptr<compress::ZstdReader> dec) : dec_(std::move(dec)) {}
  ~DecoderWrapper() override { Release(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!dec_) return last_;
    Result<size_t> n = dec_->Read(buf);
    // Zero bytes mean the end only when the buffer had room. The result is saved in last_ before
    // the release, and later reads repeat it.
    if (!n.ok() || (*n == 0 && !buf.empty())) {
      last_ = n;
      Release();
    }
    return n;
  }

 private:
  void Release() {
    if (!dec_) return;
    // Only a decoder that detached without error is pooled. If detaching fails, dec_ still owns it
    // and the reset below destroys it; after a Put that reset has nothing to do.
    if (!dec_->Reset(nullptr)) DecoderPool().Put(std::move(dec_));
    dec_.reset();
  }
  std::unique_ptr<compress::ZstdReader> dec_;
  Result<size_t> last_ = size_t{0};
};

class ZstdCompressor final : public Compressor {
 public:
  std::string Name() const override { return "zstd"; }

  Result<std::unique_ptr<WriteCloser>> Compress(Writer& target) override {
    std::unique_ptr<compress::ZstdWriter> enc = EncoderPool().Get();
    if (!enc) {
      // The window log bounds the window a frame declares: 2^19 = 524288 bytes.
      Result<std::unique_ptr<compress::ZstdWriter>> made = compress::ZstdWriter::New(3, kEncoderWindowLog);
      if (!made.ok()) return made.error();
      enc = std::move(*made);
    }
    enc->Reset(&target);
    return std::unique_ptr<WriteCloser>(std::make_unique<EncoderWrapper>(std::move(enc)));
  }

  Result<std::unique_ptr<Reader>> Decompress(Reader& source) override {
    std::unique_ptr<compress::ZstdReader> dec = DecoderPool().Get();
    // Noted before the next line fills dec, after which a pooled decoder and a new one look alike.
    bool pooled = dec != nullptr;
    if (!dec) dec = std::make_unique<compress::ZstdReader>();
    // Reset can already fail on the source's own error. A pooled decoder is then put back, a new
    // one is destroyed, and the caller gets the error unchanged.
    if (Error err = dec->Reset(&source)) {
      if (pooled) {
        (void)dec->Reset(nullptr);  // detaching from the source cannot fail
        DecoderPool().Put(std::move(dec));
      }
      return err;
    }
    return std::unique_ptr<Reader>(std::make_unique<DecoderWrapper>(std::move(dec)));
  }
};

}  // namespace

std::shared_ptr<Compressor> NewCompressor() { return std::make_shared<ZstdCompressor>(); }
size_t FreeEncoders() { return EncoderPool().FreeCount(); }
size_t FreeDecoders() { return DecoderPool().FreeCount(); }

}  // namespace quarnel::configgrpc::zstd
