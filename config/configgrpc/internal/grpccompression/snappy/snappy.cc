/*
 * Compresses and decompresses gRPC messages in the snappy framing format, reusing framing coders
 * through two process-wide pools. Compress and Decompress take a coder from its pool, or make one
 * when the pool is empty, point it at the caller's target or source and hand it out in a wrapper.
 * The wrapper owns the coder until Close, or until a read that ends or fails, and then puts it
 * back.
 */
#include "config/configgrpc/internal/grpccompression/snappy/snappy.h"

#include "internal/compress/compress.h"

namespace quarnel::configgrpc::snappy {

namespace {

compress::Pool<compress::SnappyFramedWriter>& WriterPool() {
  static compress::Pool<compress::SnappyFramedWriter> pool;
  return pool;
}
compress::Pool<compress::SnappyFramedReader>& ReaderPool() {
  static compress::Pool<compress::SnappyFramedReader> pool;
  return pool;
}

// Close flushes the last chunk and gives the framing writer back; a writer
// dropped unclosed is dropped with its framing writer.
class PooledWriter final : public WriteCloser {
 public:
  explicit PooledWriter(std::unique_ptr<compress::SnappyFramedWriter> w) : w_(std::move(w)) {}
  Error Write(std::span<const uint8_t> data) override {
    if (!w_) return Error::New("snappy: writer is closed");
    return w_->Write(data);
  }
  Error Close() override {
    if (!w_) return Error::New("snappy: writer is closed");
    Error err = w_->Close();
    // The writer goes back even when Close failed; Compress resets it before its next use. The
    // move leaves w_ null, which makes later calls fail as closed.
    WriterPool().Put(std::move(w_));
    return err;
  }

 private:
  std::unique_ptr<compress::SnappyFramedWriter> w_;
};

// The framing reader goes back at the first read that ends or fails.
class PooledReader final : public Reader {
 public:
  explicit PooledReader(std::unique_ptr<compress::SnappyFramedReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once the reader is back in the pool, the final result is repeated: 0 after the end, the same
    // error after a failure.
    if (!r_) return last_;
    Result<size_t> n = r_->Read(buf);
    // A read of 0 bytes into an empty buffer says nothing about the end, so the reader is kept.
    if (!n.ok() || (*n == 0 && !buf.empty())) {
      last_ = n;
      (void)r_->Reset(nullptr);  // detaching from the source cannot fail
      ReaderPool().Put(std::move(r_));
    }
    return n;
  }

 private:
  std::unique_ptr<compress::SnappyFramedReader> r_;
  Result<size_t> last_ = size_t{0};
};

class SnappyCompressor final : public Compressor {
 public:
  std::string Name() const override { return "snappy"; }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& target) override {
    std::unique_ptr<compress::SnappyFramedWriter> w = WriterPool().Get();
    if (!w) w = std::make_unique<compress::SnappyFramedWriter>();
    w->Reset(&target);
    return std::unique_ptr<WriteCloser>(std::make_unique<PooledWriter>(std::move(w)));
  }
  Result<std::unique_ptr<Reader>> Decompress(Reader& source) override {
    std::unique_ptr<compress::SnappyFramedReader> r = ReaderPool().Get();
    if (!r) r = std::make_unique<compress::SnappyFramedReader>();
    if (Error err = r->Reset(&source)) return err;
    return std::unique_ptr<Reader>(std::make_unique<PooledReader>(std::move(r)));
  }
};

}  // namespace

std::shared_ptr<Compressor> NewCompressor() { return std::make_shared<SnappyCompressor>(); }
size_t FreeWriters() { return WriterPool().FreeCount(); }
size_t FreeReaders() { return ReaderPool().FreeCount(); }

}  // namespace quarnel::configgrpc::snappy
