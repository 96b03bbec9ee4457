// Helpers of the file storage tests: a temporary directory and file edits.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace quarnel::filestorage::testing
