// Any request body under any content encoding must decode, or fail with an
// error, without crashing, hanging or reading past the body limit; and what
// the client compressors write must decode to the same bytes.
//
// Input: the first byte picks the encoding (low 3 bits) and whether the rest
// is used as a body as is (high bit clear) or first compressed by our own
// compressor of that encoding (high bit set).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/confighttp/compression.h"

namespace {

using namespace quarnel;

constexpr int64_t kLimit = 1 << 20;
const char* const kEncodings[] = {"gzip", "zlib", "deflate", "zstd", "snappy", "x-snappy-framed", "lz4", ""};

// Feeds the body in small, uneven pieces, as a network would.
class ChunkedBody : public ReadCloser {
 public:
  ChunkedBody(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t k = std::min({buf.size(), size_ - pos_, size_t{1} + (pos_ * 7919) % 4093});
    std::copy_n(data_ + pos_, k, buf.data());
    pos_ += k;
    return k;
  }
  Error Close() override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const confighttp::Decompressor decompressor(kLimit, confighttp::DefaultCompressionAlgorithms());
  std::string encoding = kEncodings[data[0] & 7];
  bool round_trip = (data[0] & 0x80) != 0 && size <= static_cast<size_t>(kLimit);
  std::vector<uint8_t> input(data + 1, data + size);

  std::vector<uint8_t> wire;
  if (round_trip && !encoding.empty()) {
    Result<std::shared_ptr<confighttp::Compressor>> c = confighttp::NewCompressor(encoding, -1);
    if (!c.ok()) std::abort();
    BytesReader src(input);
    if ((*c)->Compress(wire, &src)) std::abort();
  } else {
    wire = input;
  }

  std::unique_ptr<ReadCloser> body = std::make_unique<ChunkedBody>(wire.data(), wire.size());
  Result<bool> decoded = decompressor.DecodeBody(encoding, body);
  if (!decoded.ok()) {
    if (round_trip && !encoding.empty()) std::abort();  // our own output must be accepted
    return 0;
  }
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  Error err;
  for (;;) {
    Result<size_t> n = body->Read(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
    if (out.size() > static_cast<size_t>(kLimit)) std::abort();  // the limit holds
  }
  (void)body->Close();
  if (round_trip && !encoding.empty() && (err || out != input)) std::abort();
  return 0;
}
