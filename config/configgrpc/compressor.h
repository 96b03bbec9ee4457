// gRPC message compressors, by the name a call gives in "grpc-encoding".
//
//   configgrpc::RegisterDefaultCompressors();           // once at start, before any server
//   std::shared_ptr<Compressor> c = configgrpc::Compressors().Get("zstd");
//   Result<std::unique_ptr<WriteCloser>> w = c->Compress(sink);   // write, Close once
//   Result<std::unique_ptr<Reader>> r = c->Decompress(source);    // read to the end or first error
//
// "gzip" is always there; RegisterDefaultCompressors adds "zstd" (Zstandard
// frames, 512 KiB window) and "snappy" (the snappy framing format) unless a
// compressor of that name is already registered. Coders are pooled: a
// compressed call takes a free one with its buffers and gives it back when
// its writer is closed or its reader reaches the end or an error. Readers
// decode as the caller reads, so a caller that bounds the decoded message
// size bounds the memory a message can cost.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarnel::configgrpc {

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual std::string Name() const = 0;
  // A writer encoding into target; Close completes the message.
  virtual Result<std::unique_ptr<WriteCloser>> Compress(Writer& target) = 0;
  // A reader of the decoded source.
  virtual Result<std::unique_ptr<Reader>> Decompress(Reader& source) = 0;
};

class CompressorRegistry {
 public:
  // Registers c under its name, replacing an earlier one.
  void Register(std::shared_ptr<Compressor> c);
  // Registers c unless its name is taken; true when registered.
  bool RegisterIfAbsent(std::shared_ptr<Compressor> c);
  std::shared_ptr<Compressor> Get(std::string_view name) const;
  // The registered names, sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Compressor>, std::less<>> by_name_;
};

// The process-wide registry; "gzip" is registered from the start.
CompressorRegistry& Compressors();

// Adds "zstd" and "snappy" to the registry unless already there.
void RegisterDefaultCompressors(CompressorRegistry& registry = Compressors());

// The gzip compressor (a new one, not pooled through the registry).
std::shared_ptr<Compressor> NewGzipCompressor();

}  // namespace quarnel::configgrpc
