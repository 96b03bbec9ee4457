#include "config/configgrpc/compressor.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "config/configgrpc/internal/grpccompression/snappy/snappy.h"
#include "config/configgrpc/internal/grpccompression/zstd/zstd.h"
#include "internal/compress/testing/python_codec.h"

namespace quarnel::configgrpc {
namespace {

using compress::testing::PythonCodec;
using compress::testing::RandomPayload;
using compress::testing::TextPayload;

std::vector<uint8_t> CompressMessage(Compressor& c, std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  VectorWriter sink(&out);
  Result<std::unique_ptr<WriteCloser>> w = c.Compress(sink);
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write(msg));
  EXPECT_FALSE((*w)->Close());
  return out;
}

// Reads like the call layer: to the end or the first error, no further.
Result<std::vector<uint8_t>> DecompressMessage(Compressor& c, std::span<const uint8_t> wire) {
  SpanReader src(wire);
  Result<std::unique_ptr<Reader>> r = c.Decompress(src);
  if (!r.ok()) return r.error();
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    Result<size_t> n = (*r)->Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// The wire form of each compressor is the published one: Python's codecs
// read what we write and we read what they write.
TEST(GRPCCompressorTest, InteroperatesWithPython) {
  struct Case {
    std::shared_ptr<Compressor> c;
    const char* python_codec;
  } cases[] = {
      {NewGzipCompressor(), "gzip"}, {zstd::NewCompressor(), "zstd"}, {snappy::NewCompressor(), "x-snappy-framed"}};
  for (const Case& c : cases) {
    for (const auto& msg : {std::vector<uint8_t>{}, TextPayload(70000), RandomPayload(200000)}) {
      SCOPED_TRACE(c.c->Name() + " " + std::to_string(msg.size()));
      EXPECT_TRUE(PythonCodec("decode", c.python_codec, CompressMessage(*c.c, msg)) == msg);
      Result<std::vector<uint8_t>> got = DecompressMessage(*c.c, PythonCodec("encode", c.python_codec, msg));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(*got == msg);
    }
  }
}

TEST(GRPCCompressorTest, ZstdFramesDeclareAtMost512KiBWindows) {
  std::vector<uint8_t> wire = CompressMessage(*zstd::NewCompressor(), TextPayload(4 << 20));
  ZSTD_frameHeader h;
  ASSERT_EQ(ZSTD_getFrameHeader(&h, wire.data(), wire.size()), 0u);
  EXPECT_LE(h.windowSize, 524288u);
}

// Reading a message to its end gives the coder back; the next call takes it.
TEST(GRPCCompressorTest, CodersReturnToTheirPools) {
  std::vector<uint8_t> msg = TextPayload(1000);
  auto z = zstd::NewCompressor();
  std::vector<uint8_t> zwire = CompressMessage(*z, msg);
  ASSERT_TRUE(DecompressMessage(*z, zwire).ok());
  size_t free_dec = zstd::FreeDecoders(), free_enc = zstd::FreeEncoders();
  ASSERT_GE(free_dec, 1u);
  ASSERT_GE(free_enc, 1u);
  {
    SpanReader src(zwire);
    Result<std::unique_ptr<Reader>> r = z->Decompress(src);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(zstd::FreeDecoders(), free_dec - 1);
    uint8_t buf[4096];
    while (*(*r)->Read(buf) > 0) {
    }
    EXPECT_EQ(zstd::FreeDecoders(), free_dec);
    EXPECT_EQ(*(*r)->Read(buf), 0u);  // after the end: the end again, the coder untouched
    EXPECT_EQ(zstd::FreeDecoders(), free_dec);
  }
  {
    std::vector<uint8_t> out;
    VectorWriter sink(&out);
    auto w = z->Compress(sink);
    EXPECT_EQ(zstd::FreeEncoders(), free_enc - 1);
    // Dropped without Close: the encoder still goes back.
  }
  EXPECT_EQ(zstd::FreeEncoders(), free_enc);

  auto s = snappy::NewCompressor();
  std::vector<uint8_t> swire = CompressMessage(*s, msg);
  ASSERT_TRUE(DecompressMessage(*s, swire).ok());
  size_t free_readers = snappy::FreeReaders();
  ASSERT_GE(free_readers, 1u);
  ASSERT_GE(snappy::FreeWriters(), 1u);
  SpanReader src(swire);
  Result<std::unique_ptr<Reader>> r = s->Decompress(src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(snappy::FreeReaders(), free_readers - 1);
}

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return err; }
  Error err = Error::New("stream reset");
};

// A source that fails as a pooled decoder is pointed at it fails Decompress;
// the decoder stays in the pool.
TEST(GRPCCompressorTest, ZstdDecompressFailureKeepsThePooledDecoder) {
  auto z = zstd::NewCompressor();
  ASSERT_TRUE(DecompressMessage(*z, CompressMessage(*z, TextPayload(10))).ok());
  size_t free_dec = zstd::FreeDecoders();
  ASSERT_GE(free_dec, 1u);
  FailingReader src;
  Result<std::unique_ptr<Reader>> r = z->Decompress(src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), src.err);
  EXPECT_EQ(zstd::FreeDecoders(), free_dec);
  // A corrupt message fails the read and still gives the decoder back.
  std::vector<uint8_t> bad = {0x28, 0xb5, 0x2f, 0xfd, 0xff, 0xff, 0xff, 0xff};
  Result<std::vector<uint8_t>> got = DecompressMessage(*z, bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(zstd::FreeDecoders(), free_dec);
}

class OtherZstd : public Compressor {
 public:
  std::string Name() const override { return "zstd"; }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer&) override { return Error::New("other"); }
  Result<std::unique_ptr<Reader>> Decompress(Reader&) override { return Error::New("other"); }
};

TEST(GRPCCompressorTest, EarlierRegistrationsStay) {
  CompressorRegistry r;
  auto other = std::make_shared<OtherZstd>();
  r.Register(other);
  RegisterDefaultCompressors(r);
  EXPECT_EQ(r.Get("zstd"), other);
  ASSERT_NE(r.Get("snappy"), nullptr);
  EXPECT_EQ(r.Get("snappy")->Name(), "snappy");
  EXPECT_EQ(r.Get("lz4"), nullptr);

  RegisterDefaultCompressors();
  for (const char* name : {"gzip", "zstd", "snappy"}) {
    ASSERT_NE(Compressors().Get(name), nullptr) << name;
    EXPECT_EQ(Compressors().Get(name)->Name(), name);
  }
}

}  // namespace
}  // namespace quarnel::configgrpc
