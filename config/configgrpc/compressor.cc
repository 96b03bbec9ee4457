/*
 * Keeps gRPC compressors in a name-indexed registry guarded by a mutex and supplies the gzip one.
 * The process-wide registry is created with gzip already in it; zstd and snappy are added by a
 * separate call. A caller gets a shared pointer from the registry and then encodes or decodes
 * without holding its lock.
 */
#include "config/configgrpc/compressor.h"

#include "config/configgrpc/internal/grpccompression/snappy/snappy.h"
#include "config/configgrpc/internal/grpccompression/zstd/zstd.h"
#include "internal/compress/compress.h"

namespace quarnel::configgrpc {

void CompressorRegistry::Register(std::shared_ptr<Compressor> c) {
  std::lock_guard<std::mutex> l(mu_);
  by_name_[c->Name()] = std::move(c);
}

bool CompressorRegistry::RegisterIfAbsent(std::shared_ptr<Compressor> c) {
  std::lock_guard<std::mutex> l(mu_);
  return by_name_.emplace(c->Name(), c).second;
}

std::shared_ptr<Compressor> CompressorRegistry::Get(std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_name_.find(name);
  // Returns an owning copy, so a compressor in use outlives a later Register that replaces it in
  // the map.
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<std::string> CompressorRegistry::Names() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : by_name_) names.push_back(name);
  return names;
}

namespace {

class GzipWriter final : public WriteCloser {
 public:
  explicit GzipWriter(std::unique_ptr<compress::DeflateWriter> w) : w_(std::move(w)) {}
  Error Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  Error Close() override { return w_->Close(); }

 private:
  std::unique_ptr<compress::DeflateWriter> w_;
};

class GzipCompressor final : public Compressor {
 public:
  std::string Name() const override { return "gzip"; }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& target) override {
    // A new coder for each call, so concurrent messages share no coder state. It is given target
    // by pointer, so target must stay alive while the returned writer is in use.
    Result<std::unique_ptr<compress::DeflateWriter>> w = compress::DeflateWriter::New(compress::Deflate::kGzip, -1);
    if (!w.ok()) return w.error();
    (*w)->Reset(&target);
    return std::unique_ptr<WriteCloser>(std::make_unique<GzipWriter>(std::move(*w)));
  }
  Result<std::unique_ptr<Reader>> Decompress(Reader& source) override {
    auto r = std::make_unique<compress::InflateReader>(compress::Deflate::kGzip);
    if (Error err = r->Reset(&source)) return err;
    return std::unique_ptr<Reader>(std::move(r));
  }
};

}  // namespace

std::shared_ptr<Compressor> NewGzipCompressor() { return std::make_shared<GzipCompressor>(); }

CompressorRegistry& Compressors() {
  // Initialised once even with concurrent first callers, with gzip added before any of them can
  // see the registry. It is never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static CompressorRegistry* r = [] {
    auto* r = new CompressorRegistry();
    r->Register(NewGzipCompressor());
    return r;
  }();
  return *r;
}

void RegisterDefaultCompressors(CompressorRegistry& registry) {
  // With RegisterIfAbsent a repeated call changes nothing, and a compressor of the same name
  // registered beforehand is kept; one registered afterwards with Register takes over instead.
  registry.RegisterIfAbsent(zstd::NewCompressor());
  registry.RegisterIfAbsent(snappy::NewCompressor());
}

}  // namespace quarnel::configgrpc
