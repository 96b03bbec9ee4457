#include "cfgmap/provider/fileprovider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quarnel::cfgmap::fileprovider {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Reads the whole of a regular file, at most max_size bytes. Other kinds of
// file are refused before anything is read: a FIFO or a terminal could block
// for ever and a device such as /dev/zero never ends. Opening does not block
// (O_NONBLOCK), so a FIFO without a writer is refused too.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("stat {}: {}", path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return Errorf("read {}: {}", path, ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  std::string out;
  // The size is a hint only: files under /proc report 0 and have content.
  if (st.st_size > 0) out.reserve(std::min<size_t>(size_t(st.st_size), max_size) + 1);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > max_size) {
      return Errorf("read {}: file exceeds the limit of {} bytes", path, max_size);
    }
    out.append(buf, size_t(n));
  }
  return out;
}

class Provider final : public cfgmap::Provider {
 public:
  explicit Provider(size_t max_size) : max_size_(max_size) {}

  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc&) override {
    if (Error err = CheckURIScheme(uri, kSchemeName)) return err;
    std::string path = CleanPath(uri.substr(kSchemeName.size() + 1));
    Result<std::string> content = ReadRegularFile(path, max_size_);
    if (!content.ok()) return Errorf("unable to read the file {}: {}", uri, content.error());
    return NewRetrievedFromYAML(*content);
  }
  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return {}; }

 private:
  size_t max_size_;
};

}  // namespace

ProviderFactory NewFactory(size_t max_size) {
  return NewProviderFactory([max_size](const ProviderSettings&) -> std::unique_ptr<cfgmap::Provider> {
    return std::make_unique<Provider>(max_size);
  });
}

}  // namespace quarnel::cfgmap::fileprovider
