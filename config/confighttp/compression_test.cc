#include "config/confighttp/compression.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/confighttp/client_transport.h"
#include "internal/compress/testing/python_codec.h"

namespace quarnel::confighttp {
namespace {

using compress::testing::PythonCodec;
using compress::testing::RandomPayload;
using compress::testing::TextPayload;

// What happened to a received body; outlives the body, which a decoder may
// free before the request ends.
struct BodyStats {
  size_t consumed = 0;
  bool closed = false;
};

// A received body: counts what was read from it and whether it was closed.
class ReceivedBody : public ReadCloser {
 public:
  explicit ReceivedBody(std::vector<uint8_t> data, std::shared_ptr<BodyStats> stats = std::make_shared<BodyStats>())
      : data_(std::move(data)), stats_(std::move(stats)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t k = std::min(buf.size(), data_.size() - stats_->consumed);
    std::copy_n(data_.data() + stats_->consumed, k, buf.data());
    stats_->consumed += k;
    return k;
  }
  Error Close() override {
    stats_->closed = true;
    return close_err;
  }
  bool Closed() const { return stats_->closed; }
  Error close_err;

 private:
  std::vector<uint8_t> data_;
  std::shared_ptr<BodyStats> stats_;
};

struct Outcome {
  std::string step_err;  // the 400 text, if the step refused
  bool decoded = false;
  std::vector<uint8_t> body;  // what the handler read
  std::string read_err;
  size_t consumed = 0;  // bytes taken from the received body
  bool closed = false;  // the received body was closed
};

Outcome Serve(const Decompressor& d, std::string_view encoding, std::vector<uint8_t> wire) {
  auto stats = std::make_shared<BodyStats>();
  std::unique_ptr<ReadCloser> body = std::make_unique<ReceivedBody>(std::move(wire), stats);
  Outcome o;
  Result<bool> r = d.DecodeBody(encoding, body);
  auto finish = [&] {
    o.consumed = stats->consumed;
    o.closed = stats->closed;
  };
  if (!r.ok()) {
    o.step_err = r.error().Message();
    finish();
    return o;
  }
  o.decoded = *r;
  uint8_t buf[8192];
  for (;;) {
    Result<size_t> n = body->Read(buf);
    if (!n.ok()) {
      o.read_err = n.error().Message();
      break;
    }
    if (*n == 0) break;
    o.body.insert(o.body.end(), buf, buf + *n);
  }
  finish();
  EXPECT_FALSE(body->Close());
  return o;
}

const char* kEncodings[] = {"gzip", "zlib", "deflate", "zstd", "snappy", "x-snappy-framed", "lz4"};

// Every encoding, encoded by Python, reaches the handler decoded; the
// decoded body is limited, not the received one.
TEST(DecompressorTest, DecodesEveryEncodingFromPython) {
  std::vector<uint8_t> data = TextPayload(1 << 20);
  Decompressor d(2 << 20, DefaultCompressionAlgorithms());
  for (const char* enc : kEncodings) {
    SCOPED_TRACE(enc);
    Outcome o = Serve(d, enc, PythonCodec("encode", enc, data));
    EXPECT_EQ(o.step_err, "");
    EXPECT_EQ(o.read_err, "");
    EXPECT_TRUE(o.decoded);
    EXPECT_TRUE(o.body == data);
  }
}

// A body that inflates far past the limit fails the handler's read at the
// limit, after exactly the allowed bytes, and long before the received body
// is used up: nothing is inflated ahead of the reader.
TEST(DecompressorTest, CompressionBombStopsAtTheLimit) {
  std::vector<uint8_t> payload = TextPayload(16 << 20);
  const int64_t limit = 1 << 20;
  Decompressor d(limit, DefaultCompressionAlgorithms());
  for (const char* enc : kEncodings) {
    SCOPED_TRACE(enc);
    std::vector<uint8_t> wire = PythonCodec("encode", enc, payload);
    size_t wire_size = wire.size();
    Outcome o = Serve(d, enc, std::move(wire));
    if (std::string_view(enc) == "snappy") {
      // One block announces its size: refused before it is read.
      EXPECT_EQ(o.step_err, "snappy: decoded size exceeds max request body size");
      continue;
    }
    EXPECT_EQ(o.read_err, "request body too large");
    EXPECT_EQ(o.body.size(), static_cast<size_t>(limit));
    EXPECT_LT(o.consumed, wire_size / 4 + 65536) << "of " << wire_size;
  }
}

TEST(DecompressorTest, EncodingSelection) {
  std::vector<uint8_t> data = TextPayload(5000);
  std::vector<uint8_t> gz = PythonCodec("encode", "gzip", data);
  std::vector<uint8_t> zl = PythonCodec("encode", "zlib", data);
  std::vector<uint8_t> framed = PythonCodec("encode", "x-snappy-framed", data);
  struct Case {
    const char* name;
    std::vector<std::string> enabled;
    const char* encoding;
    std::vector<uint8_t> wire;
    std::string step_err;
    bool decoded;
  } cases[] = {
      {"default, no encoding passes untouched", DefaultCompressionAlgorithms(), "", data, "", false},
      {"names are case-sensitive", DefaultCompressionAlgorithms(), "GZIP", gz, "unsupported Content-Encoding: GZIP",
       false},
      {"two encodings are one unknown name", DefaultCompressionAlgorithms(), "gzip, zstd", gz,
       "unsupported Content-Encoding: gzip, zstd", false},
      {"gzip only refuses no encoding", {"gzip"}, "", data, "unsupported Content-Encoding: ", false},
      {"empty list decodes nothing", {}, "gzip", gz, "", false},
      {"empty list ignores unknown names", {}, "br", gz, "", false},
      {"deflate reads zlib", {"deflate"}, "deflate", zl, "", true},
      {"zlib alone does not add deflate", {"zlib"}, "deflate", zl, "unsupported Content-Encoding: deflate", false},
      {"unknown enabled names add nothing", {"br", "gzip"}, "br", gz, "unsupported Content-Encoding: br", false},
      {"snappy takes the framing format by its identifier", {"snappy"}, "snappy", framed, "", true},
      {"an empty gzip body fails at once", {"gzip"}, "gzip", {}, "unexpected EOF", false},
      {"a bad gzip header fails at once", {"gzip"}, "gzip", data, "gzip: invalid header", false},
      {"a bad zlib header fails at once", {"zlib"}, "zlib", data, "zlib: invalid header", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decompressor d(1 << 20, c.enabled);
    Outcome o = Serve(d, c.encoding, c.wire);
    EXPECT_EQ(o.step_err, c.step_err);
    if (!c.step_err.empty()) continue;
    EXPECT_EQ(o.decoded, c.decoded);
    EXPECT_TRUE(o.body == (c.decoded ? data : c.wire));
  }
}

// Decoding failures reach the handler as read errors.
TEST(DecompressorTest, CorruptBodiesFailTheRead) {
  std::vector<uint8_t> data = TextPayload(100000);
  Decompressor d(1 << 20, DefaultCompressionAlgorithms());
  for (const char* enc : {"gzip", "zlib", "zstd", "x-snappy-framed", "lz4"}) {
    SCOPED_TRACE(enc);
    std::vector<uint8_t> wire = PythonCodec("encode", enc, data);
    wire.resize(wire.size() * 2 / 3);
    Outcome o = Serve(d, enc, wire);
    EXPECT_EQ(o.step_err, "");
    EXPECT_EQ(o.read_err, "unexpected EOF");
  }
  // A snappy block that does not decode fails the step.
  std::vector<uint8_t> block = PythonCodec("encode", "snappy", data);
  block.resize(block.size() / 2);
  EXPECT_EQ(Serve(d, "snappy", block).step_err, "snappy: corrupt input");
}

TEST(DecompressorTest, SnappyBlockLimits) {
  std::vector<uint8_t> data = TextPayload(4096);
  std::vector<uint8_t> block = PythonCodec("encode", "snappy", data);
  // Exactly at the limit passes; one byte less refuses before reading on,
  // and the received body is closed either way.
  Outcome at = Serve(Decompressor(4096, {"snappy"}), "snappy", block);
  EXPECT_TRUE(at.body == data);
  EXPECT_TRUE(at.closed);
  Outcome over = Serve(Decompressor(4095, {"snappy"}), "snappy", block);
  EXPECT_EQ(over.step_err, "snappy: decoded size exceeds max request body size");
  EXPECT_TRUE(over.closed);
  EXPECT_LE(over.consumed, 10u);
  // A malformed length varint is the codec's corruption error.
  std::vector<uint8_t> bad(12, 0xff);
  EXPECT_EQ(Serve(Decompressor(4096, {"snappy"}), "snappy", bad).step_err, "snappy: corrupt input");
  // A short body (under 10 bytes) is still a block.
  std::vector<uint8_t> tiny = PythonCodec("encode", "snappy", std::vector<uint8_t>{'h', 'i'});
  EXPECT_TRUE(Serve(Decompressor(4096, {"snappy"}), "snappy", tiny).body == (std::vector<uint8_t>{'h', 'i'}));
}

TEST(DecompressorTest, BodyLimitBoundaries) {
  std::vector<uint8_t> data = TextPayload(1000);
  std::vector<uint8_t> gz = PythonCodec("encode", "gzip", data);
  struct Case {
    int64_t limit;
    size_t delivered;
    std::string read_err;
  } cases[] = {{1000, 1000, ""},
               {999, 999, "request body too large"},
               {0, 0, "request body too large"},
               {-5, 0, "request body too large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Outcome o = Serve(Decompressor(c.limit, {"gzip"}), "gzip", gz);
    EXPECT_EQ(o.body.size(), c.delivered);
    EXPECT_EQ(o.read_err, c.read_err);
  }
}

TEST(DecompressorTest, ZstdDecodersArePooled) {
  std::vector<uint8_t> data = TextPayload(3000);
  std::vector<uint8_t> wire = PythonCodec("encode", "zstd", data);
  Decompressor d(1 << 20, {"zstd"});
  Serve(d, "zstd", wire);  // leaves at least one decoder in the pool
  size_t free_before = FreeZstdDecoders();
  ASSERT_GE(free_before, 1u);
  std::unique_ptr<ReadCloser> body = std::make_unique<ReceivedBody>(wire);
  Result<std::unique_ptr<ReadCloser>> r = d.NewBodyReader("zstd", body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FreeZstdDecoders(), free_before - 1);
  ASSERT_FALSE((*r)->Close());
  EXPECT_EQ(FreeZstdDecoders(), free_before);
  ASSERT_FALSE((*r)->Close());  // a second Close does nothing
  EXPECT_EQ(FreeZstdDecoders(), free_before);
  uint8_t buf[4];
  EXPECT_EQ((*r)->Read(buf).error().Message(), "decoder used after Close");
}

class ThrowingBody : public ReadCloser {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { throw std::runtime_error("boom"); }
  Error Close() override { throw std::length_error("bang"); }
};

TEST(DecompressorTest, DecoderExceptionsBecomeErrors) {
  DecompressorOptions opts;
  opts.decoders["gzip"] = [](std::unique_ptr<ReadCloser>& body) -> Result<std::unique_ptr<ReadCloser>> {
    body = nullptr;
    return std::unique_ptr<ReadCloser>(std::make_unique<ThrowingBody>());
  };
  Decompressor d(100, {"gzip"}, opts);
  std::unique_ptr<ReadCloser> body = std::make_unique<ReceivedBody>(std::vector<uint8_t>{1});
  Result<bool> r = d.DecodeBody("gzip", body);
  ASSERT_TRUE(r.ok() && *r);
  uint8_t buf[4];
  EXPECT_EQ(body->Read(buf).error().Message(), "decompression panic: boom");
  EXPECT_EQ(body->Close().Message(), "decompression close panic: bang");
}

TEST(CompressorTest, SharedPerNameAndLevel) {
  EXPECT_EQ(NewCompressor("none", 0).error().Message(), "unsupported compression type");
  EXPECT_EQ(NewCompressor("", 0).error().Message(), "unsupported compression type");
  auto a = NewCompressor("gzip", 5), b = NewCompressor("gzip", 5), c = NewCompressor("gzip", 6);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
}

// What each compressor writes, Python reads back; a pooled writer reused
// for a second body writes a complete, independent stream.
TEST(CompressorTest, EncodesForPython) {
  std::vector<uint8_t> first = TextPayload(300000), second = RandomPayload(70000);
  for (const char* enc : kEncodings) {
    for (int level : {-1, 1, 9}) {
      if (level != -1 && std::string_view(enc) != "gzip" && std::string_view(enc) != "zstd") continue;
      SCOPED_TRACE(std::string(enc) + " level " + std::to_string(level));
      Result<std::shared_ptr<Compressor>> c = NewCompressor(enc, level);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      for (const auto& data : {first, second}) {
        std::vector<uint8_t> out;
        ReceivedBody src(data);
        ASSERT_FALSE((*c)->Compress(out, &src));
        EXPECT_TRUE(src.Closed());
        EXPECT_TRUE(PythonCodec("decode", enc, out) == data);
      }
    }
  }
}

// A body held in memory is encoded in one pass where the encoding has a
// one-pass encoder (gzip, zlib, deflate at -1 to 9) and read in pieces
// otherwise; either way Python reads back exactly the bytes not yet read,
// and the body is left fully read.
TEST(CompressorTest, InMemoryBodiesEncodeWhatIsLeftUnread) {
  struct Case {
    const char* enc;
    int level;
    bool one_pass;
  };
  for (const Case& tc : std::vector<Case>{{"gzip", -1, true},
                                          {"gzip", 0, true},
                                          {"gzip", 1, true},
                                          {"gzip", 9, true},
                                          {"gzip", -2, false},
                                          {"zlib", -1, true},
                                          {"deflate", 6, true},
                                          {"zstd", 3, false},
                                          {"snappy", 0, false},
                                          {"lz4", 0, false}}) {
    SCOPED_TRACE(std::string(tc.enc) + " level " + std::to_string(tc.level));
    EXPECT_EQ(static_cast<bool>(NewWholeEncoderFactory(tc.enc, tc.level)), tc.one_pass);
    Result<std::shared_ptr<Compressor>> c = NewCompressor(tc.enc, tc.level);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::vector<uint8_t> data = TextPayload(300000);
    for (size_t skip : {size_t{0}, size_t{1000}}) {
      MemoryBody body(data);
      std::vector<uint8_t> head(skip);
      ASSERT_TRUE(body.Read(head).ok());
      std::vector<uint8_t> out = {'x'};  // appended to, never replaced
      ASSERT_FALSE((*c)->Compress(out, &body));
      EXPECT_TRUE(body.Unread().empty());
      ASSERT_EQ(out.front(), 'x');
      out.erase(out.begin());
      EXPECT_TRUE(PythonCodec("decode", tc.enc, out) == std::vector<uint8_t>(data.begin() + skip, data.end()));
    }
  }
}

class FailingBody : public ReadCloser {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return read_err; }
  Error Close() override { return close_err; }
  Error read_err = Error::New("read failed"), close_err = Error::New("close failed");
};

TEST(CompressorTest, SourceFailuresComeBackInOrder) {
  auto c = NewCompressor("zstd", 3);
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> out;
  FailingBody both;
  EXPECT_EQ((*c)->Compress(out, &both), both.read_err);
  ReceivedBody closing(TextPayload(10));
  closing.close_err = Error::New("close failed");
  EXPECT_EQ((*c)->Compress(out, &closing), closing.close_err);
  // No source: a complete, empty stream.
  out.clear();
  ASSERT_FALSE((*c)->Compress(out, nullptr));
  EXPECT_TRUE(PythonCodec("decode", "zstd", out).empty());
}

}  // namespace
}  // namespace quarnel::confighttp
