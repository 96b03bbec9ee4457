// Helpers of the file storage tests: a temporary directory, file edits, a
// background context and the configuration of one directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "extension/storage/filestorage/config.h"
#include "internal/base/context.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::filestorage::testing {

using fstest::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The default configuration with `dir` for the database and compaction.
inline Config TestConfig(const std::string& dir) {
  Config cfg = DefaultConfig();
  cfg.directory = dir;
  cfg.compaction.directory = dir;
  return cfg;
}

}  // namespace quarnel::filestorage::testing
