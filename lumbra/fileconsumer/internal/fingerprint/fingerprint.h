// A file's identity: its first bytes (at most the configured size). A file
// that grows keeps matching because its newer fingerprint starts with the
// older one. Fingerprints never change once made; they are shared by
// pointer between readers, the tracker and the checkpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::fileconsumer::fingerprint {

class Fingerprint;
using FingerprintPtr = std::shared_ptr<const Fingerprint>;

class Fingerprint {
 public:
  explicit Fingerprint(std::string first_bytes) : first_bytes_(std::move(first_bytes)) {}

  size_t Len() const { return first_bytes_.size(); }
  // The bytes as text (the key of index lookups).
  const std::string& Key() const { return first_bytes_; }
  bool Equal(const Fingerprint& other) const { return first_bytes_ == other.first_bytes_; }
  // True when `older` has at least one byte and this one begins with it.
  bool StartsWith(const Fingerprint& older) const {
    return !older.first_bytes_.empty() && std::string_view(first_bytes_).starts_with(older.first_bytes_);
  }
  std::string Bytes() const { return first_bytes_; }

 private:
  std::string first_bytes_;
};

inline const std::string& KeyOf(const FingerprintPtr& fp) {
  static const std::string kEmpty;
  return fp ? fp->Key() : kEmpty;
}

// Reads up to `n` bytes of the open file at `offset` (its own offset
// untouched) into buf, fewer only at the file's end: the count read.
Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset);

// The first `limit` bytes of the open file (read by position, the file's
// own offset untouched); of the decompressed content when `decompress` is
// set and the file is gzip.
Result<FingerprintPtr> NewFromFile(int fd, std::string_view name, size_t limit, bool decompress, const Logger& logger);

}  // namespace quarnel::fileconsumer::fingerprint
