// Decoding a typical OTLP/HTTP request body (an export logs request of about
// 1 MiB: resource and log attributes, trace and span identifiers,
// timestamps, ~150-byte message bodies) under each content encoding.
//
//   decode/<encoding>/ours     Decompressor::DecodeBody and reading the body
//                              to its end in 64 KiB reads, as a handler does
//   decode/<encoding>/library  the codec library's own streaming call into
//                              the same 64 KiB buffer, with a reused context
//   decode/gzip/libdeflate     one-shot gzip decoding into a buffer of the
//                              known size (what a non-streaming server could do)
//
// The body is encoded once, before timing, by our compressors. ratios.py
// prints ours / library per encoding.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <map>

#include "config/confighttp/compression.h"
#include "tdata/tlog/logs.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::confighttp {
namespace {

// Also bounds the framed snappy branch of Library(), which decodes a whole chunk into a buffer of
// this size. The framing format allows 65,536 uncompressed bytes per chunk, so the value must not
// go lower.
constexpr size_t kReadSize = 65536;

// Four resources of 1,200 records each, 4,800 in all. The generator starts from a fixed seed, so
// runs of one binary decode the same body and their figures can be compared.
std::vector<uint8_t> TypicalOTLPBody() {
  tlog::Logs logs = tlog::NewLogs();
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const char* services[] = {"checkout", "cart", "payments", "frontend"};
  for (int r = 0; r < 4; ++r) {
    auto rl = logs.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", services[r]);
    rl.Resource().Attributes().PutStr("host.name", "node-" + std::to_string(r * 17 + 3));
    rl.Resource().Attributes().PutStr("k8s.pod.name", std::string(services[r]) + "-7d9f8b6c4-x2p" + std::to_string(r));
    auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i < 1200; ++i) {
      auto lr = records.AppendEmpty();
      lr.SetTimestamp(tcommon::Timestamp(1700000000000000000ull + i * 1000003ull));
      lr.SetObservedTimestamp(tcommon::Timestamp(1700000000000000000ull + i * 1000003ull + 5000));
      lr.SetSeverityText(i % 10 == 0 ? "ERROR" : "INFO");
      std::array<uint8_t, 16> tid;
      // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
      // cycles.
      for (auto& b : tid) b = static_cast<uint8_t>(next() >> 24);
      lr.SetTraceID(tcommon::TraceID(tid));
      lr.Body().SetStr("request " + std::to_string(next() % 100000) + " handled for user " +
                       std::to_string(next() % 5000) + " in " + std::to_string(next() % 900) +
                       " ms; upstream=inventory status=200 bytes=" + std::to_string(next() % 65536) +
                       " route=/api/v1/items/{id} method=GET");
      lr.Attributes().PutStr("http.route", "/api/v1/items/{id}");
      lr.Attributes().PutInt("http.status_code", i % 17 == 0 ? 500 : 200);
      lr.Attributes().PutStr("user.id", std::to_string(next() % 5000));
    }
  }
  return tlog::ProtoMarshaler().MarshalLogs(logs).value();
}

const std::vector<uint8_t>& Plain() {
  static const std::vector<uint8_t> body = TypicalOTLPBody();
  return body;
}

// Compresses the plain body on first use of an encoding and keeps the result. Callers hold the
// returned reference through their timed loop, which works because std::map does not move its
// elements when others are added. The cache has no lock, so calls must not overlap.
const std::vector<uint8_t>& Encoded(const std::string& enc) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(enc);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> out;
  BytesReader src(Plain());
  if (NewCompressor(enc, -1).value()->Compress(out, &src)) std::abort();
  return cache[enc] = std::move(out);
}

// Bytes processed are the decoded ones, so throughput compares across encodings whatever their
// wire size. The ratio is plain over encoded: 1,000,000 bytes sent as 250,000 give 4.
void SetCounters(benchmark::State& state, const std::string& enc) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Plain().size()));
  state.counters["ratio"] = static_cast<double>(Plain().size()) / static_cast<double>(Encoded(enc).size());
}

void Ours(benchmark::State& state, const std::string& enc) {
  const std::vector<uint8_t>& wire = Encoded(enc);
  Decompressor d(32 << 20, DefaultCompressionAlgorithms());
  std::vector<uint8_t> buf(kReadSize);
  for (auto _ : state) {
    std::unique_ptr<ReadCloser> body = std::make_unique<SpanReader>(wire);
    // The pointer is passed by reference, and the loop below reads the decoded bytes through the
    // same variable.
    if (!d.DecodeBody(enc, body).ok()) std::abort();
    size_t total = 0;
    for (;;) {
      Result<size_t> n = body->Read(buf);
      if (!n.ok()) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    if (body->Close()) std::abort();
    if (total != Plain().size()) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  SetCounters(state, enc);
}

// Decodes one whole stream, reusing the buffer, and returns the decoded length: 150,000 bytes come
// out as 65,536 + 65,536 + 18,928. inflateReset() keeps the allocated state and the format chosen
// at inflateInit2(), so one z_stream serves all iterations.
size_t InflateDirect(z_stream* z, const std::vector<uint8_t>& wire, std::vector<uint8_t>& buf) {
  inflateReset(z);
  z->next_in = const_cast<uint8_t*>(wire.data());
  z->avail_in = static_cast<uInt>(wire.size());
  size_t total = 0;
  for (;;) {
    z->next_out = buf.data();
    z->avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(z, Z_NO_FLUSH);
    total += buf.size() - z->avail_out;
    if (rc == Z_STREAM_END) return total;
    // Input that runs out before the stream's end gives Z_BUF_ERROR and aborts here instead of
    // looping.
    if (rc != Z_OK) std::abort();
  }
}

void Library(benchmark::State& state, const std::string& enc) {
  const std::vector<uint8_t>& wire = Encoded(enc);
  std::vector<uint8_t> buf(kReadSize);
  if (enc == "gzip" || enc == "zlib") {
    z_stream z{};
    // Adding 16 makes zlib expect a gzip header and trailer; plain MAX_WBITS expects the zlib
    // wrapper.
    inflateInit2(&z, enc == "gzip" ? 16 + MAX_WBITS : MAX_WBITS);
    for (auto _ : state) benchmark::DoNotOptimize(InflateDirect(&z, wire, buf));
    inflateEnd(&z);
  } else if (enc == "zstd") {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    for (auto _ : state) {
      ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
      ZSTD_inBuffer in{wire.data(), wire.size(), 0};
      // The call returns 0 once the frame is fully decoded and flushed, so 1 just starts the loop.
      // The library advances in.pos, while the output starts at 0 again on each call.
      size_t rc = 1;
      while (rc != 0) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) std::abort();
      }
    }
    ZSTD_freeDCtx(d);
  } else if (enc == "lz4") {
    LZ4F_dctx* d;
    LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
    for (auto _ : state) {
      LZ4F_resetDecompressionContext(d);
      size_t pos = 0, rc = 1;
      while (rc != 0) {
        // Both sizes go in as the room and input available and come back as bytes written and
        // consumed, hence pos += in.
        size_t out = buf.size(), in = wire.size() - pos;
        rc = LZ4F_decompress(d, buf.data(), &out, wire.data() + pos, &in, nullptr);
        if (LZ4F_isError(rc)) std::abort();
        pos += in;
      }
    }
    LZ4F_freeDecompressionContext(d);
  } else if (enc == "snappy") {
    // A raw snappy block is decoded in one call that writes its full length, so this buffer holds
    // the whole body instead of 64 KiB.
    std::vector<uint8_t> out(Plain().size());
    for (auto _ : state) {
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(wire.data()), wire.size(),
                                 reinterpret_cast<char*>(out.data()))) {
        std::abort();
      }
    }
  } else if (enc == "x-snappy-framed") {
    // The library has no framing reader: each chunk's block decoded in
    // place, checksums not verified.
    for (auto _ : state) {
      size_t pos = sizeof(compress::kSnappyStreamID);
      while (pos < wire.size()) {
        // A chunk header is a type byte and a 24-bit little-endian length that counts the 4-byte
        // checksum. Length bytes 0A 01 00 give 10 + 256 = 266: the data is 262 bytes from pos + 8,
        // and the next chunk starts at pos + 270.
        size_t len = wire[pos + 1] | (size_t{wire[pos + 2]} << 8) | (size_t{wire[pos + 3]} << 16);
        const char* data = reinterpret_cast<const char*>(wire.data() + pos + 8);
        if (wire[pos] == 0x00) {
          if (!snappy::RawUncompress(data, len - 4, reinterpret_cast<char*>(buf.data()))) std::abort();
        } else {
          std::memcpy(buf.data(), data, len - 4);
        }
        pos += 4 + len;
      }
    }
  }
  SetCounters(state, enc);
}

void Libdeflate(benchmark::State& state) {
  const std::vector<uint8_t>& wire = Encoded("gzip");
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(Plain().size());
  for (auto _ : state) {
    // With a null length pointer, libdeflate reports success only if the output fills the buffer
    // exactly, so this also checks the decoded size.
    if (libdeflate_gzip_decompress(d, wire.data(), wire.size(), out.data(), out.size(), nullptr) !=
        LIBDEFLATE_SUCCESS) {
      std::abort();
    }
  }
  libdeflate_free_decompressor(d);
  SetCounters(state, "gzip");
}

// Registers during static initialisation, so main() needs no code for it. The lambdas copy enc, a
// pointer to a string literal that outlives them. The bodies are built later, when a benchmark
// first asks for them.
const bool registered = [] {
  for (const char* enc : {"gzip", "zlib", "zstd", "snappy", "x-snappy-framed", "lz4"}) {
    benchmark::RegisterBenchmark((std::string("decode/") + enc + "/ours").c_str(),
                                 [enc](benchmark::State& s) { Ours(s, enc); });
    benchmark::RegisterBenchmark((std::string("decode/") + enc + "/library").c_str(),
                                 [enc](benchmark::State& s) { Library(s, enc); });
  }
  benchmark::RegisterBenchmark("decode/gzip/libdeflate", Libdeflate);
  return true;
}();

}  // namespace
}  // namespace quarnel::confighttp
