// Decoders written straight on zlib and libzstd, for tests that check what
// our encoders or a peer sent without going through our own codecs.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <string>

namespace quarnel::compress::testing {

// A gzip stream's content; false (with what was read so far) when the
// stream is malformed or cut short.
inline bool Gunzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// A zstd stream's content; false when it is malformed or cut short.
inline bool Unzstd(const std::string& in, std::string& out) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[16384];
  size_t rc = 1;
  bool ok = true;
  while (input.pos < input.size && rc != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) {
      ok = false;
      break;
    }
    out.append(buf, output.pos);
  }
  ZSTD_freeDStream(ds);
  return ok && rc == 0;
}

// The content, or the marker text when the stream is bad (for assertions
// that compare bodies).
inline std::string GunzipOr(const std::string& in, const char* marker = "<bad gzip>") {
  std::string out;
  return Gunzip(in, out) ? out : marker;
}
inline std::string UnzstdOr(const std::string& in, const char* marker = "<bad zstd>") {
  std::string out;
  return Unzstd(in, out) ? out : marker;
}

}  // namespace quarnel::compress::testing
