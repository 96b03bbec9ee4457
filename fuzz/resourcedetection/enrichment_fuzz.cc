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

const std::string& Directory() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/enrichment-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(Directory()); });
    return tmpl;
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
