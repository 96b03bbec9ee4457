#include "internal/base/named_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quarnel {

namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// What a file that is not a regular one is, as the refusal names it.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

const Error& NamedFileMissing() {
  static const Error err = Error::Sentinel(ErrnoText(ENOENT));
  return err;
}

std::string NamedFileLimitText(size_t limit) {
  if (limit >= (size_t{1} << 20) && limit % (size_t{1} << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  if (limit >= (size_t{1} << 10) && limit % (size_t{1} << 10) == 0) return std::to_string(limit >> 10) + " KiB";
  return std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
}

Result<std::string> ReadNamedFile(std::string_view what, const std::string& path, size_t limit) {
  if (path.empty()) return Errorf("{} names no file", what);
  const std::string subject = fmt::format("{} {}", what, Quote(path));
  // O_NONBLOCK: opening a FIFO without a writer, or a device that waits for
  // a carrier, returns at once; the file is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return Errorf("{} cannot be opened: {}", subject, NamedFileMissing());
  if (fd < 0) return Errorf("{} cannot be opened: {}", subject, ErrnoText(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("{} cannot be examined: {}", subject, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("{} is {}, not a regular file", subject, KindOf(st.st_mode));
  std::string out;
  // The reported size is a hint for the room only: it may be 0 (/proc) or
  // the size of a sparse file.
  if (st.st_size > 0) out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit));
  char buf[65536];
  for (;;) {
    // Whole buffers: some files of /proc take reads of whole records only
    // (pagemap: multiples of 8 bytes). What is read past the limit is not
    // kept.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("{} cannot be read: {}", subject, ErrnoText(errno));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > limit - out.size()) {
      return Errorf("{} is larger than {}", subject, NamedFileLimitText(limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quarnel
