#include "tessark/named_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace quarnel::tessark {

namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// What stat tells of a file: enough to see it replaced or rewritten when
// its content is not read.
std::string Identity(std::string_view what, const struct stat& st) {
  return fmt::format("{} mode {:o} size {} mtime {}.{:09} dev {} ino {} rdev {}", what, st.st_mode, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_dev, st.st_ino, st.st_rdev);
}

void Walk(const Plain& v, ConfigPlace& place, NamedFiles& out) {
  if (v.IsMap()) {
    for (const auto& [k, child] : v.AsMap()) {
      place.push_back(k);
      if (child.IsString()) {
        if (NamesAFile(k) && !child.AsString().empty())
          out[place] = child.AsString() + '\n' + NamedFileState(child.AsString());
      } else {
        Walk(child, place, out);
      }
      place.pop_back();
    }
  } else if (v.IsList()) {
    const Plain::List& l = v.AsList();
    for (size_t i = 0; i < l.size(); ++i) {
      place.push_back(std::to_string(i));
      Walk(l[i], place, out);
      place.pop_back();
    }
  }
}

}  // namespace

bool NamesAFile(std::string_view key) {
  // A "_log_file" (the scrape engine's query and failure logs) is written,
  // not read: it changes all the time and tells nothing of the service.
  if (key.ends_with("_log_file")) return false;
  return key.ends_with("_file") || key == "certificate" || key == "client_certificate" || key == "client_key";
}

std::string NamedFileState(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot open: " + ErrnoText(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot stat: " + ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return Identity("not a regular file:", st);
  if (st.st_size > kWholeContentLimit) return Identity("large file:", st);
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  // Without memory for the digest the file is known by what stat tells.
  if (state == nullptr || XXH3_128bits_reset(state.get()) != XXH_OK) return Identity("file:", st);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read: " + ErrnoText(errno);
    if (n == 0) break;
    (void)XXH3_128bits_update(state.get(), buf, static_cast<size_t>(n));
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state.get());
  return fmt::format("xxh128 {:016x}{:016x}", h.high64, h.low64);
}

NamedFiles FingerprintNamedFiles(const Plain& resolved) {
  NamedFiles out;
  ConfigPlace place;
  Walk(resolved, place, out);
  return out;
}

std::vector<ConfigPlace> ChangedNamedFiles(const NamedFiles& before, const NamedFiles& after) {
  std::vector<ConfigPlace> out;
  for (const auto& [place, state] : before) {
    auto it = after.find(place);
    if (it == after.end() || it->second != state) out.push_back(place);
  }
  for (const auto& [place, state] : after) {
    if (before.count(place) == 0) out.push_back(place);
  }
  return out;
}

}  // namespace quarnel::tessark
