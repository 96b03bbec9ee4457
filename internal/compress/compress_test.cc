/*
 * Runs the compression readers and writers against Python's codec modules in both directions, then
 * tries damaged streams, an oversized zstd window, a failing source and closed writers. NewReader
 * and NewWriter turn a content-coding name into a codec object. DecodeAll and EncodeAll call Reset
 * on that object before passing a whole payload through it, so one object can serve several
 * payloads. Wire bytes mostly come from PythonCodec, which starts a Python process per call and
 * records a test failure if the process exits with an error.
 */
#include "internal/compress/compress.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/compress/testing/python_codec.h"

namespace quarnel::compress {
namespace {

using testing::PythonCodec;
using testing::RandomPayload;
using testing::TextPayload;

// A name outside this list gives null, and the tests use the result unchecked. "snappy", the bare
// block format, is such a name: it is decoded with SnappyDecodeBlock instead.
std::unique_ptr<DecodingReader> NewReader(const std::string& name) {
  if (name == "gzip") return std::make_unique<InflateReader>(Deflate::kGzip);
  if (name == "zlib") return std::make_unique<InflateReader>(Deflate::kZlib);
  if (name == "zstd") return std::make_unique<ZstdReader>();
  if (name == "lz4") return std::make_unique<Lz4Reader>();
  if (name == "x-snappy-framed") return std::make_unique<SnappyFramedReader>();
  return nullptr;
}

// DeflateWriter::New can refuse a level, as WriterEdges shows with 10. The settings here are
// fixed, so value() is taken without a check.
std::unique_ptr<ResettableWriter> NewWriter(const std::string& name) {
  if (name == "gzip") return std::move(DeflateWriter::New(Deflate::kGzip, -1).value());
  if (name == "zlib") return std::move(DeflateWriter::New(Deflate::kZlib, 6).value());
  if (name == "zstd") return std::move(ZstdWriter::New(3).value());
  if (name == "lz4") return std::move(Lz4Writer::New().value());
  if (name == "x-snappy-framed") return std::make_unique<SnappyFramedWriter>();
  return nullptr;
}

// Decodes all of wire, reading `step` bytes at a time.
Result<std::vector<uint8_t>> DecodeAll(DecodingReader& r, std::span<const uint8_t> wire, size_t step = 65536) {
  SpanReader src(wire);
  // Reset can already fail, because a codec may read its header here. src lives no longer than
  // this call, so the reader needs another Reset before it can decode again.
  if (Error err = r.Reset(&src)) return err;
  std::vector<uint8_t> out, buf(step);
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n.ok()) return n.error();
    // Zero bytes marks the end of the stream, so step must be above zero. On an error the bytes
    // decoded so far are dropped and the caller gets just the error.
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Feeds data in pieces of step bytes, which must be above zero for the loop to advance: 20000
// bytes at 7777 go in as 7777, 7777 and 4446. Empty data means no Write, just Reset and Close.
// Failures are recorded through EXPECT and the output is still returned.
std::vector<uint8_t> EncodeAll(ResettableWriter& w, std::span<const uint8_t> data, size_t step = 100000) {
  std::vector<uint8_t> out;
  VectorWriter dst(&out);
  w.Reset(&dst);
  for (size_t i = 0; i < data.size(); i += step) {
    EXPECT_FALSE(w.Write(data.subspan(i, std::min(step, data.size() - i))));
  }
  // Has to come before out is used: a trailer such as gzip's checksum can't be written until the
  // input has ended.
  EXPECT_FALSE(w.Close());
  return out;
}

// Each name must be known to NewReader, NewWriter and the Python script alike.
const char* kStreamCodecs[] = {"gzip", "zlib", "zstd", "lz4", "x-snappy-framed"};

// Every codec against Python's: what Python encodes we decode (in big and in
// tiny reads), what we encode Python decodes; the same reader and writer are
// reused across payloads through Reset.
TEST(CodecTest, InteroperatesWithPython) {
  std::map<std::string, std::vector<uint8_t>> payloads = {
      {"empty", {}},
      {"small", TextPayload(100)},
      {"text 1 MiB", TextPayload(1 << 20)},
      {"random 200 KiB", RandomPayload(200 << 10)},
  };
  for (const char* codec : kStreamCodecs) {
    auto reader = NewReader(codec);
    auto writer = NewWriter(codec);
    for (const auto& [name, data] : payloads) {
      SCOPED_TRACE(std::string(codec) + " / " + name);
      std::vector<uint8_t> wire = PythonCodec("encode", codec, data);
      Result<std::vector<uint8_t>> got = DecodeAll(*reader, wire);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(*got == data);
      // Three bytes per Read would take about 350,000 calls for the 1 MiB payload, so the tiny
      // reads are kept to the short ones.
      if (data.size() <= 4096) {
        Result<std::vector<uint8_t>> tiny = DecodeAll(*reader, wire, 3);
        ASSERT_TRUE(tiny.ok()) << tiny.error().Message();
        EXPECT_TRUE(*tiny == data);
      }
      // At 7777 bytes per Write the 1 MiB payload arrives in 135 calls, so the encoder must carry
      // its state from one Write to the next.
      std::vector<uint8_t> ours = EncodeAll(*writer, data, 7777);
      EXPECT_TRUE(PythonCodec("decode", codec, ours) == data);
    }
  }
}

TEST(CodecTest, SnappyBlocksInteroperateWithPython) {
  for (const auto& data : {std::vector<uint8_t>{}, TextPayload(300000), RandomPayload(5000)}) {
    std::vector<uint8_t> wire = PythonCodec("encode", "snappy", data);
    // The length is read from the front of the block without decoding the rest.
    Result<uint64_t> len = SnappyDecodedLength(wire);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, data.size());
    Result<std::vector<uint8_t>> got = SnappyDecodeBlock(wire);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == data);

    RawSnappyWriter w;
    // The many 1000-byte writes must come out as a single block, since Python's "snappy" decoder
    // takes exactly one.
    std::vector<uint8_t> ours = EncodeAll(w, data, 1000);
    EXPECT_TRUE(PythonCodec("decode", "snappy", ours) == data);
  }
}

// Concatenated gzip members and Zstandard/LZ4 frames read as one stream.
TEST(CodecTest, ConcatenatedStreamsReadAsOne) {
  std::vector<uint8_t> a = TextPayload(5000), b = RandomPayload(3000);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (const char* codec : {"gzip", "zstd", "lz4", "x-snappy-framed"}) {
    SCOPED_TRACE(codec);
    std::vector<uint8_t> wire = PythonCodec("encode", codec, a), second = PythonCodec("encode", codec, b);
    // The second stream brings its own header, so the reader meets gzip's magic or snappy's stream
    // identifier again midway and must carry on instead of reporting corrupt data.
    wire.insert(wire.end(), second.begin(), second.end());
    auto r = NewReader(codec);
    Result<std::vector<uint8_t>> got = DecodeAll(*r, wire, 1000);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == both);
  }
}

// Broken streams fail with the codec's error, never crash, and keep failing.
TEST(CodecTest, BrokenStreamsFail) {
  std::vector<uint8_t> data = TextPayload(200000);
  struct Case {
    const char* codec;
    const char* what;
    // Edits the valid wire bytes in place. The offsets follow the formats: a gzip stream ends in a
    // 4-byte CRC and a 4-byte length, so size - 6 hits the CRC. A framed snappy stream opens with
    // a 10-byte identifier and then a 4-byte chunk header, so index 14 is the first checksum byte.
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string want;  // exact error text; "*" any error
  } cases[] = {
      {"gzip", "empty body", [](auto& w) { w.clear(); }, "unexpected EOF"},
      {"gzip", "bad magic", [](auto& w) { w[0] = 'x'; }, "gzip: invalid header"},
      {"gzip", "truncated", [](auto& w) { w.resize(w.size() / 2); }, "unexpected EOF"},
      {"gzip", "checksum", [](auto& w) { w[w.size() - 6] ^= 1; }, "gzip: invalid checksum"},
      {"gzip", "trailing garbage", [](auto& w) { w.push_back('x'); }, "*"},
      {"zlib", "bad header", [](auto& w) { w[0] = 0; }, "zlib: invalid header"},
      {"zlib", "truncated", [](auto& w) { w.resize(w.size() - 1); }, "unexpected EOF"},
      {"zstd", "truncated", [](auto& w) { w.resize(w.size() - 3); }, "unexpected EOF"},
      {"zstd", "bad magic", [](auto& w) { w[0] ^= 0xff; }, "zstd: Unknown frame descriptor"},
      {"lz4", "truncated", [](auto& w) { w.resize(w.size() - 5); }, "unexpected EOF"},
      {"lz4", "bad magic", [](auto& w) { w[0] ^= 0xff; }, "*"},
      {"x-snappy-framed", "no stream identifier", [](auto& w) { w.erase(w.begin(), w.begin() + 10); },
       "snappy: corrupt input"},
      {"x-snappy-framed", "checksum", [](auto& w) { w[14] ^= 1; }, "snappy: corrupt input"},
      {"x-snappy-framed", "reserved unskippable chunk",
       [](auto& w) {
         // A chunk of type 0x02, a 3-byte little-endian length of 1, and one body byte. The
         // framing format reserves this type and forbids skipping it.
         uint8_t c[] = {0x02, 0x01, 0x00, 0x00, 0x00};
         w.insert(w.begin() + 10, c, c + 5);
       },
       "snappy: unsupported input"},
      {"x-snappy-framed", "truncated chunk", [](auto& w) { w.resize(w.size() - 1); }, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + ": " + c.what);
    std::vector<uint8_t> wire = PythonCodec("encode", c.codec, data);
    c.damage(wire);
    auto r = NewReader(c.codec);
    Result<std::vector<uint8_t>> got = DecodeAll(*r, wire, 4096);
    ASSERT_FALSE(got.ok());
    if (c.want != "*") {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    uint8_t buf[16];
    // DecodeAll's source is gone by now, so the reader has to answer from the error it remembers,
    // with the same text, and not go back to the source.
    Result<size_t> again = r->Read(buf);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), got.error().Message());
  }
}

// A skippable chunk (padding) is skipped; the stream goes on after it.
TEST(CodecTest, SnappyFramedSkipsPadding) {
  std::vector<uint8_t> data = TextPayload(1000);
  std::vector<uint8_t> wire = PythonCodec("encode", "x-snappy-framed", data);
  // Type 0xfe is padding; the little-endian length 3 covers the bytes 1, 2, 3. It goes in at
  // offset 10, right after the stream identifier.
  uint8_t pad[] = {0xfe, 0x03, 0x00, 0x00, 1, 2, 3};
  wire.insert(wire.begin() + 10, pad, pad + sizeof(pad));
  SnappyFramedReader r;
  Result<std::vector<uint8_t>> got = DecodeAll(r, wire);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data);
}

// A frame that declares a window above the cap is refused, however small
// its content; one within the cap decodes.
TEST(CodecTest, ZstdWindowIsCapped) {
  std::vector<uint8_t> data = TextPayload(10000);
  ZstdReader r;
  // The 10000 bytes of content would fit a far smaller window, so the refusal rests on the
  // declared 2^25 bytes (32 MiB) alone. The accepted case below declares 2^23 (8 MiB).
  Result<std::vector<uint8_t>> big = DecodeAll(r, PythonCodec("encode", "zstd", data, "window_log=25"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "zstd: Frame requires too much memory for decoding");
  // The same reader is used after its failure, so Reset must also clear the remembered error.
  Result<std::vector<uint8_t>> ok = DecodeAll(r, PythonCodec("encode", "zstd", data, "window_log=23"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(*ok == data);
}

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return err; }
  Error err = Error::New("connection reset");
};

// A source's failure comes back unchanged, from Reset where the codec reads
// at once, else from Read.
TEST(CodecTest, SourceFailurePassesThrough) {
  for (const char* codec : kStreamCodecs) {
    SCOPED_TRACE(codec);
    FailingReader src;
    auto r = NewReader(codec);
    Error err = r->Reset(&src);
    // An empty Error means Reset succeeded without needing the source; the first Read then has to
    // report the failure.
    if (!err) {
      uint8_t buf[8];
      Result<size_t> n = r->Read(buf);
      ASSERT_FALSE(n.ok());
      err = n.error();
    }
    EXPECT_EQ(err, src.err);
  }
}

TEST(CodecTest, WriterEdges) {
  // An empty framed stream is empty; Close twice of a raw snappy writer
  // writes one block.
  SnappyFramedWriter framed;
  // With no Write before Close, not even the stream identifier is written.
  EXPECT_TRUE(EncodeAll(framed, {}).empty());
  EXPECT_EQ(framed.Write(std::vector<uint8_t>{1}).Message(), "snappy: writer is closed");

  std::vector<uint8_t> out;
  VectorWriter dst(&out);
  RawSnappyWriter raw;
  raw.Reset(&dst);
  ASSERT_FALSE(raw.Write(TextPayload(500)));
  ASSERT_FALSE(raw.Close());
  size_t once = out.size();
  ASSERT_FALSE(raw.Close());
  EXPECT_EQ(out.size(), once);
  EXPECT_TRUE(*SnappyDecodeBlock(out) == TextPayload(500));

  EXPECT_EQ(DeflateWriter::New(Deflate::kGzip, 10).error().Message(), "gzip: invalid compression level: 10");
  // Huffman-only and stored levels still make valid streams.
  for (int level : {-2, 0, 1, 9}) {
    auto w = std::move(DeflateWriter::New(Deflate::kGzip, level).value());
    EXPECT_TRUE(PythonCodec("decode", "gzip", EncodeAll(*w, TextPayload(3000))) == TextPayload(3000)) << level;
  }
}

TEST(CodecTest, Crc32cKnownValues) {
  // RFC 3720 test vectors.
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), inc(32);
  // Ascending bytes 0 to 31. Unlike the two constant inputs, this one also notices bytes taken in
  // the wrong order.
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc32c(zeros), 0x8a9136aau);
  EXPECT_EQ(Crc32c(ones), 0x62a8ab43u);
  EXPECT_EQ(Crc32c(inc), 0x46dd794eu);
}

}  // namespace
}  // namespace quarnel::compress
