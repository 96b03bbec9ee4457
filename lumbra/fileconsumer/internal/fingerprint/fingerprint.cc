/*
 * Reads the leading bytes of an open file and wraps them as its fingerprint, using the
 * decompressed content when that is asked for and the file starts with the gzip magic. NewFromFile
 * picks the path: GunzipPrefix inflates block by block until the limit is reached, while ReadAt
 * copies raw bytes. Reads are done with pread at an explicit position, so the descriptor's own
 * offset stays where the caller left it.
 */
#include "lumbra/fileconsumer/internal/fingerprint/fingerprint.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "lumbra/fileconsumer/internal/fingerprint/compression.h"

namespace quarnel::fileconsumer::fingerprint {

namespace {

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

// One inflate call chain over the whole compressed file that stops once
// `limit` decompressed bytes are out (members are read as one stream).
Result<std::string> GunzipPrefix(int fd, off_t size, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper and refuse zlib or raw deflate
  // data.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Errorf("error uncompressing gzip file: {}", "inflate init");
  std::string out(limit, '\0');
  std::string in(64 * 1024, '\0');
  off_t pos = 0;
  size_t produced = 0;
  bool header_seen = false;
  bool ended = false;
  Error failure;
  while (produced < limit && pos < size) {
    ssize_t n = pread(fd, in.data(), std::min<off_t>(static_cast<off_t>(in.size()), size - pos), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Errorf("error reading fingerprint bytes: {}", ErrnoError(errno));
      break;
    }
    if (n == 0) break;
    pos += n;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && produced < limit) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(limit - produced);
      int rc = inflate(&zs, Z_NO_FLUSH);
      // avail_out is the room left, so with a limit of 16 and 6 bytes still free, 10 have been
      // produced.
      produced = limit - zs.avail_out;
      if (rc == Z_STREAM_END) {
        header_seen = true;
        // A finished member counts as success even without output, so a gzip file with empty
        // content gives an empty fingerprint instead of the unexpected EOF below.
        ended = true;
        if (zs.avail_in == 0) break;
        inflateReset(&zs);  // a further member
        continue;
      }
      // No progress was possible with this input, which zlib does not treat as fatal; the outer
      // loop goes on to the next block.
      if (rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) {
        failure = header_seen || produced > 0
                      ? Errorf("error reading fingerprint bytes: {}", zs.msg ? zs.msg : "corrupt data")
                      : Errorf("error uncompressing gzip file: {}", zs.msg ? zs.msg : "invalid header");
        break;
      }
      header_seen = true;
    }
    if (failure) break;
  }
  // A file of just the two magic bytes ends here: inflate accepts both, yields nothing and the
  // input runs out. A file cut short after some output is not an error and keeps what was
  // produced.
  if (!failure && !ended && produced == 0) {
    failure = Errorf("error uncompressing gzip file: {}", "unexpected EOF");
  }
  inflateEnd(&zs);
  if (failure) return failure;
  out.resize(produced);
  return out;
}

}  // namespace

bool IsGzipFile(int fd, std::string_view name, const Logger& logger) {
  unsigned char magic[2];
  ssize_t n;
  do {
    n = pread(fd, magic, 2, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    logger.Error(fmt::format("error reading file: {}: {}", name, std::strerror(errno)));
    return false;
  }
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

Result<FingerprintPtr> NewFromFile(int fd, std::string_view name, size_t limit, bool decompress, const Logger& logger) {
  if (decompress && IsGzipFile(fd, name, logger)) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Errorf("error getting file info: {}", ErrnoError(errno));
    auto bytes = GunzipPrefix(fd, st.st_size, limit);
    if (!bytes.ok()) return bytes.error();
    return FingerprintPtr(std::make_shared<Fingerprint>(std::move(bytes).value()));
  }
  std::string buf(limit, '\0');
  Result<size_t> got = ReadAt(fd, buf.data(), limit, 0);
  if (!got.ok()) return Errorf("reading fingerprint bytes: {}", got.error());
  buf.resize(*got);
  return FingerprintPtr(std::make_shared<Fingerprint>(std::move(buf)));
}

Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    // pread may return less than asked, so each pass continues behind the bytes already read:
    // after 10 of 16, it asks for 6 more at offset + 10.
    ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace quarnel::fileconsumer::fingerprint
