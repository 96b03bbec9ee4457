// Test helper: Python's own codec modules as an independent implementation
// of every encoding (gzip, zlib, zstandard, snappy, lz4 from the standard
// library and Debian's python3-zstandard, python3-snappy, python3-lz4).
//
//   std::vector<uint8_t> wire = PythonCodec("encode", "zstd", data);
//   std::vector<uint8_t> back = PythonCodec("decode", "x-snappy-framed", ours);
//
// Codec names are the HTTP content-coding names; "snappy" is one snappy
// block. Extra options go to the encoder as Python keyword text, e.g.
// "window_log=25" for zstd (a frame that declares a 32 MiB window). Debian's
// interpreter is named by path: another python3 on PATH lacks the modules.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"

namespace quarnel::compress::testing {

inline constexpr const char* kPythonCodecScript = R"PY(
import gzip, io, sys, zlib
op, name, src, dst, opt = sys.argv[1:6]
data = open(src, 'rb').read()
if name == 'gzip':
    out = gzip.compress(data) if op == 'encode' else gzip.decompress(data)
elif name in ('zlib', 'deflate'):
    out = zlib.compress(data) if op == 'encode' else zlib.decompress(data)
elif name == 'zstd':
    import zstandard
    if op == 'encode':
        if opt:
            params = zstandard.ZstdCompressionParameters(**eval('dict(' + opt + ')'))
            c = zstandard.ZstdCompressor(compression_params=params)  # streamed: no content size
            b = io.BytesIO()
            with c.stream_writer(b, closefd=False) as w:
                w.write(data)
            out = b.getvalue()
        else:
            out = zstandard.ZstdCompressor().compress(data)
    else:
        out = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data), read_across_frames=True).read()
elif name == 'snappy':
    import snappy
    out = snappy.compress(data) if op == 'encode' else snappy.uncompress(data)
elif name == 'x-snappy-framed':
    import snappy, snappy.snappy
    # Debian's python3-snappy 0.5.3 ships a CRC-32C extension that fails on
    # Python 3.11; the framing code is used with a plain-Python CRC-32C.
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    def crc32c(d):
        c = 0xFFFFFFFF
        for b in d:
            c = table[(c ^ b) & 0xFF] ^ (c >> 8)
        return c ^ 0xFFFFFFFF
    snappy.snappy._crc32c = crc32c
    b = io.BytesIO()
    (snappy.stream_compress if op == 'encode' else snappy.stream_decompress)(io.BytesIO(data), b)
    out = b.getvalue()
elif name == 'lz4':
    import lz4.frame
    out = lz4.frame.compress(data) if op == 'encode' else lz4.frame.decompress(data)
else:
    sys.exit('unknown codec ' + name)
open(dst, 'wb').write(out)
)PY";

inline std::vector<uint8_t> PythonCodec(const std::string& op, const std::string& codec, std::span<const uint8_t> data,
                                        const std::string& options = "") {
  namespace fs = std::filesystem;
  // The script's directory, removed when the test program ends.
  static const fstest::TempDir script_dir = [] {
    fstest::TempDir d("pycodec");
    std::ofstream(d / "codec.py") << kPythonCodecScript;
    return d;
  }();
  const fs::path dir = script_dir.Path();
  static int seq = 0;
  fs::path in = dir / ("in" + std::to_string(++seq)), out = dir / ("out" + std::to_string(seq));
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::string cmd = "/usr/bin/python3 " + (dir / "codec.py").string() + " " + op + " " + codec + " " + in.string() +
                    " " + out.string() + " '" + options + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(in);
  fs::remove(out);
  return result;
}

// Payloads of the shapes request bodies have.
inline std::vector<uint8_t> TextPayload(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "{\"resource\":{\"service.name\":\"checkout\"},\"span\":" + std::to_string(i * 7919 % 100003) + "}\n";
  }
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> RandomPayload(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

}  // namespace quarnel::compress::testing
