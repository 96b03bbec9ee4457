// Any text as a CPU set must give a count or the cpuset error, never crash;
// a set of plain numbers separated by commas counts its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/dockerstatsreceiver/record.h"

namespace dsr = quarnel::dockerstatsreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarnel::Result<double> n = dsr::ParseCPUSet(text);
  if (!n.ok()) {
    if (!n.error().Message().starts_with("invalid -cpuset-cpus value: ")) std::abort();
    return 0;
  }
  if (text.find('-') == std::string_view::npos) {
    size_t parts = 1;
    for (char c : text) parts += c == ',';
    if (*n != static_cast<double>(parts)) std::abort();
  }
  return 0;
}
