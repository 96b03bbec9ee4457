// The enrichment file reader on any file content: only the three allowed
// keys ever become attributes, and no line is read past its bound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/dynatrace/dynatrace.h"

namespace {

// The scratch directory, removed at exit (kept in a plain buffer, which
// outlives every destructor run at exit).
char g_dir[] = "/tmp/enrichment-fuzz-XXXXXX";

const std::string& Directory() {
  static const std::string dir = [] {
    if (::mkdtemp(g_dir) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    return std::string(g_dir);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;  // NOLINT(google-build-using-namespace)
  {
    std::ofstream out(Directory() + "/dt_host_metadata.properties", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const std::shared_ptr<resourcedetectionprocessor::internal::Detector> detector =
      resourcedetectionprocessor::dynatrace::NewDetectorInDirectory(Logger(), Directory());
  Result<resourcedetectionprocessor::internal::Detected> got = detector->Detect(Context::Background());
  if (!got.ok()) return 0;
  got->resource->Attributes().Range([](std::string_view key, const tcommon::Value&) {
    if (key != "dt.entity.host" && key != "host.name" && key != "dt.smartscape.host") std::abort();
    return true;
  });
  return 0;
}
