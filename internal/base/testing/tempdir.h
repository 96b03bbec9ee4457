// A fresh directory for a test, removed with everything in it when the
// object goes, even where the test took write or read permission away from
// a directory inside it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarnel::fstest {

class TempDir {
 public:
  // Makes `<under>/<prefix>-XXXXXX`. The directory is world-readable so that
  // a test may run a program as an unprivileged user inside it.
  explicit TempDir(std::string_view prefix = "quarnel-test",
                   const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string tmpl = (under / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + under.string());
    ::chmod(tmpl.c_str(), 0755);
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (keep_ && keep_()) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    // Give back the permissions a test took away, then remove.
    ::chmod(path_.c_str(), 0755);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})), keep_(std::move(other.keep_)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  // Leaves the directory in place when `keep` says so as the object goes,
  // e.g. a failed test's files for reading after the run
  // (`KeepWhen(::testing::Test::HasFailure)`).
  void KeepWhen(std::function<bool()> keep) { keep_ = std::move(keep); }

  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return Join(name); }

 private:
  std::string path_;
  std::function<bool()> keep_;
};

}  // namespace quarnel::fstest
